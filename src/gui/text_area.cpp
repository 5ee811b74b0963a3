// The editor's text model: a fixed 65,535-byte buffer with a byte cursor and line arithmetic, the
// sixteen open-file slots, opening files, and the drawing of one text buffer with markdown
// colouring. Saving, the draft and the write-back at close are in editor_store.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gui.hpp"
#include "platform/fsutil.hpp"
#include "platform/strutil.hpp"

namespace gui {
namespace {

using toolkit::Key;

// Closes its descriptor on each way out of the scope, so openFile can return early at any check.
// It has no copy guard: a copy would close the same descriptor twice.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to `cap` bytes (fewer when the file ends first).
Result<size_t> readUpTo(int fd, char* out, size_t cap) {
    // One read may return less than asked for, so the loop goes on until `cap` bytes are in or
    // read gives 0 at the end of the file. The result is the count really read, which is smaller
    // than `cap` if the file shrank after its size was taken.
    size_t got = 0;
    while (got < cap) {
        ssize_t n = ::read(fd, out + got, cap - got);
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same range is asked for again.
            if (errno == EINTR) continue;
            return fail(errors::fromErrno(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// Only the start of the line counts, so "```cpp" is a fence too, while an indented "```" is not.
bool isFence(std::string_view line) { return line.size() >= 3 && line.substr(0, 3) == "```"; }

}  // namespace

// ---- Text buffer ---------------------------------------------------------------------------

// ---- UTF-8 steps ---------------------------------------------------------------------------

namespace {
// Continuation bytes have the bit form 10xxxxxx: 0xA9 & 0xC0 gives 0x80, while ASCII and lead
// bytes give something else.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// Length in bytes of the character at `i`, or 0 at the end of the text. A byte that starts no
// complete sequence counts as a character of length 1, so a loop that steps by this result moves
// on even through broken text.
size_t utf8SeqLen(std::string_view s, size_t i) {
    if (i >= s.size()) return 0;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone sets the expected length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4.
    // ASCII, stray continuation bytes and the values no sequence may start with give 1.
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    if (n == 1 || i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if (!isContinuation(static_cast<unsigned char>(s[i + k]))) return 1;
    return n;
}

// Start of the character that ends just before `i`. It looks back 2 to 4 bytes for a sequence that
// ends exactly at `i`, else steps one byte. In "a" followed by C3 A9, i = 3 finds the length 2 at
// index 1 and returns 1; from there k = 2 is too far back and the result is 0.
size_t utf8PrevStart(std::string_view s, size_t i) {
    i = std::min(i, s.size());
    if (i == 0) return 0;
    for (size_t k = 2; k <= 4 && k <= i; ++k)
        if (utf8SeqLen(s, i - k) == k) return i - k;
    return i - 1;
}

// Moves an index that lies inside a character back to its first byte and leaves other indexes
// alone. With "a", C3, A9 and i = 2, the sequence at index 1 is 2 bytes long, more than the
// distance 1, so the result is 1. Three steps back are enough, as a sequence has at most 4 bytes.
size_t utf8Snap(std::string_view s, size_t i) {
    i = std::min(i, s.size());
    for (size_t k = 1; k <= 3 && k <= i; ++k)
        if (utf8SeqLen(s, i - k) > k) return i - k;
    return i;
}

// Inserts at the cursor and steps past the new byte, so calls in a row keep their order. At
// kMaxLen it does nothing and gives no sign, so callers that need a whole character to fit must
// check first, as appendText does.
void TextArea::insertByte(char c) {
    if (len >= kMaxLen) return;
    // The ranges overlap, which memmove allows and memcpy does not.
    std::memmove(buf + cursor + 1, buf + cursor, len - cursor);
    buf[cursor] = c;
    ++len;
    ++cursor;
}

// Control bytes other than line feed are dropped, a tab becomes a space; a character that no
// longer fits whole is left out with everything after it.
void TextArea::appendText(std::string_view text) {
    // A cursor inside a multi-byte character would let the new text split it.
    cursor = utf8Snap(slice(), cursor);
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8SeqLen(text, i);
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The check is for the whole character: with two bytes left, a three-byte character ends
        // the copy instead of leaving its first two bytes behind.
        if (len + n > kMaxLen) return;
        if (c == '\t')
            insertByte(' ');
        else if (c == '\n' || c >= 32)
            for (size_t k = 0; k < n; ++k) insertByte(text[i + k]);
        i += n;
    }
}

// Adds the text at the end, set off by an empty line, wherever the cursor was. "abc" gets two line
// feeds first, "abc\n" gets one and "abc\n\n" none; an empty buffer gets no gap.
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

// Both remove a whole character: one byte of a multi-byte one would leave the text broken.
void TextArea::backspace() {
    cursor = utf8Snap(slice(), cursor);
    if (cursor == 0) return;
    // The cursor was snapped first, so it is on a character border and the bytes from `from` to
    // the cursor are exactly one character.
    const size_t from = utf8PrevStart(slice(), cursor);
    std::memmove(buf + from, buf + cursor, len - cursor);
    len -= cursor - from;
    cursor = from;
}

void TextArea::deleteForward() {
    cursor = utf8Snap(slice(), cursor);
    if (cursor >= len) return;
    const size_t n = utf8SeqLen(slice(), cursor);
    // The tail starts behind the removed character and has len - cursor - n bytes. That cannot go
    // below zero, because utf8SeqLen never reaches past the end of the text.
    std::memmove(buf + cursor, buf + cursor + n, len - cursor - n);
    len -= n;
}

// Index of the first byte of the line that holds `index`. A line feed belongs to the line it ends,
// so the index just after one is a line start itself.
size_t TextArea::lineStart(size_t index) const {
    index = std::min(index, len);
    while (index > 0 && buf[index - 1] != '\n') --index;
    return index;
}

// Index of the line feed that ends the line, or `len` on the last line; the line feed itself is
// not part of the line's text.
size_t TextArea::lineEnd(size_t index) const {
    index = std::min(index, len);
    while (index < len && buf[index] != '\n') ++index;
    return index;
}

size_t TextArea::lineOfIndex(size_t index) const {
    index = std::min(index, len);
    return static_cast<size_t>(std::count(buf, buf + index, '\n'));
}

// The column is a distance in bytes, not in characters, so a two-byte character takes two columns.
// Scrolling and mouse hits count the same way.
size_t TextArea::columnOfIndex(size_t index) const {
    index = std::min(index, len);
    return index - lineStart(index);
}

// An empty text has one line, and a line feed at the end opens one more, empty line. This matches
// lineOfIndex, whose result for `len` is one less.
size_t TextArea::lineCount() const { return 1 + static_cast<size_t>(std::count(buf, buf + len, '\n')); }

size_t TextArea::indexForLineColumn(size_t line, size_t column) const {
    size_t i = 0;
    for (size_t l = 0; l < line; ++l) {
        const void* nl = std::memchr(buf + i, '\n', len - i);
        if (!nl) return len;
        i = static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
    }
    size_t end = lineEnd(i);
    return utf8Snap(slice(), std::min(i + column, end));
}

// Keeps the byte column where the target line is long enough. The column is taken from the cursor
// on each step and not remembered, so after a short line the shorter column goes on. On the first
// or last line the cursor stays.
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
    cursor = utf8Snap(slice(), cursor);
    if (ev.kind == Kind::Char) {
        // One byte is stored for each character event, so code points above 127 are left out: cut
        // down to a char they would not be valid UTF-8.
        if (ev.cp >= 32 && ev.cp <= 127) insertByte(static_cast<char>(ev.cp));
        return;
    }
    if (ev.kind != Kind::Press) return;
    switch (ev.key) {
        case Key::Left: cursor = utf8PrevStart(slice(), utf8Snap(slice(), cursor)); break;
        case Key::Right: {
            const size_t at = utf8Snap(slice(), cursor);
            cursor = at + utf8SeqLen(slice(), at);
            break;
        }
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
// A slot without a path is marked by path_len 0; the old path bytes stay in place and mean
// nothing. The disk record and the overwrite permission go too, so the next user of the slot does
// not inherit them.
void clearSlot(OpenFile& f) {
    f.path_len = 0;
    f.editor.clear();
    f.editor.active = false;
    f.dirty = false;
    f.from_draft = false;
    f.disk = f.overwrite_ok = {};
}
}  // namespace

void resetEditorState(EditorState& ed) {
    for (auto& f : ed.files) clearSlot(f);
    // One slot counts as open even with nothing loaded, so active_file has a valid slot to point
    // at. closeFile keeps this by refusing to close the last one.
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

// Shows the file if its path is already open, else loads it into the first unused slot. Paths are
// compared as text, so two spellings of one file take two slots. A failure leaves the open files
// and the active one as they were; only a file over the size limit is reported in `notice`.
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
    // Asking the open descriptor rather than the path makes sure that size and identity belong to
    // the file that is then read.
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
    // The bytes go straight into the first slot past the open ones. That slot becomes visible only
    // when open_count is raised at the end, so a failed read needs no clean-up.
    auto got = readUpTo(f.fd, slot.editor.buf, want);
    if (!got) return;
    clearSlot(slot);
    std::memcpy(slot.path, path.data(), path.size());
    slot.path_len = path.size();
    // The length must be set before the record below is built, because the hash is taken over the
    // editor's text.
    slot.editor.len = *got;
    // Records device, inode, size, modification time and content hash as they were at loading. The
    // time is joined into nanoseconds: 2 s and 5 ns become 2000000005.
    slot.disk = {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(*got),
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                 contentHash(slot.editor.slice())};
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

// Closes a slot by moving each later one down by one place, so the open files stay gapless from 0
// to open_count - 1. References to slots after `index` then show a different file.
void EditorState::closeFile(size_t index) {
    if (open_count < 2 || index >= open_count) return;
    // Slots hold 65,535 bytes each: move only the bytes in use.
    for (size_t i = index; i + 1 < open_count; ++i) {
        OpenFile& dst = files[i];
        const OpenFile& src = files[i + 1];
        dst.path_len = src.path_len;
        std::memcpy(dst.path, src.path, src.path_len);
        dst.dirty = src.dirty;
        dst.from_draft = src.from_draft;
        dst.disk = src.disk;
        dst.overwrite_ok = src.overwrite_ok;
        TextArea& a = dst.editor;
        const TextArea& b = src.editor;
        a.len = b.len;
        a.cursor = b.cursor;
        a.scroll_line = b.scroll_line;
        a.scroll_col = b.scroll_col;
        a.active = b.active;
        std::memcpy(a.buf, b.buf, b.len);
    }
    // After the shift the last slot is a leftover copy of the one before it, or the closed file
    // itself.
    clearSlot(files[open_count - 1]);
    --open_count;
    // The active file stays active when a slot before it goes: active 2 becomes 1 when slot 0
    // closes. If the active one is closed, the file that moved into its place takes over; only at
    // the end of the row does the index step back.
    if (active_file > index)
        --active_file;
    else if (active_file == index && active_file >= open_count)
        active_file = open_count - 1;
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

// Handles the mouse, brings the cursor into view and then draws, in that order, so a click shows
// in the text and caret of the same frame. The panel is drawn before the click is read, so its
// border follows a change of focus one frame later.
void drawTextArea(TextArea& area, Rect r) {
    int x = toInt(r.x), y = toInt(r.y), w = toInt(r.width), h = toInt(r.height);
    drawPanel(r, TEXT_BOX, area.active ? ACCENT : BORDER);
    // There are 14 pixels of padding on each side, rows are 26 pixels high and a column is taken
    // as 10 wide. A height of 288 gives (288 - 28) / 26 = 10 lines. The lower bounds keep the
    // counts positive for a tiny rectangle.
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
            // Clicks in the padding are raised to 14 first, so they hit the first row or column
            // and nothing negative is cast to size_t. A click 70 pixels down gives (70 - 14) / 26
            // = 2, the third shown line.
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
    // Whether a line is code depends on all the fences above it, so the walk starts at the top of
    // the text and not at the first shown line.
    bool in_code = false;
    for (size_t l = 0; l < area.scroll_line && pos <= text.size(); ++l) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        if (isFence(text.substr(pos, end - pos))) in_code = !in_code;
        pos = end + 1;
    }
    // A `pos` equal to the text size is still a line, the empty one after a final line feed; the
    // step past the last line makes it size + 1 and ends the loop.
    for (size_t i = 0; i < visible_lines && pos <= text.size(); ++i) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // substr throws when its start lies past the end, so lines shorter than the horizontal
        // scroll are clamped to an empty slice.
        size_t from = std::min(area.scroll_col, line.size());
        size_t to = std::min(area.scroll_col + visible_cols, line.size());
        std::string_view shown = line.substr(from, to - from);
        int row_y = y + 14 + 26 * static_cast<int>(i);
        Color color;
        if (isFence(line)) {
            color = SUCCESS;
            in_code = !in_code;
        } else if (in_code) {
            // The background goes down before the text, or it would cover it.
            toolkit::rect({static_cast<float>(x + 4), static_cast<float>(row_y - 1), static_cast<float>(w - 8), 26}, PANEL);
            color = SUCCESS;
        } else {
            color = mdLineColor(line);
        }
        drawTextSlice(shown, x + 14, row_y, 18, color);
        pos = end + 1;
    }

    if (area.active && caretShown()) {
        size_t line = area.lineOfIndex(area.cursor), col = area.columnOfIndex(area.cursor);
        if (line >= area.scroll_line && line < area.scroll_line + visible_lines) {
            // The caret's place is measured from the real width of the shown text before it, not
            // from the 10-pixel column. The min keeps `start` at or before the cursor, so the
            // length below cannot wrap around.
            size_t start = area.lineStart(area.cursor) + std::min(area.scroll_col, col);
            int cx = x + 14 + textWidth(text.substr(start, area.cursor - start), 18);
            int cy = y + 16 + 26 * static_cast<int>(line - area.scroll_line);
            toolkit::rect({static_cast<float>(cx), static_cast<float>(cy), 2, 20}, ACCENT);
        }
    }
}

}  // namespace gui
