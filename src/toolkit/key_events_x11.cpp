// The X side of key recovery (key_events.hpp): Xlib's wire-to-event converters for KeyPress and
// KeyRelease on GLFW's connection are wrapped so that every key event of the window is recorded
// in the order it was read, whoever reads it (GLFW's event loop, or a round trip made meanwhile).
// A peek at the queue before polling would miss events read during the poll. GLFW's key callback
// is wrapped so that its reports are matched against that record.
#include <GLFW/glfw3.h>

#include "toolkit/internal.hpp"
#include "toolkit/key_events.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>

extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace toolkit::detail {
namespace {

using WireProc = Bool (*)(Display*, XEvent*, xEvent*);

struct Hook {
    uint64_t generation = 0;  // window the hook serves; 0: none yet
    Display* dpy = nullptr;
    Window xwin = 0;
    WireProc prev_press = nullptr, prev_release = nullptr;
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

Bool onWireKey(Display* dpy, XEvent* re, xEvent* ev) {
    Hook& h = hook();
    bool press = (ev->u.u.type & 0x7f) == KeyPress;
    WireProc prev = press ? h.prev_press : h.prev_release;
    Bool queued = prev ? prev(dpy, re, ev) : False;
    if (queued && dpy == h.dpy && re->xkey.window == h.xwin && re->xkey.keycode < 256)
        h.rec.recorded({static_cast<uint8_t>(re->xkey.keycode), press, re->xkey.send_event != 0, modsOf(re->xkey.state)});
    return queued;
}

void forward(GLFWwindow* w) {
    Hook& h = hook();
    if (h.prev_key)
        for (const KeyOut& o : h.out) h.prev_key(w, o.key, o.keycode, o.action, o.mods);
    h.out.clear();
}

void onKeyReported(GLFWwindow* w, int key, int scancode, int action, int mods) {
    Hook& h = hook();
    h.rec.reported(key, scancode, action, mods, h.out);
    forward(w);
}

// Every Xlib call of the recovery: wraps the converters of GLFW's connection (once per
// connection: a second window on the same one finds them wrapped) and asks whether the server
// reports auto-repeat as presses only. False when the connection cannot be used.
bool installXlib(Display* dpy, Hook& h) {
    if (!dpy) return false;
    WireProc p = XESetWireToEvent(dpy, KeyPress, onWireKey);
    WireProc r = XESetWireToEvent(dpy, KeyRelease, onWireKey);
    if (p != onWireKey) h.prev_press = p;
    if (r != onWireKey) h.prev_release = r;
    Bool supported = False;
    return XkbGetDetectableAutoRepeat(dpy, &supported) && supported;
}

void install(GLFWwindow* w) {
    Hook& h = hook();
    h.generation = st().generation;
    h.dpy = glfwGetX11Display();
    h.xwin = glfwGetX11Window(w);
    bool detectable = installXlib(h.dpy, h);
    h.rec.reset(detectable && h.xwin != 0);
    // GLFW's own keycode table, so that a swallowed press of a key never reported before is known.
    for (int key = GLFW_KEY_SPACE; key <= GLFW_KEY_LAST; ++key) h.rec.learn(glfwGetKeyScancode(key), key);
    GLFWkeyfun prev = glfwSetKeyCallback(w, onKeyReported);
    if (prev != onKeyReported) h.prev_key = prev;
}

bool usable() { return st().open && !st().recording && st().win && !st().x_lost; }

}  // namespace

void keyEventsBeforePoll() {
    if (!usable()) return;
    if (hook().generation != st().generation) install(static_cast<GLFWwindow*>(st().win));
}

void keyEventsAfterPoll() {
    Hook& h = hook();
    if (!usable() || h.generation != st().generation || !h.dpy) return;
    h.rec.pollDone(QLength(h.dpy) == 0, st().focused, h.out);
    forward(static_cast<GLFWwindow*>(st().win));
}

size_t keyPressesRestored() { return hook().generation == st().generation ? hook().rec.restored : 0; }

}  // namespace toolkit::detail
