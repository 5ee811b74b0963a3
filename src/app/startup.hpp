// Start code helpers, run before the mode is chosen: the main thread gets the same stack size as
// every thread we start, and a write to a closed pipe fails with EPIPE instead of ending the process.
#pragma once
#include <sys/resource.h>

namespace app {

inline constexpr rlim_t kMainStackBytes = 16u * 1024u * 1024u;

// Raises the soft RLIMIT_STACK to 16 MiB (or to the hard limit when that is lower); never lowers
// it. Failures are ignored.
void raiseStackLimit();
// Installs an empty SIGPIPE handler (empty mask, no flags). Caught rather than ignored, so exec
// resets it and children start with the default disposition.
void installSigpipeHandler();
// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no descriptor of
// ours (a pipe, a device, a file being saved) ever takes one of their numbers: a log line or a
// child's output would land in it. Failures are ignored.
void fillStandardStreams();

}  // namespace app
