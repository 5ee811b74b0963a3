#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <time.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/log.hpp"
#include "platform/stopsig.hpp"
#include "platform/threads.hpp"

extern char** environ;

namespace process {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

Result<void> makePipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(errors::fromErrno(errno));
    r.fd = p[0];
    w.fd = p[1];
    return {};
}

// Builds the child's environment: ours plus/over the extra entries.
std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        bool replaced = false;
        for (auto& [k, v] : extra) {
            if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') replaced = true;
        }
        if (!replaced) env.emplace_back(kv);
    }
    for (auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

std::vector<char*> cstrs(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// ---- How children start ----
//
// Every child starts with clone(CLONE_VM | CLONE_VFORK): it borrows our address space until its
// exec, so a start costs as little from a 90 MB daemon as from a small program (a fork copies
// the page tables of the whole process). This is how glibc's posix_spawn works too, but
// posix_spawn can set neither a parent-death signal nor a process group together with one, so
// the child routine here is our own. It runs on a stack of its own while the parent thread is
// suspended, and makes system calls only (through syscall(), which ASan does not intercept,
// and execvpe, which glibc's own posix_spawnp uses the same way). Signals are blocked around
// the clone and the child sets every handled signal back to its default before it unblocks
// them, so none of our handlers can run in the child on our memory.

enum class Tie { Tied, Detached };

// A start, prepared by the parent (everything that allocates happens before the clone).
struct Plan {
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // Descriptors for the child's 0, 1, 2 and kExtraFd; -1 leaves that number as it is.
    int src[4] = {-1, -1, -1, -1};
    const char* cwd = nullptr;
    Tie tie = Tie::Tied;
    std::atomic<pid_t>* slot = nullptr;  // group table entry of a tied child, if one was free
    pid_t parent = 0;                    // our process id: a tied child checks it is still ours
    int err = 0;                         // errno of a failed start, written by the child
};

// Tied children whose groups the watchdog ends with us: 0 free, -1 reserved, else the child's
// pid, which is also its process group id.
constexpr int kGroupSlots = 256;
std::atomic<pid_t> g_groups[kGroupSlots];
// The watchdog task, once started (0 before).
std::atomic<pid_t> g_watchdog{0};

std::atomic<pid_t>* reserveGroupSlot() {
    for (auto& s : g_groups) {
        pid_t expected = 0;
        if (s.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) return &s;
    }
    return nullptr;  // a full table: the child still has its parent-death signal
}

void releaseGroupOf(pid_t pid) {
    if (pid <= 0) return;
    for (auto& s : g_groups) {
        pid_t expected = pid;
        if (s.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
    }
}

long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(nr, a, b, c, d); }

// The kernel's sigaction record; only the handler (first) is read, and an all-zero record is
// SIG_DFL with no flags and an empty mask in every layout.
struct KernelSigaction {
    void* words[8];
};
constexpr long kKernelSigsetSize = 8;

[[noreturn]] void childFail(Plan& p) {
    p.err = errno ? errno : EINVAL;
    ::_exit(127);
}

// Runs in the child, on our memory, until exec. System calls only.
__attribute__((no_sanitize_address)) int childMain(void* arg) {
    Plan& p = *static_cast<Plan*>(arg);
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old{};
        if (sys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), kKernelSigsetSize) != 0) continue;
        void* h = old.words[0];
        // Handled signals go back to the default; so does an ignored SIGPIPE. Other ignored
        // signals stay ignored, as they do over an exec.
        if (h == reinterpret_cast<void*>(SIG_DFL) || (h == reinterpret_cast<void*>(SIG_IGN) && sig != SIGPIPE))
            continue;
        KernelSigaction dfl{};
        sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, kKernelSigsetSize);
    }
    if (p.tie == Tie::Tied) {
        if (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(p);
        // We may have ended between the clone and the prctl; then nothing would kill the child.
        if (sys(SYS_getppid) != p.parent) ::_exit(127);
        if (sys(SYS_setpgid, 0, 0) != 0) childFail(p);
        if (p.slot) p.slot->store(static_cast<pid_t>(sys(SYS_getpid)), std::memory_order_release);
    } else {
        if (sys(SYS_setsid) < 0) childFail(p);
    }
    // Every source first to a fresh descriptor above the targets, then onto its target: a source
    // that is itself one of 0..3 (a daemon started with its standard streams closed gets its
    // pipes there) is never overwritten before it is used. The copies are close-on-exec; dup3
    // clears the flag on the target.
    int tmp[4];
    for (int i = 0; i < 4; ++i) {
        tmp[i] = -1;
        if (p.src[i] < 0) continue;
        tmp[i] = static_cast<int>(sys(SYS_fcntl, p.src[i], F_DUPFD_CLOEXEC, kExtraFd + 1));
        if (tmp[i] < 0) childFail(p);
    }
    for (int i = 0; i < 4; ++i) {
        if (tmp[i] >= 0 && sys(SYS_dup3, tmp[i], i, 0) < 0) childFail(p);
    }
    // Every other descriptor stays ours: a library may have opened one without O_CLOEXEC (the
    // sound library's device, a file plugin's input) on another thread at any time.
    const int firstFree = p.src[3] >= 0 ? kExtraFd + 1 : kExtraFd;
    if (sys(SYS_close_range, firstFree, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = firstFree; fd < 4096; ++fd) sys(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
    }
    if (p.cwd && sys(SYS_chdir, reinterpret_cast<long>(p.cwd)) != 0) childFail(p);
    const uint64_t none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kKernelSigsetSize);
    ::execvpe(p.argv[0], p.argv, p.envp);
    childFail(p);
}

