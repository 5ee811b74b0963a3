// The overlay's window: whether transparency and window opacity are to be had, opening or
// reusing the window, the kept (parked) window of a resident process, and the overlay font.
#include <algorithm>
#include <cmath>

#include "app_icon.hpp"
#include "overlay.hpp"
#include "overlay_internal.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/xconn.hpp"

extern "C" {
extern const unsigned char vy_font_data[];
extern const unsigned long long vy_font_size;
}

namespace overlay {

namespace detail {

State& state() {
    static State s;
    return s;
}

}  // namespace detail

using detail::kRecordingHeight;
using detail::kTitle;
using detail::kWidth;
using detail::state;

namespace {

using toolkit::Color;

constexpr int kFontSize = 32;
constexpr char32_t kMiddleDot = 0x00B7;

constexpr Color kOpaque{26, 26, 38, 255};

bool shellStatusZero(const char* command_line) {
    process::Options o;
    o.capture = false;
    o.timeout_ms = 5000;  // a probe of the X server (xprop), one round trip or two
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
// may well accept the property while the window stays on screen, so hide it instead. Decided
// when the window is made.
bool parkByOpacity() { return state().window_parks_by_opacity; }

bool transparentNow() {
    const auto& s = state();
    return toolkit::windowReady() ? s.window_transparent : s.use_transparent_window;
}

}  // namespace

// ---- Window layer ----

toolkit::Color overlayClearColor() { return transparentNow() ? Color{0, 0, 0, 0} : kOpaque; }
toolkit::Color overlayPanelColor() { return transparentNow() ? Color{26, 26, 38, 235} : kOpaque; }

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
    s.window_transparent = s.use_transparent_window;
    s.window_parks_by_opacity = s.window_opacity_supported && s.use_transparent_window;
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
    s.window_transparent = s.window_parks_by_opacity = false;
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
