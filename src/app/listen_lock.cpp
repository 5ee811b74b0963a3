// One listen daemon per user. The daemon holds two things the kernel lets go of when it ends,
// however it ends, so a crashed daemon never keeps the next one out:
//
// - a unix socket bound to an abstract name made from the user's data folder
//   ("velmoranyorn-listen-<hash>"). Only one socket can hold a name, the name lives in no file
//   system, so no deleted or read-only file lets a second daemon in, and a read-only or foreign
//   data folder does not keep the only daemon out. The holder listens only so that a refused
//   daemon can ask the kernel who holds it (SO_PEERCRED); its idle passes drop those connections.
// - an exclusive flock on "listen.lock" in the data folder, which also holds the daemon's pid.
//   Abstract names belong to one network namespace; a daemon started in another (a sandbox
//   without network) is still kept out by the file. Where the file cannot be written (a
//   read-only folder, a file left by root after "sudo -E") it is locked through a read-only
//   descriptor; where it cannot be opened at all, the socket alone keeps the rule.
//
// The socket is taken first: of many daemons started at once, only the one that bound the name
// goes on to the file.
//
// Both descriptors are close-on-exec, so that no child (an agent that outlives the daemon) holds
// them. The daemon's own restart is an exec too, and they must not be let go there: another
// daemon could take them between the exec and the new image's start. So the restart keeps these
// descriptors open and names them in the new image's environment; the new image finds the same
// open socket and file (flock belongs to the open file, so taking it again succeeds at once) and
// marks them close-on-exec again.
#include "app/listen_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"
#include "platform/xconn.hpp"

namespace app {
namespace {

constexpr const char* kLockFdVar = "VELMORANYORN_LISTEN_LOCK_FD";
constexpr const char* kSocketFdVar = "VELMORANYORN_LISTEN_SOCKET_FD";
int g_lock_fd = -1;
int g_socket_fd = -1;

// The descriptors the restart kept, -1 where none; read once, and taken out of the environment
// so that no child sees them.
int g_kept_lock = -1;
int g_kept_socket = -1;

int namedFd(const char* var) {
    const char* v = std::getenv(var);
    if (!v) return -1;
    auto n = strutil::parseInt(v);
    ::unsetenv(var);
    if (!n || *n < 3 || *n > 65535) return -1;
    const int fd = static_cast<int>(*n);
    // Whatever it turns out to be, it goes to no child.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
    return fd;
}

// The kept descriptor, when it is the lock file at the path.
int inheritedLock(const std::string& path) {
    const int fd = g_kept_lock;
    if (fd < 0) return -1;
    struct stat a, b;
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return -1;
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return -1;
    return fd;
}

// "\0velmoranyorn-listen-<16 hex digits>": FNV-1a of the data folder's path (its real path
// where HOME resolves), so that every HOME has its own daemon, the same one however HOME is
// spelt. The length of the address counts the leading NUL and the name, nothing after.
struct SocketName {
    sockaddr_un addr{};
    socklen_t len = 0;
};

SocketName socketName() {
    std::string home;
    if (auto h = fsutil::homeDir()) {
        home = *h;
        if (char* real = ::realpath(h->c_str(), nullptr)) {
            home = real;
            std::free(real);
        }
    }
    const std::string folder = home + "/.velmoranyorn";
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : folder) hash = (hash ^ c) * 1099511628211ULL;
    SocketName n;
    n.addr.sun_family = AF_UNIX;
    int w = std::snprintf(n.addr.sun_path + 1, sizeof n.addr.sun_path - 1, "velmoranyorn-listen-%016llx",
                          static_cast<unsigned long long>(hash));
    n.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(w));
    return n;
}

bool sameName(int fd, const SocketName& want) {
    sockaddr_un got{};
    socklen_t len = sizeof got;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) return false;
    return len == want.len && std::memcmp(&got, &want.addr, len) == 0;
}

// The kept socket, when the environment names one bound to the name.
int inheritedSocket(const SocketName& name) {
    const int fd = g_kept_socket;
    if (fd < 0 || !sameName(fd, name)) return -1;
    return fd;
}

