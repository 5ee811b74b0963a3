// Child processes, always from an argument vector. Output streams are captured concurrently with
// poll up to a cap; every descriptor we create is close-on-exec; waits are for the specific pid;
// children start with an empty signal mask and default signal dispositions.
//
// Children end with the program. Unless started Detached, a child leads a process group of its
// own and has a parent-death signal (SIGKILL); a watchdog that shares the program's memory kills
// the groups of all children not yet reaped once the program has ended, by a normal exit, a
// signal or kill -9, so what a child started (sh -c, a player's decoder) ends too. A child that
// has been reaped is no longer watched: what it left running on purpose (xclip's clipboard
// owner) stays. Starting a child never forks the program (see process.cpp).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/errors.hpp"

namespace process {

// Descriptor number on which a child finds the private data of Options::extra_fd_data,
// e.g. curl reads a config holding its authorization header from "/dev/fd/3".
inline constexpr int kExtraFd = 3;
inline constexpr size_t kDefaultCap = 51200;

struct Options {
    // Bytes written to the child's standard input, which is closed afterwards. Without
    // feed_stdin the child's standard input is /dev/null.
    bool feed_stdin = false;
    std::string_view stdin_data;
    // When false both output streams go to /dev/null and the child is only waited for
    // (tools that fork a background owner, such as xclip, must never be read to EOF).
    bool capture = true;
    size_t stdout_cap = kDefaultCap;
    size_t stderr_cap = kDefaultCap;
    // When non-empty, written into a pipe whose read end the child finds on kExtraFd. It must
    // fit into one pipe buffer (64 KiB), else the start fails with InvalidArgument.
    std::string_view extra_fd_data;
    // Added to (or replacing in) the inherited environment.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Working directory of the child; empty keeps ours.
    std::string cwd;
    // Time limit of the whole run in milliseconds; 0 is none. A child still running at the limit
    // is killed with its process group and reaped, a warning names the tool and the limit, and
    // the run fails with Timeout.
    int64_t timeout_ms = 0;
};

struct Exit {
    bool exited = false;  // normal exit
    int status = 0;       // exit status when exited
    int signal = 0;       // terminating signal otherwise
    bool ok() const { return exited && status == 0; }
};

struct RunResult {
    Exit exit;
    std::string out;
    std::string err;
    bool ok() const { return exit.ok(); }
};

// ---- Cancelling: the one way every wait of the program ends early ----
//
// Every child that is waited for (run), every request (a run of curl), the pauses between tries
// and the waits for another thread (pauseUnlessCancelled, cancelled) end once they are
// cancelled: the child is killed with its group and reaped, none starts, and the run fails with
// Cancelled (no warning: somebody asked for it). Two things cancel:
// - a stop signal noted by stopsig, in every mode that installed it, for every thread: no call
//   site has to ask for it, so none can be left out;
// - the flag of a CancelScope of the waiting thread (a narrower stop: Escape on the transcribing
//   spinner ends the request behind it, and nothing else).
struct CancelScope {
    explicit CancelScope(const std::atomic<bool>* flag);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    const std::atomic<bool>* flag;
    const CancelScope* outer;  // scopes nest: an inner one adds its flag to the outer ones
};
// Whether this thread's waits are cancelled now (above).
bool cancelled();
// Sleeps up to ms on the monotonic clock; returns false at once when the waits are cancelled
// (a stop signal wakes it at once, a scope's flag within kCancelLookMs).
bool pauseUnlessCancelled(int64_t ms);
// How often a wait looks at the flags of its thread's scopes.
inline constexpr int64_t kCancelLookMs = 50;

// Runs argv[0] (looked up on PATH when it has no slash) to completion.
// Start failures are errors (FileNotFound for a missing program); so is an output stream past
// its cap (the child is killed and reaped: StdoutStreamTooLong / StderrStreamTooLong).
// A child that exits with a non-zero status or by a signal is a result, not an error; one past
// Options::timeout_ms fails with Timeout, a cancelled one with Cancelled (also when the run was
// cancelled before its start: the child is not started then).
Result<RunResult> run(const std::vector<std::string>& argv, const Options& opts = {});

enum class Stdio { Inherit, Null };
// Tied: ends with the program (above). Detached: a session of its own, no parent-death signal
// and not watched, so it outlives the program (an agent that writes its report); it is still
// our child until it has been waited for.
enum class Lifetime { Tied, Detached };

// Starts a child that the caller waits for later (tryWait / wait / kill), from any thread: tied
// children are started by a thread that lives as long as the program, so a short-lived caller
// thread does not take them down when it ends. Signalling -pid reaches a tied child's group.
Result<pid_t> spawn(const std::vector<std::string>& argv, Stdio in = Stdio::Null,
                    Stdio out = Stdio::Null, Stdio err = Stdio::Null, Lifetime life = Lifetime::Tied);
// Starts a child whose standard output is a pipe that the caller reads (standard input and
// error on /dev/null). The caller closes stdout_fd and reaps the child (tryWait / wait).
struct PipedChild {
    pid_t pid = -1;
    int stdout_fd = -1;
};
Result<PipedChild> spawnReadingStdout(const std::vector<std::string>& argv);
// The same for a child whose standard error is the pipe (standard input and output on
// /dev/null): a tool whose only word on a failure is its error line. The caller reads and
// closes stderr_fd and reaps the child.
struct StderrPipedChild {
    pid_t pid = -1;
    int stderr_fd = -1;
};
Result<StderrPipedChild> spawnReadingStderr(const std::vector<std::string>& argv);
// Non-blocking reap: true once the child has ended (exit filled in).
bool tryWait(pid_t pid, Exit* exit = nullptr);
Exit wait(pid_t pid);

// Starts a child with all streams on /dev/null, in a session of its own, and leaves it running;
// it is started by a middle child that ends at once, so it is reparented to init and no zombie
// stays behind. With extra_fd_data, the child finds it on
// kExtraFd. Returns once the child has been started.
Result<void> startDetached(const std::vector<std::string>& argv, std::string_view extra_fd_data = {});
// The same, with the caller's descriptor `fd` (a socket to talk over) on kExtraFd in the child.
Result<void> startDetachedWithFd(const std::vector<std::string>& argv, int fd);
// Ends every tied child's group and the watchdog, and reaps them, just before this process
// replaces itself with exec (tied children end with the program that started them; detached ones
// are left alone: they stay our children across the exec).
void endChildrenBeforeExec();

// A time limit that grows with the work: base_ms plus ms_per_unit for each unit (bytes of a file
// to convert, characters to type), capped so that the sum cannot overflow.
inline int64_t limitMs(int64_t base_ms, uint64_t units, double ms_per_unit) {
    const double extra = static_cast<double>(units) * ms_per_unit;
    return base_ms + static_cast<int64_t>(extra < 8.64e7 ? extra : 8.64e7);
}
// Size of a file in bytes, 0 when it cannot be read (a limit then keeps its base).
uint64_t fileBytes(const std::string& path);

// True when `name` resolves to an executable file that we may run (a path, or a name on PATH).
bool onPath(std::string_view name);

// For a helper tool that could not be run because it is missing, logs once per tool and
// process "error: {tool} not found on PATH: install the {package} package"; the caller's own
// message, with the error, follows as before. A tool is missing when no entry of PATH is a file
// of its name (a folder, a dangling link, a folder we may not enter hold none); one that is there
// but that we may not run is not missing (AccessDenied). A tool started through a wrapper
// (timeout) is missing when the wrapper exits with 127, or with 126 when no entry of PATH is
// the tool; the wrapper is, when its own start fails.
void explainMissingTool(std::string_view tool, const Result<RunResult>& run, std::string_view wrapper = {});

}  // namespace process
