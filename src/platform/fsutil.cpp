#include "platform/fsutil.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <vector>

#include "platform/log.hpp"

namespace fsutil {

Result<std::string> homeDir() {
    const char* h = std::getenv("HOME");
    if (!h) return fail(Error::NoHomeDir);
    return std::string(h);
}

Result<std::string> dataDir() {
    auto h = homeDir();
    if (!h) return h;
    return *h + "/.velmoranyorn";
}

namespace {

std::string octal(unsigned mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
    return buf;
}

// Another local user must not read what the folder holds (the editor's draft and untitled
// files, the playlist and the conversations keep their own modes, 0644 or 0666 under umask 0),
// nor open it to take the listen daemon's lock. Only a folder of ours is changed.
void keepPrivate(const std::string& path) {
    static std::atomic<bool> warned{false};
    // Changed through a descriptor of the folder where it can be opened, so that it is the
    // folder looked at that is changed; a folder closed to its owner's reading by path. Never
    // through a symbolic link: what it leads to may be the home folder or the root.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if ((fd >= 0 ? ::fstat(fd, &st) : ::lstat(path.c_str(), &st)) != 0) {
        if (fd >= 0) ::close(fd);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode) && target.st_uid == ::geteuid() &&
            (target.st_mode & 077) != 0 && !warned.exchange(true))
            logging::warn("data folder ", path, " is a link to a folder open to other users (mode ",
                          octal(target.st_mode & 07777), "); left as it is: make it private yourself");
        return;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) {
        if (fd >= 0) ::close(fd);
        return;
    }
    const unsigned mode = st.st_mode & 07777;
    const unsigned tight = mode & ~077u;
    const bool ok = (fd >= 0 ? ::fchmod(fd, tight) : ::chmod(path.c_str(), tight)) == 0;
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (warned.exchange(true)) return;
    if (ok)
        logging::warn("data folder ", path, " was open to other users (mode ", octal(mode), "); made it private (mode ",
                      octal(tight), ")");
    else
        logging::warn("data folder ", path, " is open to other users (mode ", octal(mode),
                      ") and cannot be made private: ", errors::fromErrno(err));
}

}  // namespace

Result<std::string> ensureDataDir() {
    auto d = dataDir();
    if (!d) return d;
    if (auto rc = makeDir(*d, 0700); !rc) return fail(rc.error());
    keepPrivate(*d);
    return d;
}

Result<void> ensureFolder(const std::string& path, unsigned mode) {
    if (auto d = dataDir(); d && *d == path) {
        auto made = ensureDataDir();
        if (!made) return fail(made.error());
        return {};
    }
    return makeDir(path, mode);
}

std::string tmpDir() {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR (a shell's "TMPDIR=") is unset, not the root folder.
    if (!t || !*t) return "/tmp";
    std::string_view d(t);
    while (!d.empty() && d.back() == '/') d.remove_suffix(1);
    return std::string(d);
}

Result<std::string> selfExe() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return fail(errors::fromErrno(errno));
    return std::string(buf, static_cast<size_t>(n));
}

Result<void> makeDir(const std::string& path, unsigned mode) {
    if (::mkdir(path.c_str(), mode) == 0) return {};
    int e = errno;
    if (e == EEXIST) {
        if (isDir(path)) return {};
        return fail(Error::NotDir);
    }
    return fail(errors::fromErrno(e));
}

Result<void> makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return fail(Error::InvalidPath);
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (part.empty() || part.back() == '/') continue;
            if (auto rc = ensureFolder(part, mode); !rc) return rc;
        }
    }
    return {};
}

Result<std::string> readAt(int fd, off_t offset, size_t want) {
    std::string buf(want, '\0');
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd, buf.data() + got, want - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errors::fromErrno(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    buf.resize(got);
    return buf;
}

Result<std::string> readNewest(const std::string& path, size_t window) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errors::fromErrno(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errors::fromErrno(errno));
    if (S_ISDIR(st.st_mode)) return fail(Error::IsDir);
    const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    try {
        if (size <= window) return readAt(fd, 0, size);
        // One byte more than the window: when it is a line feed the window starts a whole line.
        auto out = readAt(fd, static_cast<off_t>(size - window - 1), window + 1);
        if (!out) return out;
        size_t lf = out->find('\n');
        out->erase(0, lf == std::string::npos ? out->size() : lf + 1);
        return out;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> readFile(const std::string& path, size_t cap) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errors::fromErrno(errno));
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(Error::IsDir);
    }
    std::string out;
    try {
        if (st.st_size > 0) out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), cap));
        char buf[65536];
        while (out.size() < cap) {
            ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                int e = errno;
                ::close(fd);
                return fail(errors::fromErrno(e));
            }
            if (n == 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return fail(Error::OutOfMemory);
    }
    ::close(fd);
    return out;
}

