// The editor's files: saving a slot (through a temporary file and a rename, never over a change
// another program made since the file was read), naming untitled texts, the draft that keeps
// an unsaved untitled text across runs, and the write-back of every unsaved text at close.
// Nothing here draws or talks to the window: the write-back also runs after the X server is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "gui.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"

namespace gui {

uint64_t contentHash(std::string_view text) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

namespace {

std::string dirOf(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::string_view baseOf(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Creates the folder part of a path (one level) unless it exists; the data folder private.
Result<void> ensureParent(std::string_view path) {
    if (path.rfind('/') == std::string_view::npos) return fail(Error::InvalidPath);
    return fsutil::ensureFolder(dirOf(path), 0755);
}

DiskStamp stampOf(const struct stat& st, std::string_view content) {
    DiskStamp s;
    s.known = true;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<int64_t>(st.st_size);
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.hash = contentHash(content);
    return s;
}

// The file at `path` now (links followed); nullopt when nothing is there.
Result<std::optional<DiskStamp>> stampOnDisk(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<DiskStamp>{};
        return fail(errors::fromErrno(errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(TextArea::kMaxLen))
        return std::optional<DiskStamp>{stampOf(st, {})};  // cannot be what the editor read
    auto text = fsutil::readFile(path, TextArea::kMaxLen + 1);
    if (!text) return fail(text.error());
    return std::optional<DiskStamp>{stampOf(st, *text)};
}

// The stamp of the file just written with `text` (unknown when it cannot be looked at).
DiskStamp stampAfterWrite(const std::string& path, std::string_view text) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return stampOf(st, text);
}

// Replaces a titled file: a temporary file beside the one a link points to, renamed over it;
// an existing file keeps its mode, a new one gets 0666 less the umask.
Result<void> replaceFile(const std::string& path, std::string_view text) {
    if (auto r = ensureParent(path); !r) return r;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return fsutil::writeFileAtomic(path, text, st.st_mode & 07777, false);
    return fsutil::writeFileAtomic(path, text, 0666, true);
}

// Writes `text` to "<dir>/<nameFor(n)>" for the first n whose name is free, never replacing a
// file: the text goes to a temporary file ".<temp_of>.tmp-XXXXXX" first (written, synced) and is
// then given the name by fsutil::nameNoReplace, which fails when the name exists. A kill leaves at most that
// hidden file, which the next save of <temp_of> removes once it is a minute old. Returns the path.
template <typename NameFor>
Result<std::string> writeNewFile(const std::string& dir, NameFor nameFor, std::string_view temp_of,
                                 std::string_view text, unsigned mode) {
    auto tmp = fsutil::makeTempFile(dir, strutil::cat(".", temp_of, ".tmp-"));
    if (!tmp) return fail(tmp.error());
    Result<void> rc;
    int fd = ::open(tmp->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        rc = fail(errors::fromErrno(errno));
    } else {
        std::string_view rest = text;
        while (rc && !rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                rc = fail(errors::fromErrno(errno));
            else
                rest.remove_prefix(static_cast<size_t>(n));
        }
        if (rc && ::fchmod(fd, mode) != 0) rc = fail(errors::fromErrno(errno));
        if (rc && ::fsync(fd) != 0) rc = fail(errors::fromErrno(errno));
        if (::close(fd) != 0 && rc) rc = fail(errors::fromErrno(errno));
    }
    Result<std::string> out = fail(Error::PathAlreadyExists);
    for (int n = 1; rc && n <= 100000; ++n) {
        std::string path = strutil::cat(dir, "/", nameFor(n));
        if (path.size() > OpenFile::kPathCap) {
            out = fail(Error::NameTooLong);
            break;
        }
        auto named = fsutil::nameNoReplace(*tmp, path);
        if (named) {
            out = std::move(path);
            break;
        }
        if (named.error() != Error::PathAlreadyExists) {
            out = fail(named.error());
            break;
        }
    }
    if (!rc) out = fail(rc.error());
    if (!out) ::unlink(tmp->c_str());
    if (out) {
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return out;
}

// The mode less the process's umask, read without changing it (another thread may be creating
// a file at this moment).
unsigned lessUmask(unsigned mode) {
    unsigned mask = 022;
    if (auto status = fsutil::readFile("/proc/self/status", 4096)) {
        auto at = status->find("\nUmask:");
        if (at != std::string::npos) mask = static_cast<unsigned>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
    }
    return mode & ~mask & 0777;
}

Result<std::string> dataDirMade() { return fsutil::ensureDataDir(); }

// untitled.md, untitled-2.md, ... in $HOME/.velmoranyorn. A text that one of the names before
// the first free one already holds byte for byte is that file: no copy is made (a draft
// restored at every start would otherwise leave a new copy at every save).
Result<std::string> writeUntitled(std::string_view text) {
    auto dir = dataDirMade();
    if (!dir) return dir;
    auto name = [](int n) { return n == 1 ? std::string("untitled.md") : strutil::cat("untitled-", n, ".md"); };
    for (int n = 1; n <= 100000; ++n) {
        std::string path = strutil::cat(*dir, "/", name(n));
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) break;
        // Only a plain file of ours counts: a link could point anywhere.
        if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != text.size()) continue;
        auto held = fsutil::readFile(path, text.size() + 1);
        if (held && *held == text) return path;
    }
    return writeNewFile(*dir, name, "untitled.md", text, lessUmask(0666));
}

// "<name>.unsaved-<n>" (0600) beside the file, or in $HOME/.velmoranyorn when its folder takes
// no new file.
Result<std::string> keepBeside(std::string_view path, std::string_view text) {
    std::string base(baseOf(path));
    auto name = [&](int n) { return strutil::cat(base, ".unsaved-", n); };
    auto kept = writeNewFile(dirOf(path), name, base, text, 0600);
    if (kept) return kept;
    auto dir = dataDirMade();
    if (!dir || *dir == dirOf(path)) return kept;
    auto second = writeNewFile(*dir, name, base, text, 0600);
    return second ? second : kept;
}

// Whether the slot's file is still what the editor read or last wrote. A missing file counts
// as unchanged (writing it loses nothing); for a save, so does the very change the user was
// warned about and saved again over (never at close, where nobody confirmed anything).
Result<bool> unchangedOnDisk(const OpenFile& f, bool confirmed_counts) {
    auto now = stampOnDisk(std::string(f.pathSlice()));
    if (!now) return fail(now.error());
    if (!*now) return true;
    return (f.disk.known && **now == f.disk) || (confirmed_counts && f.overwrite_ok.known && **now == f.overwrite_ok);
}

// The stamp of the file as it is now, for a second save that goes ahead over it.
DiskStamp currentStamp(const OpenFile& f) {
    auto now = stampOnDisk(std::string(f.pathSlice()));
    return now && *now ? **now : DiskStamp{};
}

Result<void> writeTitled(OpenFile& f) {
    std::string path(f.pathSlice());
    if (auto r = replaceFile(path, f.editor.slice()); !r) return r;
    f.disk = stampAfterWrite(path, f.editor.slice());
    f.overwrite_ok = {};
    f.dirty = false;
    return {};
}

}  // namespace

Result<EditorState::Saved> EditorState::saveActiveFile() {
    OpenFile& f = files[active_file];
    try {
        if (f.path_len == 0) {
            auto p = writeUntitled(f.editor.slice());
            if (!p) return fail(p.error());
            f.path_len = p->size();
            std::memcpy(f.path, p->data(), f.path_len);
            f.disk = stampAfterWrite(*p, f.editor.slice());
            f.overwrite_ok = {};
            f.dirty = false;
            return Saved::saved;
        }
        auto same = unchangedOnDisk(f, true);
        if (!same) return fail(same.error());
        if (!*same) {
            f.overwrite_ok = currentStamp(f);
            return Saved::changed_on_disk;
        }
        if (auto r = writeTitled(f); !r) return fail(r.error());
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return Saved::saved;
}

// ---- Draft ---------------------------------------------------------------------------------

Result<std::string> draftPath() {
    auto home = fsutil::homeDir();
    if (!home) return fail(home.error());
    return strutil::cat(*home, "/.velmoranyorn/editor-draft.txt");
}

bool loadEditorDraft(TextArea& area) {
    try {
        auto path = draftPath();
        if (!path) {
            logging::warn("editor draft load failed: ", path.error());
            return false;
        }
        if (path->size() >= 4096) {
            logging::warn("editor draft load failed: ", Error::NameTooLong);
            return false;
        }
        auto text = fsutil::readFile(*path, TextArea::kMaxLen);
        if (!text) {
            if (text.error() != Error::FileNotFound) logging::warn("editor draft load failed: ", text.error());
            return false;
        }
        area.clear();
        std::memcpy(area.buf, text->data(), text->size());
        area.len = area.cursor = text->size();
        area.cursor = utf8Snap(area.slice(), area.cursor);
        return area.len > 0;
    } catch (const std::bad_alloc&) {
        logging::warn("editor draft load failed: ", Error::OutOfMemory);
        return false;
    }
}

Result<void> saveEditorDraft(const TextArea& area) {
    try {
        auto path = draftPath();
        if (!path) return fail(path.error());
        return replaceFile(*path, area.slice());
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

// ---- Write-back at close -------------------------------------------------------------------

namespace {

void writeBackTitled(OpenFile& f) {
    const std::string path(f.pathSlice());
    auto same = unchangedOnDisk(f, false);
    Result<void> written = same ? Result<void>{} : fail(same.error());
    if (same && *same) {
        written = writeTitled(f);
        if (written) return;
    }
    auto kept = keepBeside(path, f.editor.slice());
    if (same && !*same) {
        if (kept)
            logging::warn(path, " changed on disk since the editor read it; the editor's text was saved to ", *kept);
        else
            logging::warn("editor text not saved at close: ", path, " changed on disk, and keeping it beside failed: ",
                          kept.error());
        return;
    }
    if (kept)
        logging::warn("editor text not saved at close: ", path, ": ", written.error(), "; it was saved to ", *kept);
    else
        logging::warn("editor text not saved at close: ", path, ": ", written.error());
}

void writeBackUntitled(OpenFile& f, bool to_draft) {
    if (to_draft) {
        auto path = draftPath();
        auto r = path ? saveEditorDraft(f.editor) : fail(path.error());
        if (r) {
            logging::info("unsaved untitled text kept in ", *path);
            return;
        }
        if (path)
            logging::warn("editor text not saved at close: ", *path, ": ", r.error());
        else
            logging::warn("editor text not saved at close: ", r.error());
        if (f.editor.len == 0) return;
    }
    auto p = writeUntitled(f.editor.slice());
    if (p)
        logging::info("unsaved untitled text kept in ", *p);
    else
        logging::warn("editor text not saved at close: untitled text: ", p.error());
}

}  // namespace

void writeBackUnsaved(EditorState& ed) {
    // The draft holds the text of the slot it was loaded into for as long as that slot is
    // untitled and unchanged; another text written there would replace its only copy.
    size_t draft_slot = EditorState::kMaxFiles;
    bool draft_taken = false;
    for (size_t i = 0; i < ed.open_count; ++i) {
        const OpenFile& f = ed.files[i];
        if (f.from_draft && f.path_len == 0) {
            if (f.dirty) draft_slot = i;
            else draft_taken = true;
        }
    }
    for (size_t i = 0; i < ed.open_count && draft_slot == EditorState::kMaxFiles && !draft_taken; ++i)
        if (ed.files[i].dirty && ed.files[i].path_len == 0) draft_slot = i;
    for (size_t i = 0; i < ed.open_count; ++i) {
        OpenFile& f = ed.files[i];
        if (!f.dirty) continue;
        try {
            if (f.path_len > 0)
                writeBackTitled(f);
            else if (i == draft_slot)
                writeBackUntitled(f, true);
            else if (f.editor.len > 0)  // an emptied extra tab leaves nothing to keep
                writeBackUntitled(f, false);
        } catch (const std::bad_alloc&) {
            logging::warn("editor text not saved at close: ", Error::OutOfMemory);
        }
    }
}

}  // namespace gui
