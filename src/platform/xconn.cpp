// Xlib's process-wide handlers: protocol errors noted for the innermost trap, a broken
// connection turned into a jump back to the innermost recovery point (see xconn.hpp).
#include "platform/xconn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/stopsig.hpp"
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
constexpr const char* kRestartNameVar = "VELMORANYORN_RESTART_NAME";
pid_t g_main_tid = 0;

thread_local detail::Point* t_top = nullptr;
thread_local ErrorTrap* t_trap = nullptr;

// The saved command line; plain C memory so that it outlives static destructors.
char** g_argv = nullptr;

constexpr int kMaxHooks = 8;
void (*g_hooks[kMaxHooks])() = {};
int g_hook_count = 0;
const char* (*g_env_hooks[kMaxHooks])() = {};
int g_env_hook_count = 0;

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The process's open connections, for the fault handler: each descriptor with the socket it
// was when watched, so that a number the connection gave up and something else took since
// (a pipe, a file) never speaks for the server. fd -1: a free slot; dev and ino are written
// before fd is published.
constexpr int kMaxWatched = 16;
struct Watched {
    std::atomic<int> fd{-1};
    dev_t dev = 0;
    ino_t ino = 0;
};
Watched g_watched[kMaxWatched];
struct sigaction g_previous_segv {}, g_previous_bus {};

// Whether the server hung up on one of the connections that are still the sockets they were
// (async-signal-safe).
bool serverHungUp() {
    pollfd fds[kMaxWatched];
    nfds_t n = 0;
    for (auto& w : g_watched) {
        const int fd = w.fd.load(std::memory_order_acquire);
        if (fd < 0) continue;
        struct stat now {};
        if (::fstat(fd, &now) != 0 || !S_ISSOCK(now.st_mode) || now.st_dev != w.dev || now.st_ino != w.ino) continue;
        fds[n++] = {fd, 0, 0};
    }
    if (n == 0) return false;
    if (::poll(fds, n, 0) <= 0) return false;
    for (nfds_t i = 0; i < n; ++i)
        if (fds[i].revents & (POLLHUP | POLLERR)) return true;
    return false;
}

bool startsWith(const char* s, size_t n, const char* prefix) {
    size_t k = std::strlen(prefix);
    return n >= k && std::memcmp(s, prefix, k) == 0;
}

// Whether a mapped file is one of the libraries that talk to the X server for us: Xlib and its
// extension libraries, XCB, and the GL driver (the vendor-neutral dispatch and GLX libraries,
// Mesa's GLX and DRI drivers). Not libc, not the allocator, not the sanitizer runtime, not our
// code, not GLFW (it only calls the others).
bool xLibrary(const char* name, size_t n) {
    static const char* const kPrefixes[] = {"libX", "libxcb", "libGL", "libEGL", "libglapi", "libgallium"};
    for (const char* p : kPrefixes)
        if (startsWith(name, n, p)) return true;
    // Mesa's DRI drivers: swrast_dri.so, iris_dri.so, ...
    for (size_t i = 0; i + 7 <= n; ++i)
        if (std::memcmp(name + i, "_dri.so", 7) == 0) return true;
    return false;
}

unsigned long hexValue(const char*& p, const char* end) {
    unsigned long v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) break;
        v = v * 16 + static_cast<unsigned long>(d);
    }
    return v;
}

// Whether one /proc/self/maps line maps `pc` from an X library.
bool lineMapsX(const char* line, const char* end, unsigned long pc) {
    const char* p = line;
    const unsigned long lo = hexValue(p, end);
    if (p >= end || *p != '-') return false;
    ++p;
    const unsigned long hi = hexValue(p, end);
    if (pc < lo || pc >= hi) return false;
    // Fields: range, perms, offset, dev, inode, path. Code is mapped executable.
    while (p < end && *p == ' ') ++p;
    if (end - p < 4 || p[2] != 'x') return false;
    const char* slash = nullptr;
    for (const char* q = p; q < end; ++q)
        if (*q == '/') slash = q;
    if (!slash) return false;
    const char* name = slash + 1;
    return xLibrary(name, static_cast<size_t>(end - name));
}

