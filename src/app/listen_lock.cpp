// One listen daemon per user: the daemon holds an exclusive flock on a file in its data folder.
// The kernel drops the lock when the holder ends, however it ends, so a crashed daemon never
// keeps the next one out.
//
// The descriptor is close-on-exec, so that no child (an agent that outlives the daemon) holds the
// lock for it. The daemon's own restart is an exec too, and the lock must not be let go there:
// another daemon could take it between the exec and the new image's start. So the restart keeps
// this one descriptor open and names it in the new image's environment; the new image finds the
// same open file (flock belongs to the open file, so taking it again succeeds at once) and marks
// it close-on-exec again.
#include "app/listen_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"
#include "platform/xconn.hpp"

namespace app {
namespace {

constexpr const char* kLockFdVar = "VELMORANYORN_LISTEN_LOCK_FD";
int g_lock_fd = -1;

// The kept descriptor, when the environment names one that is the lock file.
int inheritedLock(const std::string& path) {
    const char* v = std::getenv(kLockFdVar);
    if (!v) return -1;
    auto n = strutil::parseInt(v);
    ::unsetenv(kLockFdVar);
    if (!n || *n < 3 || *n > 65535) return -1;
    const int fd = static_cast<int>(*n);
    struct stat a, b;
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return -1;
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Before the restart's exec: the lock stays open for the new image.
const char* keepAcrossRestart() {
    static char entry[64];
    if (g_lock_fd < 0) return nullptr;
    if (::fcntl(g_lock_fd, F_SETFD, 0) != 0) return nullptr;
    std::snprintf(entry, sizeof entry, "%s=%d", kLockFdVar, g_lock_fd);
    return entry;
}

}  // namespace

Result<void> lockDaemon() {
    auto dir = fsutil::ensureDataDir();
    if (!dir) return fail(dir.error());
    const std::string path = *dir + "/listen.lock";
    int fd = inheritedLock(path);
    if (fd < 0) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            Error e = fsutil::noFollowError(path, errno);
            logging::error("daemon lock ", path, " cannot be opened: ", e);
            return fail(e);
        }
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        char buf[32] = {};
        ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        ::close(fd);
        if (err != EWOULDBLOCK) {
            logging::error("daemon lock ", path, " cannot be taken: ", errors::fromErrno(err));
            return fail(errors::fromErrno(err));
        }
        auto pid = strutil::parseInt(strutil::trim(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
        if (pid)
            logging::error("another listen daemon is running (pid ", *pid, ")");
        else
            logging::error("another listen daemon is running");
        return fail(Error::DaemonAlreadyRunning);
    }
    const std::string pid = strutil::cat(::getpid(), "\n");
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        logging::warn("daemon lock ", path, ": the pid was not written");
    g_lock_fd = fd;
    static bool hooked = false;
    if (!hooked) xconn::addRestartEnvHook(keepAcrossRestart);
    hooked = true;
    return {};
}

void lockAfterFailedRestart() {
    if (g_lock_fd >= 0) ::fcntl(g_lock_fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace app
