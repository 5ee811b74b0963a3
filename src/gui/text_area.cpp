// The editor's text model: a fixed 64 KiB buffer with a byte cursor and line arithmetic, the
// sixteen open-file slots, opening and saving files, the draft that keeps an unsaved untitled
// text across runs, and the drawing of one text buffer with markdown colouring.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gui.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"

namespace gui {
namespace {

using toolkit::Key;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to `cap` bytes (fewer when the file ends first).
Result<size_t> readUpTo(int fd, char* out, size_t cap) {
    size_t got = 0;
    while (got < cap) {
        ssize_t n = ::read(fd, out + got, cap - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errors::fromErrno(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// Creates the folder part of a path (one level) unless it exists.
Result<void> ensureParent(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return fail(Error::InvalidPath);
    std::string dir = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
    if (fsutil::isDir(dir)) return {};
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(errors::fromErrno(errno));
    return {};
}

Result<void> writeText(std::string_view path, std::string_view text) {
    if (auto r = ensureParent(path); !r) return r;
    return fsutil::writeFile(std::string(path), text, 0666);
}

Result<void> writeAllTo(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errors::fromErrno(errno));
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Writes a titled slot's text to its file, unless the file on disk is larger than a slot
// holds (it grew since it was opened): the slot has only part of it, and writing that back
// would cut the file. The size is checked on the open file, so nothing can slip in between.
Result<void> writeBack(std::string_view path, std::string_view text) {
    if (auto r = ensureParent(path); !r) return r;
    Fd f{::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)};
    if (f.fd < 0) return fail(errors::fromErrno(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(errors::fromErrno(errno));
    if (S_ISREG(st.st_mode)) {
        if (st.st_size > static_cast<off_t>(TextArea::kMaxLen)) return fail(Error::FileTooLarge);
        if (::ftruncate(f.fd, 0) != 0) return fail(errors::fromErrno(errno));
    }
    if (auto r = writeAllTo(f.fd, text); !r) return r;
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return fail(errors::fromErrno(errno));
    return {};
}

// Saves an untitled text under the first free name of untitled.md, untitled-2.md, ... in the
// folder, created exclusively so that no earlier text is overwritten; returns the path.
Result<std::string> writeUntitled(const std::string& dir, std::string_view text) {
    for (int n = 1; n <= 100000; ++n) {
        std::string path = n == 1 ? dir + "/untitled.md" : strutil::cat(dir, "/untitled-", n, ".md");
        if (path.size() > OpenFile::kPathCap) return fail(Error::NameTooLong);
        if (n == 1) {
            if (auto r = ensureParent(path); !r) return fail(r.error());
        }
        Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (f.fd < 0) {
            if (errno == EEXIST) continue;
            return fail(errors::fromErrno(errno));
        }
        auto r = writeAllTo(f.fd, text);
        if (!r) {
            ::unlink(path.c_str());  // a half-written new file would only be a second, cut copy
            return fail(r.error());
        }
        return path;
    }
    return fail(Error::PathAlreadyExists);
}

bool isFence(std::string_view line) { return line.size() >= 3 && line.substr(0, 3) == "```"; }

bool blinkOn() { return caretShown(); }

}  // namespace

// ---- Text buffer ---------------------------------------------------------------------------

void TextArea::insertByte(char c) {
    if (len >= kMaxLen) return;
    std::memmove(buf + cursor + 1, buf + cursor, len - cursor);
    buf[cursor] = c;
    ++len;
    ++cursor;
}

void TextArea::appendText(std::string_view text) {
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\t')
            insertByte(' ');
        else if (c == '\n' || c >= 32)
            insertByte(ch);
    }
}

void TextArea::appendWithGap(std::string_view text) {
    if (text.empty()) return;
    cursor = len;
    if (len > 0) {
        for (int i = 0; i < 2 && len < kMaxLen; ++i) {
            bool ends_blank = len >= 2 && buf[len - 1] == '\n' && buf[len - 2] == '\n';
            if (ends_blank) break;
            insertByte('\n');
        }
    }
    appendText(text);
}

void TextArea::backspace() {
    if (cursor == 0) return;
    std::memmove(buf + cursor - 1, buf + cursor, len - cursor);
    --len;
    --cursor;
}

void TextArea::deleteForward() {
    if (cursor >= len) return;
    std::memmove(buf + cursor, buf + cursor + 1, len - cursor - 1);
    --len;
}

size_t TextArea::lineStart(size_t index) const {
    index = std::min(index, len);
    while (index > 0 && buf[index - 1] != '\n') --index;
    return index;
}

size_t TextArea::lineEnd(size_t index) const {
    index = std::min(index, len);
    while (index < len && buf[index] != '\n') ++index;
    return index;
}

size_t TextArea::lineOfIndex(size_t index) const {
    index = std::min(index, len);
    return static_cast<size_t>(std::count(buf, buf + index, '\n'));
}

size_t TextArea::columnOfIndex(size_t index) const {
    index = std::min(index, len);
    return index - lineStart(index);
}

size_t TextArea::lineCount() const { return 1 + static_cast<size_t>(std::count(buf, buf + len, '\n')); }

size_t TextArea::indexForLineColumn(size_t line, size_t column) const {
    size_t i = 0;
    for (size_t l = 0; l < line; ++l) {
        const void* nl = std::memchr(buf + i, '\n', len - i);
        if (!nl) return len;
        i = static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
    }
    size_t end = lineEnd(i);
    return std::min(i + column, end);
}

void TextArea::moveVertical(int dir) {
    size_t line = lineOfIndex(cursor), col = columnOfIndex(cursor);
    if (dir < 0) {
        if (line == 0) return;
        cursor = indexForLineColumn(line - 1, col);
    } else {
        if (len == 0 || line + 1 == lineCount()) return;
        cursor = indexForLineColumn(line + 1, col);
    }
}

void TextArea::handleKey(const toolkit::KeyEvent& ev) {
    using Kind = toolkit::KeyEvent::Kind;
    if (ev.kind == Kind::Char) {
        if (ev.cp >= 32 && ev.cp <= 127) insertByte(static_cast<char>(ev.cp));
        return;
    }
    if (ev.kind != Kind::Press) return;
    switch (ev.key) {
        case Key::Left:
            if (cursor > 0) --cursor;
            break;
        case Key::Right:
            if (cursor < len) ++cursor;
            break;
        case Key::Home: cursor = lineStart(cursor); break;
        case Key::End: cursor = lineEnd(cursor); break;
        case Key::Up: moveVertical(-1); break;
        case Key::Down: moveVertical(1); break;
        case Key::Enter:
        case Key::KpEnter: insertByte('\n'); break;
        case Key::Backspace: backspace(); break;
        case Key::Delete: deleteForward(); break;
        default: break;
    }
}

// Keys and characters act in the order they were typed, so that a fast "```" and Enter within
// one frame keeps the fence on its line.
void TextArea::handleInput() {
    if (!active) return;
    for (const toolkit::KeyEvent& ev : toolkit::keyEvents()) handleKey(ev);
}

void TextArea::ensureVisible(size_t visible_lines, size_t visible_cols) {
    size_t line = lineOfIndex(cursor), col = columnOfIndex(cursor);
    if (line < scroll_line) scroll_line = line;
    if (line >= scroll_line + visible_lines) scroll_line = line - visible_lines + 1;
    if (col < scroll_col) scroll_col = col;
    if (col >= scroll_col + visible_cols) scroll_col = col - visible_cols + 1;
}

// ---- Slots ---------------------------------------------------------------------------------

std::string_view OpenFile::filename() const {
    std::string_view p = pathSlice();
    auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

namespace {
void clearSlot(OpenFile& f) {
    f.path_len = 0;
    f.editor.clear();
    f.editor.active = false;
    f.dirty = false;
}
}  // namespace

void resetEditorState(EditorState& ed) {
    for (auto& f : ed.files) clearSlot(f);
    ed.open_count = 1;
    ed.active_file = 0;
    ed.browser.entries.clear();
    ed.browser.cwd_len = 0;
    ed.browser.selected = ed.browser.scroll = 0;
    ed.browser.needs_refresh = true;
    ed.browser_focused = false;
    ed.preview_mode = false;
    ed.notice.len = 0;
}

void EditorState::openFile(std::string_view path) {
    for (size_t i = 0; i < open_count; ++i) {
        if (files[i].pathSlice() == path && files[i].path_len > 0) {
            active_file = i;
            return;
        }
    }
    if (open_count >= kMaxFiles || path.size() > OpenFile::kPathCap || path.empty()) return;
    Fd f{::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return;
    // Only part of a larger file would fit, and saving it would cut the file.
    if (st.st_size > static_cast<off_t>(TextArea::kMaxLen)) {
        setStatus(notice,
                  strutil::cat("File too large to edit: ", static_cast<int64_t>(st.st_size), " bytes (limit ",
                               TextArea::kMaxLen, ")"),
                  DANGER);
        return;
    }
    OpenFile& slot = files[open_count];
    size_t want = std::min<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), TextArea::kMaxLen);
    auto got = readUpTo(f.fd, slot.editor.buf, want);
    if (!got) return;
    clearSlot(slot);
    std::memcpy(slot.path, path.data(), path.size());
    slot.path_len = path.size();
    slot.editor.len = *got;
    active_file = open_count;
    ++open_count;
}

bool EditorState::newFile() {
    if (open_count >= kMaxFiles) return false;
    clearSlot(files[open_count]);
    active_file = open_count;
    ++open_count;
    return true;
}

void EditorState::closeFile(size_t index) {
    if (open_count < 2 || index >= open_count) return;
    // Slots are 64 KiB each: move only the bytes in use.
    for (size_t i = index; i + 1 < open_count; ++i) {
        OpenFile& dst = files[i];
        const OpenFile& src = files[i + 1];
        dst.path_len = src.path_len;
        std::memcpy(dst.path, src.path, src.path_len);
        dst.dirty = src.dirty;
        TextArea& a = dst.editor;
        const TextArea& b = src.editor;
        a.len = b.len;
        a.cursor = b.cursor;
        a.scroll_line = b.scroll_line;
        a.scroll_col = b.scroll_col;
        a.active = b.active;
        std::memcpy(a.buf, b.buf, b.len);
    }
    clearSlot(files[open_count - 1]);
    --open_count;
    if (active_file > index)
        --active_file;
    else if (active_file == index && active_file >= open_count)
        active_file = open_count - 1;
}

Result<void> EditorState::saveActiveFile() {
    OpenFile& f = files[active_file];
    try {
        if (f.path_len == 0) {
            auto home = fsutil::homeDir();
            if (!home) return fail(home.error());
            auto p = writeUntitled(*home + "/.velmoranyorn", f.editor.slice());
            if (!p) return fail(p.error());
            f.path_len = p->size();
            std::memcpy(f.path, p->data(), f.path_len);
        } else if (auto r = writeBack(f.pathSlice(), f.editor.slice()); !r) {
            return r;
        }
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    f.dirty = false;
    return {};
}

// ---- Draft ---------------------------------------------------------------------------------

Result<std::string> draftPath() {
    auto home = fsutil::homeDir();
    if (!home) return fail(home.error());
    return strutil::cat(*home, "/.velmoranyorn/editor-draft.txt");
}

void loadEditorDraft(TextArea& area) {
    auto path = draftPath();
    if (!path) {
        logging::warn("editor draft load failed: ", path.error());
        return;
    }
    if (path->size() >= 4096) {
        logging::warn("editor draft load failed: ", Error::NameTooLong);
        return;
    }
    Fd f{::open(path->c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        if (errno != ENOENT) logging::warn("editor draft load failed: ", errors::fromErrno(errno));
        return;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        logging::warn("editor draft load failed: ", errors::fromErrno(errno));
        return;
    }
    area.clear();
    size_t want = std::min<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), TextArea::kMaxLen);
    auto got = readUpTo(f.fd, area.buf, want);
    if (!got) {
        logging::warn("editor draft load failed: ", got.error());
        return;
    }
    area.len = area.cursor = *got;
}

void saveEditorDraft(const TextArea& area) {
    try {
        auto path = draftPath();
        if (!path) return;
        (void)writeText(*path, area.slice());
    } catch (const std::bad_alloc&) {
    }
}

void writeBackUnsaved(EditorState& ed) {
    for (size_t i = 0; i < ed.open_count; ++i) {
        OpenFile& f = ed.files[i];
        if (!f.dirty) continue;
        // The window is closing: a text that cannot be written is lost, so say which and why.
        try {
            if (f.path_len == 0) {
                auto path = draftPath();
                if (!path) {
                    logging::warn("editor text not saved at close: ", path.error());
                } else if (auto r = writeText(*path, f.editor.slice()); !r) {
                    logging::warn("editor text not saved at close: ", *path, ": ", r.error());
                }
                continue;
            }
            if (auto r = writeBack(f.pathSlice(), f.editor.slice()); !r)
                logging::warn("editor text not saved at close: ", f.pathSlice(), ": ", r.error());
        } catch (const std::bad_alloc&) {
            logging::warn("editor text not saved at close: ", Error::OutOfMemory);
        }
    }
}

// ---- Drawing -------------------------------------------------------------------------------

Color mdLineColor(std::string_view line) {
    auto starts = [&](std::string_view p) { return strutil::startsWith(line, p); };
    if (starts("# ") || starts("## ") || starts("### ")) return ACCENT;
    if (starts("> ")) return DIM;
    if (starts("- [ ] ") || starts("- [x] ") || starts("- [X] ")) return ACCENT2;
    if (starts("- ") || starts("* ")) return FG;
    if (starts("---")) return BORDER;
    if (line.find("**") != std::string_view::npos) return {255, 255, 255, 255};
    if (line.find("](") != std::string_view::npos) return {120, 200, 255, 255};
    return FG;
}

void drawTextArea(TextArea& area, Rect r) {
    int x = toInt(r.x), y = toInt(r.y), w = toInt(r.width), h = toInt(r.height);
    drawPanel(r, TEXT_BOX, area.active ? ACCENT : BORDER);
    size_t visible_lines = static_cast<size_t>(std::max(1, (h - 28) / 26));
    size_t visible_cols = static_cast<size_t>(std::max(12, (w - 28) / 10));

    if (mouseIn(r)) {
        float wheel = toolkit::wheel();
        size_t newlines = area.lineCount() - 1;
        if (wheel < 0 && area.scroll_line + visible_lines <= newlines) ++area.scroll_line;
        if (wheel > 0 && area.scroll_line > 0) --area.scroll_line;
        if (toolkit::mousePressed(toolkit::MouseButton::Left)) {
            auto m = toolkit::mousePosition();
            int mx = static_cast<int>(m.x - r.x), my = static_cast<int>(m.y - r.y);
            area.active = true;
            area.cursor = area.indexForLineColumn(area.scroll_line + static_cast<size_t>((std::max(my, 14) - 14) / 26),
                                                  area.scroll_col + static_cast<size_t>((std::max(mx, 14) - 14) / 10));
        }
    } else if (toolkit::mousePressed(toolkit::MouseButton::Left)) {
        area.active = false;
    }
    area.ensureVisible(visible_lines, visible_cols);

    if (area.len == 0)
        drawLabel("Start typing, or send a recent transcript here from the Last Spoken tab.", x + 14, y + 14, 16, DIM);

    std::string_view text = area.slice();
    // Walk to the first shown line, counting code fences above it.
    size_t pos = 0;
    bool in_code = false;
    for (size_t l = 0; l < area.scroll_line && pos <= text.size(); ++l) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        if (isFence(text.substr(pos, end - pos))) in_code = !in_code;
        pos = end + 1;
    }
    for (size_t i = 0; i < visible_lines && pos <= text.size(); ++i) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        size_t from = std::min(area.scroll_col, line.size());
        size_t to = std::min(area.scroll_col + visible_cols, line.size());
        std::string_view shown = line.substr(from, to - from);
        int row_y = y + 14 + 26 * static_cast<int>(i);
        Color color;
        if (isFence(line)) {
            color = SUCCESS;
            in_code = !in_code;
        } else if (in_code) {
            toolkit::rect({static_cast<float>(x + 4), static_cast<float>(row_y - 1), static_cast<float>(w - 8), 26}, PANEL);
            color = SUCCESS;
        } else {
            color = mdLineColor(line);
        }
        drawTextSlice(shown, x + 14, row_y, 18, color);
        pos = end + 1;
    }

    if (area.active && blinkOn()) {
        size_t line = area.lineOfIndex(area.cursor), col = area.columnOfIndex(area.cursor);
        if (line >= area.scroll_line && line < area.scroll_line + visible_lines) {
            size_t start = area.lineStart(area.cursor) + std::min(area.scroll_col, col);
            int cx = x + 14 + textWidth(text.substr(start, area.cursor - start), 18);
            int cy = y + 16 + 26 * static_cast<int>(line - area.scroll_line);
            toolkit::rect({static_cast<float>(cx), static_cast<float>(cy), 2, 20}, ACCENT);
        }
    }
}

}  // namespace gui