// Starts the child of a prepared plan from the calling thread. A tied child's parent-death
// signal belongs to this thread: it fires when this thread ends.
// A stack for a child routine: mapped with a guard page below it, unmapped by the destructor
// (after the child has exec'd or ended: the parent is suspended until then).
struct ChildStack {
    void* mem = MAP_FAILED;
    size_t size = 0;
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    // execvpe puts its path buffer (and for a script, a copy of argv) on the stack.
    explicit ChildStack(char* const* argv) {
        size_t argc = 0;
        while (argv[argc]) ++argc;
        const size_t page = 4096;
        size = ((64 * 1024 + 2 * (argc + 2) * sizeof(char*)) + page - 1) / page * page + page;
        mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mem != MAP_FAILED) ::mprotect(mem, page, PROT_NONE);
    }
    ~ChildStack() {
        if (mem != MAP_FAILED) ::munmap(mem, size);
    }
    bool ok() const { return mem != MAP_FAILED; }
    char* top() const { return static_cast<char*>(mem) + size; }
};

// clone(CLONE_VM | CLONE_VFORK) of fn with every signal blocked in this thread meanwhile;
// returns the pid or -errno. errno is left as it was.
pid_t cloneVforked(int (*fn)(void*), const ChildStack& stack, void* arg) {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    const int savedErrno = errno;
    pid_t pid = ::clone(fn, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
    if (pid < 0) pid = -errno;
    errno = savedErrno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The folders a start of a bare program name searches: execvpe's, which reads our PATH (not the
// child's environment) and has its own default.
std::string_view searchPath() {
    const char* path = std::getenv("PATH");
    return path ? path : "/bin:/usr/bin";
}

// What one entry of a PATH search for a program is.
enum class PathEntry {
    None,        // no program: nothing there, a folder, a dangling link, or behind a shut folder
    Runnable,    // an executable file we may run
    Unrunnable,  // the program, but we may not run it
};

PathEntry pathEntry(const std::string& cand) {
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0) {
        // A folder (or a link to one), a pipe, a device: never a program, whatever its mode.
        if (!S_ISREG(st.st_mode)) return PathEntry::None;
        return ::access(cand.c_str(), X_OK) == 0 ? PathEntry::Runnable : PathEntry::Unrunnable;
    }
    // A folder we may not enter holds nothing we know of, as to a shell. A link of ours whose end
    // lies in a shut folder is the program there that cannot be run.
    if (errno == EACCES && ::lstat(cand.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return PathEntry::Unrunnable;
    return PathEntry::None;
}

// The best of what the folders of `path` hold under `name` (Runnable over Unrunnable over None).
PathEntry lookAlong(std::string_view path, std::string_view name) {
    PathEntry best = PathEntry::None;
    while (true) {
        const auto colon = path.find(':');
        const auto dir = path.substr(0, colon);
        const PathEntry e = pathEntry(std::string(dir.empty() ? "." : dir) + "/" + std::string(name));
        if (e == PathEntry::Runnable) return e;
        if (e == PathEntry::Unrunnable) best = e;
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return best;
}

// What a failed start of `program` means. A search along PATH ends in EACCES when any entry
// refused it: a folder we may not enter (a PATH kept from another user, say root's under su), or
// a folder or a link to one of the program's name. None of those is the program: unless an entry
// is the program and only we may not run it, the program was not found, as a shell says, and the
// caller names the missing tool.
Error startError(const char* program, int err) {
    if (err != EACCES || !program || std::strchr(program, '/')) return errors::fromErrno(err);
    return lookAlong(searchPath(), program) == PathEntry::None ? Error::FileNotFound : Error::AccessDenied;
}

// Starts the child of a prepared plan from the calling thread. A tied child's parent-death
// signal belongs to this thread: it fires when this thread ends.
Result<pid_t> startPlan(Plan& p) {
    ChildStack stack(p.argv);
    if (!stack.ok()) return fail(errors::fromErrno(errno));
    p.parent = ::getpid();
    p.err = 0;
    pid_t pid = cloneVforked(childMain, stack, &p);
    if (pid < 0) return fail(errors::fromErrno(-pid));
    if (p.err != 0) {
        reap(pid);
        return fail(startError(p.argv[0], p.err));
    }
    return pid;
}

// startDetached's middle child: it starts the real one (which has exec'd or failed when clone
// returns) and ends at once, so the real one is adopted by init and never becomes our zombie.
struct Middle {
    Plan* plan = nullptr;
    const ChildStack* stack = nullptr;
    int cloneErr = 0;
};

__attribute__((no_sanitize_address)) int middleMain(void* arg) {
    Middle& m = *static_cast<Middle*>(arg);
    pid_t pid = ::clone(childMain, m.stack->top(), CLONE_VM | CLONE_VFORK | SIGCHLD, m.plan);
    if (pid < 0) m.cloneErr = errno ? errno : EAGAIN;
    ::_exit(0);
}

// ---- The watchdog and the spawner thread ----
//
// The parent-death signal ends a child, not what the child started (sh -c, a player's
// decoder). So each tied child leads a process group of its own, and a watchdog ends those
// groups once this process is gone, whichever way it ended: normal exit, a signal, kill -9.
// The watchdog is a task that shares our memory (clone with CLONE_VM, no exec, no exit signal, so
// no wait of ours ever sees it). It costs no copy of the process, reads the group table directly
// and waits, all signals blocked, for its own parent-death signal; when its parent process has
// really gone (getppid changed) it kills every group in the table and ends.
// It holds no descriptor of ours: it outlives us by a moment, and a descriptor table shared with
// it would keep everything we had open (the listen daemon's lock, an X connection, the
// microphone) open past our end, where whoever waited for us to end would still meet it. So its
// first step unshares the table and closes the whole copy (one close_range with
// CLOSE_RANGE_UNSHARE). It is cloned sharing the table all the same (CLONE_FILES): a task that
// shares our memory but not our descriptors is a clone valgrind refuses, and under valgrind the
// program would stop at its first child; memory, file system and descriptors shared is the
// thread-like clone it runs. (valgrind's close_range keeps its own descriptors, which lie above
// any of ours, and passes the flag on.)
//
// The spawner thread lives as long as the process. It creates the watchdog (whose syscall()
// errno then lands in a thread that never ends) and starts the children of spawn(), which the
// caller waits for later, perhaps from another thread: their parent-death signal must belong to
// a thread that outlives them, not to a short-lived worker. Children of run() start on the
// calling thread, which waits for them. The hand-over uses a mutex and a condition variable,
// the one lock of this module.

__attribute__((no_sanitize_address)) int watchdogMain(void* arg) {
    const pid_t parent = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    const uint64_t all = ~uint64_t{0};
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), 0, kKernelSigsetSize);
    if (sys(SYS_close_range, 0, ~0u, CLOSE_RANGE_UNSHARE) != 0) {
        // A kernel without close_range. Closing in a table still shared would close our own
        // descriptors: without a copy of its own the watchdog keeps the shared one.
        if (sys(SYS_unshare, CLONE_FILES) == 0) {
            for (int fd = 0; fd < 65536; ++fd) sys(SYS_close, fd);
        }
    }
    sys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("vy-watchdog"));
    sys(SYS_prctl, PR_SET_PDEATHSIG, SIGUSR1);
    const uint64_t wake = uint64_t{1} << (SIGUSR1 - 1);
    while (sys(SYS_getppid) == parent) sys(SYS_rt_sigtimedwait, reinterpret_cast<long>(&wake), 0, 0, kKernelSigsetSize);
    for (auto& s : g_groups) {
        pid_t g = s.load(std::memory_order_acquire);
        if (g > 0) sys(SYS_kill, -g, SIGKILL);
    }
    return 0;
}

struct Spawner {
    std::mutex m;
    std::condition_variable cv;
    Plan* request = nullptr;      // set by a caller, cleared by the thread when done
    Result<pid_t> answer = 0;
    bool started = false;         // the thread runs
    bool busy = false;            // a caller owns the request slot
};

Spawner& spawner() {
    static Spawner* s = new Spawner;  // never destroyed: the thread uses it until the process ends
    return *s;
}

void spawnerLoop() {
    Spawner& s = spawner();
    // The watchdog's stack is never freed: it runs until after we have ended.
    constexpr size_t kWatchdogStack = 64 * 1024;
    void* mem = ::mmap(nullptr, kWatchdogStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem != MAP_FAILED) {
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old);
        pid_t w = ::clone(watchdogMain, static_cast<char*>(mem) + kWatchdogStack, CLONE_VM | CLONE_FS | CLONE_FILES,
                          reinterpret_cast<void*>(static_cast<intptr_t>(::getpid())));
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (w < 0) logging::warn("child process watchdog not started: ", errors::fromErrno(errno));
        else g_watchdog.store(w, std::memory_order_release);
    }
    std::unique_lock lock(s.m);
    s.started = true;
    s.cv.notify_all();
    while (true) {
        s.cv.wait(lock, [&] { return s.request != nullptr; });
        s.answer = startPlan(*s.request);
        s.request = nullptr;
        s.cv.notify_all();
    }
}

