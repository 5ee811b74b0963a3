// Windows, frames and input over GLFW's X11 back end. GLFW lacks mouse pass-through, so that
// is an empty XShape input region on the X window. Every call that reaches GLFW, GL or Xlib
// runs under a recovery point (detail::onX): when the X server goes away the call is cut short,
// the window is marked lost, and nothing more goes to the dead connection.
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/xconn.hpp"
#include "toolkit/internal.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

extern "C" {
// From libglfw; glfw3native.h would drag in Xrandr headers we do not need.
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

#ifndef GL_MULTISAMPLE
#define GL_MULTISAMPLE 0x809D
#endif
#ifndef GL_SAMPLES
#define GL_SAMPLES 0x80A9
#endif

namespace toolkit {
namespace detail {

State& st() {
    static State s;
    return s;
}

void clearEdges(Input& in) {
    in.keys_pressed.reset();
    in.typed_count = 0;
    in.events.clear();
    for (int i = 0; i < 3; ++i) in.mouse_pressed[i] = in.mouse_released[i] = false;
    in.wheel = {};
    in.dropped.clear();
    in.close_requested = false;
}

}  // namespace detail

using detail::st;

namespace {

GLFWwindow* win() { return static_cast<GLFWwindow*>(st().win); }
bool real() { return detail::live(); }
using detail::onX;

// GLFW's description is the message; its number means nothing to a reader.
void onGlfwError(int code, const char* desc) {
    if (desc && *desc)
        logging::warn("toolkit: ", desc);
    else
        logging::warn("toolkit: error (", code, ")");
}

// Sets the WM_HINTS input field: false tells the window manager never to give the window the
// keyboard focus (neither when it is mapped nor when asked to activate it). Inside onX.
void setInputHint(bool accepts) {
    Display* dpy = glfwGetX11Display();
    Window xw = glfwGetX11Window(win());
    if (!dpy || !xw) return;
    XWMHints* hints = XGetWMHints(dpy, xw);
    XWMHints fresh{};
    XWMHints* h = hints ? hints : &fresh;
    h->flags |= InputHint;
    h->input = accepts ? True : False;
    XSetWMHints(dpy, xw, h);
    if (hints) XFree(hints);
    XFlush(dpy);
}

void pushEvent(Input& in, const KeyEvent& ev) {
    if (in.events.size() < kMaxKeyEvents) in.events.push_back(ev);
}

// Modifiers of the last key event: a typed character comes right after the press that made it.
uint8_t g_last_key_mods = 0;

// `mods`: the modifiers the window system reported with the event (held before it).
void keyEvent(int key, bool press, uint8_t mods) {
    if (key < 0 || key >= static_cast<int>(kKeyCount)) return;
    auto& p = st().pending;
    KeyEvent ev;
    ev.kind = press ? KeyEvent::Kind::Press : KeyEvent::Kind::Release;
    ev.key = static_cast<Key>(key);
    ev.mods = static_cast<uint8_t>(mods | p.heldMods());
    pushEvent(p, ev);
    if (press) {
        p.keys_pressed.set(key);
        p.keys_down.set(key);
        g_last_key_mods = ev.mods;
    } else {
        p.keys_down.reset(key);
        g_last_key_mods = p.heldMods();  // what is still held after the release
    }
}

void onKey(GLFWwindow*, int key, int, int action, int mods) {
    // GLFW's modifier bits are ours.
    if (action == GLFW_PRESS || action == GLFW_RELEASE) keyEvent(key, action == GLFW_PRESS, static_cast<uint8_t>(mods & 0xF));
}

void charEvent(char32_t cp) {
    auto& p = st().pending;
    if (p.typed_count < kMaxTyped) p.typed[p.typed_count++] = cp;
    KeyEvent ev;
    ev.kind = KeyEvent::Kind::Char;
    ev.cp = cp;
    ev.mods = static_cast<uint8_t>(g_last_key_mods | p.heldMods());
    pushEvent(p, ev);
}

void onChar(GLFWwindow*, unsigned cp) { charEvent(cp); }

void onMouseButton(GLFWwindow*, int button, int action, int) {
    if (button < 0 || button > 2) return;
    auto& p = st().pending;
    if (action == GLFW_PRESS) {
        p.mouse_pressed[button] = true;
        p.mouse_down[button] = true;
    } else if (action == GLFW_RELEASE) {
        p.mouse_released[button] = true;
        p.mouse_down[button] = false;
    }
}

void onCursor(GLFWwindow*, double x, double y) {
    st().pending.mouse = {static_cast<float>(x), static_cast<float>(y)};
}

void onScroll(GLFWwindow*, double x, double y) {
    auto& p = st().pending;
    p.wheel.x += static_cast<float>(x);
    p.wheel.y += static_cast<float>(y);
}

void onDrop(GLFWwindow*, int count, const char** paths) {
    auto& p = st().pending;
    for (int i = 0; i < count; ++i)
        if (paths[i]) p.dropped.emplace_back(paths[i]);
}

void onClose(GLFWwindow* w) {
    glfwSetWindowShouldClose(w, GLFW_FALSE);
    st().pending.close_requested = true;
}

void onFocus(GLFWwindow*, int focused) { st().focused = focused != 0; }
// The server lost (part of) the window's pixels: the next frame is drawn whatever it holds.
void onRefresh(GLFWwindow*) { st().invalidated = true; }

bool softwareName(const char* r) {
    std::string_view name = r ? r : "";
    return name.find("llvmpipe") != std::string_view::npos || name.find("softpipe") != std::string_view::npos ||
           name.find("Software Rasterizer") != std::string_view::npos || name.find("swrast") != std::string_view::npos;
}

// Whether OpenGL is served by a software rasteriser (Mesa's llvmpipe, softpipe or swrast, as
// under Xvfb or without a GPU driver). Asked through a hidden 1x1 window once per connection
// generation: another server may have another renderer. After glfwInit, outside onX.
bool softwareRenderer() {
    static int cached = -1;
    static uint64_t cached_generation = 0;
    const uint64_t generation = xconn::generation();
    if (cached >= 0 && cached_generation == generation) return cached == 1;
    bool software = false;
    bool made = false;
    bool ok = xconn::call([&] {
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_SAMPLES, 0);
        GLFWwindow* probe = glfwCreateWindow(1, 1, "", nullptr, nullptr);
        if (!probe) return;
        glfwMakeContextCurrent(probe);
        software = softwareName(reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
        glfwMakeContextCurrent(nullptr);
        glfwDestroyWindow(probe);
        made = true;
    });
    xconn::reinstallErrorHandler();
    if (!ok || !made) return false;  // no answer: asked again next time
    cached = software ? 1 : 0;
    cached_generation = generation;
    return software;
}
void onSize(GLFWwindow*, int w, int h) {
    if (w > 0 && h > 0) {
        st().w = w;
        st().h = h;
    }
}
void onPos(GLFWwindow*, int x, int y) { st().pos = {x, y}; }

void mergeQueued(Input& cur, const Input& q, bool replace) {
    if (replace) {
        cur.keys_pressed = q.keys_pressed;
        cur.keys_down = q.keys_down;
        cur.typed_count = 0;
        cur.mouse = q.mouse;
        for (int i = 0; i < 3; ++i) cur.mouse_down[i] = q.mouse_down[i];
        cur.wheel = {};
    } else {
        cur.keys_pressed |= q.keys_pressed;
        cur.keys_down |= q.keys_down;
    }
    for (size_t i = 0; i < q.typed_count && cur.typed_count < kMaxTyped; ++i) cur.typed[cur.typed_count++] = q.typed[i];
    if (replace) cur.events.clear();
    for (const KeyEvent& ev : q.events) pushEvent(cur, ev);
    for (int i = 0; i < 3; ++i) {
        cur.mouse_pressed[i] = cur.mouse_pressed[i] || q.mouse_pressed[i];
        cur.mouse_released[i] = cur.mouse_released[i] || q.mouse_released[i];
    }
    cur.wheel.x += q.wheel.x;
    cur.wheel.y += q.wheel.y;
    for (const auto& d : q.dropped) cur.dropped.push_back(d);
    cur.close_requested = cur.close_requested || q.close_requested;
}

// One poll: the events since the last poll become the current snapshot.
void poll() {
    auto& s = st();
    ++s.polls;
    onX([] { glfwPollEvents(); });
    Input& c = s.cur;
    Input& p = s.pending;
    c.keys_pressed = p.keys_pressed;
    // A key pressed since the last poll counts as held in this snapshot even when it was
    // released already: a quick chord (Control+S within one slow frame) keeps its modifier.
    c.keys_down = p.keys_down | p.keys_pressed;
    std::copy_n(p.typed, p.typed_count, c.typed);
    c.typed_count = p.typed_count;
    c.events.swap(p.events);  // the pending list is cleared below; both keep their capacity
    c.mouse = p.mouse;
    for (int i = 0; i < 3; ++i) {
        c.mouse_down[i] = p.mouse_down[i];
        c.mouse_pressed[i] = p.mouse_pressed[i];
        c.mouse_released[i] = p.mouse_released[i];
    }
    c.wheel = p.wheel;
    c.dropped.swap(p.dropped);
    c.close_requested = p.close_requested;
    detail::clearEdges(p);
    if (!s.queued.empty()) {
        mergeQueued(c, s.queued.front(), s.recording);
        s.queued.pop_front();
    }
    if (s.exit_key && c.keys_pressed.test(static_cast<size_t>(Key::Escape))) c.close_requested = true;
}

// A window that takes input again must not see what happened before: drain what the server
// queued meanwhile and drop every edge.
void dropStaleInput() {
    onX([] { glfwPollEvents(); });
    detail::clearEdges(st().pending);
    detail::clearEdges(st().cur);
    st().pending.keys_down.reset();
    st().cur.keys_down.reset();
}

// Inside onX.
void setInputShapeEmpty(bool empty) {
    Display* dpy = glfwGetX11Display();
    Window xw = glfwGetX11Window(win());
    if (!dpy || !xw) return;
    if (empty)
        XShapeCombineRectangles(dpy, xw, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    else
        XShapeCombineMask(dpy, xw, ShapeInput, 0, 0, 0 /* None */, ShapeSet);
    XFlush(dpy);
}

void resetWindowState() {
    auto& s = st();
    s.win = nullptr;
    s.open = false;
    s.x_lost = false;
    s.hidden = s.passthrough = s.fullscreen = s.focused = s.msaa = false;
    s.opacity = 1.0f;
    s.exit_key = true;
    s.min_w = s.min_h = 0;
    s.icon = {};
    s.cur = Input{};
    s.pending = Input{};
    s.in_frame = false;
    s.verts.clear();
}

}  // namespace

namespace detail {
bool live() {
    auto& s = st();
    if (!s.open || s.recording || s.win == nullptr) return false;
    if (!s.x_lost && xconn::lost()) markLost();
    return !s.x_lost;
}

void markLost() {
    auto& s = st();
    if (!s.x_lost) ++s.connections_lost;
    s.x_lost = true;
}
}  // namespace detail

void Input::press(Key k) {
    KeyEvent ev;
    ev.kind = KeyEvent::Kind::Press;
    ev.key = k;
    ev.mods = heldMods();
    pushEvent(*this, ev);
    keys_pressed.set(static_cast<size_t>(k));
    keys_down.set(static_cast<size_t>(k));
}
void Input::type(char32_t cp) {
    if (typed_count < kMaxTyped) typed[typed_count++] = cp;
    KeyEvent ev;
    ev.kind = KeyEvent::Kind::Char;
    ev.cp = cp;
    ev.mods = heldMods();
    pushEvent(*this, ev);
}
void Input::release(Key k) {
    KeyEvent ev;
    ev.kind = KeyEvent::Kind::Release;
    ev.key = k;
    ev.mods = heldMods();
    pushEvent(*this, ev);
    keys_down.reset(static_cast<size_t>(k));
}
uint8_t Input::heldMods() const {
    auto held = [&](Key a, Key b) { return keys_down.test(static_cast<size_t>(a)) || keys_down.test(static_cast<size_t>(b)); };
    uint8_t m = 0;
    if (held(Key::LeftShift, Key::RightShift)) m |= kModShift;
    if (held(Key::LeftControl, Key::RightControl)) m |= kModControl;
    if (held(Key::LeftAlt, Key::RightAlt)) m |= kModAlt;
    if (held(Key::LeftSuper, Key::RightSuper)) m |= kModSuper;
    return m;
}

bool openWindow(int width, int height, std::string_view title, uint32_t flags) {
    auto& s = st();
    if (s.open || s.open_fails || width <= 0 || height <= 0) return false;
    resetWindowState();
    s.flags = flags;
    s.title.assign(title);
    s.w = width;
    s.h = height;
    s.hidden = (flags & kHidden) != 0;
    s.start_ns = s.last_end_ns = fsutil::monoNs();
    s.frame_time = 0;
    if (s.recording) {
        s.open = true;
        ++s.generation;
        ++s.windows_opened;
        s.msaa = (flags & kMsaa4x) != 0;
        s.focused = !s.hidden;
        s.pos = {s.rec_monitor.x, s.rec_monitor.y};
        return true;
    }
    // GLFW cannot be started again on a server that went away: no new window after a loss.
    if (xconn::lost()) return false;
    glfwSetErrorCallback(onGlfwError);
    int inited = GLFW_FALSE;
    bool ok = xconn::call([&] { inited = glfwInit(); });
    xconn::reinstallErrorHandler();
    if (!ok) return false;
    xconn::noteConnectAttempt(inited == GLFW_TRUE);
    if (!inited) return false;
    Display* const dpy = glfwGetX11Display();
    xconn::watch(dpy);
    // Multisampling costs a software rasteriser about four times the fill work of a frame;
    // there the window goes without it (edges of round shapes are not smoothed).
    const bool want_msaa = (flags & kMsaa4x) && (s.msaa_on_software || !softwareRenderer());
    GLFWwindow* w = nullptr;
    ok = xconn::call([&] {
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
        glfwWindowHint(GLFW_VISIBLE, s.hidden ? GLFW_FALSE : GLFW_TRUE);
        glfwWindowHint(GLFW_DECORATED, (flags & kUndecorated) ? GLFW_FALSE : GLFW_TRUE);
        glfwWindowHint(GLFW_FLOATING, (flags & kTopmost) ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHint(GLFW_RESIZABLE, (flags & kResizable) ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, (flags & kTransparent) ? GLFW_TRUE : GLFW_FALSE);
        // Showing a window never focuses it by itself: a window that is only mapped to be parked
        // (invisible under a compositor) must not take the keyboard away; focus() does that.
        glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
        glfwWindowHint(GLFW_SAMPLES, want_msaa ? 4 : 0);
        w = glfwCreateWindow(width, height, s.title.c_str(), nullptr, nullptr);
        if (!w && want_msaa) {
            glfwWindowHint(GLFW_SAMPLES, 0);
            w = glfwCreateWindow(width, height, s.title.c_str(), nullptr, nullptr);
        }
        if (!w) glfwTerminate();
    });
    xconn::reinstallErrorHandler();
    if (!ok) return false;
    if (!w) {
        xconn::unwatch(dpy);
        return false;
    }
    s.win = w;
    s.open = true;
    s.x_lost = false;
    ++s.generation;
    ++s.windows_opened;
    // From here a loss leaves an open window that reads as lost: the mode takes its own way out.
    GLint samples = 0;
    onX([&] {
        glfwMakeContextCurrent(w);
        glfwSwapInterval(0);  // we pace ourselves
        glfwSetKeyCallback(w, onKey);
        glfwSetCharCallback(w, onChar);
        glfwSetMouseButtonCallback(w, onMouseButton);
        glfwSetCursorPosCallback(w, onCursor);
        glfwSetScrollCallback(w, onScroll);
        glfwSetDropCallback(w, onDrop);
        glfwSetWindowCloseCallback(w, onClose);
        glfwSetWindowFocusCallback(w, onFocus);
        glfwSetWindowSizeCallback(w, onSize);
        glfwSetWindowPosCallback(w, onPos);
        glfwSetWindowRefreshCallback(w, onRefresh);
        glGetIntegerv(GL_SAMPLES, &samples);
        if (samples > 0) glEnable(GL_MULTISAMPLE);
    });
    s.msaa = samples > 0;
    detail::rendererInit();
    onX([&] {
        glfwGetWindowPos(w, &s.pos.x, &s.pos.y);
        glfwGetWindowSize(w, &s.w, &s.h);
        s.focused = glfwGetWindowAttrib(w, GLFW_FOCUSED) != 0;
    });
    return true;
}

void closeWindow() {
    auto& s = st();
    if (!s.open) return;
    // A window whose connection broke is left as it is: GLFW, the GL driver and Xlib would all
    // talk to the dead connection. Its memory is leaked.
    if (real()) {
        detail::rendererShutdown();
        Display* dpy = glfwGetX11Display();
        onX([] {
            glfwDestroyWindow(win());
            glfwTerminate();
        });
        xconn::unwatch(dpy);
    }
    resetWindowState();
}

bool windowReady() { return st().open; }
bool shouldClose() { return !st().open || st().cur.close_requested || connectionLost(); }
bool connectionLost() {
    if (!st().open) return false;
    (void)real();  // notes a loss found on another connection of the process
    return st().x_lost;
}
size_t connectionsLost() { return st().connections_lost; }
void setExitKeyEnabled(bool on) { st().exit_key = on; }

void setTitle(std::string_view title) {
    auto& s = st();
    if (!s.open) return;
    s.title.assign(title);
    onX([&] { glfwSetWindowTitle(win(), s.title.c_str()); });
}

void setSize(int width, int height) {
    auto& s = st();
    if (!s.open || width <= 0 || height <= 0) return;
    s.w = width;
    s.h = height;
    onX([&] { glfwSetWindowSize(win(), width, height); });
}

void setMinSize(int width, int height) {
    auto& s = st();
    if (!s.open) return;
    s.min_w = std::max(0, width);
    s.min_h = std::max(0, height);
    if (real()) {
        onX([&] {
            glfwSetWindowSizeLimits(win(), s.min_w > 0 ? s.min_w : GLFW_DONT_CARE,
                                    s.min_h > 0 ? s.min_h : GLFW_DONT_CARE, GLFW_DONT_CARE, GLFW_DONT_CARE);
        });
    } else if (s.w < s.min_w || s.h < s.min_h)
        setSize(std::max(s.w, s.min_w), std::max(s.h, s.min_h));
}

void setPosition(int x, int y) {
    auto& s = st();
    if (!s.open) return;
    s.pos = {x, y};
    onX([&] { glfwSetWindowPos(win(), x, y); });
}

Point position() {
    onX([] { glfwGetWindowPos(win(), &st().pos.x, &st().pos.y); });
    return st().pos;
}
int width() { return st().open ? st().w : 0; }
int height() { return st().open ? st().h : 0; }

void focus() {
    auto& s = st();
    if (!s.open || s.passthrough) return;
    if (real()) {
        onX([] { glfwFocusWindow(win()); });
    } else {
        s.focused = !s.hidden;
    }
}

bool focused() {
    int f = 0;
    if (onX([&] { f = glfwGetWindowAttrib(win(), GLFW_FOCUSED); })) return f != 0;
    return st().open && st().focused;
}

void setOpacity(float o) {
    auto& s = st();
    if (!s.open) return;
    s.opacity = std::clamp(o, 0.0f, 1.0f);
    onX([&] { glfwSetWindowOpacity(win(), s.opacity); });
}
float opacity() { return st().open ? st().opacity : 0.0f; }

void setHidden(bool h) {
    auto& s = st();
    if (!s.open || s.hidden == h) return;
    s.hidden = h;
    onX([&] {
        if (h) {
            glfwHideWindow(win());
        } else {
            glfwShowWindow(win());
            // A window manager forgets a window's states when it is withdrawn (unmapped), so
            // it takes the window back as an ordinary one: ask for always-on-top again.
            if (s.flags & kTopmost) {
                glfwSetWindowAttrib(win(), GLFW_FLOATING, GLFW_FALSE);
                glfwSetWindowAttrib(win(), GLFW_FLOATING, GLFW_TRUE);
            }
            // A window manager that takes the window over when it is mapped may copy only
            // later shape changes to its frame: set the empty input region again.
            if (s.passthrough) setInputShapeEmpty(true);
        }
    });
    if (!h) {
        s.invalidated = true;
        dropStaleInput();
    }
}
bool hidden() { return st().open && st().hidden; }

void setMousePassthrough(bool on) {
    auto& s = st();
    if (!s.open || s.passthrough == on) return;
    s.passthrough = on;
    onX([&] {
        setInputShapeEmpty(on);
        setInputHint(!on);
    });
    if (!on) dropStaleInput();
}
bool mousePassthrough() { return st().open && st().passthrough; }

std::optional<bool> compositingManagerRunning() {
    Display* dpy = xconn::openDisplay();
    if (!dpy) return std::nullopt;
    bool owned = false;
    bool ok = xconn::call([&] {
        char name[32];
        std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(dpy));
        owned = XGetSelectionOwner(dpy, XInternAtom(dpy, name, False)) != 0;
    });
    if (!ok) return std::nullopt;
    xconn::closeDisplay(dpy);
    return owned;
}

int monitorCount() {
    if (st().recording) return 1;
    int n = 0;
    onX([&] { glfwGetMonitors(&n); });
    return n;
}

namespace {
// Inside onX.
GLFWmonitor* monitorAt(int i) {
    int n = 0;
    GLFWmonitor** ms = glfwGetMonitors(&n);
    if (!ms || i < 0 || i >= n) return nullptr;
    return ms[i];
}
}  // namespace

Point monitorPosition(int m) {
    if (st().recording) return {st().rec_monitor.x, st().rec_monitor.y};
    Point p;
    onX([&] {
        if (GLFWmonitor* mon = monitorAt(m)) glfwGetMonitorPos(mon, &p.x, &p.y);
    });
    return p;
}

Point monitorSize(int m) {
    if (st().recording) return {st().rec_monitor.width, st().rec_monitor.height};
    Point size;
    onX([&] {
        if (GLFWmonitor* mon = monitorAt(m))
            if (const GLFWvidmode* mode = glfwGetVideoMode(mon)) size = {mode->width, mode->height};
    });
    return size;
}

int currentMonitor() {
    if (!real()) return 0;
    int n = monitorCount();
    Point p = position();
    int cx = p.x + st().w / 2, cy = p.y + st().h / 2;
    for (int i = 0; i < n; ++i) {
        Point mp = monitorPosition(i), ms = monitorSize(i);
        if (cx >= mp.x && cx < mp.x + ms.x && cy >= mp.y && cy < mp.y + ms.y) return i;
    }
    return 0;
}

void setFullscreen(bool on) {
    auto& s = st();
    if (!s.open || s.fullscreen == on) return;
    if (on) {
        s.saved_pos = position();
        s.saved_size = {s.w, s.h};
        int m = currentMonitor();
        Point ms = monitorSize(m);
        s.fullscreen = true;
        if (real()) {
            bool switched = false;
            onX([&] {
                GLFWmonitor* mon = monitorAt(m);
                const GLFWvidmode* mode = mon ? glfwGetVideoMode(mon) : nullptr;
                if (!mode) return;
                glfwSetWindowMonitor(win(), mon, 0, 0, mode->width, mode->height, mode->refreshRate);
                switched = true;
            });
            if (!switched) {
                s.fullscreen = false;
                return;
            }
        }
        s.w = ms.x;
        s.h = ms.y;
    } else {
        s.fullscreen = false;
        s.w = s.saved_size.x;
        s.h = s.saved_size.y;
        s.pos = s.saved_pos;
        onX([&] {
            glfwSetWindowMonitor(win(), nullptr, s.saved_pos.x, s.saved_pos.y, s.saved_size.x, s.saved_size.y, 0);
        });
    }
}
bool fullscreen() { return st().open && st().fullscreen; }
bool multisampled() { return st().open && st().msaa; }

// ---- Frame ----

void setTargetFps(int fps) { st().target_fps = std::max(0, fps); }
double frameTime() { return st().frame_time; }
double time() { return static_cast<double>(fsutil::monoNs() - st().start_ns) / 1e9; }

void beginFrame() {
    auto& s = st();
    if (!s.open) return;
    s.in_frame = true;
    if (s.recording) {
        s.rec_frame.clear();
        return;
    }
    detail::rendererBeginFrame();
}

void clear(Color c) {
    auto& s = st();
    if (!s.open) return;
    if (s.recording) {
        testing::Cmd cmd{};
        cmd.prim = testing::Prim::Clear;
        cmd.color = c;
        detail::record(cmd);
        return;
    }
    detail::flush();
    detail::Batch b;
    b.tex = 0;
    b.clear = c;
    s.batches.push_back(b);
}

void endFrame() {
    auto& s = st();
    if (!s.open) return;
    s.in_frame = false;
    ++s.frames_ended;
    if (s.recording) {
        s.rec_last.swap(s.rec_frame);
        s.rec_frame.clear();
        poll();
        int64_t now = fsutil::monoNs();
        s.frame_time = static_cast<double>(now - s.last_end_ns) / 1e9;
        s.last_end_ns = now;
        return;
    }
    if (!s.present) {
        detail::submitBatches();
        onX([] { glFlush(); });
        return;
    }
    // A frame equal to the one on screen is neither rasterised nor swapped; input is polled and
    // the frame paced all the same. Nothing is swapped on a lost connection.
    if (detail::finishFrame()) onX([] { glfwSwapBuffers(win()); });
    poll();
    int64_t now = fsutil::monoNs();
    if (s.target_fps > 0) {
        int64_t deadline = s.last_end_ns + 1000000000LL / s.target_fps;
        if (now < deadline) {
            fsutil::sleepNs(deadline - now);
            now = fsutil::monoNs();
        }
    }
    s.frame_time = static_cast<double>(now - s.last_end_ns) / 1e9;
    s.last_end_ns = now;
}

// ---- Input ----

const Input& input() { return st().cur; }
bool keyPressed(Key k) { return st().cur.keys_pressed.test(static_cast<size_t>(k) % kKeyCount); }
bool keyDown(Key k) { return st().cur.keys_down.test(static_cast<size_t>(k) % kKeyCount); }
std::span<const char32_t> typed() { return {st().cur.typed, st().cur.typed_count}; }
std::span<const KeyEvent> keyEvents() { return st().cur.events; }
Vec2 mousePosition() { return st().cur.mouse; }
bool mouseDown(MouseButton b) { return st().cur.mouse_down[static_cast<int>(b) % 3]; }
bool mousePressed(MouseButton b) { return st().cur.mouse_pressed[static_cast<int>(b) % 3]; }
bool mouseReleased(MouseButton b) { return st().cur.mouse_released[static_cast<int>(b) % 3]; }
float wheel() { return st().cur.wheel.y; }
std::span<const std::string> droppedPaths() { return st().cur.dropped; }

// ---- Test seam ----

namespace testing {

void useRecordingBackend(bool on, MonitorSpec monitor) {
    auto& s = st();
    if (s.open) closeWindow();
    s.recording = on;
    s.rec_monitor = monitor;
    s.open_fails = false;
    s.queued.clear();
    s.rec_frame.clear();
    s.rec_last.clear();
    s.frames_ended = s.windows_opened = s.polls = s.connections_lost = 0;
    s.cur = Input{};
    s.pending = Input{};
}
bool recording() { return st().recording; }
void setOpenFails(bool fail) { st().open_fails = fail; }
void setInput(const Input& in) {
    st().cur = in;
    if (st().exit_key && in.keys_pressed.test(static_cast<size_t>(Key::Escape))) st().cur.close_requested = true;
}
void queueInput(const Input& in) { st().queued.push_back(in); }
void injectKeyEvent(Key k, bool press) { keyEvent(static_cast<int>(k), press, 0); }
void injectChar(char32_t cp) { charEvent(cp); }
void clearQueuedInput() { st().queued.clear(); }
const std::vector<Cmd>& lastFrame() { return st().rec_last; }
size_t framesEnded() { return st().frames_ended; }
size_t windowsOpened() { return st().windows_opened; }
uint32_t windowFlags() { return st().flags; }
Point iconSize() { return st().icon; }
size_t polls() { return st().polls; }
size_t framesPresented() { return st().frames_presented; }
void setMsaaOnSoftware(bool on) { st().msaa_on_software = on; }
void setPresent(bool on) { st().present = on; }
void loseConnection() {
    if (st().open) detail::markLost();
}

}  // namespace testing

namespace detail {
// Used by image.cpp for the icon, which also goes through GLFW's error-handler dance.
void setIconReal(int w, int h, const unsigned char* rgba) {
    onX([&] {
        GLFWimage img{w, h, const_cast<unsigned char*>(rgba)};
        glfwSetWindowIcon(win(), 1, &img);
    });
}
}  // namespace detail

}  // namespace toolkit
