// The one owner of Xlib's process-wide error handlers, and the way every X call survives the
// X server going away.
//
// Xlib reports a broken connection through its IO error handler and cannot go on after it
// returns: a later call on that connection may spin in a write loop, hand back a missing reply
// (a crash in the caller) or end the process. So the handler installed here never returns into
// Xlib. It marks the process's X work lost (every connection of the process goes to the same
// server) and jumps back to the innermost recovery point of its thread: each call that may
// reach the server runs inside `call`, which then returns false, and the caller takes its own
// lost path. A dead connection is never touched again (not even closed): its memory is leaked.
//
// Without a recovery point (a call made outside `call`) the main thread cannot carry on: a
// resident process restarts itself (restart()), a one-shot process runs its write-back hooks,
// logs "error: X11 connection lost" and ends with status 1. Any other thread waits forever.
//
// Protocol errors (a window that vanished, a grab another client owns) never end the process:
// they are noted for the innermost ErrorTrap of the thread and otherwise ignored.
#pragma once
#include <csetjmp>
#include <cstdint>

typedef struct _XDisplay Display;

namespace xconn {

// Installs the handlers. Called from main() before any X call of any connection.
void install();
// Puts the protocol error handler back after a library set Xlib's default (exiting) one,
// as GLFW does after some of its calls. Does nothing once the connection is lost.
void reinstallErrorHandler();

// The X server went away; set once and for the rest of the process.
bool lost();
// Marks the X work lost without a call having failed (a hang-up seen by poll).
void markLost();

// Bumped whenever the process reaches an X server after a time it could not (start, a failed
// connection attempt, a loss): what was learnt about the server under another number may be
// about another server. 0 until the first connection.
uint64_t generation();
// Reports a connection attempt made outside openDisplay (GLFW's own).
void noteConnectAttempt(bool connected);

namespace detail {
struct Point {
    sigjmp_buf env;
    Point* prev = nullptr;
};
Point*& top();
void leave(Point* p);
}  // namespace detail

// Runs f, which makes X (or GLX) calls, with a recovery point: false when the connection was
// lost already or is lost during f (f is then cut short where Xlib found it broken). Keep f's
// body to C calls and plain data: the jump back skips destructors of anything f made.
template <typename F>
[[gnu::noinline]] bool call(F&& f) {
    if (lost()) return false;
    detail::Point p;
    p.prev = detail::top();
    if (sigsetjmp(p.env, 0) != 0) return false;  // the handler took the point off the stack
    detail::top() = &p;
    f();
    detail::leave(&p);
    return true;
}

// The bits of an XID that number a resource within its client; the other bits name the client
// (the same mask for every client of a server).
unsigned long resourceMask(Display* d);

// XOpenDisplay(nullptr) under a recovery point: null without a server or once lost.
Display* openDisplay();
// XCloseDisplay on a live connection; a lost one is left as it is.
void closeDisplay(Display* d);
// The descriptor of a connection opened elsewhere (GLFW's): its hang-up, while it is still the
// socket it was when watched, tells a fault of an X library inside a recovery point from a
// crash. openDisplay/closeDisplay do this for their own. Unwatch before the connection closes
// (its Display is freed then, and the number may be reused at once).
void watch(int fd);
void unwatch(int fd);

// Notes protocol errors of this thread while it exists (innermost trap only). Make it before
// the guarded call that may cause errors, so that the jump never skips it.
class ErrorTrap {
public:
    ErrorTrap();
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    int lastError() const { return last_; }  // 0: none
    unsigned count() const { return count_; }
    bool saw(int code) const { return code >= 0 && code < 256 && (seen_[code / 64] >> (code % 64)) & 1u; }
    void clear();

    // Called by the handler.
    void note(int code);

private:
    ErrorTrap* prev_ = nullptr;
    int last_ = 0;
    unsigned count_ = 0;
    uint64_t seen_[4] = {};
};

// Before the process's first connection: a stopped server would hold the connect (XOpenDisplay,
// glfwInit), and with it a stop, for as long as it stays stopped. Waits for the server to answer
// a connection's set-up, as long as it takes, but a stop ends the wait: false then. True at once
// once the server has answered before.
bool awaitFirstAnswer();

// What a process does when the connection is lost outside any recovery point, and how a
// resident process starts afresh once it has no X work left.
// Saves the command line for restart() (main, before any mode runs).
void setRestartArgv(int argc, char** argv);
// A resident process (the listen daemon) restarts itself instead of ending.
void setResident(bool on);
bool resident();
// This process was started by restart() (it continues the work of the one it replaced).
bool restarted();
// Run (in order of registration, at most 8) before a one-shot process ends on a loss found
// outside a recovery point: the mode's unsaved work goes to disk.
void addWriteBackHook(void (*hook)());
// Called by restart() just before the exec; a hook returns one "NAME=value" entry for the new
// image's environment (work it hands over) or null. At most 8.
void addRestartEnvHook(const char* (*hook)());
// Replaces the process with a fresh run of the same executable and arguments (descriptors
// past standard error closed, every signal but the stop signals unblocked: one of those that
// comes meanwhile waits for the new image's stopsig::install). Returns only when that failed
// (logged), or at once when a stop signal was noted (the caller ends instead).
void restart();
// Whether the X server of $DISPLAY, which answered before, now refuses new clients because it
// has no client slot left. Asked over a socket of our own, before Xlib, which would print the
// server's refusal on standard error. False when unknown.
bool serverFull();
// Whether the X server of $DISPLAY takes a connection but gives no answer to its set-up within
// timeout_ms (a stopped or hung server, on which every call of ours would wait). False when
// it answers, refuses, or cannot be asked (a display that is not local).
bool serverSilent(int64_t timeout_ms);

namespace testing {
// Clears the lost flag and the generation (unit tests that kill a server of their own).
void reset();
// Number of losses caught by a recovery point.
uint64_t caught();
}  // namespace testing

}  // namespace xconn