// Starts the spawner thread (and with it the watchdog) once; false when it could not start.
bool spawnerReady() {
    static const bool ready = [] {
        Spawner& s = spawner();
        if (!threads::startService(spawnerLoop)) {
            logging::warn("child process spawner thread not started: children end with their thread");
            return false;
        }
        std::unique_lock lock(s.m);
        s.cv.wait(lock, [&] { return s.started; });
        return true;
    }();
    return ready;
}

// Starts a tied child from the spawner thread (or from this thread when there is none).
Result<pid_t> startOnSpawner(Plan& p) {
    if (!spawnerReady()) return startPlan(p);
    Spawner& s = spawner();
    std::unique_lock lock(s.m);
    s.cv.wait(lock, [&] { return !s.busy; });
    s.busy = true;
    s.request = &p;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.request == nullptr; });
    Result<pid_t> r = s.answer;
    s.busy = false;
    s.cv.notify_all();
    return r;
}

// Descriptor of /dev/null, opened once (close-on-exec) and kept.
Result<int> devNull() {
    static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(Error::FileNotFound);
    return fd;
}

// Everything a start needs, owned: the plan points into it.
struct Prepared {
    std::vector<char*> args;
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    Plan plan;
};

Result<void> prepare(Prepared& pr, const std::vector<std::string>& argv, int in, int out, int err, int extra,
                     const std::vector<std::pair<std::string, std::string>>* extraEnv, const std::string* cwd,
                     Tie tie) {
    if (argv.empty() || argv[0].empty()) return fail(Error::InvalidArgument);
    auto nul = devNull();
    if (!nul) return fail(nul.error());
    pr.args = cstrs(argv);
    pr.plan.argv = pr.args.data();
    pr.plan.envp = environ;
    if (extraEnv && !extraEnv->empty()) {
        pr.envStore = buildEnv(*extraEnv);
        pr.envp = cstrs(pr.envStore);
        pr.plan.envp = pr.envp.data();
    }
    pr.plan.src[0] = in >= 0 ? in : *nul;
    pr.plan.src[1] = out >= 0 ? out : *nul;
    pr.plan.src[2] = err >= 0 ? err : *nul;
    pr.plan.src[3] = extra;
    pr.plan.cwd = cwd && !cwd->empty() ? cwd->c_str() : nullptr;
    pr.plan.tie = tie;
    return {};
}