// Who holds the name: the credentials the holder's listen() recorded.
std::optional<ucred> holderOf(const SocketName& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    std::optional<ucred> out;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&name.addr), name.len) == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) out = cred;
    }
    ::close(fd);
    return out;
}

// The pid a daemon wrote into the lock file, when it can be read.
std::optional<long long> pidInFile(int fd) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    auto pid = strutil::parseInt(strutil::trim(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
    if (!pid) return std::nullopt;
    return static_cast<long long>(*pid);
}

// A holder that has ended while its descriptors are not yet all closed: the kernel closes them
// a moment after the holder is gone (the child watchdog shares its descriptor table and ends
// after it), so a daemon started right after a kill -9 waits that moment out.
bool holderGone(long long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
    auto stat = fsutil::readFile(strutil::cat("/proc/", pid, "/stat"), 4096);
    if (!stat) return false;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() &&
           ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X');
}

constexpr int64_t kGoneHolderWaitMs = 5000;
constexpr int64_t kNoAnswerWaitMs = 1000;

// The pid listen.lock names, when that process lives: for the message of a refused daemon
// that could not ask the socket.
std::optional<long long> livePidInFile() {
    auto dir = fsutil::dataDir();
    if (!dir) return std::nullopt;
    int fd = ::open((*dir + "/listen.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    auto pid = pidInFile(fd);
    ::close(fd);
    if (!pid || holderGone(*pid) || (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH)) return std::nullopt;
    return pid;
}

Result<void> refuse(std::optional<long long> pid) {
    if (pid)
        logging::error("another listen daemon is running (pid ", *pid, ")");
    else
        logging::error("another listen daemon is running");
    return fail(Error::DaemonAlreadyRunning);
}

// The socket half. Ok with g_socket_fd set, or ok without it when sockets cannot be had or a
// process of another user squats on the name (the file keeps the rule then);
// DaemonAlreadyRunning when a daemon of ours holds it.
Result<void> bindName() {
    const SocketName name = socketName();
    int fd = inheritedSocket(name);
    if (fd >= 0) {
        g_socket_fd = fd;
        return {};
    }
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logging::warn("daemon lock socket cannot be made: ", ::strerrordesc_np(errno),
                      "; one daemon per user is kept by the lock file alone");
        return {};
    }
    const int64_t start = fsutil::monoMs();
    const int64_t until = start + kGoneHolderWaitMs;
    std::optional<ucred> holder;
    while (true) {
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&name.addr), name.len) == 0) break;
        const int err = errno;
        if (err != EADDRINUSE) {
            ::close(fd);
            logging::warn("daemon lock socket cannot be bound: ", ::strerrordesc_np(err),
                          "; one daemon per user is kept by the lock file alone");
            return {};
        }
        // Asked again for a moment when the holder has ended (its last descriptor closes a
        // moment later) or gave no answer (it is between its bind and its listen, or its queue
        // of such questions is full).
        holder = holderOf(name);
        const bool wait = holder ? holderGone(holder->pid) : fsutil::monoMs() - start < kNoAnswerWaitMs;
        if (!wait || fsutil::monoMs() >= until) {
            ::close(fd);
            fd = -1;
            break;
        }
        fsutil::sleepMs(20);
    }
    if (fd >= 0) {
        if (::listen(fd, 8) != 0) logging::warn("daemon lock socket: listen failed: ", ::strerrordesc_np(errno));
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        g_socket_fd = fd;
        return {};
    }
    if (!holder) return refuse(livePidInFile());
    if (holder->uid != ::geteuid() && holder->uid != 0) {
        logging::warn("the daemon lock socket is held by a process of user ", holder->uid, " (pid ", holder->pid,
                      "); one daemon per user is kept by the lock file alone");
        return {};
    }
    return refuse(static_cast<long long>(holder->pid));
}

// Opens the lock file for writing where that is allowed, else read-only (flock needs no more).
// -1 with errno when neither can be had.
int openLockFile(const std::string& path, bool& writable) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    writable = fd >= 0;
    if (fd >= 0 || (errno != EACCES && errno != EROFS && errno != EPERM)) return fd;
    const int err = errno;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) errno = err;  // a folder where it cannot be made: say so
    return fd;
}

