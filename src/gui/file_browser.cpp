// The Editor tab's file browser: one directory listed as sorted subdirectories followed by
// sorted other entries (hidden names skipped, at most 256 of each), drawn as a column with a
// parent row, entered and opened by click or by keys.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "gui.hpp"

namespace gui {

// Keeps the current directory as a length-counted path plus a vector of its entries, and turns key
// presses and clicks into moves between directories or a file opened in the editor. setCwd only
// stores the path, cut to kCwdCap bytes, sends selection and scroll back to zero and raises
// needs_refresh; refresh does the reading. Keys and clicks meet in goParent and chooseEntry, which
// call the two in that order, while a path set without a refresh is read at the next draw. A
// refresh replaces the entries, so references into the old list must not be used after it.
void FileBrowser::setCwd(std::string_view path) {
    cwd_len = std::min(path.size(), kCwdCap);
    std::memcpy(cwd, path.data(), cwd_len);
    selected = scroll = 0;
    needs_refresh = true;
}

void FileBrowser::deinit() {
    entries.clear();
    entries.shrink_to_fit();
}

// Compares byte by byte with ASCII letters folded to lower case, so "alpha" sorts before "Beta".
// When one name is the start of the other the shorter comes first: "src" before "src2". Names that
// differ only in case count as equal, so their relative order is not fixed.
bool lessThanDirEntry(const DirEntry& a, const DirEntry& b) {
    size_t n = std::min(a.name_len, b.name_len);
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a.name[i]), y = static_cast<unsigned char>(b.name[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return x < y;
    }
    return a.name_len < b.name_len;
}

void sortDirEntries(std::vector<DirEntry>& entries, size_t from, size_t to) {
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.begin() + static_cast<std::ptrdiff_t>(to),
              lessThanDirEntry);
}

void FileBrowser::refresh() {
    // Cleared before anything can fail: a directory that cannot be opened shows as an empty list
    // and is not tried again on every frame.
    needs_refresh = false;
    entries.clear();
    if (cwd_len == 0 || cwd_len >= 4096) return;
    std::string path(cwd, cwd_len);
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    std::vector<DirEntry> dirs, others;
    try {
        dirs.reserve(16);
        others.reserve(16);
        int dfd = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            bool is_dir = e->d_type == DT_DIR;
            // Some file systems do not report a type in the directory entry, so it is asked for
            // here. Links are not followed, which puts a link to a directory among the other
            // entries, just as DT_LNK does above.
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            auto& group = is_dir ? dirs : others;
            // A full group skips the entry but not the rest of the loop, since the other group may
            // still have room. The cap applies before sorting, so which names survive in a huge
            // directory depends on the order readdir returns them.
            if (group.size() >= kGroupCap) continue;
            DirEntry de;
            // The stored name carries no terminating zero; name_len is its only end.
            de.name_len = std::min<size_t>(std::strlen(e->d_name), sizeof de.name);
            std::memcpy(de.name, e->d_name, de.name_len);
            de.is_dir = is_dir;
            group.push_back(de);
        }
    } catch (const std::bad_alloc&) {
        // Keep what was gathered.
    }
    ::closedir(d);
    std::sort(dirs.begin(), dirs.end(), lessThanDirEntry);
    std::sort(others.begin(), others.end(), lessThanDirEntry);
    try {
        entries.reserve(dirs.size() + others.size());
        for (auto& e : dirs) entries.push_back(e);
        for (auto& e : others) entries.push_back(e);
    } catch (const std::bad_alloc&) {
    }
}

namespace {

// Goes to the parent: nothing from a directory directly under the root.
void goParent(FileBrowser& b) {
    std::string_view cwd = b.cwdSlice();
    auto slash = cwd.rfind('/');
    // In "/home" the last slash is at 0; cutting there would leave an empty path, which refresh
    // refuses to list.
    if (slash == std::string_view::npos || slash == 0) return;
    b.setCwd(cwd.substr(0, slash));
    b.refresh();
}

// "<cwd>/<name>" in a 1024-byte buffer; false when it does not fit.
bool joinPath(const FileBrowser& b, const DirEntry& e, char (&out)[1024], size_t& len) {
    // For a 9-byte directory and a 9-byte name this gives 9 + 1 + 9 = 19. No terminator is
    // written, so a result of exactly 1024 bytes still fits.
    len = b.cwd_len + 1 + e.name_len;
    if (len > sizeof out) return false;
    std::memcpy(out, b.cwd, b.cwd_len);
    out[b.cwd_len] = '/';
    std::memcpy(out + b.cwd_len + 1, e.name, e.name_len);
    return true;
}

// Enters a directory or opens a file; true when a file was opened (or tried).
void chooseEntry(EditorState& ed, size_t index) {
    FileBrowser& b = ed.browser;
    if (index >= b.entries.size()) return;
    char path[1024];
    size_t len = 0;
    // The path is built in a local buffer first, because setCwd and refresh overwrite both the
    // directory and the entry it comes from. A path that does not fit makes the choice do nothing.
    if (!joinPath(b, b.entries[index], path, len)) return;
    if (b.entries[index].is_dir) {
        b.setCwd({path, len});
        b.refresh();
    } else {
        ed.openFile({path, len});
        ed.browser_focused = false;
    }
}

}  // namespace

