// Overlay window layer, text functions and the recording, command and spinner overlays.
#include "overlay.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "app_icon.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/xconn.hpp"

extern "C" {
extern const unsigned char vy_font_data[];
extern const unsigned long long vy_font_size;
}

namespace overlay {

namespace {

using toolkit::Color;

constexpr int kWidth = 420;
constexpr int kRecordingHeight = 130;
constexpr int kCommandHeight = 220;
constexpr std::string_view kTitle = "VelmoranYorn";
constexpr std::string_view kCommandTitle = "VelmoranYorn Command";
constexpr int kFontSize = 32;
constexpr char32_t kMiddleDot = 0x00B7;

constexpr Color kLight{240, 240, 240, 255};
constexpr Color kGrey{160, 160, 170, 255};
constexpr Color kRed{255, 77, 77, 255};
constexpr Color kOrange{255, 92, 0, 255};
constexpr Color kPreviewFill{18, 18, 28, 255};
constexpr Color kBarStart{77, 204, 255, 255};
constexpr Color kBarEnd{128, 102, 255, 255};
constexpr Color kOpaque{26, 26, 38, 255};
constexpr std::string_view kHint = "[Enter] Done   [ESC] Cancel";

struct State {
    bool use_transparent_window = true;
    bool transparency_checked = false;
    uint64_t checked_generation = 0;  // xconn::generation() the probe answered for
    bool probe_pinned = false;        // set by a test: never asked again
    bool init_failed = false;         // the last overlay could not open its window
    bool window_opacity_supported = false;
    bool persistent_mode = false;
    int persistent_width = 0;
    int persistent_height = 0;
    toolkit::Font custom_font;
};

State& state() {
    static State s;
    return s;
}

bool shellStatusZero(const char* command_line) {
    process::Options o;
    o.capture = false;
    auto r = process::run({"sh", "-c", command_line}, o);
    return r && r->ok();
}

// Whether a compositing manager runs (transparent frames) and whether the window manager
// handles window opacity: asked once per connection generation (a daemon that started without
// X, or a new server, is asked afresh). The selection owner is asked first, on a connection of
// its own: without an answer (no server) the overlay stays opaque and the next one asks again.
// Of xprop only exit statuses count; without xprop opacity reads as unsupported.
void ensureTransparencyChecked() {
    auto& s = state();
    if (s.probe_pinned) return;
    if (s.transparency_checked && s.checked_generation == xconn::generation()) return;
    std::optional<bool> owner = toolkit::compositingManagerRunning();
    s.transparency_checked = owner.has_value();
    s.checked_generation = xconn::generation();
    s.window_opacity_supported =
        owner && shellStatusZero("xprop -root _NET_SUPPORTED 2>/dev/null | grep -q '_NET_WM_WINDOW_OPACITY'");
    // A property of that name on the root window counts as well.
    s.use_transparent_window =
        owner && (shellStatusZero("xprop -root _NET_WM_CM_S0 2>/dev/null | grep -q 'window id #'") || *owner);
    if (!s.use_transparent_window) logging::info("no compositor detected, using opaque overlay");
}

// Opacity 0 only hides a window when a compositor draws it; without one, the window manager
// may well accept the property while the window stays on screen, so hide it instead.
bool parkByOpacity() {
    const auto& s = state();
    return s.window_opacity_supported && s.use_transparent_window;
}

float defaultFontSize(float size) { return std::trunc(size); }

std::string_view untilNul(std::string_view s) {
    const void* z = std::memchr(s.data(), 0, s.size());
    return z ? s.substr(0, static_cast<const char*>(z) - s.data()) : s;
}

}  // namespace

// ---- Window layer ----

toolkit::Color overlayClearColor() { return state().use_transparent_window ? Color{0, 0, 0, 0} : kOpaque; }
toolkit::Color overlayPanelColor() {
    return state().use_transparent_window ? Color{26, 26, 38, 235} : kOpaque;
}

void positionWindow(int width, int height) {
    int m = toolkit::currentMonitor();
    toolkit::Point p = toolkit::monitorPosition(m);
    toolkit::Point size = toolkit::monitorSize(m);
    toolkit::setPosition(p.x + (size.x - width) / 2, p.y + (size.y - height) / 2);
}

namespace {
// The kept window died with its X server: drop it and leave persistent mode. The daemon makes
// a new one (enablePersistent) once X11 is reachable again; until then each overlay tries a
// window of its own.
void dropLostPersistentWindow() {
    auto& s = state();
    if (!toolkit::connectionLost()) return;
    unloadFont();
    toolkit::closeWindow();
    if (s.persistent_mode) logging::warn("overlay window lost with the X11 connection");
    s.persistent_mode = false;
}
}  // namespace

bool initOverlayWindowSize(int width, int height, std::string_view title) {
    auto& s = state();
    s.init_failed = false;
    ensureTransparencyChecked();
    dropLostPersistentWindow();
    if (s.persistent_mode && toolkit::windowReady()) {
        toolkit::setTitle(title);
        if (width != s.persistent_width || height != s.persistent_height) {
            toolkit::setSize(width, height);
            positionWindow(width, height);
            s.persistent_width = width;
            s.persistent_height = height;
        }
        // Revealing drops input edges left from before (an Escape that ended the last overlay).
        if (parkByOpacity()) {
            toolkit::setMousePassthrough(false);
            toolkit::setOpacity(1.0f);
        } else {
            toolkit::setHidden(false);
        }
        toolkit::focus();
        logging::info("overlay reused: ", width, "x", height);
        return true;
    }
    logging::info("overlay init: ", width, "x", height, " transparent=", s.use_transparent_window);
    uint32_t flags = toolkit::kUndecorated | toolkit::kAlwaysRun | toolkit::kTopmost;
    if (s.use_transparent_window) flags |= toolkit::kTransparent;
    if (s.persistent_mode) flags |= toolkit::kHidden;
    if (!toolkit::openWindow(width, height, title, flags)) {
        logging::error("overlay window init failed");
        s.init_failed = true;
        return false;
    }
    logging::info("overlay window ready");
    app_icon::applyWindowIcon();
    toolkit::setTargetFps(30);
    toolkit::beginFrame();
    toolkit::clear(kOpaque);
    toolkit::endFrame();
    logging::info("overlay warmup frame ok");
    positionWindow(width, height);
    s.persistent_width = width;
    s.persistent_height = height;
    if (!s.persistent_mode) toolkit::focus();
    return true;
}

bool initOverlayWindow(int height, std::string_view title) { return initOverlayWindowSize(kWidth, height, title); }

void parkPersistentWindow() {
    if (!state().persistent_mode || !toolkit::windowReady()) return;
    if (parkByOpacity()) {
        toolkit::setOpacity(0.0f);
        // Click-through and declining the keyboard focus from here on.
        toolkit::setMousePassthrough(true);
        // Still holding the focus (an overlay that ends without handing it back): unmapped for
        // a moment, the window manager gives the focus to the window that had it before, and
        // mapped again the window cannot take it.
        if (toolkit::focused()) toolkit::setHidden(true);
        toolkit::setHidden(false);
    } else {
        toolkit::setHidden(true);
    }
}

void primePersistentRecordingFrame() {
    auto& s = state();
    if (!s.persistent_mode || !toolkit::windowReady()) return;
    if (s.persistent_width != kWidth || s.persistent_height != kRecordingHeight) {
        toolkit::setSize(kWidth, kRecordingHeight);
        positionWindow(kWidth, kRecordingHeight);
        s.persistent_width = kWidth;
        s.persistent_height = kRecordingHeight;
    }
    Levels zero{};
    drawRecordingFrame(zero);
}

void enablePersistent() {
    auto& s = state();
    if (s.persistent_mode) return;
    s.persistent_mode = true;
    if (!initOverlayWindowSize(kWidth, kRecordingHeight, kTitle)) {
        s.persistent_mode = false;
        return;
    }
    loadFont();
    primePersistentRecordingFrame();
    parkPersistentWindow();
    logging::info("overlay prewarmed");
}

void shutdownPersistent() {
    auto& s = state();
    if (!s.persistent_mode) return;
    if (toolkit::windowReady()) {
        unloadFont();
        toolkit::closeWindow();
    }
    s.persistent_mode = false;
}

bool persistentMode() { return state().persistent_mode; }
bool lastInitFailed() { return state().init_failed; }

void deinit() {
    dropLostPersistentWindow();
    if (state().persistent_mode && toolkit::windowReady()) {
        parkPersistentWindow();
        primePersistentRecordingFrame();
        return;
    }
    unloadFont();
    if (toolkit::windowReady()) toolkit::closeWindow();
}

std::span<const unsigned char> embeddedFont() { return {vy_font_data, static_cast<size_t>(vy_font_size)}; }

void loadFont() {
    auto& s = state();
    if (s.custom_font) return;
    const char32_t extra[] = {kMiddleDot};
    auto f = toolkit::loadFont(embeddedFont(), kFontSize, extra);
    if (f) s.custom_font = std::move(*f);
}

void unloadFont() { state().custom_font = toolkit::Font{}; }

// ---- Text functions ----

void drawTextEx(std::string_view text, float x, float y, float size, toolkit::Color c) {
    text = untilNul(text);
    const auto& s = state();
    if (s.custom_font)
        toolkit::drawText(s.custom_font, text, {x, y}, size, 0, c);
    else {
        float isz = defaultFontSize(size);
        toolkit::drawText(toolkit::defaultFont(), text, {std::trunc(x), std::trunc(y)}, isz, std::floor(isz / 10), c);
    }
}

float measureTextEx(std::string_view text, float size) {
    text = untilNul(text);
    const auto& s = state();
    if (s.custom_font) return toolkit::measureText(s.custom_font, text, size, 0);
    float isz = defaultFontSize(size);
    return std::trunc(toolkit::measureText(toolkit::defaultFont(), text, isz, std::floor(isz / 10)));
}

void drawTextSlice(std::string_view text, float x, float y, float size, toolkit::Color c) {
    drawTextEx(text.substr(0, std::min<size_t>(text.size(), 255)), x, y, size, c);
}

float measureTextSlice(std::string_view text, float size) {
    return measureTextEx(text.substr(0, std::min<size_t>(text.size(), 127)), size);
}

size_t cleanOneLine(std::string_view text, char (&out)[kOneLineCap]) {
    size_t w = 0;
    for (char ch : text) {
        if (w >= kOneLineCopy) break;
        auto b = static_cast<unsigned char>(ch);
        if (b == '\t' || b == '\n' || b == '\r') {
            out[w++] = static_cast<char>(0xC2);
            out[w++] = static_cast<char>(0xB7);
        } else if (b >= 0x20) {
            out[w++] = ch;
        }
    }
    return w;
}

size_t fitOneLine(char* buf, size_t n, float max_w, WidthFn width) {
    if (n == 0) return 0;
    const size_t full = n;
    if (width({buf, n}) <= max_w) return n;
    // Prefix widths only grow from one character boundary to the next, and a prefix that ends
    // inside a character is at least as wide as the boundary before it: so search the
    // boundaries, then try the few cut positions just above the last one that fits, from the
    // top, as the byte-by-byte loop would.
    size_t ends[kOneLineCap];
    size_t count = 0;
    std::string_view all(buf, n);
    for (size_t i = 0; i < n && count < kOneLineCap;) {
        toolkit::decodeUtf8(all, i);
        ends[count++] = i;
    }
    // First boundary whose prefix is too wide (the last one, the whole text, is).
    size_t lo = 0, hi = count - 1;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (width({buf, ends[mid]}) <= max_w)
            lo = mid + 1;
        else
            hi = mid;
    }
    size_t fit_end = lo == 0 ? 0 : ends[lo - 1];
    size_t next_end = ends[lo];
    size_t kept = fit_end;
    for (size_t m = next_end - 1; m > fit_end; --m)
        if (width({buf, m}) <= max_w) {
            kept = m;
            break;
        }
    if (kept == 0) kept = 1;
    if (kept < full && kept >= 3) std::memcpy(buf + kept - 3, "...", 3);
    return kept;
}

