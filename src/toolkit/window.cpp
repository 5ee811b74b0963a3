// Window calls over GLFW's X11 back end: title, size, position, focus, opacity, hiding, mouse
// pass-through, monitors and full screen, and the callbacks that keep the window's state. GLFW
// lacks mouse pass-through, so that is an empty XShape input region on the X window.
#include <GLFW/glfw3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"

#include "toolkit/internal.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

extern "C" {
// From libglfw; glfw3native.h would drag in Xrandr headers we do not need.
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace toolkit {

using detail::st;
using detail::win;
using detail::real;
using detail::onX;
using detail::dropStaleInput;

namespace {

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

// Without a compositor a kept window is parked by unmapping it, and a window manager reads the
// window's properties again each time it takes the window over: the 1024x1024 icon was 4 MiB
// that openbox read between the map and the reveal. While the window is hidden, the icon's value
// is moved on the server into a property of our own (XRotateWindowProperties copies no byte
// through any client), and moved back once the shown window has asked for the focus, so that
// the manager reads it behind the reveal. Inside onX.
constexpr const char* kParkedIconProperty = "_VY_PARKED_ICON";

void rotateIcon(Display* dpy, Window xw) {
    Atom both[2] = {XInternAtom(dpy, "_NET_WM_ICON", False), XInternAtom(dpy, kParkedIconProperty, False)};
    XRotateWindowProperties(dpy, xw, both, 2, 1);
}

void parkIcon() {
    auto& s = st();
    Display* dpy = glfwGetX11Display();
    Window xw = glfwGetX11Window(win());
    if (s.icon_parked || !dpy || !xw) return;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Length 0: only whether the window has an icon (a rotation needs both properties).
    int rc = XGetWindowProperty(dpy, xw, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 0, False, AnyPropertyType,
                                &type, &format, &items, &after, &data);
    if (data) XFree(data);
    if (rc != Success || type == 0 /* None */ || after == 0) return;
    XChangeProperty(dpy, xw, XInternAtom(dpy, kParkedIconProperty, False), type, 32, PropModeReplace, nullptr, 0);
    rotateIcon(dpy, xw);
    XFlush(dpy);
    s.icon_parked = true;
}

}  // namespace

namespace detail {

// Maps the window and waits, up to 100 ms, until the server reports it visible (a window
// manager takes it over first), as GLFW's own show does; but GLFW reads the connection over
// and over without sleeping while any other event is queued, so a window manager that is
// frozen or slow to take the window over held a core busy for as long. Here each look reads
// what came, and the wait between sleeps on the connection. Every window is created hidden
// and shown through here. When the time runs out the map request stays with the manager,
// which shows the window once it takes it over; the window goes on meanwhile.
void mapWindow() {
    Display* dpy = glfwGetX11Display();
    Window xw = glfwGetX11Window(win());
    if (!dpy || !xw) {
        glfwShowWindow(win());
        return;
    }
    // A notice left from before (read along with a reply, never taken) is not this map's.
    XEvent ev;
    while (XCheckTypedWindowEvent(dpy, xw, VisibilityNotify, &ev)) {
    }
    XMapWindow(dpy, xw);
    XFlush(dpy);
    const int64_t deadline = fsutil::monoNs() + 100'000'000;
    while (!XCheckTypedWindowEvent(dpy, xw, VisibilityNotify, &ev)) {
        const int64_t left = deadline - fsutil::monoNs();
        if (left <= 0) {
            logging::info("window not shown 100 ms after it was mapped: the window manager has not taken it over "
                          "yet; going on, it shows once the manager does");
            return;
        }
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>((left + 999'999) / 1'000'000));
        if (rc < 0 && errno != EINTR) return;
        if (rc > 0 && (p.revents & (POLLHUP | POLLERR))) return;  // the next call finds the loss
    }
    XPutBackEvent(dpy, &ev);  // for GLFW; the toolkit's own record saw it when it was read
}

void restoreParkedIcon() {
    auto& s = st();
    if (!s.open || !s.icon_parked || s.hidden) return;
    s.icon_parked = false;
    onX([] {
        Display* dpy = glfwGetX11Display();
        Window xw = glfwGetX11Window(win());
        if (!dpy || !xw) return;
        rotateIcon(dpy, xw);
        XDeleteProperty(dpy, xw, XInternAtom(dpy, kParkedIconProperty, False));
        XFlush(dpy);
    });
}

void onFocus(GLFWwindow*, int focused) { st().focused = focused != 0; }
// The server lost (part of) the window's pixels: the next frame is drawn whatever it holds.
void onRefresh(GLFWwindow*) { st().invalidated = true; }
void onSize(GLFWwindow*, int w, int h) {
    if (w > 0 && h > 0) {
        st().w = w;
        st().h = h;
    }
}
void onPos(GLFWwindow*, int x, int y) { st().pos = {x, y}; }

// Used by image.cpp for the icon, which also goes through GLFW's error-handler dance.
void setIconReal(int w, int h, const unsigned char* rgba) {
    onX([&] {
        // A new icon replaces one moved aside while hidden.
        if (st().icon_parked) {
            st().icon_parked = false;
            if (Display* dpy = glfwGetX11Display())
                XDeleteProperty(dpy, glfwGetX11Window(win()), XInternAtom(dpy, kParkedIconProperty, False));
        }
        GLFWimage img{w, h, const_cast<unsigned char*>(rgba)};
        glfwSetWindowIcon(win(), 1, &img);
        // Given to a window made hidden, the icon waits aside for its first showing too.
        if (st().hidden) parkIcon();
    });
}

}  // namespace detail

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
        detail::restoreParkedIcon();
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
            parkIcon();
        } else {
            // A window manager forgets a window's states when it is withdrawn (unmapped), so
            // it would take the window back as an ordinary one: always-on-top is asked for
            // again, before the map, where it goes into the state the manager reads when it
            // takes the window over.
            if (s.flags & kTopmost) {
                glfwSetWindowAttrib(win(), GLFW_FLOATING, GLFW_FALSE);
                glfwSetWindowAttrib(win(), GLFW_FLOATING, GLFW_TRUE);
            }
            detail::mapWindow();
            // A window manager that takes the window over when it is mapped may copy only
            // later shape changes to its frame: set the empty input region again.
            if (s.passthrough) setInputShapeEmpty(true);
        }
    });
    if (!h) {
        s.invalidated = true;
        dropStaleInput();
        // Shown click-through, the window asks for no focus: its icon goes back now.
        if (s.passthrough) detail::restoreParkedIcon();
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
                // GLFW maps a window that is not on screen and waits for it without sleeping: a
                // window the manager has not taken over yet stays as it is.
                Display* dpy = glfwGetX11Display();
                XWindowAttributes attrs{};
                if (!dpy || !XGetWindowAttributes(dpy, glfwGetX11Window(win()), &attrs) ||
                    attrs.map_state != IsViewable)
                    return;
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

}  // namespace toolkit
