#include "audio_history.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "media_tools.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"
#include "platform/threads.hpp"

namespace audio_history {
namespace {

static_assert(std::endian::native == std::endian::little, "samples are written in host order");

constexpr size_t kMaxDirPath = 4096;
// Decoded samples are held in memory: at most as many as a capture may hold.
constexpr size_t kMaxDecodedBytes = kMaxSamples * sizeof(float);

void putU32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
void putU16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void wavHeader(unsigned char* h, size_t n, uint32_t rate, uint16_t channels) {
    uint32_t dataBytes = static_cast<uint32_t>(n * 4);
    std::memcpy(h, "RIFF", 4);
    putU32(h + 4, dataBytes + 36);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    putU32(h + 16, 16);
    putU16(h + 20, 3);  // IEEE float
    putU16(h + 22, channels);
    putU32(h + 24, rate);
    putU32(h + 28, rate * channels * 4u);
    putU16(h + 32, static_cast<uint16_t>(channels * 4u));
    putU16(h + 34, 32);
    std::memcpy(h + 36, "data", 4);
    putU32(h + 40, dataBytes);
}

// Header and samples in one gathered write, continued after partial writes.
Result<void> writeWav(int fd, const audio::AudioBuffer& buf) {
    unsigned char header[44];
    wavHeader(header, buf.samples.size(), buf.sample_rate, buf.channels);
    const char* parts[2] = {reinterpret_cast<const char*>(header),
                            reinterpret_cast<const char*>(buf.samples.data())};
    size_t sizes[2] = {sizeof header, buf.samples.size() * sizeof(float)};
    size_t part = 0, off = 0;
    while (part < 2) {
        iovec iov[2];
        int n = 0;
        for (size_t i = part; i < 2; ++i) {
            size_t skip = i == part ? off : 0;
            iov[n].iov_base = const_cast<char*>(parts[i] + skip);
            iov[n].iov_len = sizes[i] - skip;
            ++n;
        }
        ssize_t w = ::writev(fd, iov, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(errors::fromErrno(errno));
        }
        size_t left = static_cast<size_t>(w);
        while (part < 2 && left >= sizes[part] - off) {
            left -= sizes[part] - off;
            ++part;
            off = 0;
        }
        off += left;
    }
    return {};
}

void deleteFile(const std::string& path) { ::unlink(path.c_str()); }

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A regular file at the path itself (a link counts as none, as in a listing).
bool isRegular(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder part of a capture's base path.
std::string folderOf(std::string_view base_path) {
    auto slash = base_path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? std::string("/") : std::string(base_path.substr(0, slash));
}

// Hidden temporaries of the folder's writes (".<file>.tmp-XXXXXX": the WAV, the transcript, the
// note, the Opus conversion) that a killed or failed write left behind: ours, and not written
// to for a minute (a running ffmpeg writes pages as it goes, an atomic write takes moments).
constexpr std::string_view kTempMark = ".tmp-";
constexpr int64_t kStaleTempNs = 60LL * 1000000000LL;
void removeStaleTemps(const std::string& dir);


enum Kind : unsigned char { kText = 1, kAudio = 2 };

// The newest `limit` base names seen so far with the kinds of file each has, oldest first.
// A long history is read once and only its newest names are kept, so a listing costs about one
// directory read however many captures the folder holds.
class NewestBases {
public:
    explicit NewestBases(size_t limit) : limit_(limit) {}

    void offer(std::string_view base, unsigned char kind) {
        if (limit_ == 0) return;
        if (kept_.size() == limit_ && base < kept_.begin()->first) return;  // older than all kept
        auto it = kept_.find(base);
        if (it != kept_.end()) {
            it->second |= kind;
            return;
        }
        kept_.emplace(std::string(base), kind);
        if (kept_.size() > limit_) kept_.erase(kept_.begin());
    }

    // Newest first.
    template <typename F>
    void forEachNewestFirst(F&& f) {
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) f(it->first, it->second);
    }

private:
    size_t limit_;
    std::map<std::string, unsigned char, std::less<>> kept_;
};

Result<std::vector<HistoryEntry>> listImpl(const config::Config& cfg, size_t maxEntries) {
    auto dir = resolveHistoryDir(cfg);
    if (!dir) return fail(dir.error());
    if (dir->size() >= kMaxDirPath) return fail(Error::NameTooLong);
    DIR* d = ::opendir(dir->c_str());
    if (!d) {
        int e = errno;
        if (e == ENOENT) return std::vector<HistoryEntry>{};
        return fail(errors::fromErrno(e));
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};

    NewestBases newest(maxEntries);
    int dfd = ::dirfd(d);
    while (true) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return fail(errors::fromErrno(errno));
            break;
        }
        bool regular = e->d_type == DT_REG;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            regular = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular) continue;
        std::string_view name(e->d_name);
        auto dot = name.rfind('.');
        if (dot == std::string_view::npos) continue;
        auto ext = name.substr(dot + 1);
        unsigned char kind;
        if (ext == "txt")
            kind = kText;
        else if (ext == "wav" || ext == "opus")
            kind = kAudio;
        else
            continue;
        newest.offer(name.substr(0, dot), kind);
    }

    std::vector<HistoryEntry> out;
    std::vector<bool> hasText;
    newest.forEachNewestFirst([&](const std::string& base, unsigned char kinds) {
        HistoryEntry entry;
        entry.base_name = base;
        entry.has_audio = (kinds & kAudio) != 0;
        out.push_back(std::move(entry));
        hasText.push_back((kinds & kText) != 0);
    });
    // Transcripts only for what is returned: a full history costs one directory read.
    for (size_t i = 0; i < out.size(); ++i) {
        if (!hasText[i]) continue;
        // A transcript that vanished or cannot be read lists as empty.
        if (auto text = fsutil::readFile(strutil::cat(*dir, "/", out[i].base_name, ".txt"), kMaxTranscriptBytes))
            out[i].text = std::move(*text);
    }
    return out;
}

