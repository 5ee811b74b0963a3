// The Editor tab: the file browser column, the strip of open files, the markdown toolbar, the
// text of the active file and its rendered preview, and the tab's keys (clipboard, save, new
// file, preview, browser focus).
#include <algorithm>
#include <cstring>

#include "gui.hpp"
#include "platform/strutil.hpp"

namespace gui {
namespace {

using toolkit::Key;

constexpr Color kToolbarBlue{63, 88, 117, 255};

// One toolbar button: label is its caption, text is what a click inserts at the cursor.
struct ToolbarEntry {
    std::string_view label;
    std::string_view text;
};
// The size 11 is repeated as the loop bound in drawMarkdownToolbar, so change both together.
// Entries that wrap something carry their own sample word, since insertBytes only inserts and does
// not look at a selection.
constexpr ToolbarEntry kToolbar[11] = {
    {"H1", "# "},   {"H2", "## "},          {"H3", "### "}, {"B", "**text**"}, {"I", "*text*"}, {"`", "`code`"},
    {"Lnk", "[text](url)"}, {"Lst", "- "}, {">", "> "},    {"HR", "---\n"},   {"[]", "- [ ] "},
};

// Inserts at the cursor, which is first snapped to a UTF-8 boundary so that the new bytes cannot
// land inside a multi-byte character. Once the area holds kMaxLen bytes the rest of the text is
// dropped. The caller marks the file dirty.
void insertBytes(TextArea& area, std::string_view text) {
    area.cursor = utf8Snap(area.slice(), area.cursor);
    for (char c : text) {
        if (area.len >= TextArea::kMaxLen) break;
        area.insertByte(c);
    }
}

void paste(Window& w) {
    OpenFile& f = w.ed_state.files[w.ed_state.active_file];
    auto text = w.services->clipboardGet();
    // A failed clipboard read leaves both the text and the dirty flag untouched.
    if (!text) {
        setStatus(w.status, strutil::cat("Paste failed: ", text.error()), DANGER);
        return;
    }
    f.editor.appendText(*text);
    f.dirty = true;
}

// Copies the whole text of the active file, not a selection.
void copyAll(Window& w) {
    auto r = w.services->clipboardSet(w.ed_state.activeEditor().slice());
    if (r)
        setStatus(w.status, "Copied to clipboard", SUCCESS);
    else
        setStatus(w.status, strutil::cat("Copy failed: ", r.error()), DANGER);
}

// The tab strip; returns the x after the last tab.
int drawTabStrip(EditorState& ed, int x0, int y0) {
    int tx = x0 + 256;
    // Clicks are handled while drawing, so a press takes effect partway through the pass: tabs
    // already drawn in this frame keep their old look.
    bool left = toolkit::mousePressed(toolkit::MouseButton::Left);
    for (size_t i = 0; i < ed.open_count; ++i) {
        const OpenFile& f = ed.files[i];
        std::string_view name = f.path_len == 0 ? std::string_view("untitled") : f.filename();
        char label[64];
        std::string_view shown = name;
        // The mark needs two bytes: a name of up to 62 bytes fits the 64-byte buffer, and a longer
        // one is shown without it. No terminator is needed because the view carries its length.
        if (f.dirty && name.size() + 2 <= sizeof label) {
            std::memcpy(label, name.data(), name.size());
            std::memcpy(label + name.size(), " *", 2);
            shown = {label, name.size() + 2};
        }
        // Measured from the name without the mark, so a tab does not change width when its file
        // becomes dirty or is saved. A name 40 wide gives max(40, 50) + 30 = 80.
        int width = std::max(textWidth(name, 13), 50) + 30;
        Rect tab = rectOf(tx, y0 + 8, width, 32);
        bool active = i == ed.active_file;
        drawPanel(tab, active ? CARD_SELECTED : LIST_PANEL, active ? ACCENT : BORDER);
        drawTextSlice(shown, tx + 8, y0 + 16, 13, active ? FG : DIM);
        if (left && mouseIn(tab)) {
            ed.active_file = i;
            ed.browser_focused = false;
        }
        int right = tx + width;
        // A lone tab gets no close button, so this strip cannot close the last open file.
        if (ed.open_count > 1) {
            Rect close = rectOf(right - 20, y0 + 12, 16, 16);
            drawLabel("x", right - 18, y0 + 14, 11, DIM);
            // The close box lies inside the tab, so the same press has already made slot i active
            // by the time it is closed.
            if (left && mouseIn(close)) {
                ed.closeFile(i);
                // Closing changes the slots this loop walks, so it stops here; the remaining tabs
                // are drawn again in the next frame.
                return right + 4;
            }
        }
        tx = right + 4;
    }
    return tx;
}

void drawPreviewLine(std::string_view rest, int x, int y, int size, Color c) { drawTextSlice(rest, x, y, size, c); }

}  // namespace

namespace {

// A message left by opening a file goes to the window's status line.
void takeNotice(Window& w) {
    // A length of zero means no notice. Clearing it after the copy shows each notice once, so it
    // cannot overwrite a later status message.
    if (w.ed_state.notice.len == 0) return;
    w.status = w.ed_state.notice;
    w.ed_state.notice.len = 0;
}

// A Control chord of the tab; false when the key is not one.
bool editorChord(Window& w, Key key) {
    EditorState& ed = w.ed_state;
    // V and C act only while the text area is active, yet still count as handled, so the key does
    // not go on to the text area.
    TextArea& text = ed.activeEditor();
    switch (key) {
        case Key::V:
            if (text.active) paste(w);
            return true;
        case Key::C:
            if (text.active) copyAll(w);
            return true;
        case Key::S: {
            // Read before the save, because saving an untitled text gives the slot a path.
            const bool untitled = ed.files[ed.active_file].path_len == 0;
            auto r = ed.saveActiveFile();
            // The save has recorded the file's present state as the one that may be overwritten. A
            // second Ctrl+S goes through only if the file has not changed again in between.
            if (r && *r == EditorState::Saved::changed_on_disk)
                setStatus(w.status,
                          strutil::cat("Not saved: ", ed.files[ed.active_file].filename(),
                                       " changed on disk; Ctrl+S again overwrites it"),
                          DANGER);
            else if (r && untitled)  // the name was chosen here: say which
                setStatus(w.status, strutil::cat("Saved as ", ed.files[ed.active_file].filename()), SUCCESS);
            else if (r)
                setStatus(w.status, "Saved", SUCCESS);
            else
                setStatus(w.status, strutil::cat("Save failed: ", r.error()), DANGER);
            return true;
        }
        case Key::N:
            if (ed.newFile()) setStatus(w.status, "New file", ACCENT);
            return true;
        case Key::P: ed.preview_mode = !ed.preview_mode; return true;
        case Key::Tab:
            ed.browser_focused = true;
            // Both flags change together: browser_focused sends the following events to the
            // browser, and the inactive text area takes none.
            text.active = false;
            return true;
        default: return false;
    }
}

}  // namespace

// The frame's key events in the order they came, each with the modifiers held at that moment:
// text typed before Control+S is saved with the file, and a key after Control+Tab goes to the
// browser.
void handleEditorInputFull(Window& w) {
    EditorState& ed = w.ed_state;
    for (const toolkit::KeyEvent& ev : toolkit::keyEvents()) {
        // Tested for each event, since an earlier one in the same frame can move the focus. While
        // the browser has it, the editor's chords are not looked at.
        if (ed.browser_focused) {
            handleBrowserKey(ed, ev);
            takeNotice(w);
            continue;
        }
        // A Control press that is not one of the chords falls through to the text area.
        if (ev.kind == toolkit::KeyEvent::Kind::Press && ev.control() && editorChord(w, ev.key)) continue;
        // Control+N may have switched slots; the keys go to the slot shown now.
        TextArea& shown = ed.activeEditor();
        if (!shown.active) continue;
        // A key that only moves the cursor leaves the length alone and so does not mark the file
        // dirty.
        size_t before = shown.len;
        shown.handleKey(ev);
        if (shown.len != before) ed.files[ed.active_file].dirty = true;
    }
}

void drawMarkdownToolbar(EditorState& ed, int x0, int y0) {
    // Buttons sit 40 apart: the last starts at 256 + 400 = 656 and ends at 692, just short of the
    // preview toggle at 704.
    for (int i = 0; i < 11; ++i) {
        if (btn(kToolbar[i].label, x0 + 256 + 40 * i, y0 + 44, 36, 30, kToolbarBlue, false, true)) {
            insertBytes(ed.activeEditor(), kToolbar[i].text);
            ed.files[ed.active_file].dirty = true;
        }
    }
    bool on = ed.preview_mode;
    // The caption names the mode a click switches to, not the current one.
    if (btn(on ? "Edit" : "Preview", x0 + 704, y0 + 44, 70, 30, on ? ACCENT : kToolbarBlue, false, true))
        ed.preview_mode = !ed.preview_mode;
}

// Renders line by line, choosing a style from the line's prefix alone. Markup inside a line, such
// as **text**, is drawn as written.
void drawMarkdownPreview(std::string_view text, Rect r) {
    int px = toInt(r.x), py = toInt(r.y), pw = toInt(r.width), ph = toInt(r.height);
    drawPanel(r, TEXT_BOX, BORDER);
    int y = py + 14;
    int x = px + 14;
    bool in_code = false;
    size_t pos = 0;
    // With <= the empty line after a final newline counts too: for "a\n" the passes start at 0 and
    // 2, then pos becomes 3 and the loop ends. An empty text gives one empty line.
    while (pos <= text.size()) {
        if (y > py + ph - 14) break;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        auto starts = [&](std::string_view p) { return strutil::startsWith(line, p); };
        // Tested before in_code so that a fence can end a block. The fence line itself, with any
        // language name after it, is not drawn, and an unclosed fence makes all the following
        // lines code.
        if (line.size() >= 3 && starts("```")) {
            in_code = !in_code;
            y += 8;
        } else if (in_code) {
            toolkit::rect(rectOf(px + 10, y - 2, pw - 20, 24), PANEL);
            drawPreviewLine(line, x, y, 16, SUCCESS);
            y += 26;
        } else if (starts("### ")) {
            drawPreviewLine(line.substr(4), x, y, 20, ACCENT);
            y += 28;
        } else if (starts("## ")) {
            drawPreviewLine(line.substr(3), x, y, 24, ACCENT);
            y += 32;
        } else if (starts("# ")) {
            drawPreviewLine(line.substr(2), x, y, 28, ACCENT);
            y += 36;
        } else if (starts("> ")) {
            toolkit::rect(rectOf(px + 14, y, 3, 22), ACCENT);
            drawPreviewLine(line.substr(2), px + 26, y, 17, DIM);
            // The task prefixes must be tested before the plain "- " below, which would match them
            // as well.
            y += 26;
        } else if (starts("- [x] ") || starts("- [X] ")) {
            drawLabel("[x]", x, y, 17, SUCCESS);
            drawPreviewLine(line.substr(6), px + 44, y, 17, FG);
            y += 24;
        } else if (starts("- [ ] ")) {
            drawLabel("[ ]", x, y, 17, DIM);
            drawPreviewLine(line.substr(6), px + 44, y, 17, FG);
            y += 24;
        } else if (starts("- ") || starts("* ")) {
            drawLabel("-", x, y, 17, ACCENT2);
            drawPreviewLine(line.substr(2), px + 28, y, 17, FG);
            // Any line that begins with three dashes becomes a rule; text after them is not shown.
            y += 24;
        } else if (starts("---")) {
            toolkit::rect(rectOf(px + 14, y + 8, pw - 28, 1), BORDER);
            y += 20;
        } else if (line.empty()) {
            y += 20;
        } else {
            drawPreviewLine(line, x, y, 17, FG);
            y += 24;
        }
    }
}

void drawEditorPanelFull(Window& w, Rect content) {
    EditorState& ed = w.ed_state;
    int x0 = toInt(content.x), y0 = toInt(content.y), W = toInt(content.width), H = toInt(content.height);
    drawPanel(content, PANEL, BORDER);
    drawFileBrowser(ed, rectOf(x0 + 8, y0 + 8, 240, H - 16));
    // Drawing the browser can also open a file, so its notice is collected here as well as after a
    // browser key.
    takeNotice(w);
    int after = drawTabStrip(ed, x0, y0);
    if (ed.open_count < EditorState::kMaxFiles && btn("+", after, y0 + 8, 30, 32, kToolbarBlue, false, true))
        ed.newFile();
    drawMarkdownToolbar(ed, x0, y0);
    // Fetched only now, because the browser, the tab strip, the + button and the toolbar above may
    // each have switched the active slot.
    TextArea& text = ed.activeEditor();
    if (ed.preview_mode) {
        // 264 is the 256 left of the text plus a right margin of 8. For W = 1000 half is 368: the
        // text spans 256 to 620 and the preview 628 to 992, with a gap of 8.
        int half = (W - 264) / 2;
        drawTextArea(text, rectOf(x0 + 256, y0 + 84, half - 4, H - 96));
        drawMarkdownPreview(text.slice(), rectOf(x0 + 260 + half, y0 + 84, half - 4, H - 96));
    } else {
        drawTextArea(text, rectOf(x0 + 256, y0 + 84, W - 264, H - 96));
    }
    drawLabel(ed.browser_focused ? "[Tab] Editor  [Up/Down] Navigate  [Enter] Open  [Bksp] Parent dir"
                                 : "[Ctrl+Tab] Browser  [Ctrl+S] Save  [Ctrl+N] New  [Ctrl+P] Preview",
              x0 + 8, toInt(content.y + content.height) - 26, 13, DIM);
}

}  // namespace gui
