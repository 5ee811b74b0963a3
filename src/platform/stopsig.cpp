#include "platform/stopsig.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/threads.hpp"

namespace stopsig {
namespace {

std::atomic<int> g_pending{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written from a signal handler");
int g_pipe[2] = {-1, -1};
bool g_resident = false;

// How long after the first signal the process counts as stuck.
constexpr int64_t kStuckMs = 2000;
constexpr int kMaxHooks = 4;
void (*g_stuck_hooks[kMaxHooks])() = {};
int g_stuck_count = 0;

// Waits for the first signal, gives the process its time to end, then calls the hooks.
void watchForStuck(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) > 0 && pending()) break;
    }
    fsutil::sleepMs(kStuckMs);
    for (int i = 0; i < g_stuck_count; ++i) g_stuck_hooks[i]();
}

void onSignal(int signo) {
    const int saved = errno;
    int expected = 0;
    if (!g_pending.compare_exchange_strong(expected, signo)) {
        // Asked twice: whatever the program is waiting for, the user wants it gone now.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(signo, &dfl, nullptr);
        raise(signo);
    }
    if (g_pipe[1] >= 0) (void)!write(g_pipe[1], "x", 1);
    errno = saved;
}

}  // namespace

void install() {
    if (g_pipe[0] < 0) {
        if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            g_pipe[0] = g_pipe[1] = -1;
        } else if (g_stuck_count > 0) {
            const int fd = g_pipe[0];
            if (auto t = threads::startService([fd] { watchForStuck(fd); }); !t)
                logging::warn("stop watcher not started: ", t.error());
        }
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a wait in progress on the main thread returns with EINTR and looks.
    sa.sa_flags = 0;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    // A process that replaced itself (xconn::restart) starts with these blocked, so that a
    // stop asked for on the way to its exec waits for this handler: it comes now.
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

void release() {
    if (g_resident) return;  // a recording made for a one-shot mode, run by the daemon
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &dfl, nullptr);
    // Looked at only now that the defaults are back: a signal from here on takes the default
    // action, one before was noted, and neither is missed.
    if (const int signo = pending()) {
        logging::info("ending on signal ", signo);
        // Ended here, not by a return through the caller: what it holds (a window, a loaded
        // model) goes with the process, as after the default action.
        ::_exit(exitStatus(signo));
    }
}

int pending() { return g_pending.load(std::memory_order_relaxed); }

int waitFd() { return g_pipe[0]; }

void setResident(bool on) { g_resident = on; }

void onStuck(void (*hook)()) {
    if (hook && g_stuck_count < kMaxHooks) g_stuck_hooks[g_stuck_count++] = hook;
}

}  // namespace stopsig