// A failed start leaves no table entry behind.
Result<pid_t> startTiedOn(Prepared& pr, bool onSpawner) {
    pr.plan.slot = reserveGroupSlot();
    auto pid = onSpawner ? startOnSpawner(pr.plan) : startPlan(pr.plan);
    if (!pid && pr.plan.slot) pr.plan.slot->store(0, std::memory_order_release);
    return pid;
}

Exit decode(int status) {
    Exit e;
    if (WIFEXITED(status)) {
        e.exited = true;
        e.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.signal = WTERMSIG(status);
    }
    return e;
}

// Fills a pipe with private data before the child starts. The write end is non-blocking:
// data larger than the pipe's capacity fails with InvalidArgument instead of blocking forever
// (callers pass a header line).
Result<void> preloadPipe(Fd& r, std::string_view data) {
    Fd w;
    if (auto rc = makePipe(r, w); !rc) return rc;
    ::fcntl(w.fd, F_SETFL, ::fcntl(w.fd, F_GETFL) | O_NONBLOCK);
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(w.fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.reset();
            return fail(errno == EAGAIN ? Error::InvalidArgument : errors::fromErrno(errno));
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

int64_t monoMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The innermost cancel scope of this thread.
thread_local const CancelScope* t_scope = nullptr;

// Whether a scope of this thread has its flag set (a stop signal is seen through its descriptor).
bool scopeCancelled() {
    for (const CancelScope* s = t_scope; s; s = s->outer)
        if (s->flag && s->flag->load(std::memory_order_acquire)) return true;
    return false;
}

// How long one sleep of a wait may last: ms (-1 for ever), and at most kCancelLookMs while a
// scope's flag must be looked at.
int sliceMs(int64_t ms) {
    if (t_scope && (ms < 0 || ms > kCancelLookMs)) ms = kCancelLookMs;
    return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

// The tool a warning names: the program's file name and, for a tool with subcommands
// (xdotool key, xdotool type), its first argument.
std::string toolName(const std::vector<std::string>& argv) {
    std::string name = argv[0].substr(argv[0].rfind('/') + 1);
    if (argv.size() > 1 && !argv[1].empty() && argv[1][0] != '-' && name == "xdotool") name += " " + argv[1];
    return name;
}

// Sleeps until the child has ended, a stop signal came or ms have passed (-1: for ever). A pidfd
// when the kernel has them, else short naps.
void waitForExit(pid_t pid, int ms) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopsig::waitFd(), POLLIN, 0}};
        while (::poll(p, p[1].fd >= 0 ? 2 : 1, ms) < 0 && errno == EINTR && !stopsig::pending()) {
        }
        ::close(fd);
        return;
    }
    ::usleep(static_cast<useconds_t>((ms < 0 ? 10 : std::clamp(ms, 0, 10)) * 1000));
}

}  // namespace