// A conversion takes a fraction of the audio's length: 30 s to start and 1 s more per 100 kB of
// input (an hour of Opus is 15 MB, of WAV far more than it needs) leave a loaded machine room.
int64_t ffmpegLimitMs(const std::string& input) { return process::limitMs(30000, process::fileBytes(input), 0.01); }

Result<std::string> decodeImpl(const std::string& input) {
    auto ffmpeg = media_tools::resolveFfmpeg();
    if (!ffmpeg) return fail(Error::NoFfmpeg);

    // The samples come through a pipe, so no copy of the user's speech ever lands in a file,
    // and ffmpeg ends (broken pipe) as soon as this process does.
    process::Options opts;
    opts.stdout_cap = kMaxDecodedBytes;
    opts.timeout_ms = ffmpegLimitMs(input);
    auto r = process::run({*ffmpeg, "-nostdin", "-loglevel", "error", "-i", input, "-f", "f32le", "-acodec",
                           "pcm_f32le", "-ac", "1", "-ar", "16000", "pipe:1"},
                          opts);
    if (!r) {
        const Error e = r.error();
        return fail(e == Error::OutOfMemory || e == Error::Cancelled ? e : Error::FfmpegFailed);
    }
    if (!r->ok()) return fail(Error::FfmpegFailed);
    if (r->out.empty()) return fail(Error::EmptyAudio);
    return std::move(r->out);
}

}  // namespace

std::string_view HistoryEntry::tag() const {
    std::string_view b(base_name);
    auto dash = b.rfind('-');
    return dash == std::string_view::npos ? b : b.substr(dash + 1);
}

std::string pathWithExt(std::string_view base, std::string_view ext) { return strutil::cat(base, ".", ext); }