void drawTextOneLine(std::string_view text, float x, float y, float max_w, float size, toolkit::Color c) {
    char buf[kOneLineCap];
    size_t n = cleanOneLine(text, buf);
    if (n == 0) return;
    struct Ctx {
        float size;
    } ctx{size};
    WidthFn w{[](void* p, std::string_view s) { return measureTextEx(s, static_cast<Ctx*>(p)->size); }, &ctx};
    n = fitOneLine(buf, n, max_w, w);
    drawTextEx({buf, n}, x, y, size, c);
}

size_t Wrapped::lineCount() const {
    if (chars_per_line == 0 || len == 0) return 0;
    return std::min<size_t>((len + chars_per_line - 1) / chars_per_line, max_lines);
}

std::string_view Wrapped::line(size_t k) const {
    size_t start = k * chars_per_line;
    if (start >= len) return {};
    size_t n = std::min<size_t>({static_cast<size_t>(chars_per_line), len - start, 127});
    return {bytes + start, n};
}

Wrapped layoutWrapped(std::string_view text, unsigned chars_per_line, unsigned max_lines) {
    Wrapped w;
    w.chars_per_line = chars_per_line;
    w.max_lines = max_lines;
    size_t limit = std::min<size_t>(static_cast<size_t>(chars_per_line) * max_lines, 511);
    size_t i = 0;
    for (; i < text.size(); ++i) {
        if (w.len >= limit) break;
        auto b = static_cast<unsigned char>(text[i]);
        if (b == '\t' || b == '\n' || b == '\r')
            w.bytes[w.len++] = ' ';
        else if (b >= 0x20)
            w.bytes[w.len++] = text[i];
    }
    // A cut shows: the last three kept bytes become dots.
    bool cut = false;
    for (; i < text.size() && !cut; ++i) cut = static_cast<unsigned char>(text[i]) >= 0x20 || text[i] == '\t' ||
                                              text[i] == '\n' || text[i] == '\r';
    if (cut && w.len >= 3) std::memcpy(w.bytes + w.len - 3, "...", 3);
    return w;
}