// The file half, once the socket half let this daemon on.
Result<void> lockFile() {
    const bool have_socket = g_socket_fd >= 0;
    auto dir = fsutil::ensureDataDir();
    if (!dir) {
        if (!have_socket) return fail(dir.error());
        logging::warn("daemon lock file: the data folder cannot be made (", dir.error(),
                      "); one daemon per user is kept by the lock socket alone");
        return {};
    }
    const std::string path = *dir + "/listen.lock";
    int fd = inheritedLock(path);
    bool writable = true;
    if (fd < 0) {
        fd = openLockFile(path, writable);
        if (fd < 0) {
            const int err = errno;
            Error e = fsutil::noFollowError(path, err);
            if (!have_socket || e == Error::SymLinkRefused) {
                logging::error("daemon lock ", path, " cannot be opened: ", e);
                return fail(e);
            }
            logging::warn("daemon lock ", path, " cannot be opened: ", ::strerrordesc_np(err),
                          "; one daemon per user is kept by the lock socket alone");
            return {};
        }
        if (!writable) logging::info("daemon lock ", path, " is not writable; locked read-only");
    }
    const int64_t until = fsutil::monoMs() + kGoneHolderWaitMs;
    int rc;
    while (true) {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
        if (rc == 0 || errno == EINTR) {
            if (rc == 0) break;
            continue;
        }
        if (errno != EWOULDBLOCK) break;
        auto pid = pidInFile(fd);
        if (!pid || !holderGone(*pid) || fsutil::monoMs() >= until) {
            errno = EWOULDBLOCK;
            break;
        }
        fsutil::sleepMs(20);
    }
    if (rc != 0) {
        const int err = errno;
        auto pid = pidInFile(fd);
        ::close(fd);
        if (err == EWOULDBLOCK) return refuse(pid);
        if (!have_socket) {
            logging::error("daemon lock ", path, " cannot be taken: ", errors::fromErrno(err));
            return fail(errors::fromErrno(err));
        }
        logging::warn("daemon lock ", path, " cannot be taken: ", ::strerrordesc_np(err),
                      "; one daemon per user is kept by the lock socket alone");
        return {};
    }
    if (writable) {
        const std::string pid = strutil::cat(::getpid(), "\n");
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
            logging::warn("daemon lock ", path, ": the pid was not written");
    }
    g_lock_fd = fd;
    return {};
}

// Before the restart's exec: the lock stays open for the new image.
const char* keepEntry(int fd, const char* var, char (&entry)[64]) {
    if (fd < 0) return nullptr;
    if (::fcntl(fd, F_SETFD, 0) != 0) return nullptr;
    std::snprintf(entry, sizeof entry, "%s=%d", var, fd);
    return entry;
}

const char* keepLockAcrossRestart() {
    static char entry[64];
    return keepEntry(g_lock_fd, kLockFdVar, entry);
}

const char* keepSocketAcrossRestart() {
    static char entry[64];
    return keepEntry(g_socket_fd, kSocketFdVar, entry);
}

void release() {
    if (g_socket_fd >= 0) ::close(g_socket_fd);
    g_socket_fd = -1;
}

}  // namespace

Result<void> lockDaemon() {
    g_kept_socket = namedFd(kSocketFdVar);
    g_kept_lock = namedFd(kLockFdVar);
    if (auto bound = bindName(); !bound) return bound;
    if (auto locked = lockFile(); !locked) {
        release();
        return locked;
    }
    static bool hooked = false;
    if (!hooked) {
        xconn::addRestartEnvHook(keepSocketAcrossRestart);
        xconn::addRestartEnvHook(keepLockAcrossRestart);
    }
    hooked = true;
    return {};
}

void drainLockQueue() {
    if (g_socket_fd < 0) return;
    for (int i = 0; i < 64; ++i) {
        int fd = ::accept4(g_socket_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ::close(fd);
    }
}

void lockAfterFailedRestart() {
    if (g_lock_fd >= 0) ::fcntl(g_lock_fd, F_SETFD, FD_CLOEXEC);
    if (g_socket_fd >= 0) ::fcntl(g_socket_fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace app
