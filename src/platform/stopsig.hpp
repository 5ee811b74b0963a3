// SIGTERM, SIGINT and SIGHUP (a service manager's stop, Ctrl+C, a closed terminal) asking a
// recording mode to end as Enter would: the handler only notes the signal, and the loops look.
// A second such signal ends the process at once with the default action.
#pragma once
#include <atomic>

namespace stopsig {

// Installs the handler for the three signals (again after release). Until then they keep their
// default action.
void install();
// Gives the three signals their default action again: a one-shot mode calls it once the
// recording is stored, so that a stop asked for during the work after it (recognition, a
// request, a conversion held up by its encoder) ends the process at once, as it always did.
// A signal noted before (while the recording was being stored) ends the process here, with
// exitStatus: nothing that was to follow the store runs.
void release();
// The first signal received since install, 0 when none (async-signal-safe read).
int pending();
// Reads true once a signal came: the cancel flag of a wait that a stop ends (a request, a
// child being waited for).
const std::atomic<bool>* flag();
// A descriptor that becomes readable when a signal came (for poll); -1 before install.
int waitFd();
// A resident process (the listen daemon) keeps the handling for its whole life: release() does
// nothing there, and the process ends its waits and itself on a noted signal. Before install.
void setResident(bool on);
// The exit status that says the process ended because of `signo`: 128 + signo.
inline int exitStatus(int signo) { return 128 + signo; }

}  // namespace stopsig