void drawWrappedText(std::string_view text, float x, float y, unsigned chars_per_line, unsigned max_lines,
                     float size, toolkit::Color c) {
    Wrapped w = layoutWrapped(text, chars_per_line, max_lines);
    size_t lines = w.lineCount();
    for (size_t k = 0; k < lines; ++k)
        drawTextEx(w.line(k), x, y + static_cast<float>(k) * (size + 4), size, c);
}

size_t Preview::lineCount() const { return (len + 57) / 58; }
std::string_view Preview::line(size_t k) const {
    size_t start = k * 58;
    if (start >= len) return {};
    return {bytes + start, std::min<size_t>(58, len - start)};
}

Preview layoutPreview(std::string_view text) {
    constexpr size_t kTake = 174;
    Preview p;
    size_t take = std::min(text.size(), kTake);
    for (size_t i = 0; i < take; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b == '\t' || b == '\n' || b == '\r')
            p.bytes[p.len++] = ' ';
        else if (b >= 0x20)
            p.bytes[p.len++] = text[i];
    }
    if (text.size() > kTake) {
        if (p.len + 3 <= kTake) {
            std::memcpy(p.bytes + p.len, "...", 3);
            p.len += 3;
        } else {
            std::memcpy(p.bytes + p.len - 3, "...", 3);
        }
    }
    return p;
}