// Whether the instruction at `pc` belongs to an X library, from the process's own map at this
// moment (a library loaded by the very call that faulted counts as well). Only system calls
// and plain code: async-signal-safe.
bool inXLibrary(unsigned long pc) {
    if (pc == 0) return false;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    size_t have = 0;
    bool found = false, eof = false, skipping = false;
    while (!found && !eof) {
        const ssize_t got = ::read(fd, buf + have, sizeof buf - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            eof = true;
            if (have < sizeof buf) buf[have++] = '\n';  // the last line may lack its end
        } else {
            have += static_cast<size_t>(got);
        }
        size_t start = 0;
        for (size_t i = 0; i < have && !found; ++i) {
            if (buf[i] != '\n') continue;
            if (!skipping) found = lineMapsX(buf + start, buf + i, pc);
            skipping = false;
            start = i + 1;
        }
        if (start == 0 && have == sizeof buf) {
            // A line longer than the buffer (no library of ours has such a path): passed over.
            skipping = true;
            have = 0;
            continue;
        }
        std::memmove(buf, buf + start, have - start);
        have -= start;
    }
    ::close(fd);
    return found;
}

unsigned long faultingPc(void* context) {
#if defined(__x86_64__)
    return static_cast<unsigned long>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<unsigned long>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
    (void)context;
    return 0;  // unknown: never taken for the loss
#endif
}

// Whether any connection of ours is watched, hung up or not.
bool holdsConnection() {
    for (auto& w : g_watched)
        if (w.fd.load(std::memory_order_acquire) != -1) return true;
    return false;
}

// Whether one of the watched connections is open and not hung up by the server.
bool connectionStands() {
    pollfd fds[kMaxWatched];
    nfds_t n = 0;
    for (auto& w : g_watched) {
        const int fd = w.fd.load(std::memory_order_acquire);
        if (fd >= 0) fds[n++] = {fd, 0, 0};
    }
    if (n == 0 || ::poll(fds, n, 0) < 0) return false;
    for (nfds_t i = 0; i < n; ++i)
        if (!(fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))) return true;
    return false;
}

// The GL driver talks to the server through XCB as well, and some of its calls dereference a
// reply that a dead server never sent instead of reporting the broken connection. Such a fault
// is the loss only when all of these hold: the kernel raised it for an instruction (not kill or
// raise from anyone), inside a recovery point, at an instruction of an X library (a fault in
// libc, in the allocator or in our code is a bug however the server is doing: and the
// allocator's locks are held only while its own code runs, so a fault elsewhere cannot have
// left one taken), and the server hung up on a connection that is still the same socket.
// Anything else goes to the disposition that was there before: a crash with its core and
// status, or the sanitizer's report.
void onFault(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    detail::Point* p = t_top;
    const bool from_fault = info && info->si_code > 0;
    if (p && from_fault && inXLibrary(faultingPc(context)) && serverHungUp()) {
        g_reachable.store(false, std::memory_order_relaxed);
        g_lost.store(true, std::memory_order_release);
        t_top = p->prev;
        g_caught.fetch_add(1, std::memory_order_relaxed);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        siglongjmp(p->env, 1);
    }
    sigaction(sig, sig == SIGSEGV ? &g_previous_segv : &g_previous_bus, nullptr);
    errno = saved_errno;
    // A fault: returning runs the faulting instruction again, under the previous disposition.
    // A signal someone sent would not come again: it is raised anew.
    if (!from_fault) ::raise(sig);
}

void installFaultHandler() {
    struct sigaction sa {};
    sa.sa_sigaction = onFault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_previous_segv);
    sigaction(SIGBUS, &sa, &g_previous_bus);
}