static Result<void> writeAll(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errors::fromErrno(errno));
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempRandomLen = 6;
constexpr int64_t kStaleTempNs = 60LL * 1000000000LL;

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Random letters and digits for a temporary name.
std::string randomTag() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[kTempRandomLen];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        uint64_t v = static_cast<uint64_t>(wallNs()) ^ (static_cast<uint64_t>(::getpid()) << 32);
        for (auto& b : raw) {
            v = v * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(v >> 56);
        }
    }
    std::string out;
    for (unsigned char b : raw) out.push_back(kChars[b % (sizeof kChars - 1)]);
    return out;
}

// "<prefix>" followed by exactly kTempRandomLen letters or digits.
bool isTempName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kTempRandomLen || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// A save killed between creating its temporary file and the rename leaves that file behind
// (possibly a second copy of a secret). Each save removes the ones of its own name that belong
// to us and have not been touched for a minute, so that a save still running elsewhere keeps its file.
void removeStaleTemps(const std::string& dir, std::string_view prefix) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return;
    }
    const int64_t now = wallNs();
    const uid_t me = ::geteuid();
    while (dirent* e = ::readdir(d)) {
        if (!isTempName(e->d_name, prefix)) continue;
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        if (now - mtime > kStaleTempNs) ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(d);
}

// Creates "<dir>/<prefix>XXXXXX" exclusively with the given creation mode (the umask applies).
Result<std::pair<std::string, int>> createTemp(const std::string& dir, std::string_view prefix, unsigned mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = dir + "/" + std::string(prefix) + randomTag();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return std::pair{std::move(path), fd};
        if (errno != EEXIST) return fail(noFollowError(path, errno));
    }
    return fail(Error::PathAlreadyExists);
}

// The file-system user id, which the kernel compares with a link's owner (setfsuid with an
// invalid id changes nothing and returns the current one).
uid_t fsUid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// The kernel's protected-links rule: in a sticky world-writable folder anyone may plant a
// link, so one is followed only when it is ours or the folder owner's.
bool mayFollow(const std::string& link, const struct stat& link_st) {
    if (link_st.st_uid == fsUid()) return true;
    struct stat dir_st;
    if (::stat(dirOf(link).c_str(), &dir_st) != 0) return false;
    const bool shared = (dir_st.st_mode & S_ISVTX) && (dir_st.st_mode & S_IWOTH);
    return !shared || dir_st.st_uid == link_st.st_uid;
}

}  // namespace

Error noFollowError(const std::string& path, int err) {
    struct stat st;
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Error::SymLinkRefused;
    return errors::fromErrno(err);
}