CancelScope::CancelScope(const std::atomic<bool>* f) : flag(f), outer(t_scope) { t_scope = this; }
CancelScope::~CancelScope() { t_scope = outer; }

bool cancelled() { return stopsig::pending() != 0 || scopeCancelled(); }

bool pauseUnlessCancelled(int64_t ms) {
    const int64_t until = monoMs() + std::max<int64_t>(ms, 0);
    for (;;) {
        if (cancelled()) return false;
        const int64_t left = until - monoMs();
        if (left <= 0) return true;
        // The stop signal's descriptor ends the sleep at once; without one (none installed)
        // only a scope's flag can cancel, and it is looked at between slices.
        pollfd p{stopsig::waitFd(), POLLIN, 0};
        (void)::poll(&p, p.fd >= 0 ? 1 : 0, sliceMs(left));
    }
}

Result<RunResult> run(const std::vector<std::string>& argv, const Options& opts) {
    if (cancelled()) return fail(Error::Cancelled);
    Fd inR, inW, outR, outW, errR, errW, extraR;
    if (opts.feed_stdin) {
        if (auto rc = makePipe(inR, inW); !rc) return fail(rc.error());
        // A larger pipe lets a big body (an upload) go over in fewer wake-ups; best effort.
        if (opts.stdin_data.size() > 65536)
            ::fcntl(inW.fd, F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(opts.stdin_data.size(), 1u << 20)));
    }
    if (opts.capture) {
        if (auto rc = makePipe(outR, outW); !rc) return fail(rc.error());
        if (auto rc = makePipe(errR, errW); !rc) return fail(rc.error());
    }
    if (!opts.extra_fd_data.empty()) {
        if (auto rc = preloadPipe(extraR, opts.extra_fd_data); !rc) return fail(rc.error());
    }
    Prepared pr;
    if (auto rc = prepare(pr, argv, inR.fd, outW.fd, errW.fd, extraR.fd, &opts.extra_env, &opts.cwd, Tie::Tied); !rc)
        return fail(rc.error());
    // The watchdog must be there before the child: it ends the child's group should we end.
    (void)spawnerReady();
    auto pid = startTiedOn(pr, false);
    if (!pid) return fail(pid.error());
    inR.reset();
    outW.reset();
    errW.reset();
    extraR.reset();

    RunResult res;
    Error overflow = Error::Unexpected;
    bool overflowed = false;
    const int64_t deadline = opts.timeout_ms > 0 ? monoMs() + opts.timeout_ms : 0;
    // A stop signal wakes every sleep of the run through its descriptor (from the moment
    // stopsig is installed, which may come while the run goes on).
    auto stopFd = [] { return stopsig::waitFd(); };
    // How long one poll may sleep: until the deadline, and a while at most when a scope's flag
    // must be looked at; -1 for ever.
    auto pollWait = [&]() -> int { return sliceMs(deadline > 0 ? std::max<int64_t>(0, deadline - monoMs()) : -1); };
    // Whether the run must end now: past the deadline or cancelled.
    auto cut = [&]() -> std::optional<Error> {
        if (cancelled()) return Error::Cancelled;
        if (deadline > 0 && monoMs() >= deadline) return Error::Timeout;
        return std::nullopt;
    };
    std::optional<Error> ended;
    size_t inOff = 0;
    if (inW.fd >= 0) {
        ::fcntl(inW.fd, F_SETFL, ::fcntl(inW.fd, F_GETFL) | O_NONBLOCK);
        if (opts.stdin_data.empty()) inW.reset();
    }
    char buf[16384];
    while (outR.fd >= 0 || errR.fd >= 0 || inW.fd >= 0) {
        if ((ended = cut())) break;
        pollfd fds[4];
        int n = 0, iOut = -1, iErr = -1, iIn = -1;
        if (outR.fd >= 0) { iOut = n; fds[n++] = {outR.fd, POLLIN, 0}; }
        if (errR.fd >= 0) { iErr = n; fds[n++] = {errR.fd, POLLIN, 0}; }
        if (inW.fd >= 0) { iIn = n; fds[n++] = {inW.fd, POLLOUT, 0}; }
        if (stopFd() >= 0) fds[n++] = {stopFd(), POLLIN, 0};
        int pr = ::poll(fds, n, pollWait());
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) continue;
        auto drain = [&](int idx, Fd& fd, std::string& sink, size_t cap, Error tooLong) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(fd.fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) return;
            if (r <= 0) {
                fd.reset();
                return;
            }
            if (sink.size() + static_cast<size_t>(r) > cap) {
                overflowed = true;
                overflow = tooLong;
                return;
            }
            sink.append(buf, static_cast<size_t>(r));
        };
        drain(iOut, outR, res.out, opts.stdout_cap, Error::StdoutStreamTooLong);
        drain(iErr, errR, res.err, opts.stderr_cap, Error::StderrStreamTooLong);
        if (overflowed) break;
        if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(inW.fd, opts.stdin_data.data() + inOff, opts.stdin_data.size() - inOff);
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                inW.reset();  // the child closed its input (EPIPE): stop feeding it
            } else if (w > 0) {
                inOff += static_cast<size_t>(w);
                if (inOff >= opts.stdin_data.size()) inW.reset();
            }
        }
    }
    if (overflowed) {
        ::kill(-*pid, SIGKILL);  // the child leads its group: what it started ends too
        wait(*pid);
        return fail(overflow);
    }
    // The streams are closed, but the child may still run (it closed them, or they were never
    // ours): its end is waited for within the same limit, and a stop ends this wait too.
    if (!ended) {
        while (!tryWait(*pid, &res.exit)) {
            if ((ended = cut())) break;
            waitForExit(*pid, pollWait());
        }
        if (!ended) return res;
    }
    ::kill(-*pid, SIGKILL);
    wait(*pid);
    if (*ended == Error::Timeout) logging::warn(toolName(argv), " did not end within ", opts.timeout_ms, " ms; killed");
    return fail(*ended);
}

