// The Player tab's own widgets: its font, flat cards with hard shadows, buttons, vector glyphs,
// tags, metric boxes, text boxes, include toggles, the volume control and small formatters.
// They keep no state between frames besides the process-wide font and the drag fields of the
// player state.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "overlay.hpp"
#include "platform/strutil.hpp"
#include "player_tab/panel.hpp"

namespace player_tab {
namespace {

// Widgets here are immediate: one call works out the layout, tests the mouse, paints, and returns
// whether the left button was pressed on it. Nothing is remembered about a widget, so the caller
// repeats the call each frame and acts on the result. Text passes through drawTxt and measureTxt,
// which must pick the same font and spacing for centring and card widths to fit. ensureFont has to
// run first for the embedded font to be used; until then both fall back to the default font. Paint
// order matters throughout, since later shapes cover earlier ones.
constexpr float kSpacing = 0.5f;

// `ready` records that a load was tried, `valid` that it succeeded. Keeping them apart lets a
// failed load settle on the default font.
struct FontState {
    bool ready = false;
    toolkit::Font font;
    bool valid = false;
};
FontState& fontState() {
    static FontState f;
    return f;
}

PanelActions& actionsStore() {
    static PanelActions a;
    return a;
}

// Maps fractions of a rectangle to a screen point: for r at (100, 20) sized 40 by 40, a 0.30 and b
// 0.22 give (112, 28.8).
toolkit::Vec2 at(Rect r, float a, float b) { return {r.x + a * r.width, r.y + b * r.height}; }
// Drops the fraction so that edges land on whole pixels: 28.8 becomes 28.
float ti(float v) { return std::trunc(v); }

}  // namespace

// Replaces the whole set, so a callback left empty in `actions` is cleared, not kept.
void setPanelActions(const PanelActions& actions) { actionsStore() = actions; }
const PanelActions& panelActions() { return actionsStore(); }

// ---- font and text ----

void ensureFont() {
    auto& f = fontState();
    if (f.ready) return;
    // Set before loading, so that a font that fails to load is not tried again on every later
    // call.
    f.ready = true;
    auto loaded = toolkit::loadFont(overlay::embeddedFont(), 28);
    // Both the load result and the font inside it are tested; if either fails, `valid` stays false
    // and the default font is used.
    if (loaded && *loaded) {
        f.font = std::move(*loaded);
        f.valid = true;
    }
}

// Also false when ensureFont has not run yet.
bool customFontLoaded() { return fontState().valid; }

void drawTxt(std::string_view text, int x, int y, int size, Color c) {
    auto& f = fontState();
    if (f.valid)
        toolkit::drawText(f.font, text, {float(x), float(y)}, float(size), kSpacing, c);
    else
        toolkit::drawText(toolkit::defaultFont(), text, {float(x), float(y)}, float(size), 1.0f, c);
}

// Must mirror the font and spacing choice in drawTxt. The conversion drops the fraction, so a
// width of 41.8 is reported as 41.
int measureTxt(std::string_view text, int size) {
    auto& f = fontState();
    if (f.valid) return int(toolkit::measureText(f.font, text, float(size), kSpacing));
    return int(toolkit::measureText(toolkit::defaultFont(), text, float(size), 1.0f));
}

// The limit counts bytes, not pixels. The result points into `text`, whose storage must outlive
// it.
std::string_view shortenForWidth(std::string_view text, size_t max_chars) {
    return text.substr(0, std::min(text.size(), max_chars));
}

void drawSectionLabel(std::string_view text, int x, int y) { drawTxt(text, x, y, 12, pal::ink); }

// ---- shapes and widgets ----

bool mouseIn(Rect r) {
    auto m = toolkit::mousePosition();
    // Left and top edges count as inside, right and bottom edges do not, so two touching
    // rectangles never both claim the same point.
    return m.x >= r.x && m.x < r.x + r.width && m.y >= r.y && m.y < r.y + r.height;
}

bool clicked(Rect r) { return mouseIn(r) && toolkit::mousePressed(toolkit::MouseButton::Left); }

// The shadow goes down first so that the fill covers all but its offset edge. It reaches 5 pixels
// past w and h to the right and below, which the layout has to leave free.
void drawCard(int x, int y, int w, int h, Color fill) {
    toolkit::rect({float(x + 5), float(y + 5), float(w), float(h)}, pal::shadow);
    toolkit::rect({float(x), float(y), float(w), float(h)}, fill);
    toolkit::rectOutline({float(x), float(y), float(w), float(h)}, 3, pal::line);
}

void drawFlatPanel(Rect r, Color fill) {
    toolkit::rect(r, fill);
    toolkit::rectOutline(r, 2, pal::line);
}

void drawButtonFrame(Rect r, Color bg, bool active, bool hover) {
    toolkit::rect({r.x + 4, r.y + 4, r.width, r.height}, pal::shadow);
    // `active` wins over `hover`; a button that is neither is cream and shows `bg` nowhere.
    Color fill = active ? bg : hover ? withAlpha(bg, 210) : pal::cream;
    toolkit::rect(r, fill);
    toolkit::rectOutline(r, 3, pal::line);
}

// Returns true on a press over the button. It doesn't change `active`; the caller owns that state.
// The shadow lies partly outside the tested rectangle and does not react there.
bool brutalBtn(std::string_view label, int x, int y, int w, int h, Color bg, bool active) {
    Rect r{float(x), float(y), float(w), float(h)};
    bool hover = mouseIn(r);
    drawButtonFrame(r, bg, active, hover);
    int tw = measureTxt(label, 14);
    // Division in double with floor rounds downwards even for a label wider than the button: w 40
    // and tw 45 give -3, where integer division would give -2.
    int lx = x + static_cast<int>(std::floor((w - tw) / 2.0));
    drawTxt(label, lx, y + (h - 14) / 2, 14, active ? pal::white : pal::ink);
    return hover && toolkit::mousePressed(toolkit::MouseButton::Left);
}

bool iconBtn(IconKind kind, int x, int y, int w, int h, Color bg, bool active) {
    Rect r{float(x), float(y), float(w), float(h)};
    bool hover = mouseIn(r);
    drawButtonFrame(r, bg, active, hover);
    drawIconGlyph(kind, r, active ? pal::white : pal::ink);
    return hover && toolkit::mousePressed(toolkit::MouseButton::Left);
}

// Positions are fractions of `r`, so a glyph stretches with its box, while stroke widths and round
// parts follow the shorter side. Triangle corners are listed counter-clockwise on screen
// throughout; keep that order when changing a shape.
void drawIconGlyph(IconKind kind, Rect r, Color c) {
    float w = r.width, h = r.height;
    // std::min returns its first argument when a comparison with NaN fails, so a NaN width would
    // spread to every size. A NaN height needs no test, because min then yields w.
    float s = std::isnan(w) ? h : std::min(w, h);
    // An eighth of the shorter side, but at least 2 pixels: 28 gives 3, and 12 would give 1 and is
    // raised to 2.
    int stroke = std::max(2, int(ti(s * 0.125f)));
    float th = float(stroke);
    // The position is given in fractions but the size in pixels, so callers scale bw and bh
    // themselves.
    auto bar = [&](float a, float b, float bw, float bh) {
        auto p = at(r, a, b);
        toolkit::rect({ti(p.x), ti(p.y), ti(bw), ti(bh)}, c);
    };
    auto ln = [&](toolkit::Vec2 p, toolkit::Vec2 q) { toolkit::line(p, q, th, c); };
    switch (kind) {
        case IconKind::pause:
            bar(0.30f, 0.22f, float(stroke + 2), 0.56f * h);
            bar(0.58f, 0.22f, float(stroke + 2), 0.56f * h);
            break;
        case IconKind::prev:
            bar(0.26f, 0.20f, th, 0.6f * h);
            toolkit::triangle(at(r, 0.70f, 0.78f), at(r, 0.70f, 0.22f), at(r, 0.34f, 0.5f), c);
            break;
        case IconKind::next:
            bar(0.70f, 0.20f, th, 0.6f * h);
            toolkit::triangle(at(r, 0.30f, 0.22f), at(r, 0.30f, 0.78f), at(r, 0.66f, 0.5f), c);
            break;
        case IconKind::add: {
            auto ctr = at(r, 0.5f, 0.5f);
            // Taken from the shorter side, so the plus keeps equal arms in a button that is not
            // square.
            float arm = 0.26f * s;
            toolkit::rect({ti(ctr.x - th / 2), ti(ctr.y - arm), th, ti(2 * arm)}, c);
            toolkit::rect({ti(ctr.x - arm), ti(ctr.y - th / 2), ti(2 * arm), th}, c);
            break;
        }
        case IconKind::move_up:
            toolkit::triangle(at(r, 0.50f, 0.20f), at(r, 0.24f, 0.50f), at(r, 0.76f, 0.50f), c);
            // The stem starts at 0.48, just above the arrowhead's base at 0.50, so the two overlap
            // without a gap.
            bar(0.44f, 0.48f, th, 0.24f * h);
            break;
        case IconKind::trash: {
            auto p = at(r, 0.28f, 0.34f);
            toolkit::rectOutline({ti(p.x), ti(p.y), ti(0.44f * w), ti(0.42f * h)}, 2, c);
            bar(0.24f, 0.24f, 0.52f * w, th);
            bar(0.42f, 0.16f, 0.16f * w, th);
            break;
        }
        case IconKind::music: {
            ln(at(r, 0.58f, 0.20f), at(r, 0.58f, 0.68f));
            ln(at(r, 0.58f, 0.20f), at(r, 0.78f, 0.28f));
            auto head = at(r, 0.42f, 0.72f);
            toolkit::circle({ti(head.x), ti(head.y)}, 0.14f * s, c);
            ln(head, at(r, 0.58f, 0.66f));
            break;
        }
        // The cones are listed in counter-clockwise screen order so that they are filled.
        case IconKind::volume:
            bar(0.16f, 0.38f, 0.16f * w, 0.24f * h);
            toolkit::triangle(at(r, 0.30f, 0.38f), at(r, 0.54f, 0.78f), at(r, 0.54f, 0.22f), c);
            ln(at(r, 0.66f, 0.36f), at(r, 0.76f, 0.50f));
            ln(at(r, 0.76f, 0.50f), at(r, 0.66f, 0.64f));
            ln(at(r, 0.82f, 0.28f), at(r, 0.94f, 0.50f));
            ln(at(r, 0.94f, 0.50f), at(r, 0.82f, 0.72f));
            break;
        case IconKind::volume_muted:
            // Speaker and cone sit 0.02 further left than in the unmuted glyph.
            bar(0.14f, 0.38f, 0.16f * w, 0.24f * h);
            toolkit::triangle(at(r, 0.28f, 0.38f), at(r, 0.52f, 0.78f), at(r, 0.52f, 0.22f), c);
            ln(at(r, 0.68f, 0.34f), at(r, 0.90f, 0.66f));
            ln(at(r, 0.90f, 0.34f), at(r, 0.68f, 0.66f));
            break;
        case IconKind::fullscreen: {
            // Each corner is two strokes that meet at the corner point, with arms a fifth of the
            // shorter side: 10 pixels for a side of 50.
            float l = 0.22f, rt = 0.78f, t = 0.22f, b = 0.78f, arm = 0.2f * s;
            auto P = [&](float a, float bb) { return at(r, a, bb); };
            auto off = [](toolkit::Vec2 p, float dx, float dy) { return toolkit::Vec2{p.x + dx, p.y + dy}; };
            ln(off(P(l, t), 0, arm), P(l, t));
            ln(P(l, t), off(P(l, t), arm, 0));
            ln(off(P(rt, t), -arm, 0), P(rt, t));
            ln(P(rt, t), off(P(rt, t), 0, arm));
            ln(off(P(l, b), 0, -arm), P(l, b));
            ln(P(l, b), off(P(l, b), arm, 0));
            ln(off(P(rt, b), -arm, 0), P(rt, b));
            ln(P(rt, b), off(P(rt, b), 0, -arm));
            break;
        }
        case IconKind::speed: {
            auto ctr = at(r, 0.5f, 0.56f);
            float R = 0.3f * s;
            toolkit::ring({ti(ctr.x), ti(ctr.y)}, R - 1, R, c);
            // Screen y grows downwards, so subtracting from it points the needle up and to the
            // right.
            ln(ctr, {ctr.x + 0.62f * R, ctr.y - 0.52f * R});
            toolkit::circle({ti(ctr.x), ti(ctr.y)}, 0.12f * R, c);
            ln({ctr.x - 0.78f * R, ctr.y + 0.34f * R}, {ctr.x + 0.78f * R, ctr.y + 0.34f * R});
            break;
        }
        case IconKind::play:
        // An unknown kind falls back to the play triangle.
        default:
            toolkit::triangle(at(r, 0.34f, 0.22f), at(r, 0.34f, 0.78f), at(r, 0.76f, 0.5f), c);
            break;
    }
}

void drawTag(std::string_view text, int x, int y, Color fill) {
    drawCard(x, y, measureTxt(text, 12) + 20, 26, fill);
    // Only red and green decide, both below 80; blue is ignored, so a deep blue such as (20, 30,
    // 200) still gets white text.
    bool dark = fill.r < 0x50 && fill.g < 0x50;
    drawTxt(text, x + 10, y + 7, 12, dark ? pal::white : pal::ink);
}

// The text is not clipped to `w`, so the caller must pass a value that fits.
void drawMetric(int x, int y, int w, std::string_view label, std::string_view value) {
    drawCard(x, y, w, 62, pal::white);
    drawTxt(label, x + 10, y + 8, 10, pal::ink);
    drawTxt(value, x + 10, y + 26, 22, pal::ink);
}

// The label is drawn 14 pixels above `y`, which the caller must leave free. A true result reports
// a press inside the box; changing the focus is up to the caller.
bool drawTextBox(int x, int y, int w, std::string_view label, bool active, std::string_view value,
                 std::string_view placeholder, Color accent) {
    drawTxt(label, x, y - 14, 11, pal::ink);
    Rect r{float(x), float(y), float(w), 34};
    bool hover = mouseIn(r);
    toolkit::rect(r, pal::white);
    toolkit::rectOutline(r, 3, active ? accent : hover ? pal::ink : pal::line);
    if (!value.empty()) {
        // Keeps the last 90 bytes, so the end of a long value stays in view: a value of 100 bytes
        // is shown from byte 10 on.
        std::string_view tail = value.size() > 90 ? value.substr(value.size() - 90) : value;
        drawTxt(tail, x + 10, y + 10, 14, pal::ink);
    } else {
        drawTxt(placeholder, x + 10, y + 10, 13, pal::muted);
    }
    return hover && toolkit::mousePressed(toolkit::MouseButton::Left);
}

// Returns the width used, so that a caller can place the next toggle beside it.
int32_t includeToggle(State& state, std::string_view label, bool& enabled, int x, int y, Color colour) {
    // The 28 pixels are the 20 pixel box and an 8 pixel gap. The label is part of the clickable
    // area.
    int total = measureTxt(label, 13) + 28;
    Rect hit{float(x), float(y), float(total), 30};
    bool hover = mouseIn(hit);
    if (hover && toolkit::mousePressed(toolkit::MouseButton::Left)) {
        // Flipped before the save and the drawing below, so the box shows the new value in the
        // same frame.
        enabled = !enabled;
        (void)saveState(state);
        setStatusIfFits(state, strutil::cat(label, " indexing ", enabled ? "on" : "off", "; scan to apply"));
    }
    Rect box{float(x), float(y + 5), 20, 20};
    toolkit::rect(box, enabled ? colour : pal::night);
    toolkit::rectOutline(box, 2, hover ? pal::white : pal::line);
    if (enabled) {
        toolkit::line({float(x + 4), float(y + 15)}, {float(x + 8), float(y + 19)}, 2.5f, pal::ink);
        toolkit::line({float(x + 8), float(y + 19)}, {float(x + 16), float(y + 9)}, 2.5f, pal::ink);
    }
    drawTxt(label, x + 28, y + 8, 13, enabled ? pal::ink : pal::muted);
    return total;
}

// Maps the mouse to a level from 0 to 1: with the bar at 100 and 200 wide, x 150 gives 0.25 and x
// 350 is cut from 1.25 to 1.
float volumeFromMouseX(float mouse_x, float bar_x, float bar_w) {
    // Written as a negation so that NaN is caught along with zero and negative widths, before the
    // division. The test on `v` does the same.
    if (!(bar_w > 0)) return 0.0f;
    float v = (mouse_x - bar_x) / bar_w;
    if (!(v >= 0.0f)) return 0.0f;
    return std::min(v, 1.0f);
}

namespace {
// Without a callback the level still changes in the state, and nothing more happens.
void applyPanelVolume(State& s) {
    if (auto f = panelActions().applyVolume) f(s);
}
}  // namespace

// Lays out icon, bar and percentage from left to right. `source` tells controls that share one
// state apart: only the one where a drag began follows the mouse. The wheel and the icon call the
// volume callback at once, a drag only on release.
void drawVolumeControl(State& s, VolumeDragSource source, int x, int y, int w, Color fg, bool compact) {
    int i = compact ? 22 : 28;
    int x0 = x + i + 16;
    // What remains for the bar after icon, gaps and percentage: a full-size control 240 wide
    // leaves 140. `w` has to exceed 100, or 88 when compact, for a bar to remain.
    int B = w - i - 24 - (compact ? 42 : 48);
    int H = compact ? 5 : 9;
    int y0 = y + (compact ? 10 : 12);
    Rect wheel_area{float(x - 8), float(y - 10), float(w + 16), float(i + 20)};
    Rect icon_area{float(x - 8), float(y - 10), float(i + 14), float(i + 20)};
    // Larger than the drawn bar, so the knob can be grabbed at both ends. It overlaps the icon
    // area by 4 pixels.
    Rect bar_area{float(x0 - 14), float(y0 - 16), float(B + 28), float(H + 32)};
    auto mouse = toolkit::mousePosition();
    bool pressed = toolkit::mousePressed(toolkit::MouseButton::Left);

    // Input first, so the knob drawn this frame shows the new level.
    bool icon_hit = false;
    float d = toolkit::wheel();
    if (d != 0 && mouseIn(wheel_area)) {
        s.volume = std::clamp(s.volume + 0.05f * d, 0.0f, 1.0f);
        applyPanelVolume(s);
    }
    if (pressed && mouseIn(icon_area)) {
        // A level above 0.001 is muted, otherwise 0.72 is set. The level before muting is not
        // kept: 0.4 becomes 0, then 0.72.
        s.volume = s.volume > 0.001f ? 0.0f : 0.72f;
        // Ends a drag still in progress, which would otherwise set the level from the mouse again
        // on the next frame.
        s.volume_dragging = false;
        s.volume_drag_source = VolumeDragSource::none;
        applyPanelVolume(s);
        icon_hit = true;
    }
    // A press in the overlap of the two areas counts for the icon alone; without this test it
    // would also start a drag and undo the mute.
    if (!icon_hit) {
        if (pressed && mouseIn(bar_area)) {
            s.volume_dragging = true;
            s.volume_drag_source = source;
            s.volume = volumeFromMouseX(mouse.x, float(x0), float(B));
        }
        // The bar area is tested only when a drag starts, so the mouse may leave it while the
        // button is held.
        if (s.volume_dragging && s.volume_drag_source == source) {
            if (toolkit::mouseDown(toolkit::MouseButton::Left)) s.volume = volumeFromMouseX(mouse.x, float(x0), float(B));
            if (toolkit::mouseReleased(toolkit::MouseButton::Left)) {
                s.volume_dragging = false;
                s.volume_drag_source = VolumeDragSource::none;
                applyPanelVolume(s);
            }
        }
    }

    int pct = currentVolumePercent(s);
    drawIconGlyph(pct == 0 ? IconKind::volume_muted : IconKind::volume, {float(x), float(y - 1), float(i), float(i)},
                  fg);
    Rect track{float(x0), float(y0), float(B), float(H)};
    toolkit::roundedRect(track, 0.48f * H / 2, pal::sand);
    // Clamped again because `volume` may have been set elsewhere. Level 0.5 on a bar of 140 fills
    // 70 pixels; an empty fill is not drawn.
    int F = int(std::clamp(s.volume, 0.0f, 1.0f) * B);
    if (F > 0) toolkit::roundedRect({float(x0), float(y0), float(F), float(H)}, 0.48f * H / 2, pal::orange);
    toolkit::rectOutline(track, 1, pal::faint_line);
    toolkit::Vec2 knob{float(x0 + F), float(y0 + H / 2)};
    float kr = compact ? 6 : 10;
    toolkit::circle(knob, kr, pal::white);
    toolkit::ring(knob, kr - 2, kr, pal::line);
    char buf[12];
    int n = std::snprintf(buf, sizeof buf, "%d%%", pct);
    std::string_view text = (n > 0 && n < int(sizeof buf)) ? std::string_view(buf, size_t(n)) : "72%";
    drawTxt(text, x0 + B + 12, compact ? y + 2 : y, compact ? 14 : 16, fg);
}

// ---- formatting ----

std::string_view formatTime(Buf16& buf, double seconds) {
    // NaN and negative times count as zero.
    double v = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
    // Capped before the conversion, since converting a double outside the range of uint32_t is
    // undefined.
    uint32_t t = v >= 4294967295.0 ? 4294967295u : uint32_t(v);
    // Minutes do not roll over into hours: 3725 seconds read 62:05. The returned view usually
    // points into `buf`, which must outlive it.
    int n = std::snprintf(buf, sizeof buf, "%u:%02u", t / 60, t % 60);
    if (n <= 0 || n >= int(sizeof buf)) return "0:00";
    return {buf, size_t(n)};
}

// Takes nanoseconds since the epoch and applies no time zone, so the date is in UTC. Times before
// 1970 give a dash.
std::string_view formatDate(Buf16& buf, __int128 ns) {
    if (ns < 0) return "-";
    __int128 secs = ns / 1000000000;
    // Checked before narrowing, as the 128-bit value may not fit 64 bits.
    if (secs > INT64_MAX) return "-";
    int64_t days = int64_t(secs / 86400);
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    // Eras are 400-year cycles of 146097 days, with years starting in March. Day 19782 gives z
    // 739250, era 5 and day 8765 of that era.
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365: (8765 - 6) / 365 is year 23 of the era, so y
    // is 2023.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    // Day of the March-based year, counted from 0. Here it is 365, the leap day, which falls at
    // the very end and so never shifts other months.
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month 0 is March, and (153 * mp + 2) / 5 is the number of days before a month. Day 365 gives
    // month 11, then 365 - 337 + 1 = 29.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year, so the example ends as 2024-02-29.
    if (m <= 2) ++y;
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", (long long)y, (long long)m, (long long)d);
    if (n <= 0 || n >= int(sizeof buf)) return "-";
    return {buf, size_t(n)};
}

std::string_view fileModifiedDate(Buf16& buf, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "-";
    // Widened before multiplying, so that the nanosecond count cannot overflow 64 bits.
    __int128 ns = __int128(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return formatDate(buf, ns);
}

}  // namespace player_tab
