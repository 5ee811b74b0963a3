// One listen daemon per data folder. The daemon holds an exclusive flock on the data folder
// itself, taken through a read-only descriptor of the folder:
//
// - the lock belongs to the folder, not to a path: every HOME spelling, symbolic link or bind
//   mount that reaches the folder meets the same lock, in every network, mount or user
//   namespace;
// - there is no name to guess and no file to delete or to leave behind: a read-only folder is
//   locked as well as a writable one, and the kernel drops the lock when its holder ends,
//   however it ends, so a crashed daemon never keeps the next one out;
// - the folder is its user's own and private (0700, see fsutil::ensureDataDir): another local
//   user cannot open it, and flock needs an open descriptor, so nobody else can take the lock.
//   A folder of another user is refused for that reason, since its owner could take it. A
//   process of another user that opened the folder while an earlier version left it open can
//   still hold its lock: the daemon then locks a folder inside it instead (kSpareName below).
//
// Without its folder (no HOME, a folder that cannot be made or opened, one of another user)
// the daemon does not start: it has neither a lock nor a history then.
//
// The descriptor is close-on-exec, so that no child (an agent that outlives the daemon) holds
// the lock. The daemon's own restart is an exec too, and the lock must not be let go there:
// another daemon could take it between the exec and the new image's start. So the restart
// keeps the descriptor open and names it in the new image's environment; the new image finds
// the same open folder (flock belongs to the open file, so taking it again succeeds at once)
// and marks it close-on-exec again.
#include "app/listen_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
int g_lock_fd = -1;

// The descriptor the restart kept, -1 where none; read once, and taken out of the environment
// so that no child sees it.
int g_kept_lock = -1;
bool g_kept_read = false;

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

// The kept descriptor, when it is the data folder at the path.
int inheritedLock(const std::string& path) {
    const int fd = g_kept_lock;
    if (fd < 0) return -1;
    struct stat a, b;
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return -1;
    if (!S_ISDIR(a.st_mode) || a.st_dev != b.st_dev || a.st_ino != b.st_ino) return -1;
    return fd;
}

// One pass over the lines of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10952958 0 EOF".
// A process waiting for a lock is listed as "1: -> FLOCK ..." and holds nothing. The device is
// the file system's, which a subvolume's stat can report otherwise: a lone match of the inode
// number stands in then. A shared lock on the file is only noted: no daemon takes one.
struct HolderScan {
    unsigned dev_major, dev_minor;
    uint64_t ino;
    std::optional<long long> exact = std::nullopt, same_ino = std::nullopt;
    int ino_matches = 0;
    bool shared = false;

    void line(std::string_view line) {
        std::string_view tok[6];
        size_t n = 0;
        for (size_t i = 0; i < line.size() && n < 6;) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j > i) tok[n++] = line.substr(i, j - i);
            i = j;
        }
        if (n < 6 || tok[1] != "FLOCK" || (tok[3] != "WRITE" && tok[3] != "READ") || tok[5].size() > 64) return;
        auto pid = strutil::parseInt(tok[4]);
        unsigned maj = 0, min = 0;
        unsigned long long node = 0;
        char dev[72];
        std::memcpy(dev, tok[5].data(), tok[5].size());
        dev[tok[5].size()] = '\0';
        if (!pid || std::sscanf(dev, "%x:%x:%llu", &maj, &min, &node) != 3 || node != ino) return;
        if (tok[3] == "READ") {
            shared = shared || (maj == dev_major && min == dev_minor);
            return;
        }
        if (maj == dev_major && min == dev_minor) {
            if (!exact) exact = static_cast<long long>(*pid);
            return;
        }
        ++ino_matches;
        same_ino = static_cast<long long>(*pid);
    }
    std::optional<long long> result() const {
        if (exact) return exact;
        if (ino_matches == 1) return same_ino;
        return std::nullopt;
    }
};

