// Files, per-user folders and monotonic waits.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "platform/errors.hpp"

namespace fsutil {

// $HOME, or NoHomeDir when unset (an empty HOME is returned as it is).
Result<std::string> homeDir();
// $HOME + "/.velmoranyorn" (not created).
Result<std::string> dataDir();
// Creates $HOME/.velmoranyorn (one level, mode 0700) unless it exists; returns its path. A
// folder of ours that is open to the group or to others (an earlier version made it 0755) is
// made private: its group and other bits are cleared, with one warning per process.
Result<std::string> ensureDataDir();
// makeDir, except that the data folder is made through ensureDataDir: every mode that makes a
// folder which may be the data folder goes through here.
Result<void> ensureFolder(const std::string& path, unsigned mode = 0700);
// The folder for temporary files: $TMPDIR without its trailing slashes, or "/tmp" when TMPDIR
// is unset or empty (an empty value never means the root). A value made only of slashes gives
// "" (the root: callers join with "/"). Every reader of TMPDIR goes through here.
std::string tmpDir();
// The running executable's path (/proc/self/exe).
Result<std::string> selfExe();

// Creates one directory level (mode given) unless it exists as a directory.
Result<void> makeDir(const std::string& path, unsigned mode = 0700);
// Creates the directory and any missing parents (each level through ensureFolder).
Result<void> makeDirs(const std::string& path, unsigned mode = 0700);

// Reads at most `cap` bytes of a file (the first ones).
Result<std::string> readFile(const std::string& path, size_t cap = SIZE_MAX);
// Reads up to `want` bytes of an open file at `offset` (fewer at its end).
Result<std::string> readAt(int fd, off_t offset, size_t want);
// The newest `window` bytes of a file that grows at its end by whole lines: the whole file when
// it is no longer; otherwise its last `window` bytes without their first line when the window
// starts inside that line. IsDir for a folder, open and read errors as they come.
Result<std::string> readNewest(const std::string& path, size_t window);
// Replaces a file safely: temporary file ".<name>.tmp-XXXXXX" in the same folder (exclusive,
// mode), fsync, rename. When the path is a symbolic link, the file it finally points to is
// replaced and the link stays. Stale temporary files of the same name left by an interrupted
// save (ours, untouched for a minute) are removed first. With less_umask the file gets
// mode & ~umask instead of exactly mode. On failure the old file is untouched and the
// temporary file is gone.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600,
                             bool less_umask = false);
// The path with every symbolic link at its last component followed (the path itself when it
// is no link; the final target need not exist). A link is followed only where the kernel's
// protected-links rule would follow it: a link in a sticky world-writable folder (/tmp) must
// belong to us (the file-system user id) or to the folder's owner, else SymLinkRefused. More
// than 40 links: SymLinkLoop.
Result<std::string> replaceTarget(const std::string& path);
// The error for a failed open with O_NOFOLLOW: a link at the path's last component is a
// refused link (SymLinkRefused), not a loop; anything else maps as errors::fromErrno.
Error noFollowError(const std::string& path, int err);
// Gives the file at `from` (a temporary file of ours, written whole) the name `to` in the same
// folder, never replacing a file there: PathAlreadyExists when `to` is taken, and `from` is
// then still there. On success `from` is gone. A hard link is tried first; where the file
// system has none (vfat, exFAT, some network mounts: EPERM, EOPNOTSUPP, EXDEV), a rename that
// refuses to replace; where that is missing too, a rename under an exclusive claim that every
// writer of ours takes first. A file under `to` is always whole. A failure is logged in words.
Result<void> nameNoReplace(const std::string& from, const std::string& to);
// Creates or truncates a file with the given mode and writes data.
Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode = 0600);
// Appends to a file (created with mode when missing).
Result<void> appendFile(const std::string& path, std::string_view data, unsigned mode = 0600);
bool exists(const std::string& path);
bool isDir(const std::string& path);

// Creates a private temporary file "<dir>/<prefix>XXXXXX<suffix>" (0600) and returns its path.
Result<std::string> makeTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix = {});
// Creates a private temporary folder "<tmpDir()>/<prefix>XXXXXX" (0700).
Result<std::string> makeTempDir(std::string_view prefix);
// A private temporary folder (makeTempDir) removed with everything in it when the value goes.
class TempDir {
public:
    static Result<TempDir> make(std::string_view prefix);
    TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(std::string_view name) const;

private:
    explicit TempDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};
// Removes a folder and everything in it (best effort).
void removeTree(const std::string& path);

// Monotonic clock.
int64_t monoNs();
inline int64_t monoMs() { return monoNs() / 1000000; }
// Wall clock.
int64_t wallNs();
inline int64_t wallMs() { return wallNs() / 1000000; }
// Sleeps on the monotonic clock, resuming with the remaining time after a signal.
void sleepMs(int64_t ms);
void sleepNs(int64_t ns);

}  // namespace fsutil