int onProtocolError(Display*, XErrorEvent* ev) {
    if (t_trap && ev) t_trap->note(ev->error_code);
    return 0;
}

void setLost() {
    g_reachable.store(false, std::memory_order_release);
    g_lost.store(true, std::memory_order_release);
}

// Before a restart: detached work (a capture being finished) ends first, for a few seconds at
// most: the daemon must be back soon, and what is cut short is kept (a WAV stays unconverted,
// a research job is handed over to the new image).
void waitForDetachedWork() {
    for (int i = 0; i < 50 && threads::detachedRunning() > 0; ++i)
        if (!process::pauseUnlessCancelled(100)) return;
}

// A resident process asked to stop while it has lost its server: there is nothing left to end
// but the process.
void endIfStopped() {
    if (const int signo = stopsig::pending()) {
        logging::info("ending on signal ", signo);
        ::_exit(stopsig::exitStatus(signo));
    }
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
            endIfStopped();
            restart();
            (void)process::pauseUnlessCancelled(5000);
        }
    }
    for (int i = 0; i < g_hook_count; ++i) g_hooks[i]();
    endIfStopped();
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

namespace {
void cutSilentConnections();
}  // namespace

void install() {
    g_main_tid = threadId();
    // Read once, while no other thread can look at the environment.
    if (const char* v = std::getenv(kRestartedVar)) {
        g_restarted = std::strcmp(v, "1") == 0;
        ::unsetenv(kRestartedVar);
    }
    // The restart's exec goes through /proc/self/exe, which would name the process "exe": it
    // takes back the name it had, so that pgrep -x, pkill and killall still find it.
    if (const char* v = std::getenv(kRestartNameVar)) {
        if (g_restarted && *v) {
            char name[16] = {};
            std::strncpy(name, v, sizeof name - 1);
            ::prctl(PR_SET_NAME, name);
        }
        ::unsetenv(kRestartNameVar);
    }
    installFaultHandler();
    XInitThreads();
    XSetIOErrorHandler(onIoError);
    XSetErrorHandler(onProtocolError);
    // A stop signal that finds the process inside a call to a server that stopped answering.
    stopsig::onStuck(cutSilentConnections);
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
        // A server that refuses one more client (full, or not ready) still holds the
        // connections we have: only with none of them standing is it gone.
        if (connectionStands()) {
            logging::info("X11 server refused a new connection; trying again later");
            return;
        }
        if (!g_reachable.exchange(false, std::memory_order_acq_rel)) return;
        // The server that answered a moment ago does not now. With no connection of ours left
        // at all, the resident daemon has lost nothing: a server whose last client left resets
        // and turns clients away meanwhile (the daemon's own window connection may have been
        // that client). It tries again later, and the next answer counts as a new server. A
        // one-shot mode, or a daemon whose connections hung up, has lost the server.
        if (resident() && !holdsConnection()) {
            logging::info("X11 server refused a new connection while none of ours was open; trying again later");
            return;
        }
        setLost();
        return;
    }
    if (lost()) return;
    if (!g_reachable.exchange(true, std::memory_order_acq_rel)) g_generation.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

enum class Setup { unknown, answered, full, silent };

// How long openDisplay waits for a server that answered before to answer the set-up again.
constexpr int64_t kReconnectAskMs = 3000;