Result<std::string> resolveHistoryDir(const config::Config& cfg) {
    try {
        if (cfg.audio_history_dir) {
            const std::string& v = *cfg.audio_history_dir;
            if (v.size() >= 2 && v[0] == '~' && v[1] == '/') {
                auto home = fsutil::homeDir();
                if (!home) return home;
                return strutil::cat(*home, "/", std::string_view(v).substr(2));
            }
            return v;
        }
        auto home = fsutil::homeDir();
        if (!home) return home;
        return *home + "/.velmoranyorn/audio-history";
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

namespace {

Result<void> checkStorable(const audio::AudioBuffer& audio_buf) {
    if (audio_buf.samples.empty()) return fail(Error::EmptyAudio);
    if (audio_buf.channels == 0) return fail(Error::InvalidChannelCount);
    if (audio_buf.samples.size() > kMaxSamples) return fail(Error::FileTooLarge);
    return {};
}

// Writes the capture into an existing folder (the caller logs where it went).
Result<CaptureRecord> writeCaptureIn(const std::string& dir, std::string_view tag, const audio::AudioBuffer& audio_buf) {
    try {
        removeStaleTemps(dir);
        int64_t ns = fsutil::wallNs();
        // Written whole under a hidden temporary name, then given its name: a full disk or a
        // kill mid-write never leaves a WAV whose header promises more than it holds.
        std::string tmpl = strutil::cat(dir, "/.", ns, "-", tag, ".wav.tmp-XXXXXX");
        int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) return fail(errors::fromErrno(errno));
        ::fchmod(fd, 0600);
        auto rc = writeWav(fd, audio_buf);
        if (rc && ::fsync(fd) != 0) rc = fail(errors::fromErrno(errno));
        if (::close(fd) != 0 && rc) rc = fail(errors::fromErrno(errno));
        while (rc) {
            std::string base = strutil::cat(dir, "/", ns, "-", tag);
            std::string wav = pathWithExt(base, "wav");
            // Exclusive: two captures within one clock tick must not overwrite each other.
            if (auto named = fsutil::nameNoReplace(tmpl, wav); !named) {
                if (named.error() == Error::PathAlreadyExists) {
                    ++ns;
                    continue;
                }
                rc = fail(named.error());
                break;
            }
            return CaptureRecord{std::move(base), tag};
        }
        deleteFile(tmpl);
        return fail(rc.error());
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

// Errors of the folder, not of the recording: another place may take it.
bool folderFault(Error e) {
    return e != Error::EmptyAudio && e != Error::InvalidChannelCount && e != Error::FileTooLarge &&
           e != Error::OutOfMemory;
}

// The private folder (0700, fsutil::makeTempDir) that takes the recordings the audio history
// could not, made at the first need and kept for the process.
Result<std::string> fallbackDir() {
    static std::string made;
    // Taken again only while it is still ours and private: a folder that went (a cleaner of the
    // temporary folder) leaves its name free for anybody.
    struct stat st {};
    if (!made.empty() && ::lstat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
        return made;
    auto dir = fsutil::makeTempDir("velmoranyorn-recordings-");
    if (!dir) return fail(dir.error());
    made = *dir;
    return made;
}

}  // namespace

Result<CaptureRecord> beginCapture(const config::Config& cfg, std::string_view tag,
                                   const audio::AudioBuffer& audio_buf) {
    if (auto ok = checkStorable(audio_buf); !ok) return fail(ok.error());
    try {
        auto dir = resolveHistoryDir(cfg);
        if (!dir) return fail(dir.error());
        if (auto rc = fsutil::makeDirs(*dir, 0700); !rc) return fail(rc.error());
        auto rec = writeCaptureIn(*dir, tag, audio_buf);
        if (rec) logging::info("saved audio history: ", pathWithExt(rec->base_path, "wav"));
        return rec;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<CaptureRecord> keepElsewhere(std::string_view tag, const audio::AudioBuffer& audio_buf) {
    if (auto ok = checkStorable(audio_buf); !ok) return fail(ok.error());
    auto dir = fallbackDir();
    if (!dir) return fail(dir.error());
    auto rec = writeCaptureIn(*dir, tag, audio_buf);
    if (rec) logging::warn("the recording is kept in ", pathWithExt(rec->base_path, "wav"), " instead");
    return rec;
}

// Temporaries of the Opus conversion: ".<capture>.opus.tmp-XXXXXX" in the history folder. A
// listing passes over them (their extension is neither wav, opus nor txt).
constexpr std::string_view kOpusTempMark = ".opus.tmp-";

namespace {
void removeStaleTemps(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const int dfd = ::dirfd(d);
    const int64_t now = fsutil::wallNs();
    const uid_t me = ::geteuid();
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.empty() || name[0] != '.' || name.find(kTempMark) == std::string_view::npos) continue;
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        if (now - mtime > kStaleTempNs) ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(d);
}
}  // namespace

// fsync of a file or folder by path (best effort): the ".opus" is on disk before its name, and
// its name before the WAV is removed.
void syncPath(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

namespace {

// ---- Where a capture's late files land ----
//
// A transcript, a note or an Opus file may come long after its capture was stored, from another
// thread or another process (the daemon's conversion, the settings window's recovery, a one-shot
// mode), while the user deletes the capture from yet another. Each lands through land(): the
// check that the capture still exists and the rename happen under an exclusive flock of the
// folder's lock file, which deleteEntry holds while it removes the files, so no delete falls
// between a writer's check and its rename.

// Hidden, and with an extension that no listing takes.
constexpr std::string_view kLockName = ".lock";
// The lock is held for a rename and an unlink or two; a holder that keeps it far longer is not
// one of ours at work (or the machine is stuck), and a writer then goes on without it.
constexpr int64_t kLockWaitMs = 5000;

std::atomic<bool> g_told_lock_unusable{false};

// The lock's wait: the real calls, unless a test put its own in (setLockWaitHooks).
int realFlock(int fd, int op) { return ::flock(fd, op); }
std::atomic<int (*)(int, int)> g_flock{realFlock};
std::atomic<int64_t (*)()> g_now_ms{fsutil::monoMs};
std::atomic<bool (*)(int64_t)> g_pause_ms{process::pauseUnlessCancelled};

// The folder's lock file, opened (made 0600 at the first need); -1 when it cannot be used: a
// folder that takes no new file, or a name held by something not ours (another user's file, a
// link, a FIFO), which is said once per process.
int openLock(const std::string& dir) {
    const std::string path = strutil::cat(dir, "/", kLockName);
    // O_NONBLOCK: a FIFO at the name must not hold the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    Error why = Error::AccessDenied;
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return fd;
        ::close(fd);
    } else {
        const int e = errno;
        why = fsutil::noFollowError(path, e);
        // Nothing at the name and none can be made (a read-only folder, a missing one): nothing
        // can land there either, and nothing needs saying.
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return -1;
    }
    if (!g_told_lock_unusable.exchange(true))
        logging::warn("audio history: cannot use the lock ", path, " (", why,
                      "); capture files there are checked and named without it");
    return -1;
}

// Waits for the lock up to kLockWaitMs; false when it goes on without it (the wait ran out, the
// program is stopping, or the file system has no locks).
bool takeLock(int fd, const std::string& dir) {
    const auto flockFn = g_flock.load(std::memory_order_acquire);
    const auto nowMs = g_now_ms.load(std::memory_order_acquire);
    const auto pauseMs = g_pause_ms.load(std::memory_order_acquire);
    const int64_t start = nowMs();
    int64_t step = 1;
    for (;;) {
        if (flockFn(fd, LOCK_EX | LOCK_NB) == 0) return true;
        const int e = errno;
        if (e == EINTR) continue;
        // Only a lock held by another is worth waiting for; a file system without locks (ENOLCK)
        // or any other refusal never gives one, however long the wait.
        if (e != EWOULDBLOCK) return false;
        const int64_t left = kLockWaitMs - (nowMs() - start);
        if (left <= 0) {
            logging::warn("audio history: ", dir, "/", kLockName, " stayed locked for ", kLockWaitMs / 1000,
                          " s; going on without it");
            return false;
        }
        // A stop signal ends the wait at once: the file still lands, checked without the lock.
        if (!pauseMs(std::min(step, left))) return false;
        step = std::min<int64_t>(step * 2, 20);
    }
}

// The folder's lock for one scope; where it cannot be had, the scope runs without it (a check
// and a rename still keep every delete that came before the check).
class FolderLock {
public:
    explicit FolderLock(const std::string& dir) : fd_(openLock(dir)) {
        if (fd_ >= 0 && !takeLock(fd_, dir)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// What a late file needs of its capture to land.
enum class Needs {
    audio,  // a transcript or a note: the ".wav" or the ".opus"
    wav,    // the Opus conversion: the ".wav" it was made from, which it then removes
};

// Gives `tmp` (a whole file in the capture's folder) the name base_path + "." + ext while the
// capture has what `needs` names; otherwise removes it: CaptureDeleted. A failed rename removes
// it too and gives the rename's error.
Result<void> land(const std::string& base_path, const std::string& tmp, std::string_view ext, Needs needs) {
    const std::string dir = folderOf(base_path);
    const std::string target = pathWithExt(base_path, ext);
    const std::string wav = pathWithExt(base_path, "wav");
    const std::string opus = pathWithExt(base_path, "opus");
    auto exists = [&] { return isRegular(wav) || (needs == Needs::audio && isRegular(opus)); };
    {
        FolderLock lock(dir);
        if (!exists()) {
            deleteFile(tmp);
            return fail(Error::CaptureDeleted);
        }
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            const int e = errno;
            deleteFile(tmp);
            // A delete that went on without the lock took the temporary with the capture.
            if (e == ENOENT && !exists()) return fail(Error::CaptureDeleted);
            return fail(errors::fromErrno(e));
        }
        // Looked at again once the file has its name. A delete that could not have the lock (a
        // writer held past the lock's bound: stopped, or a folder without locks) may have come
        // between the look and the rename; it removes the audio before the rest, so a capture
        // whose audio is gone now was deleted, and what just landed goes too.
        if (!exists()) {
            deleteFile(target);
            return fail(Error::CaptureDeleted);
        }
        if (needs == Needs::wav) {
            // The ".opus" name is on disk before the WAV goes: a crash leaves one of them.
            syncPath(dir, O_DIRECTORY);
            deleteFile(wav);
            return {};
        }
    }
    syncPath(dir, O_DIRECTORY);
    return {};
}

// Writes data whole to a new hidden temporary ".<name>.tmp-XXXXXX" (0600) in the target's folder.
Result<std::string> writeTemp(const std::string& dir, std::string_view name, std::string_view data) {
    std::string tmpl = strutil::cat(dir, "/.", name, kTempMark, "XXXXXX");
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail(errors::fromErrno(errno));
    Result<void> rc;
    if (::fchmod(fd, 0600) != 0) rc = fail(errors::fromErrno(errno));
    size_t off = 0;
    while (rc && off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            rc = fail(errors::fromErrno(errno));
            break;
        }
        off += static_cast<size_t>(w);
    }
    if (rc && ::fsync(fd) != 0) rc = fail(errors::fromErrno(errno));
    if (::close(fd) != 0 && rc) rc = fail(errors::fromErrno(errno));
    if (!rc) {
        deleteFile(tmpl);
        return fail(rc.error());
    }
    return tmpl;
}

// What the log says of a file not kept because its capture was deleted meanwhile.
void tellNotKept(std::string_view base_path, std::string_view what) {
    logging::info("the capture ", base_path, " was deleted meanwhile; its ", what, " is not kept");
}

}  // namespace

Result<void> writeCaptureFile(const CaptureRecord& record, std::string_view ext, std::string_view data) {
    try {
        const std::string dir = folderOf(record.base_path);
        const std::string target = pathWithExt(record.base_path, ext);
        removeStaleTemps(dir);
        const auto slash = target.rfind('/');
        auto tmp = writeTemp(dir, std::string_view(target).substr(slash == std::string::npos ? 0 : slash + 1), data);
        if (!tmp) return fail(tmp.error());
        return land(record.base_path, *tmp, ext, Needs::audio);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<void> writeTranscript(const CaptureRecord& record, std::string_view text) {
    return writeCaptureFile(record, "txt", text);
}

void finalizeCapture(const std::string& base_path) {
    std::string wav, opus, dir, tmpPrefix;
    try {
        wav = pathWithExt(base_path, "wav");
        opus = pathWithExt(base_path, "opus");
        auto slash = base_path.rfind('/');
        dir = slash == std::string::npos ? std::string(".") : base_path.substr(0, slash);
        tmpPrefix = strutil::cat(".", std::string_view(base_path).substr(slash == std::string::npos ? 0 : slash + 1),
                                 kOpusTempMark);
    } catch (const std::bad_alloc&) {
        logging::warn("audio history finalize alloc failed: ", Error::OutOfMemory);
        return;
    }
    if (!fileExists(wav)) return;
    auto ffmpeg = media_tools::resolveFfmpeg();
    if (!ffmpeg) {
        logging::warn("audio history ffmpeg resolve failed: ", ffmpeg.error());
        return;
    }
    removeStaleTemps(dir);
    // ffmpeg writes a temporary (created exclusively, 0600, kept when ffmpeg truncates and fills
    // it) that becomes the ".opus" only once ffmpeg has succeeded: a conversion cut short (the
    // program killed, ffmpeg with it) never leaves an ".opus" that does not decode, and the WAV
    // stays. The name does not tell ffmpeg the format, hence "-f opus".
    auto tmp = fsutil::makeTempFile(dir, tmpPrefix);
    if (!tmp) {
        logging::warn("audio history opus encode skipped: ", tmp.error());
        return;
    }
    process::Options opts;
    opts.timeout_ms = ffmpegLimitMs(wav);
    auto r = process::run(
        {*ffmpeg, "-y", "-loglevel", "error", "-i", wav, "-c:a", "libopus", "-b:a", "32k", "-f", "opus", *tmp}, opts);
    if (!r) {
        deleteFile(*tmp);
        logging::warn("audio history opus encode skipped: ", r.error());
        return;
    }
    // The WAV went while ffmpeg ran: the capture was deleted (ffmpeg may then have found no
    // input), or another conversion of it finished first and its ".opus" stays. Neither is a
    // failure of this one, nor is there a WAV to keep.
    auto wavGone = [&] {
        if (isRegular(wav)) return false;
        if (!isRegular(opus)) logging::info("the capture ", base_path, " was deleted while it was compressed");
        return true;
    };
    if (!r->exit.exited) {
        deleteFile(*tmp);
        if (!wavGone()) logging::warn("audio history opus encode terminated unexpectedly, keeping wav");
        return;
    }
    if (r->exit.status != 0) {
        deleteFile(*tmp);
        if (!wavGone()) logging::warn("audio history opus encode failed with exit code ", r->exit.status, ", keeping wav");
        return;
    }
    syncPath(*tmp, 0);
    if (auto landed = land(base_path, *tmp, "opus", Needs::wav); !landed) {
        if (landed.error() == Error::CaptureDeleted)
            (void)wavGone();
        else
            logging::warn("audio history opus rename failed: ", landed.error(), ", keeping wav");
        return;
    }
    logging::info("compressed audio history: ", opus);
}

void finalizeCaptureAsync(std::string_view base_path) {
    try {
        std::string copy(base_path);
        (void)threads::startDetached([p = std::move(copy)] { finalizeCapture(p); });
    } catch (const std::bad_alloc&) {
        // The WAV stays; nothing else to undo.
    }
}

Result<std::vector<HistoryEntry>> listEntries(const config::Config& cfg, size_t max_entries) {
    try {
        return listImpl(cfg, max_entries);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> decodeAudioToPcm(const std::string& input_path) {
    try {
        return decodeImpl(input_path);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> readAudioPcm(const config::Config& cfg, std::string_view base_name) {
    try {
        // A base name names a capture of the history folder: one with a folder part ("../x",
        // "a/b") would read, and the retranscription then write, files outside it.
        if (base_name.empty() || base_name == "." || base_name == ".." ||
            base_name.find('/') != std::string_view::npos)
            return fail(Error::NoAudioFile);
        auto dir = resolveHistoryDir(cfg);
        if (!dir) return fail(dir.error());
        std::string base = strutil::cat(*dir, "/", base_name);
        std::string wav = pathWithExt(base, "wav");
        if (fileExists(wav)) return decodeAudioToPcm(wav);
        std::string opus = pathWithExt(base, "opus");
        if (fileExists(opus)) return decodeAudioToPcm(opus);
        return fail(Error::NoAudioFile);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

namespace {

// Removes one file of a capture: gone already is no failure; anything else that keeps it there
// (a read-only folder, a folder of another user) is, and the log names the file.
Result<void> removeCaptureFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    const Error e = errors::fromErrno(errno);
    logging::warn("audio history: cannot delete ", path, ": ", e);
    return fail(e);
}

// Whether `name` is a hidden temporary that land() names for the capture `base`:
// "." base "." ext ".tmp-" and six characters, ext one of the late files (transcript, note, Opus).
// A WAV's temporary is not one: the capture it becomes may get another name.
bool isLandingTemp(std::string_view name, std::string_view base) {
    if (name.size() < 2 + base.size() || name[0] != '.' || name.substr(1, base.size()) != base ||
        name[1 + base.size()] != '.')
        return false;
    std::string_view rest = name.substr(2 + base.size());
    for (std::string_view ext : {"txt", "note", "opus"}) {
        if (rest.size() == ext.size() + kTempMark.size() + 6 && rest.substr(0, ext.size()) == ext &&
            rest.substr(ext.size(), kTempMark.size()) == kTempMark)
            return true;
    }
    return false;
}

// The capture's landing temporaries that are ours (a writer killed before its rename left them;
// a live one finds its capture gone when it comes to land).
Result<void> removeLandingTemps(const std::string& dir, std::string_view base) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno == ENOENT ? Result<void>{} : fail(errors::fromErrno(errno));
    const int dfd = ::dirfd(d);
    const uid_t me = ::geteuid();
    Result<void> rc;
    while (dirent* e = ::readdir(d)) {
        if (!isLandingTemp(e->d_name, base)) continue;
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        if (::unlinkat(dfd, e->d_name, 0) != 0 && errno != ENOENT && rc) {
            rc = fail(errors::fromErrno(errno));
            logging::warn("audio history: cannot delete ", dir, "/", e->d_name, ": ", rc.error());
        }
    }
    ::closedir(d);
    return rc;
}

}  // namespace

Result<void> deleteEntry(const config::Config& cfg, std::string_view base_name) {
    try {
        // A base name names a capture of the history folder, never a path out of it.
        if (base_name.empty() || base_name == "." || base_name == ".." ||
            base_name.find('/') != std::string_view::npos)
            return fail(Error::InvalidArgument);
        auto dir = resolveHistoryDir(cfg);
        if (!dir) return fail(dir.error());
        // Under the lock, a writer either landed its file before (and it goes now) or finds
        // the capture gone after. The audio goes first, so that a writer without the lock
        // (a folder where it cannot be had) sees the capture gone as early as possible; audio
        // that stays keeps the capture whole (its transcript and note stay with it).
        FolderLock lock(*dir);
        const std::string base = strutil::cat(*dir, "/", base_name);
        for (std::string_view ext : {"wav", "opus"})
            if (auto r = removeCaptureFile(pathWithExt(base, ext)); !r) return r;
        Result<void> rc;
        for (std::string_view ext : {"txt", "note"})
            if (auto r = removeCaptureFile(pathWithExt(base, ext)); !r && rc) rc = r;
        if (auto r = removeLandingTemps(*dir, base_name); !r && rc) rc = r;
        return rc;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

void setLockWaitHooks(const LockWaitHooks& hooks) {
    g_flock.store(hooks.flock ? hooks.flock : realFlock, std::memory_order_release);
    g_now_ms.store(hooks.now_ms ? hooks.now_ms : fsutil::monoMs, std::memory_order_release);
    g_pause_ms.store(hooks.pause_ms ? hooks.pause_ms : process::pauseUnlessCancelled, std::memory_order_release);
}

std::optional<CaptureRecord> beginCaptureOrWarn(const config::Config& cfg, std::string_view tag,
                                                const audio::AudioBuffer& buf) {
    auto rec = beginCapture(cfg, tag, buf);
    if (rec) return std::move(*rec);
    logging::warn("audio history save failed: ", rec.error());
    if (!folderFault(rec.error())) return std::nullopt;
    // A read-only, full or foreign history folder must not cost the words: the recording goes
    // to a private folder of its own, which the log names.
    auto kept = keepElsewhere(tag, buf);
    if (!kept) {
        logging::error("the recording could not be kept anywhere: ", kept.error());
        return std::nullopt;
    }
    return std::move(*kept);
}

std::optional<CaptureRecord> storeRecording(const config::Config& cfg, std::string_view tag,
                                            const audio::CaptureState& capture) {
    audio::AudioBuffer buf{std::span<const float>(capture.buffer), capture.sample_rate, 1};
    auto rec = beginCaptureOrWarn(cfg, tag, buf);
    if (!rec) return rec;
    try {
        std::string note = audio::lossNote(capture);
        if (!note.empty()) {
            if (auto r = writeCaptureFile(*rec, "note", note); !r) {
                if (r.error() == Error::CaptureDeleted)
                    tellNotKept(rec->base_path, "note");
                else
                    logging::warn("audio history note save failed: ", r.error());
            }
        }
    } catch (const std::bad_alloc&) {
        logging::warn("audio history note save failed: ", Error::OutOfMemory);
    }
    return rec;
}

Result<void> keepUnfinished(const config::Config& cfg, std::string_view tag, audio::CaptureState& capture,
                            bool detached) {
    if (capture.recording) capture.stop();
    const bool failed = capture.failure != 0;
    const std::string_view why = failed ? "recording ended by the microphone's failure: " : "recording ended by a signal: ";
    // Said only once it is true: what the line claims is on disk by then.
    if (capture.buffer.empty()) {
        logging::info(why, "no audio had been recorded");
    } else if (auto rec = storeRecording(cfg, tag, capture)) {
        logging::info(why, capture.buffer.size(), " samples kept without a transcript in ", pathWithExt(rec->base_path, "wav"));
        // After a signal the process ends at once: the WAV stays as it is.
        if (failed && detached)
            finalizeCaptureAsync(rec->base_path);
        else if (failed)
            finalizeCapture(rec->base_path);
    } else {
        logging::error(why, "the ", capture.buffer.size(), " samples recorded could not be saved");
    }
    if (failed) return fail(Error::AlsaReadFailed);
    return {};
}

bool writeTranscriptOrWarn(const std::optional<CaptureRecord>& record, std::string_view text) {
    if (!record) return false;
    if (auto r = writeTranscript(*record, text); !r) {
        if (r.error() == Error::CaptureDeleted)
            tellNotKept(record->base_path, "transcript");
        else
            logging::warn("audio history transcript save failed: ", r.error());
        return false;
    }
    return true;
}

std::string transcriptPath(const CaptureRecord& record) { return pathWithExt(record.base_path, "txt"); }

}  // namespace audio_history