void handleBrowserKey(EditorState& ed, const toolkit::KeyEvent& ev) {
    using toolkit::Key;
    if (ev.kind != toolkit::KeyEvent::Kind::Press) return;
    FileBrowser& b = ed.browser;
    switch (ev.key) {
        case Key::Up:
            if (b.selected > 0) --b.selected;
            break;
        case Key::Down:
            // Written as selected + 1 because the size is unsigned: size() - 1 would wrap to a
            // huge number on an empty list.
            if (b.selected + 1 < b.entries.size()) ++b.selected;
            break;
        case Key::Enter:
        case Key::KpEnter:
            if (b.selected < b.entries.size()) chooseEntry(ed, b.selected);
            break;
        case Key::Backspace: goParent(b); break;
        case Key::Tab:
        case Key::Escape:
            ed.browser_focused = false;
            ed.activeEditor().active = true;
            break;
        default: break;
    }
}

void handleBrowserKeys(EditorState& ed) {
    for (const toolkit::KeyEvent& ev : toolkit::keyEvents()) handleBrowserKey(ed, ev);
}

void drawFileBrowser(EditorState& ed, Rect r) {
    FileBrowser& b = ed.browser;
    int bx = toInt(r.x), by = toInt(r.y), bh = toInt(r.height);
    drawPanel(r, LIST_PANEL, BORDER);
    // Must come before the entries are used below, so that a directory set since the last frame is
    // drawn with its own list.
    if (b.needs_refresh) b.refresh();
    std::string_view cwd = b.cwdSlice();
    auto slash = cwd.rfind('/');
    drawTextSlice(slash == std::string_view::npos ? cwd : cwd.substr(slash + 1), bx + 8, by + 8, 13, ACCENT);

    auto rowRect = [&](int y) { return Rect{static_cast<float>(bx + 8), static_cast<float>(y), 224, 24}; };
    bool left = toolkit::mousePressed(toolkit::MouseButton::Left);
    Rect parent = rowRect(by + 32);
    bool parent_hovered = mouseIn(parent);
    if (parent_hovered) toolkit::rect(parent, CARD_SELECTED);
    drawLabel("..", bx + 12, by + 36, 13, DIM);
    if (parent_hovered && left) goParent(b);

    // The 60 pixels cover the title and the parent row. A panel 300 high gives (300 - 60) / 24 =
    // 10 rows, and a very low one still gets one.
    size_t rows = static_cast<size_t>(std::max(1, (bh - 60) / 24));
    wheelScroll(r, b.scroll, rows, b.entries.size());
    for (size_t k = 0; k < rows; ++k) {
        size_t i = b.scroll + k;
        if (i >= b.entries.size()) break;
        const DirEntry& e = b.entries[i];
        // The first row starts at 56, right under the parent row, which takes up 32 to 56.
        Rect row = rowRect(by + 56 + 24 * static_cast<int>(k));
        bool hovered = mouseIn(row);
        bool highlighted = i == b.selected && ed.browser_focused;
        if (highlighted)
            toolkit::rect(row, ACCENT);
        else if (hovered)
            toolkit::rect(row, CARD_SELECTED);
        char label[280];
        std::string_view prefix = e.is_dir ? "[D] " : "    ";
        std::string_view shown = e.nameSlice();
        // A name too long to share the buffer with its 4-byte prefix is shown without the prefix.
        if (prefix.size() + e.name_len <= sizeof label) {
            std::memcpy(label, prefix.data(), prefix.size());
            std::memcpy(label + prefix.size(), e.name, e.name_len);
            shown = {label, prefix.size() + e.name_len};
        }
        Color color = highlighted ? BG : (e.is_dir ? ACCENT2 : FG);
        drawTextSlice(shown, bx + 12, toInt(row.y) + 4, 12, color);
        if (hovered && left) {
            b.selected = i;
            chooseEntry(ed, i);
            break;  // the list may have changed under us
        }
    }
}

}  // namespace gui