Result<pid_t> spawn(const std::vector<std::string>& argv, Stdio in, Stdio out, Stdio err, Lifetime life) {
    auto pick = [](Stdio s, int fd) { return s == Stdio::Inherit ? fd : -1; };
    Prepared pr;
    const Tie tie = life == Lifetime::Tied ? Tie::Tied : Tie::Detached;
    if (auto rc = prepare(pr, argv, pick(in, 0), pick(out, 1), pick(err, 2), -1, nullptr, nullptr, tie); !rc)
        return fail(rc.error());
    if (tie == Tie::Detached) return startPlan(pr.plan);
    return startTiedOn(pr, true);
}

Result<PipedChild> spawnReadingStdout(const std::vector<std::string>& argv) {
    Fd r, w;
    if (auto rc = makePipe(r, w); !rc) return fail(rc.error());
    Prepared pr;
    if (auto rc = prepare(pr, argv, -1, w.fd, -1, -1, nullptr, nullptr, Tie::Tied); !rc) return fail(rc.error());
    auto pid = startTiedOn(pr, true);
    if (!pid) return fail(pid.error());
    PipedChild child{*pid, r.fd};
    r.fd = -1;  // handed to the caller
    return child;
}

Result<StderrPipedChild> spawnReadingStderr(const std::vector<std::string>& argv) {
    Fd r, w;
    if (auto rc = makePipe(r, w); !rc) return fail(rc.error());
    Prepared pr;
    if (auto rc = prepare(pr, argv, -1, -1, w.fd, -1, nullptr, nullptr, Tie::Tied); !rc) return fail(rc.error());
    auto pid = startTiedOn(pr, true);
    if (!pid) return fail(pid.error());
    StderrPipedChild child{*pid, r.fd};
    r.fd = -1;  // handed to the caller
    return child;
}