// ---- Recording, command and spinner overlays ----

toolkit::Color lerpColor(toolkit::Color from, toolkit::Color to, float t) {
    auto ch = [t](uint8_t a, uint8_t b) {
        float v = static_cast<float>(a) * (1.0f - t) + static_cast<float>(b) * t;
        return static_cast<uint8_t>(static_cast<int>(std::clamp(v, 0.0f, 255.0f)));
    };
    return {ch(from.r, to.r), ch(from.g, to.g), ch(from.b, to.b), 255};
}

float chunkLevel(std::span<const float> chunk) {
    float peak = 0;
    for (float v : chunk) {
        float a = std::fabs(v);
        if (a > peak) peak = a;
    }
    return std::min(4.0f * peak, 1.0f);
}

void pushLevel(Levels& levels, float level) {
    std::copy(levels.begin() + 1, levels.end(), levels.begin());
    levels[kLevelCount - 1] = level;
}

namespace {

void panel(float height) {
    toolkit::clear(overlayClearColor());
    toolkit::Rect r{2, 2, 416, height};
    toolkit::rect(r, overlayPanelColor());
    toolkit::rectOutline(r, 2, kLight);
}

void levelBars(const Levels& levels, float max_h, float centre_y) {
    for (int i = 0; i < kLevelCount; ++i) {
        float fi = static_cast<float>(i);
        float t = fi / 40.0f;
        float x = 24.0f + 9.3f * fi + 1.0f;
        float h = std::max(max_h * levels[i], 4.0f);
        toolkit::rect({x, centre_y - h / 2.0f, 7.3f, h}, lerpColor(kBarStart, kBarEnd, t));
    }
}

void recordingFrame(const Levels* levels, std::string_view label) {
    toolkit::beginFrame();
    panel(126);
    toolkit::circle({24, 22}, 6, kRed);
    drawTextEx("Recording...", 36, 16, 16, kLight);
    if (!label.empty()) drawTextEx(label, 400 - measureTextEx(label, 12), 18, 12, kGrey);
    if (levels) levelBars(*levels, 52, 65);
    drawTextEx(kHint, 24, 106, 13, kGrey);
    toolkit::endFrame();
}

void commandFrame(std::string_view selected, const Levels* levels) {
    toolkit::beginFrame();
    panel(216);
    drawTextEx("Text:", 16, 12, 13, kGrey);
    drawTextPreview(selected);
    if (levels) toolkit::rect({16, 88, 388, 1}, kGrey);
    toolkit::circle({24, 104}, 6, kRed);
    drawTextEx("Voice Command:", 36, 98, 16, levels ? kOrange : kLight);
    if (levels) levelBars(*levels, 40, 148);
    drawTextEx(kHint, 24, 196, 13, kGrey);
    toolkit::endFrame();
}

enum class FrameKind { recording, command };

RecordResult recordLoop(const ChunkSource& src, FrameKind kind, std::string_view label) {
    Levels levels{};
    size_t bound = src.sample_rate / 15;
    while (!toolkit::shouldClose()) {
        float level = 0;
        if (src.read) {
            auto chunk = src.read(src.ctx, bound);
            if (chunk) level = chunkLevel(*chunk);
        }
        pushLevel(levels, level);
        if (toolkit::keyPressed(toolkit::Key::Enter) || toolkit::keyPressed(toolkit::Key::KpEnter))
            return RecordResult::done;
        if (toolkit::keyPressed(toolkit::Key::Escape)) return RecordResult::cancelled;
        if (kind == FrameKind::recording)
            recordingFrame(&levels, label);
        else
            commandFrame(label, &levels);
    }
    return RecordResult::cancelled;
}

}  // namespace