// The set-up question: byte order, then protocol version 0.0 and no authorization. A server
// turns a version it does not speak away with a short "failed" answer and never counts the
// asker as a client. That matters: a server counts the clients that got through the set-up,
// and when the last of them leaves it resets, dropping every connection that is still being
// set up at that moment. A question that got through and hung up would, on a server with no
// other client, reset it just as the real connection (XOpenDisplay, glfwInit) arrives.
// A server with no slot left answers "failed" with its reason before it reads the version; a
// stopped one takes the connection (the kernel queues it) and says nothing.
constexpr unsigned char kSetupQuestion[12] = {'l', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Waits for a connect in progress on a non-blocking socket: 0 once connected, else -1 with the
// connect's error, or with EAGAIN when the time runs out or a stop comes first (a listener that
// does not take the connection, as a stopped server whose queue of new connections is full).
int awaitConnect(int fd, int64_t until, bool stop_ends) {
    const int stop_fd = stop_ends ? stopsig::waitFd() : -1;
    for (;;) {
        const int64_t left = until - fsutil::monoMs();
        if (left <= 0 || (stop_ends && stopsig::pending())) {
            errno = EAGAIN;
            return -1;
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        const int rc = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(left));
        if (rc < 0 && errno != EINTR) return -1;
        if (rc <= 0 || !(p[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;  // the stop: looked at above
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
        if (err == 0) return 0;
        errno = err;
        return -1;
    }
}

// TCP to the display's port on "localhost", each address the name resolves to in turn until one
// takes the connection, as XCB goes on for ":N" when neither local socket does.
int connectDisplayTcp(long n, int64_t until, bool stop_ends) {
    char port[8];
    std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(static_cast<unsigned short>(6000 + n)));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (::getaddrinfo("localhost", port, &hints, &list) != 0) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int fd = -1;
    int err = ECONNREFUSED;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ||
            (errno == EINPROGRESS && awaitConnect(fd, until, stop_ends) == 0))
            break;
        err = errno;
        ::close(fd);
        fd = -1;
        // A listener that holds the connection: XCB's connect would wait there, not go on.
        if (err == EAGAIN) break;
    }
    ::freeaddrinfo(list);
    if (fd < 0) errno = err;
    return fd;
}

// Connects, without blocking, to the socket Xlib's connection goes to: the abstract name first,
// then the file of the same name when the abstract one has no listener, as XCB does; and for
// ":N" (not "unix:N"), when the file does not take the connection either, TCP on localhost, as
// XCB does as well. The places need not belong to the same server at every moment (servers
// starting and ending side by side, a file left behind by a server that was killed, a server
// that listens on TCP alone): the question must reach the server the real connection will
// reach. -1 with errno when none takes the connection (EAGAIN: a listener whose queue of new
// connections is full, or a TCP connect that did not end by `until` or a stop).
int connectDisplaySocket(long n, bool tcp_too, int64_t until, bool stop_ends) {
    for (const bool abstract : {true, false}) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The abstract name is the path with a zero byte before it.
        const int len = std::snprintf(addr.sun_path + (abstract ? 1 : 0), sizeof addr.sun_path - 1,
                                      "/tmp/.X11-unix/X%ld", n);
        if (len < 0) return -1;
        const socklen_t size =
            abstract ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(len))
                     : static_cast<socklen_t>(sizeof addr);
        // Non-blocking: a stopped server whose queue of new connections is full would hold even
        // the connect.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0) return fd;
        const int err = errno;
        ::close(fd);
        errno = err;
        if (abstract && (err == ENOENT || err == ECONNREFUSED)) continue;
        // XCB's blocking connect would wait at a full queue; any other failure of the file sends
        // it on to TCP.
        if (abstract || !tcp_too || err == EAGAIN) return -1;
    }
    return connectDisplayTcp(n, until, stop_ends);
}