Result<std::string> replaceTarget(const std::string& path) {
    std::string cur = path;
    // The kernel's own limit on links followed in one lookup.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
        if (!mayFollow(cur, st)) return fail(Error::SymLinkRefused);
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
        if (n < 0) return fail(errors::fromErrno(errno));
        if (static_cast<size_t>(n) >= buf.size()) return fail(Error::NameTooLong);
        std::string target(buf.data(), static_cast<size_t>(n));
        if (target.empty()) return fail(Error::FileNotFound);
        cur = target[0] == '/' ? target : dirOf(cur) + "/" + target;
    }
    return fail(Error::SymLinkLoop);
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool less_umask) {
    // A link (dotfile managers keep settings elsewhere) stays a link: its target is replaced.
    auto target = replaceTarget(path);
    if (!target) return fail(target.error());
    const std::string dir = dirOf(*target);
    const std::string prefix = "." + baseOf(*target) + std::string(kTempMark);
    removeStaleTemps(dir, prefix);
    auto tmp = createTemp(dir, prefix, less_umask ? mode : 0600);
    if (!tmp) return fail(tmp.error());
    auto& [tmp_path, fd] = *tmp;
    Result<void> rc = writeAll(fd, data);
    if (rc && !less_umask && ::fchmod(fd, mode) != 0) rc = fail(errors::fromErrno(errno));
    if (rc && ::fsync(fd) != 0) rc = fail(errors::fromErrno(errno));
    if (::close(fd) != 0 && rc) rc = fail(errors::fromErrno(errno));
    if (rc && ::rename(tmp_path.c_str(), target->c_str()) != 0) rc = fail(errors::fromErrno(errno));
    if (!rc) {
        ::unlink(tmp_path.c_str());
        return rc;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(errors::fromErrno(errno));
    auto rc = writeAll(fd, data);
    if (::close(fd) != 0 && rc) rc = fail(errors::fromErrno(errno));
    return rc;
}

Result<void> appendFile(const std::string& path, std::string_view data, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return fail(errors::fromErrno(errno));
    auto rc = writeAll(fd, data);
    if (::close(fd) != 0 && rc) rc = fail(errors::fromErrno(errno));
    return rc;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The system's own words for an errno ("Operation not permitted"), safe on any thread.
const char* errnoWords(int err) {
    const char* w = ::strerrordesc_np(err);
    return w ? w : "unknown error";
}

// Where a hard link is not to be had at all, as opposed to a link that was refused for a
// reason a rename would meet as well (a full disk, a read-only folder, a missing permission).
bool noHardLinks(int err) { return err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == ENOSYS; }

// A file system or kernel without the rename that refuses to replace.
bool noRenameNoReplace(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The last resort, for a file system with neither: every writer of ours first creates
// ".<name>.tmp-claim" exclusively (which every file system does atomically), and only the one
// holding the claim looks whether the name is free and renames onto it. Two of our writers can
// therefore never both find the name free; a kill leaves the hidden claim, never a cut file
// (the rename is atomic), and a stale claim only makes a later writer pick another name.
// Returns 0, or the errno of the step that failed (EEXIST: the name is taken).
int renameUnderClaim(const std::string& from, const std::string& to) {
    auto slash = to.rfind('/');
    std::string_view tv(to);
    std::string claim = slash == std::string::npos
                            ? strutil::cat(".", tv, ".tmp-claim")
                            : strutil::cat(tv.substr(0, slash + 1), ".", tv.substr(slash + 1), ".tmp-claim");
    int fd = ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    int err = 0;
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0)
        err = EEXIST;
    else if (errno != ENOENT)
        err = errno;
    else if (::rename(from.c_str(), to.c_str()) != 0)
        err = errno;
    ::unlink(claim.c_str());
    return err;
}

std::atomic<bool> g_told_no_links{false};

}  // namespace

Result<void> nameNoReplace(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    const int link_err = errno;
    if (link_err == EEXIST) return fail(Error::PathAlreadyExists);
    if (!noHardLinks(link_err)) return fail(errors::fromErrno(link_err));
    if (!g_told_no_links.exchange(true))
        logging::info("the folder ", folderOf(to), " does not take hard links (", errnoWords(link_err),
                      "); files there are named by a rename that never replaces a file");
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int rename_err = errno;
    if (rename_err == EEXIST) return fail(Error::PathAlreadyExists);
    if (!noRenameNoReplace(rename_err)) {
        logging::warn("cannot store ", to, ": the folder refused a hard link (", errnoWords(link_err),
                      ") and a rename (", errnoWords(rename_err), ")");
        return fail(errors::fromErrno(rename_err));
    }
    const int claim_err = renameUnderClaim(from, to);
    if (claim_err == 0) return {};
    if (claim_err == EEXIST) return fail(Error::PathAlreadyExists);
    logging::warn("cannot store ", to, ": the folder refused a hard link (", errnoWords(link_err),
                  "), has no rename that refuses to replace (", errnoWords(rename_err), ") and refused a rename (",
                  errnoWords(claim_err), ")");
    return fail(errors::fromErrno(claim_err));
}

Result<std::string> makeTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix) {
    std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return fail(errors::fromErrno(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
    return std::string(buf.data());
}

Result<std::string> makeTempDir(std::string_view prefix) {
    std::string tmpl = tmpDir() + "/" + std::string(prefix) + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return fail(errors::fromErrno(errno));
    return std::string(buf.data());
}

Result<TempDir> TempDir::make(std::string_view prefix) {
    auto dir = makeTempDir(prefix);
    if (!dir) return fail(dir.error());
    return TempDir(std::move(*dir));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) removeTree(path_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() {
    if (!path_.empty()) removeTree(path_);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

void removeTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                removeTree(path + "/" + e->d_name);
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

int64_t monoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t wallNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleepNs(int64_t ns) {
    if (ns <= 0) return;
    timespec req{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    timespec rem{};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

void sleepMs(int64_t ms) { sleepNs(ms * 1000000LL); }

}  // namespace fsutil
