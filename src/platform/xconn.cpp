// Xlib's process-wide handlers: protocol errors noted for the innermost trap, a broken
// connection turned into a jump back to the innermost recovery point (see xconn.hpp).
#include "platform/xconn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/errors.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/threads.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/Xlib.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace xconn {

namespace {

std::atomic<bool> g_lost{false};
std::atomic<uint64_t> g_generation{0};
std::atomic<bool> g_reachable{false};
std::atomic<uint64_t> g_caught{0};
std::atomic<bool> g_resident{false};
bool g_restarted = false;
constexpr const char* kRestartedVar = "VELMORANYORN_RESTARTED";
pid_t g_main_tid = 0;

thread_local detail::Point* t_top = nullptr;
thread_local ErrorTrap* t_trap = nullptr;

// The saved command line; plain C memory so that it outlives static destructors.
char** g_argv = nullptr;

constexpr int kMaxHooks = 8;
void (*g_hooks[kMaxHooks])() = {};
int g_hook_count = 0;

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int onProtocolError(Display*, XErrorEvent* ev) {
    if (t_trap && ev) t_trap->note(ev->error_code);
    return 0;
}

void setLost() {
    g_reachable.store(false, std::memory_order_release);
    g_lost.store(true, std::memory_order_release);
}

// Before a restart: detached work (a capture being finished, a job's result) ends first, for at
// most a minute; the process has nothing else to do meanwhile.
void waitForDetachedWork() {
    for (int i = 0; i < 600 && threads::detachedRunning() > 0; ++i) fsutil::sleepMs(100);
}

[[noreturn]] void unguardedLoss() {
    if (g_main_tid != 0 && threadId() != g_main_tid) {
        // Every X call belongs on the main thread: a thread that made one anyway stops here
        // rather than return into Xlib.
        for (;;) ::pause();
    }
    if (g_resident.load(std::memory_order_acquire)) {
        logging::warn("X11 connection lost, restarting");
        waitForDetachedWork();
        for (;;) {
            restart();
            fsutil::sleepMs(5000);
        }
    }
    for (int i = 0; i < g_hook_count; ++i) g_hooks[i]();
    logging::error("X11 connection lost");
    ::_exit(1);
}

// Xlib calls this when it finds a connection broken. It must never return there.
int onIoError(Display*) {
    setLost();
    if (detail::Point* p = t_top) {
        t_top = p->prev;
        g_caught.fetch_add(1, std::memory_order_relaxed);
        siglongjmp(p->env, 1);
    }
    unguardedLoss();
}

// Marks every descriptor past standard error close-on-exec where close_range cannot.
void cloexecAll() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
        int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
}

}  // namespace

namespace detail {
Point*& top() { return t_top; }
void leave(Point* p) { t_top = p->prev; }
}  // namespace detail

void install() {
    g_main_tid = threadId();
    // Read once, while no other thread can look at the environment.
    if (const char* v = std::getenv(kRestartedVar)) {
        g_restarted = std::strcmp(v, "1") == 0;
        ::unsetenv(kRestartedVar);
    }
    XInitThreads();
    XSetIOErrorHandler(onIoError);
    XSetErrorHandler(onProtocolError);
}

void reinstallErrorHandler() {
    // Xlib's global lock may have been left taken by the call the loss cut short.
    if (lost()) return;
    XSetErrorHandler(onProtocolError);
}

bool lost() { return g_lost.load(std::memory_order_acquire); }
void markLost() { setLost(); }

uint64_t generation() { return g_generation.load(std::memory_order_acquire); }

void noteConnectAttempt(bool connected) {
    if (!connected) {
        g_reachable.store(false, std::memory_order_release);
        return;
    }
    if (lost()) return;
    if (!g_reachable.exchange(true, std::memory_order_acq_rel)) g_generation.fetch_add(1, std::memory_order_acq_rel);
}

Display* openDisplay() {
    Display* d = nullptr;
    bool ok = call([&] { d = XOpenDisplay(nullptr); });
    if (!ok) return nullptr;
    noteConnectAttempt(d != nullptr);
    return d;
}

void closeDisplay(Display* d) {
    if (!d) return;
    (void)call([&] { XCloseDisplay(d); });
}

ErrorTrap::ErrorTrap() : prev_(t_trap) { t_trap = this; }
ErrorTrap::~ErrorTrap() { t_trap = prev_; }

void ErrorTrap::clear() {
    last_ = 0;
    count_ = 0;
    std::memset(seen_, 0, sizeof seen_);
}

void ErrorTrap::note(int code) {
    last_ = code;
    ++count_;
    if (code >= 0 && code < 256) seen_[code / 64] |= uint64_t{1} << (code % 64);
}

void setRestartArgv(int argc, char** argv) {
    if (argc <= 0 || !argv) return;
    auto** copy = static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
    if (!copy) return;
    for (int i = 0; i < argc; ++i) {
        copy[i] = ::strdup(argv[i] ? argv[i] : "");
        if (!copy[i]) return;  // kept partial: restart() refuses a list with a hole
    }
    g_argv = copy;
}

void setResident(bool on) { g_resident.store(on, std::memory_order_release); }
bool resident() { return g_resident.load(std::memory_order_acquire); }
bool restarted() { return g_restarted; }

void addWriteBackHook(void (*hook)()) {
    if (hook && g_hook_count < kMaxHooks) g_hooks[g_hook_count++] = hook;
}

void restart() {
    if (!g_argv || !g_argv[0]) {
        logging::warn("restart failed: the command line was not saved; trying again later");
        return;
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) cloexecAll();
    // The same environment, with a note for the fresh process that it continues this one.
    size_t n = 0;
    while (environ[n]) ++n;
    auto** envp = static_cast<char**>(std::calloc(n + 2, sizeof(char*)));
    if (envp) {
        static char note[] = "VELMORANYORN_RESTARTED=1";
        size_t k = 0;
        for (size_t i = 0; i < n; ++i)
            if (std::strncmp(environ[i], "VELMORANYORN_RESTARTED=", 23) != 0) envp[k++] = environ[i];
        envp[k++] = note;
        envp[k] = nullptr;
        ::execve("/proc/self/exe", g_argv, envp);
        std::free(envp);
    } else {
        ::execv("/proc/self/exe", g_argv);
    }
    int err = errno;
    logging::warn("restart failed: ", errors::fromErrno(err), "; trying again later");
}

namespace testing {
void reset() {
    g_lost.store(false);
    g_reachable.store(false);
    g_generation.store(0);
    g_caught.store(0);
    t_top = nullptr;
}
uint64_t caught() { return g_caught.load(); }
}  // namespace testing

}  // namespace xconn