// Opens a connection of our own to the local display and asks the set-up question (above).
// Only a local display (":N", ":N.S", "unix:N") has a socket we can name.
Setup askSetup(int64_t timeout_ms, bool stop_ends = false) {
    const char* disp = std::getenv("DISPLAY");
    if (!disp) return Setup::unknown;
    // "unix:N" names the same local sockets as ":N", and no more: XCB goes on to TCP for ":N" only.
    const bool tcp_too = std::strncmp(disp, "unix:", 5) != 0;
    if (!tcp_too) disp += 4;
    if (disp[0] != ':') return Setup::unknown;
    char* end = nullptr;
    long n = std::strtol(disp + 1, &end, 10);
    if (end == disp + 1 || n < 0 || (*end != '\0' && *end != '.')) return Setup::unknown;
    const int64_t until = fsutil::monoMs() + timeout_ms;
    const int fd = connectDisplaySocket(n, tcp_too, until, stop_ends);
    if (fd < 0) return errno == EAGAIN ? Setup::silent : Setup::unknown;
    Setup result = Setup::unknown;
    unsigned char reply[8 + 256] = {};
    size_t got = 0;
    bool timed_out = false;
    if (::send(fd, kSetupQuestion, sizeof kSetupQuestion, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kSetupQuestion)) {
        const int stop_fd = stop_ends ? stopsig::waitFd() : -1;
        while (got < sizeof reply) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            const int64_t left = until - fsutil::monoMs();
            if (left <= 0 || (stop_ends && stopsig::pending())) {
                timed_out = true;
                break;
            }
            const int rc = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(left));
            if (rc < 0 && errno == EINTR) continue;
            if (rc == 0 || (rc > 0 && !(p[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
                if (rc > 0) continue;  // the stop: looked at above
                timed_out = true;
                break;
            }
            if (rc < 0) break;
            const ssize_t r = ::recv(fd, reply + got, sizeof reply - got, 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
            if (got >= 8 && (reply[0] != 0 || got >= 8u + reply[1])) break;
        }
    }
    if (got >= 8 && reply[0] == 0) {
        std::string_view reason(reinterpret_cast<const char*>(reply + 8), std::min<size_t>(reply[1], got - 8));
        result = reason.find("Maximum number of clients") != std::string_view::npos ? Setup::full : Setup::answered;
    } else if (got > 0) {
        result = Setup::answered;
    } else if (timed_out) {
        result = Setup::silent;
    }
    ::close(fd);
    return result;
}

// Called when the process has not ended 2 s after a stop signal (stopsig::onStuck). A server
// that now takes connections without a word holds every call of ours on its connections, and
// with them the stop, for as long as it stays so: the connections are shut down, each waiting
// call finds its connection broken, and the process goes its way out as after a lost server
// (the unsaved text and the recording are kept, and it ends with the signal's status).
void cutSilentConnections() {
    if (lost() || !g_reachable.load(std::memory_order_acquire)) return;
    if (askSetup(1000) != Setup::silent) return;
    logging::warn("X11 server does not answer; giving up its connections so that the stop can go on");
    for (auto& w : g_watched) {
        const int fd = w.fd.load(std::memory_order_acquire);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace

Display* openDisplay() {
    // Asked first when the server answered before: one with no client slot left would have
    // Xlib print its refusal, and one that now takes connections without a word (stopped, hung)
    // would hold XOpenDisplay, and with it a stop signal, until it answers again.
    if (g_reachable.load(std::memory_order_acquire)) {
        // A busy server (a loaded machine, a compositor starting) can take more than a second
        // to answer; a stop ends the wait at once.
        switch (askSetup(kReconnectAskMs, true)) {
            case Setup::full:
                logging::info("X11 server has no client slot left; trying again later");
                return nullptr;
            case Setup::silent:
                if (stopsig::pending()) return nullptr;  // the stop ended the wait
                logging::info("X11 server does not answer; going on without a new connection");
                return nullptr;
            case Setup::answered:
            case Setup::unknown:
                break;
        }
    } else if (!awaitFirstAnswer()) {
        return nullptr;
    }
    Display* d = nullptr;
    bool ok = call([&] { d = XOpenDisplay(nullptr); });
    if (!ok) return nullptr;
    noteConnectAttempt(d != nullptr);
    if (d) watch(XConnectionNumber(d));
    return d;
}

unsigned long resourceMask(Display* d) {
    // Xlib keeps the mask the server sent at set-up in the display's public head (private4 is
    // resource_mask).
    return d ? static_cast<unsigned long>(reinterpret_cast<_XPrivDisplay>(d)->private4) : 0;
}

void closeDisplay(Display* d) {
    if (!d) return;
    unwatch(XConnectionNumber(d));  // before the close frees d
    (void)call([&] { XCloseDisplay(d); });
}

void watch(int fd) {
    if (fd < 0) return;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !S_ISSOCK(now.st_mode)) return;
    for (auto& w : g_watched) {
        int free_slot = -1;
        // Taken with -2 first: the socket's identity is written before the number is published.
        if (!w.fd.compare_exchange_strong(free_slot, -2, std::memory_order_acq_rel)) continue;
        w.dev = now.st_dev;
        w.ino = now.st_ino;
        w.fd.store(fd, std::memory_order_release);
        return;
    }
}

void unwatch(int fd) {
    if (fd < 0) return;
    for (auto& w : g_watched) {
        int mine = fd;
        if (w.fd.compare_exchange_strong(mine, -1, std::memory_order_acq_rel)) return;
    }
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

void addRestartEnvHook(const char* (*hook)()) {
    if (hook && g_env_hook_count < kMaxHooks) g_env_hooks[g_env_hook_count++] = hook;
}


bool awaitFirstAnswer() {
    if (g_reachable.load(std::memory_order_acquire)) return true;
    while (askSetup(kReconnectAskMs, true) == Setup::silent) {
        if (stopsig::pending()) return false;
        pollfd p{stopsig::waitFd(), POLLIN, 0};  // a full queue of new connections answers at once
        (void)::poll(&p, p.fd >= 0 ? 1 : 0, 100);
        if (stopsig::pending()) return false;
    }
    return true;
}

bool serverFull() {
    if (!g_reachable.load(std::memory_order_acquire)) return false;
    const bool full = askSetup(1000) == Setup::full;
    if (full) logging::info("X11 server has no client slot left; trying again later");
    return full;
}

bool serverSilent(int64_t timeout_ms) { return askSetup(timeout_ms) == Setup::silent; }

void restart() {
    if (!g_argv || !g_argv[0]) {
        logging::warn("restart failed: the command line was not saved; trying again later");
        return;
    }
    // The stop signals are held from here: one noted already ends the process instead (the
    // caller looks), and one that comes on the way to the exec stays pending for the new image,
    // whose stopsig::install takes it. Every other signal is let through.
    sigset_t stops, old_mask;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_SETMASK, &stops, &old_mask);
    if (stopsig::pending()) {
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        logging::info("not restarting: stopped by signal ", stopsig::pending());
        return;
    }
    process::endChildrenBeforeExec();
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) cloexecAll();
    // The same environment, with a note for the fresh process that it continues this one.
    size_t n = 0;
    while (environ[n]) ++n;
    auto** envp = static_cast<char**>(std::calloc(n + 3 + static_cast<size_t>(g_env_hook_count), sizeof(char*)));
    if (envp) {
        static char note[] = "VELMORANYORN_RESTARTED=1";
        static char name_note[64];
        char name[17] = {};
        ::prctl(PR_GET_NAME, name);
        std::snprintf(name_note, sizeof name_note, "%s=%s", kRestartNameVar, name);
        size_t k = 0;
        for (size_t i = 0; i < n; ++i)
            if (std::strncmp(environ[i], "VELMORANYORN_RESTARTED=", 23) != 0 &&
                std::strncmp(environ[i], "VELMORANYORN_RESTART_NAME=", 26) != 0)
                envp[k++] = environ[i];
        envp[k++] = note;
        if (name[0]) envp[k++] = name_note;
        for (int i = 0; i < g_env_hook_count; ++i)
            if (const char* entry = g_env_hooks[i]()) envp[k++] = const_cast<char*>(entry);
        envp[k] = nullptr;
        ::execve("/proc/self/exe", g_argv, envp);
        std::free(envp);
    } else {
        ::execv("/proc/self/exe", g_argv);
    }
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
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
