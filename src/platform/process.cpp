#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// One spawn with the given descriptors for 0, 1, 2 (and optionally kExtraFd); -1 means /dev/null.
Result<pid_t> spawnWith(const std::vector<std::string>& argv, int in, int out, int err, int extra,
                        const Options* opts) {
    if (argv.empty() || argv[0].empty()) return fail(Error::InvalidArgument);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    auto slot = [&](int src, int target) {
        if (src >= 0)
            posix_spawn_file_actions_adddup2(&fa, src, target);
        else
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    };
    slot(in, 0);
    slot(out, 1);
    slot(err, 2);
    if (extra >= 0) posix_spawn_file_actions_adddup2(&fa, extra, kExtraFd);
    if (opts && !opts->cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts->cwd.c_str());

    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    auto args = cstrs(argv);
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    char** envArg = environ;
    if (opts && !opts->extra_env.empty()) {
        envStore = buildEnv(opts->extra_env);
        envp = cstrs(envStore);
        envArg = envp.data();
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envArg);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(errors::fromErrno(rc));
    return pid;
}

// A child that the caller waits for: like spawnWith, but the child gets a parent-death signal,
// so it ends when we do (a killed program leaves no ffmpeg writing the user's audio, no player
// running on). posix_spawn has no such attribute, hence fork and exec. The signal is tied to
// the thread that forks, which is the one that waits for the child. Everything that allocates
// is prepared before the fork; the child only makes system calls.
Result<pid_t> spawnTied(const std::vector<std::string>& argv, int in, int out, int err, int extra,
                        const Options& opts) {
    if (argv.empty() || argv[0].empty()) return fail(Error::InvalidArgument);
    auto args = cstrs(argv);
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    char** envArg = environ;
    if (!opts.extra_env.empty()) {
        envStore = buildEnv(opts.extra_env);
        envp = cstrs(envStore);
        envArg = envp.data();
    }
    Fd devnull{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    if (devnull.fd < 0) return fail(errors::fromErrno(errno));
    Fd errR, errW;
    if (auto rc = makePipe(errR, errW); !rc) return fail(rc.error());
    const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
    const int sources[4] = {in >= 0 ? in : devnull.fd, out >= 0 ? out : devnull.fd, err >= 0 ? err : devnull.fd, extra};
    const int targets[4] = {0, 1, 2, kExtraFd};
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) return fail(errors::fromErrno(errno));
    if (pid == 0) {
        auto die = [&](int e) {
            ssize_t ignored = ::write(errW.fd, &e, sizeof e);
            (void)ignored;
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
        if (::getppid() != parent) ::_exit(127);  // the parent is already gone
        sigset_t empty;
        sigemptyset(&empty);
        ::signal(SIGPIPE, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        for (int i = 0; i < 4; ++i) {
            if (sources[i] < 0) continue;
            if (sources[i] == targets[i]) {
                ::fcntl(targets[i], F_SETFD, 0);
            } else if (::dup2(sources[i], targets[i]) < 0) {
                die(errno);
            }
        }
        if (cwd && ::chdir(cwd) != 0) die(errno);
        ::execvpe(args[0], args.data(), envArg);
        die(errno);
    }
    errW.reset();
    int e = 0;
    ssize_t n;
    do {
        n = ::read(errR.fd, &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof e)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(errors::fromErrno(e));
    }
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

}  // namespace

Result<RunResult> run(const std::vector<std::string>& argv, const Options& opts) {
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
    auto pid = spawnTied(argv, inR.fd, outW.fd, errW.fd, extraR.fd, opts);
    if (!pid) return fail(pid.error());
    inR.reset();
    outW.reset();
    errW.reset();
    extraR.reset();

    RunResult res;
    Error overflow = Error::Unexpected;
    bool overflowed = false;
    size_t inOff = 0;
    if (inW.fd >= 0) {
        ::fcntl(inW.fd, F_SETFL, ::fcntl(inW.fd, F_GETFL) | O_NONBLOCK);
        if (opts.stdin_data.empty()) inW.reset();
    }
    char buf[16384];
    while (outR.fd >= 0 || errR.fd >= 0 || inW.fd >= 0) {
        pollfd fds[3];
        int n = 0, iOut = -1, iErr = -1, iIn = -1;
        if (outR.fd >= 0) { iOut = n; fds[n++] = {outR.fd, POLLIN, 0}; }
        if (errR.fd >= 0) { iErr = n; fds[n++] = {errR.fd, POLLIN, 0}; }
        if (inW.fd >= 0) { iIn = n; fds[n++] = {inW.fd, POLLOUT, 0}; }
        int pr = ::poll(fds, n, -1);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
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
        ::kill(*pid, SIGKILL);
        wait(*pid);
        return fail(overflow);
    }
    res.exit = wait(*pid);
    return res;
}

Result<pid_t> spawn(const std::vector<std::string>& argv, Stdio in, Stdio out, Stdio err) {
    auto pick = [](Stdio s, int fd) { return s == Stdio::Inherit ? fd : -1; };
    return spawnWith(argv, pick(in, 0), pick(out, 1), pick(err, 2), -1, nullptr);
}

Result<PipedChild> spawnReadingStdout(const std::vector<std::string>& argv) {
    Fd r, w;
    if (auto rc = makePipe(r, w); !rc) return fail(rc.error());
    auto pid = spawnWith(argv, -1, w.fd, -1, -1, nullptr);
    if (!pid) return fail(pid.error());
    PipedChild child{*pid, r.fd};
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
        if (exit) *exit = decode(status);
        return true;
    }
    if (r < 0) {  // no such child any more: count it as ended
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
    if (r != pid) return Exit{};
    return decode(status);
}

Result<void> startDetached(const std::vector<std::string>& argv, std::string_view extra_fd_data) {
    if (argv.empty() || argv[0].empty()) return fail(Error::InvalidArgument);
    Fd extraR;
    if (!extra_fd_data.empty()) {
        if (auto rc = preloadPipe(extraR, extra_fd_data); !rc) return rc;
    }
    // Error pipe: the intermediate child reports the grandchild's spawn result through it.
    Fd errR, errW;
    if (auto rc = makePipe(errR, errW); !rc) return rc;
    // Prepare everything that allocates before fork; the child only calls spawn and _exit.
    auto args = cstrs(argv);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (extraR.fd >= 0) posix_spawn_file_actions_adddup2(&fa, extraR.fd, kExtraFd);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    pid_t mid = ::fork();
    if (mid < 0) {
        int e = errno;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        return fail(errors::fromErrno(e));
    }
    if (mid == 0) {
        pid_t gc;
        int rc = posix_spawnp(&gc, args[0], &fa, &attr, args.data(), environ);
        ssize_t ignored = ::write(errW.fd, &rc, sizeof rc);
        (void)ignored;
        ::_exit(0);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    errW.reset();
    int rc = 0;
    ssize_t n;
    do {
        n = ::read(errR.fd, &rc, sizeof rc);
    } while (n < 0 && errno == EINTR);
    wait(mid);
    if (n != static_cast<ssize_t>(sizeof rc)) return fail(Error::Unexpected);
    if (rc != 0) return fail(errors::fromErrno(rc));
    return {};
}

bool onPath(std::string_view name) {
    if (name.empty()) return false;
    auto isExec = [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string_view::npos) return isExec(std::string(name));
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        std::string cand = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
        if (isExec(cand)) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace process