// Who holds the folder's lock, as the kernel lists it: `read` is false when the list cannot be
// read at all. The list is read whole, a block at a time: other users' locks can make it as long
// as they like.
struct Listed {
    bool read = false;
    std::optional<long long> pid;
    bool shared = false;
};

Listed holderOf(const struct stat& st) {
    int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    HolderScan scan{major(st.st_dev), minor(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    std::string pending;
    char buf[65536];
    while (!scan.exact) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t from = 0;
        for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
            scan.line(std::string_view(pending).substr(from, nl - from));
        pending.erase(0, from);
        if (pending.size() > 4096) pending.clear();  // no line of the list is that long
    }
    ::close(fd);
    if (!scan.exact && !pending.empty()) scan.line(pending);
    return {true, scan.result(), scan.shared};
}

// A holder that has ended while its descriptors are not yet all closed: a child between its fork
// and its exec holds a copy of them until the exec, so a daemon started right after a kill -9
// waits that moment out.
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
// ...and for as long as this, while it has had fewer than kHolderLooks looks.
constexpr int64_t kSlowListWaitMs = 10000;
// A holder the list does not name (or names as pid 0) may have let go while the list was read,
// but it may also be a live process outside our pid namespace, which the kernel leaves out of our
// list (another daemon of the user, when this one runs in a sandbox of its own). A lock that was
// let go is free at the next try, so such a holder is looked at this many times only, 20 ms
// apart, and then judged: a start in a sandbox beside a running daemon is refused within a
// moment. A holder named by a process that has ended gets as many looks at least, for up to 10 s:
// where the list is long and busy, one look can take a second.
constexpr int kHolderLooks = 25;

Result<void> refuse(std::optional<long long> pid) {
    if (pid && *pid > 0)
        logging::error("another listen daemon is running (pid ", *pid, ")");
    else
        logging::error("another listen daemon is running");
    return fail(Error::DaemonAlreadyRunning);
}

Result<void> noFolder(const std::string& path, std::string_view why, Error e) {
    logging::error("listen daemon needs its data folder ", path, ": ", why, " (", e, ")");
    return fail(e);
}

// The user a process runs as (its effective user id), when it can be seen.
std::optional<uid_t> ownerOf(long long pid) {
    if (pid <= 0) return std::nullopt;
    auto status = fsutil::readFile(strutil::cat("/proc/", pid, "/status"), 16384);
    if (!status) return std::nullopt;
    auto at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    unsigned long real = 0, effective = 0;
    if (std::sscanf(status->c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return std::nullopt;
    return static_cast<uid_t>(effective);
}

Result<void> notOurs(const std::string& path, uid_t owner) {
    logging::error("listen daemon needs its data folder ", path, ": it belongs to user ", owner,
                   ", not to this user (", ::geteuid(), ")");
    return fail(Error::AccessDenied);
}

// Where the folder's own lock is held by a process of another user (one that opened the folder
// while an earlier version left it open to others: closing it again cannot take a descriptor
// back), daemons lock this folder inside it instead, which that process cannot reach any more.
// A daemon that holds the data folder's lock takes this one too when it exists, so that a
// daemon of either kind keeps the other kind out.
constexpr const char* kSpareName = "listen-lock";
int g_spare_fd = -1;

// Who holds a lock the caller could not take: a daemon of ours, or a process of another user.
struct Holder {
    std::optional<long long> pid;
    std::optional<uid_t> foreign;  // set when the holder is no daemon: its user, or -1 unknown
    bool root = false;
    bool unseen = false;  // the list names no holder, or pid 0: one our pid namespace does not name
};

// Takes the lock of the open folder, waiting a moment for a holder that is on its way out.
// DaemonAlreadyRunning, with `held` saying who holds it, when another process does.
Result<void> lockFolder(int fd, const struct stat& st, const std::string& path, Holder& held) {
    const int64_t start = fsutil::monoMs();
    int looks = 0;
    while (true) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) return noFolder(path, "it cannot be locked", errors::fromErrno(err));
        // The list is read after the lock was refused, so what it says may already be past: a
        // holder that let go meanwhile is not listed any more, and one whose process has ended
        // (named by its old pid, or not at all where our pid namespace no longer names it) closes
        // its last descriptor a moment later. Each of those is waited out and the lock asked for
        // again; only a holder still there when the wait is over is judged.
        auto listed = holderOf(st);
        const auto& pid = listed.pid;
        ++looks;
        const bool unnamed = listed.read && (pid ? *pid == 0 : !listed.shared);
        const bool gone = listed.read && pid && *pid != 0 && holderGone(*pid);
        const int64_t waited = fsutil::monoMs() - start;
        if ((unnamed && looks < kHolderLooks) ||
            (gone && (waited < kGoneHolderWaitMs || (looks < kHolderLooks && waited < kSlowListWaitMs)))) {
            fsutil::sleepMs(20);
            continue;
        }
        held.pid = pid;
        held.unseen = unnamed;
        // A daemon of ours holds the lock exclusively and is a live process of this user (or
        // root's, run on this folder). Anything else (a shared lock, a holder of another user,
        // a descriptor that outlived the process the kernel names) is not a daemon: it keeps
        // none out.
        auto owner = pid && !holderGone(*pid) ? ownerOf(*pid) : std::nullopt;
        if (owner && *owner == 0 && ::geteuid() != 0)
            held.root = true;
        else if (!owner || *owner != ::geteuid())
            held.foreign = owner ? *owner : static_cast<uid_t>(-1);
        return fail(Error::DaemonAlreadyRunning);
    }
}

// The spare lock folder inside the open data folder (made when `make`); -1 with errno where
// there is none of ours.
int openSpare(int dirfd, bool make) {
    if (make && ::mkdirat(dirfd, kSpareName, 0700) != 0 && errno != EEXIST) return -1;
    int fd = ::openat(dirfd, kSpareName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Takes the spare lock of the open data folder: its descriptor, which the caller keeps. Where it
// is not `required`, -1 when it cannot be had (a read-only folder without it, a full disk).
Result<int> lockSpare(int dirfd, const std::string& path, bool make, bool required) {
    const std::string spare_path = path + "/" + kSpareName;
    int fd = openSpare(dirfd, make || !required);
    if (fd < 0) {
        if (!required) return -1;
        return fail(noFolder(spare_path, "it cannot be made or opened", errors::fromErrno(errno)).error());
    }
    struct stat st {};
    Holder held;
    Result<void> locked = ::fstat(fd, &st) == 0
                              ? lockFolder(fd, st, spare_path, held)
                              : noFolder(spare_path, "it cannot be opened", errors::fromErrno(errno));
    if (!locked) {
        ::close(fd);
        if (locked.error() == Error::DaemonAlreadyRunning) return fail(refuse(held.pid).error());
        return fail(locked.error());
    }
    return fd;
}

Result<void> takeLock() {
    auto made = fsutil::ensureDataDir();
    if (!made) {
        if (made.error() == Error::NoHomeDir) {
            logging::error("listen daemon needs its data folder: HOME is not set (", made.error(), ")");
            return fail(made.error());
        }
        auto path = fsutil::dataDir();
        return noFolder(path ? *path : std::string("~/.velmoranyorn"), "it cannot be made", made.error());
    }
    const std::string& path = *made;
    // Said before the folder is opened: a folder of another user is often closed to us too.
    struct stat seen {};
    if (::stat(path.c_str(), &seen) == 0 && seen.st_uid != ::geteuid()) return notOurs(path, seen.st_uid);
    // A daemon that ran on the spare lock kept that one across its restart.
    if (int spare = inheritedLock(path + "/" + kSpareName); spare >= 0) {
        g_lock_fd = spare;
        return {};
    }
    int fd = inheritedLock(path);
    if (fd < 0) {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return noFolder(path, "it cannot be opened", errors::fromErrno(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        if (fd != g_kept_lock) ::close(fd);
        return noFolder(path, "it cannot be opened", errors::fromErrno(err));
    }
    // Its owner could take the lock of a folder of another user at any time.
    if (st.st_uid != ::geteuid()) {
        if (fd != g_kept_lock) ::close(fd);
        return notOurs(path, st.st_uid);
    }
    Holder held;
    auto locked = lockFolder(fd, st, path, held);
    if (!locked && locked.error() == Error::DaemonAlreadyRunning && held.foreign) {
        if (held.pid && *held.foreign != static_cast<uid_t>(-1))
            logging::warn("listen daemon: the lock on its data folder ", path, " is held by process ", *held.pid,
                          " of user ", *held.foreign,
                          ", which opened the folder while it was open to other users; locking ", path, "/",
                          kSpareName, " instead");
        else if (held.unseen)
            // In a pid namespace of its own, a daemon running outside it is such a holder too: the
            // spare lock, which that daemon holds as well, keeps this one out then.
            logging::warn("listen daemon: the lock on its data folder ", path,
                          " is held by a process it cannot see (one outside its pid namespace, or one whose "
                          "process has ended); locking ",
                          path, "/", kSpareName, " instead");
        else
            logging::warn("listen daemon: the lock on its data folder ", path,
                          " is held by no listen daemon (a descriptor opened while the folder was open to other "
                          "users, or one whose process has ended); locking ",
                          path, "/", kSpareName, " instead");
        auto spare = lockSpare(fd, path, true, true);
        if (fd != g_kept_lock) ::close(fd);
        if (!spare) return fail(spare.error());
        g_lock_fd = *spare;
        return {};
    }
    if (!locked) {
        if (fd != g_kept_lock) ::close(fd);
        if (locked.error() != Error::DaemonAlreadyRunning) return locked;
        if (held.root) {
            logging::error("listen daemon: the lock on its data folder ", path, " is held by process ", *held.pid,
                           " of user 0");
            return fail(Error::AccessDenied);
        }
        return refuse(held.pid);
    }
    // A daemon that fell back to the spare lock may be running: it keeps this one out too. The
    // spare is made here too where the folder takes it, so that a daemon that took this one for
    // a foreign holder (its pid hidden from it, say) still meets a lock it cannot take.
    auto spare = lockSpare(fd, path, false, false);
    if (!spare) {
        if (fd != g_kept_lock) ::close(fd);
        return fail(spare.error());
    }
    g_spare_fd = *spare;
    g_lock_fd = fd;
    return {};
}

// Before the restart's exec: the lock stays open for the new image.
const char* keepLockAcrossRestart() {
    static char entry[64];
    if (g_lock_fd < 0) return nullptr;
    if (::fcntl(g_lock_fd, F_SETFD, 0) != 0) return nullptr;
    std::snprintf(entry, sizeof entry, "%s=%d", kLockFdVar, g_lock_fd);
    return entry;
}

}  // namespace

std::optional<long long> flockHolder(std::string_view locks, unsigned dev_major, unsigned dev_minor, uint64_t ino) {
    HolderScan scan{dev_major, dev_minor, ino};
    while (!locks.empty() && !scan.exact) {
        auto nl = locks.find('\n');
        scan.line(locks.substr(0, nl));
        locks = nl == std::string_view::npos ? std::string_view{} : locks.substr(nl + 1);
    }
    return scan.result();
}

Result<void> lockDaemon() {
    if (!g_kept_read) g_kept_lock = namedFd(kLockFdVar);
    g_kept_read = true;
    if (auto locked = takeLock(); !locked) return locked;
    static bool hooked = false;
    if (!hooked) xconn::addRestartEnvHook(keepLockAcrossRestart);
    hooked = true;
    return {};
}

void lockAfterFailedRestart() {
    if (g_lock_fd >= 0) ::fcntl(g_lock_fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace app
