// The settings window's drawing widgets and its font: panels, labels, buttons, wrapped text
// blocks and the status line. They keep no state and allocate nothing per frame (texts are
// copied into stack buffers).
#include <algorithm>
#include <cstring>

#include "gui.hpp"
#include "overlay.hpp"

namespace gui {
namespace {

// The font is loaded at this one size, and the drawing calls pass the size they want, such as 16
// or 18.
constexpr int kFontSize = 28;
constexpr float kSpacing = 0.5f;

// Being local to the function, the font is built at the first call and not at program start.
toolkit::Font& windowFont() {
    static toolkit::Font font;
    return font;
}
bool& fontFlag() {
    static bool loaded = false;
    return loaded;
}

// Drawing and measuring both take font and spacing from these two functions. If they differed,
// centred labels and the caret would be off. Without a loaded font the toolkit's default is used
// with no extra spacing.
const toolkit::Font& activeFont() { return fontFlag() ? windowFont() : toolkit::defaultFont(); }
float activeSpacing() { return fontFlag() ? kSpacing : 0.0f; }

}  // namespace

// May fail without harm: the widgets then draw with the default font, and the result only tells
// the caller which one is in use.
bool loadFont() {
    auto f = toolkit::loadFont(overlay::embeddedFont(), kFontSize);
    if (f && *f) {
        windowFont() = std::move(*f);
        fontFlag() = true;
    } else {
        fontFlag() = false;
    }
    return fontFlag();
}

void unloadFont() {
    if (!fontFlag()) return;
    // The empty font replaces the loaded one now, instead of leaving it to static destruction at
    // the end of the process. A second call finds the flag down and does nothing.
    windowFont() = toolkit::Font{};
    fontFlag() = false;
}

bool fontLoaded() { return fontFlag(); }

// Cuts toward zero: 7.9 gives 7 and -7.9 gives -7.
int toInt(float v) { return static_cast<int>(v); }

bool mouseIn(Rect r) {
    auto m = toolkit::mousePosition();
    // Left and top edges are inside, right and bottom are not, so a point on the border of two
    // touching rectangles hits just one.
    return m.x >= r.x && m.x < r.x + r.width && m.y >= r.y && m.y < r.y + r.height;
}

// Moves by one row per call, however large the wheel value. With 12 rows and 10 visible, `scroll`
// stops at 2, because 2 + 10 < 12 no longer holds.
void wheelScroll(Rect area, size_t& scroll, size_t visible, size_t count) {
    if (!mouseIn(area)) return;
    float wheel = toolkit::wheel();
    if (wheel < 0 && scroll + visible < count) ++scroll;
    if (wheel > 0 && scroll > 0) --scroll;
}

void drawPanel(Rect r, Color fill, Color border) {
    float x = static_cast<float>(toInt(r.x)), y = static_cast<float>(toInt(r.y));
    float w = static_cast<float>(toInt(r.width)), h = static_cast<float>(toInt(r.height));
    // The shadow comes first and the fill covers most of it; what shows reaches 4 pixels past the
    // right and bottom edges of `r`.
    toolkit::rect({x + 4, y + 4, w, h}, SHADOW);
    toolkit::rect({x, y, w, h}, fill);
    toolkit::rectOutline({x, y, w, h}, 2, border);
}

void drawLabel(std::string_view text, int x, int y, int size, Color color) {
    toolkit::drawText(activeFont(), text, {static_cast<float>(x), static_cast<float>(y)}, static_cast<float>(size),
                      activeSpacing(), color);
}

void drawTextSlice(std::string_view text, int x, int y, int size, Color color) {
    drawLabel(text.substr(0, std::min<size_t>(text.size(), 4096)), x, y, size, color);
}

int textWidth(std::string_view text, int size) {
    return static_cast<int>(toolkit::measureText(activeFont(), text, static_cast<float>(size), activeSpacing()));
}

// Draws the button and tells in the same call whether it was clicked, so it must be called in each
// frame the button is shown. A disabled button never reports a click or a hover, and a selected
// one keeps its solid colour under the mouse.
bool btnRect(std::string_view label, Rect r, Color color, bool selected, bool enabled) {
    bool hovered = enabled && mouseIn(r);
    Color fill{48, 56, 70, 255};
    if (!enabled)
        fill = {52, 60, 72, 255};
    else if (selected)
        fill = color;
    else if (hovered)
        fill = {color.r, color.g, color.b, 188};
    Color border = (selected || hovered) ? color : BORDER;
    drawPanel(r, fill, border);
    int x = toInt(r.x), y = toInt(r.y), w = toInt(r.width);
    Color text = !enabled ? Color{126, 136, 149, 255} : (selected ? BG : FG);
    // Centres by the measured width: a label 40 wide in a button 100 wide starts at 30. One wider
    // than the button gets a negative offset and sticks out on both sides.
    drawLabel(label, x + (w - textWidth(label, 18)) / 2, y + 10, 18, text);
    return enabled && hovered && toolkit::mousePressed(toolkit::MouseButton::Left);
}

bool btn(std::string_view label, int x, int y, int w, int h, Color color, bool selected, bool enabled) {
    return btnRect(label, {static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h)},
                   color, selected, enabled);
}

// Breaks the text after a fixed number of bytes, not at words or by measured width. A character is
// taken as size - 6 pixels wide, with at least 18 to a line: size 16 and w = 300 give 30 per line,
// and h = 66 gives 66 / 22 = 3 lines. Text beyond that is dropped.
void drawWrappedTextBlock(std::string_view text, int x, int y, int w, int h, int size, Color color) {
    if (w <= 0 || h <= 0) return;
    int per_line = std::max(18, size - 6 > 0 ? w / (size - 6) : 18);
    int lines = std::max(1, h / (size + 6));
    size_t cap = std::min<size_t>(static_cast<size_t>(lines) * static_cast<size_t>(per_line), 4095);
    char clean[4096];
    size_t n = 0;
    for (size_t i = 0; i < text.size() && n < cap; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Line breaks become spaces, so paragraphs run together and do not use up rows; "\r\n"
        // leaves two spaces. Other control bytes are left out.
        if (c == '\t' || c == '\n' || c == '\r')
            clean[n++] = ' ';
        else if (c >= 32)
            clean[n++] = static_cast<char>(c);
    }
    std::string_view all(clean, n);
    for (int line = 0; line < lines; ++line) {
        size_t from = static_cast<size_t>(line) * static_cast<size_t>(per_line);
        // Stops when the text is used up, so a short text does not reach substr with a start past
        // its end.
        if (from >= all.size()) break;
        drawLabel(all.substr(from, static_cast<size_t>(per_line)), x, y + line * (size + 6), size, color);
    }
}

// A message longer than the line's buffer is cut at the buffer's end.
void setStatus(Status& s, std::string_view text, Color color) {
    s.len = std::min(text.size(), Status::kCap);
    // No terminating zero is written; `len` alone says where the message ends. A new message also
    // starts the timer again at 4.0.
    std::memcpy(s.msg, text.data(), s.len);
    s.timer = 4.0f;
    s.color = color;
}

bool isPrimaryModDown() {
    return toolkit::keyDown(toolkit::Key::LeftControl) || toolkit::keyDown(toolkit::Key::RightControl);
}

bool isShiftDown() {
    return toolkit::keyDown(toolkit::Key::LeftShift) || toolkit::keyDown(toolkit::Key::RightShift);
}

}  // namespace gui