void drawRecordingFrame(const Levels& levels, std::string_view label) { recordingFrame(&levels, label); }

void init() {
    if (!initOverlayWindow(kRecordingHeight, kTitle)) return;
    loadFont();
    if (state().persistent_mode) return;  // the kept window already shows a primed frame
    logging::info("overlay: first frame draw");
    recordingFrame(nullptr, {});
    toolkit::focus();
}

RecordResult runRecording(const ChunkSource& src, std::string_view label) {
    return recordLoop(src, FrameKind::recording, label);
}

void initCommand(std::string_view selected) {
    if (!initOverlayWindow(kCommandHeight, kCommandTitle)) return;
    loadFont();
    commandFrame(selected, nullptr);
    toolkit::focus();
}

RecordResult runCommandRecording(const ChunkSource& src, std::string_view selected) {
    return recordLoop(src, FrameKind::command, selected);
}

void drawCommandFrame(std::string_view selected, const Levels& levels) { commandFrame(selected, &levels); }

void drawTextPreview(std::string_view text) {
    toolkit::Rect box{14, 28, 392, 52};
    toolkit::rect(box, kPreviewFill);
    toolkit::rectOutline(box, 1, kGrey);
    Preview p = layoutPreview(text);
    size_t lines = p.lineCount();
    for (size_t k = 0; k < lines; ++k) drawTextEx(p.line(k), 20, 34 + 14 * static_cast<float>(k), 12, kGrey);
}

void drawSpinnerFrame(float phase) {
    toolkit::beginFrame();
    panel(126);
    constexpr float kTau = 2.0f * std::numbers::pi_v<float>;
    for (int k = 0; k < 12; ++k) {
        float angle = phase + kTau * static_cast<float>(k) / 12.0f;
        float cx = std::trunc(210.0f + 20.0f * std::cos(angle));
        float cy = std::trunc(55.0f + 20.0f * std::sin(angle));
        auto alpha = static_cast<uint8_t>(static_cast<float>(k + 1) / 12.0f * 255.0f);
        toolkit::circle({cx, cy}, 3, {77, 179, 255, alpha});
    }
    constexpr std::string_view kLabel = "Transcribing...";
    drawTextEx(kLabel, (420.0f - measureTextEx(kLabel, 16)) / 2.0f, 100, 16, kLight);
    toolkit::endFrame();
}

void runSpinner(const std::atomic<bool>& done) {
    if (toolkit::shouldClose()) return;
    float phase = 0;
    for (;;) {
        if (done.load(std::memory_order_acquire)) return;
        phase += 0.15f;
        drawSpinnerFrame(phase);
        if (toolkit::shouldClose()) return;
    }
}

namespace testing {
void reset() {
    auto& s = state();
    if (toolkit::windowReady()) toolkit::closeWindow();
    s.custom_font = toolkit::Font{};
    s.use_transparent_window = true;
    s.transparency_checked = false;
    s.probe_pinned = false;
    s.checked_generation = 0;
    s.init_failed = false;
    s.window_opacity_supported = false;
    s.persistent_mode = false;
    s.persistent_width = s.persistent_height = 0;
}
void setProbeResult(bool compositor, bool opacity) {
    auto& s = state();
    s.transparency_checked = true;
    s.probe_pinned = true;
    s.use_transparent_window = compositor;
    s.window_opacity_supported = opacity;
}
bool transparentWindows() { return state().use_transparent_window; }
bool opacitySupported() { return state().window_opacity_supported; }
bool fontLoaded() { return static_cast<bool>(state().custom_font); }
}  // namespace testing

}  // namespace overlay