bool tryWait(pid_t pid, Exit* exit) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
        releaseGroupOf(pid);
        if (exit) *exit = decode(status);
        return true;
    }
    if (r < 0) {  // no such child any more: count it as ended
        releaseGroupOf(pid);
        if (exit) *exit = Exit{};
        return true;
    }
    return false;
}

Exit wait(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    releaseGroupOf(pid);
    if (r != pid) return Exit{};
    return decode(status);
}

Result<void> startDetached(const std::vector<std::string>& argv, std::string_view extra_fd_data) {
    if (argv.empty() || argv[0].empty()) return fail(Error::InvalidArgument);
    Fd extraR;
    if (!extra_fd_data.empty()) {
        if (auto rc = preloadPipe(extraR, extra_fd_data); !rc) return rc;
    }
    return startDetachedWithFd(argv, extraR.fd);
}

Result<void> startDetachedWithFd(const std::vector<std::string>& argv, int fd) {
    if (argv.empty() || argv[0].empty()) return fail(Error::InvalidArgument);
    // Two children that borrow our memory (no fork of the program): the middle one starts the
    // real one in a session of its own with all streams on /dev/null, and ends.
    Prepared pr;
    if (auto rc = prepare(pr, argv, -1, -1, -1, fd, nullptr, nullptr, Tie::Detached); !rc) return rc;
    ChildStack middleStack(pr.plan.argv), realStack(pr.plan.argv);
    if (!middleStack.ok() || !realStack.ok()) return fail(Error::OutOfMemory);
    Middle m{&pr.plan, &realStack, 0};
    pid_t mid = cloneVforked(middleMain, middleStack, &m);
    if (mid < 0) return fail(errors::fromErrno(-mid));
    reap(mid);
    if (m.cloneErr != 0) return fail(errors::fromErrno(m.cloneErr));
    if (pr.plan.err != 0) return fail(startError(pr.plan.argv[0], pr.plan.err));
    return {};
}

