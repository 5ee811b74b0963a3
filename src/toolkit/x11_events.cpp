// Events of the window read off GLFW's X connection, for what GLFW 3.3 does not tell: Xlib's
// wire-to-event converters of GLFW's connection are wrapped, so that every event of the kinds
// below is seen in the order it was read, whoever reads it (GLFW's event loop, or a round trip
// made meanwhile); a peek at the queue before polling would miss events read during the poll.
// - Key presses and releases, for the key recovery (key_events.hpp): GLFW's key callback is
//   wrapped so that its reports are matched against that record.
// - Map, unmap and visibility changes: whether anything of the window can be seen (it is not
//   iconified, hidden or fully covered), so that frames nobody sees are not rasterised.
#include <GLFW/glfw3.h>
#include <poll.h>

#include <cerrno>

#include "platform/fsutil.hpp"

#include "toolkit/internal.hpp"
#include "toolkit/key_events.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/keysym.h>

extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace toolkit::detail {
namespace {

using WireProc = Bool (*)(Display*, XEvent*, xEvent*);

// The event kinds whose converters are wrapped.
constexpr int kWrapped[] = {KeyPress, KeyRelease, MapNotify, UnmapNotify, VisibilityNotify};

struct Hook {
    uint64_t generation = 0;  // window the hook serves; 0: none yet
    Display* dpy = nullptr;
    Window xwin = 0;
    WireProc prev[LASTEvent] = {};
    bool mapped = true, obscured = false;
    GLFWkeyfun prev_key = nullptr;
    KeyRecovery rec;
    std::vector<KeyOut> out;
};

Hook& hook() {
    static Hook h;
    return h;
}

uint8_t modsOf(unsigned state) {
    uint8_t m = 0;
    if (state & ShiftMask) m |= GLFW_MOD_SHIFT;
    if (state & ControlMask) m |= GLFW_MOD_CONTROL;
    if (state & Mod1Mask) m |= GLFW_MOD_ALT;
    if (state & Mod4Mask) m |= GLFW_MOD_SUPER;
    return m;
}

void updateViewable(Hook& h) { st().viewable = h.mapped && !h.obscured; }

Bool onWireEvent(Display* dpy, XEvent* re, xEvent* ev) {
    Hook& h = hook();
    int type = ev->u.u.type & 0x7f;
    WireProc prev = type < LASTEvent ? h.prev[type] : nullptr;
    Bool queued = prev ? prev(dpy, re, ev) : False;
    if (!queued || dpy != h.dpy || !h.xwin) return queued;
    switch (type) {
        case KeyPress:
        case KeyRelease:
            if (re->xkey.window == h.xwin && re->xkey.keycode < 256)
                h.rec.recorded({static_cast<uint8_t>(re->xkey.keycode), type == KeyPress, re->xkey.send_event != 0,
                                modsOf(re->xkey.state)});
            break;
        case MapNotify:
            if (re->xmap.window == h.xwin) {
                h.mapped = true;
                updateViewable(h);
            }
            break;
        case UnmapNotify:
            if (re->xunmap.window == h.xwin) {
                h.mapped = false;
                h.obscured = false;  // the server tells again once it is mapped
                updateViewable(h);
            }
            break;
        case VisibilityNotify:
            if (re->xvisibility.window == h.xwin) {
                h.obscured = re->xvisibility.state == VisibilityFullyObscured;
                updateViewable(h);
            }
            break;
    }
    return queued;
}

void forward(GLFWwindow* w) {
    Hook& h = hook();
    if (h.prev_key)
        for (const KeyOut& o : h.out) h.prev_key(w, o.key, o.keycode, o.action, o.mods);
    h.out.clear();
}

// GLFW knows no key for the Linefeed keysym, which is what a typed line feed arrives as
// (`xdotool type` and the like send it on its own key): it becomes Return, as the user meant.
int keyOfUnknown(Hook& h, int scancode) {
    if (!h.dpy || scancode < 8 || scancode > 255) return GLFW_KEY_UNKNOWN;
    KeySym sym = XkbKeycodeToKeysym(h.dpy, static_cast<KeyCode>(scancode), 0, 0);
    return sym == XK_Linefeed ? GLFW_KEY_ENTER : GLFW_KEY_UNKNOWN;
}

void onKeyReported(GLFWwindow* w, int key, int scancode, int action, int mods) {
    Hook& h = hook();
    if (key == GLFW_KEY_UNKNOWN) key = keyOfUnknown(h, scancode);
    h.rec.reported(key, scancode, action, mods, h.out);
    forward(w);
}

// Every Xlib call made here: wraps the converters of GLFW's connection (once per connection: a
// second window on the same one finds them wrapped) and asks whether the server reports
// auto-repeat as presses only. False when the connection cannot be used.
bool installXlib(Display* dpy, Hook& h) {
    if (!dpy) return false;
    for (int type : kWrapped) {
        WireProc p = XESetWireToEvent(dpy, type, onWireEvent);
        if (p != onWireEvent) h.prev[type] = p;
    }
    Bool supported = False;
    return XkbGetDetectableAutoRepeat(dpy, &supported) && supported;
}

void install(GLFWwindow* w) {
    Hook& h = hook();
    h.generation = st().generation;
    h.dpy = glfwGetX11Display();
    h.xwin = glfwGetX11Window(w);
    // Events read before this first poll went by unseen: start from what the toolkit asked for.
    h.mapped = !st().hidden;
    h.obscured = false;
    updateViewable(h);
    bool detectable = installXlib(h.dpy, h);
    h.rec.reset(detectable && h.xwin != 0);
    // GLFW's own keycode table, so that a swallowed press of a key never reported before is known.
    for (int key = GLFW_KEY_SPACE; key <= GLFW_KEY_LAST; ++key) h.rec.learn(glfwGetKeyScancode(key), key);
    GLFWkeyfun prev = glfwSetKeyCallback(w, onKeyReported);
    if (prev != onKeyReported) h.prev_key = prev;
}

bool usable() { return st().open && !st().recording && st().win && !st().x_lost; }

}  // namespace

void x11EventsBeforePoll() {
    if (!usable()) return;
    if (hook().generation != st().generation) install(static_cast<GLFWwindow*>(st().win));
}

void x11EventsAfterPoll() {
    Hook& h = hook();
    if (!usable() || h.generation != st().generation || !h.dpy) return;
    h.rec.pollDone(QLength(h.dpy) == 0, st().focused, h.out);
    forward(static_cast<GLFWwindow*>(st().win));
}

bool waitForXEvents(int64_t until_ns) {
    if (!usable()) return false;
    Display* dpy = glfwGetX11Display();
    if (!dpy) return false;
    // Events a round trip of the frame read already wait in Xlib's queue, not on the socket.
    int queued = 0;
    if (!onX([&] { queued = XEventsQueued(dpy, QueuedAfterFlush); })) return false;
    if (queued > 0) return true;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    for (int64_t now = fsutil::monoNs(); now < until_ns; now = fsutil::monoNs()) {
        int ms = static_cast<int>((until_ns - now + 999999) / 1000000);
        int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

size_t keyPressesRestored() { return hook().generation == st().generation ? hook().rec.restored : 0; }

}  // namespace toolkit::detail