uint64_t fileBytes(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool onPath(std::string_view name) {
    if (name.empty()) return false;
    if (name.find('/') != std::string_view::npos) return pathEntry(std::string(name)) == PathEntry::Runnable;
    return lookAlong(searchPath(), name) == PathEntry::Runnable;
}

void explainMissingTool(std::string_view tool, const Result<RunResult>& run, std::string_view wrapper) {
    if (!run) {
        if (run.error() != Error::FileNotFound) return;
        if (!wrapper.empty()) tool = wrapper;
    } else if (wrapper.empty() || !run->exit.exited) {
        return;
    } else if (run->exit.status == 126) {
        // The wrapper's own search met a refusal (EACCES): the tool is missing all the same
        // when no entry of PATH is the tool, as for a start of our own.
        if (lookAlong(searchPath(), tool) != PathEntry::None) return;
    } else if (run->exit.status != 127) {
        return;
    }
    // The Debian package of each tool the program runs, where its name differs.
    static constexpr std::pair<std::string_view, std::string_view> kPackages[] = {
        {"notify-send", "libnotify-bin"}, {"ffprobe", "ffmpeg"}, {"ffplay", "ffmpeg"},
        {"paplay", "pulseaudio-utils"},   {"aplay", "alsa-utils"}, {"dwebp", "webp"},
        {"timeout", "coreutils"},
    };
    std::string_view package = tool;
    for (auto& [t, pkg] : kPackages)
        if (t == tool) package = pkg;
    std::lock_guard<std::recursive_mutex> g(logging::lock());
    static std::vector<std::string>* told = new std::vector<std::string>;  // lives to the end
    if (std::find(told->begin(), told->end(), tool) != told->end()) return;
    told->emplace_back(tool);
    logging::error(tool, " not found on PATH: install the ", package, " package");
}

void endChildrenBeforeExec() {
    // An exec gives this process a new address space but keeps its pid: the watchdog would hold
    // the old one and never see its parent go, and the children's groups would outlive the
    // program that knew them. Both end here.
    // Children stay ours across the exec, and the new image knows nothing of them: every one
    // killed here is reaped here too, or it would stay a zombie for the daemon's whole life.
    pid_t killed[kGroupSlots];
    int count = 0;
    for (auto& slot : g_groups) {
        pid_t g = slot.load(std::memory_order_acquire);
        if (g > 0 && ::kill(-g, SIGKILL) == 0) killed[count++] = g;
    }
    // The watchdog has no exit signal: only a wait with __WCLONE sees it.
    if (pid_t w = g_watchdog.exchange(0, std::memory_order_acq_rel); w > 0 && ::kill(w, SIGKILL) == 0) {
        int status = 0;
        while (::waitpid(w, &status, __WCLONE) < 0 && errno == EINTR) {
        }
    }
    // A killed child ends at once unless it is stuck in the kernel; another thread of ours may
    // also reap it first (then waitpid fails with ECHILD). Bounded: the exec must not wait long.
    const int64_t until = monoMs() + 2000;
    for (int i = 0; i < count; ++i) {
        while (true) {
            int status = 0;
            pid_t r = ::waitpid(killed[i], &status, WNOHANG);
            if (r != 0 && !(r < 0 && errno == EINTR)) break;
            if (monoMs() >= until) break;
            waitForExit(killed[i], 20);
        }
    }
}

}  // namespace process
