#include "app/paste.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <vector>

#include "clipboard.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"
#include "platform/xconn.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace app {

namespace {

// Time limits of the desktop helpers: a query is one round trip, a key press a few events.
constexpr int64_t kQueryLimitMs = 3000;
constexpr int64_t kKeyLimitMs = 5000;
// Giving the focus back to a window and waiting until the keys can follow share one bound,
// counted from the activation request: a window manager on a busy machine has been seen to
// take over a second and a half to activate a window. The focus is looked at every few ms
// meanwhile; a wait shorter than a user notices is not logged.
constexpr int64_t kFocusLimitMs = 3000;
constexpr int64_t kFocusLookMs = 5;
constexpr int64_t kFocusQuietMs = 500;
// However late the wait starts (a clipboard helper that took its time), the window manager
// gets this long to answer.
constexpr int64_t kFocusFloorMs = 200;

std::string processName(const std::string& proc_dir) {
    std::ifstream f(proc_dir + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// The process is this program: this very process, or one running the same executable file or
// under the same name (a daemon started from an installed copy, a one-shot from a build).
bool isThisProgram(unsigned long pid) {
    if (pid == static_cast<unsigned long>(::getpid())) return true;
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat mine, theirs;
    if (::stat("/proc/self/exe", &mine) == 0 && ::stat((dir + "/exe").c_str(), &theirs) == 0 &&
        mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino)
        return true;
    std::string name = processName(dir);
    return !name.empty() && name == processName("/proc/self");
}

// One CARDINAL-sized item list of a window property: at most `count` items into `out`, how
// many there were (0 when absent). Plain arrays: it runs under a recovery point.
long longProperty(Display* d, Window w, const char* name, unsigned long* out, long count) {
    Atom prop = XInternAtom(d, name, True);
    if (prop == 0) return 0;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long got = 0;
    if (XGetWindowProperty(d, w, prop, 0, count, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as longs
        for (; got < count && static_cast<unsigned long>(got) < n; ++got) out[got] = items[got];
    }
    if (data) XFree(data);
    return got;
}

// Shown, a window a user works in, and not an overlay of this program. Overlays are our
// undecorated windows (the window toolkit asks the window manager for no decorations through
// _MOTIF_WM_HINTS); the settings window and the player are decorated and stay valid targets.
// Runs under a recovery point: nothing made here outlives an X call.
bool isReturnable(Display* d, Window w) {
    // Window managers park the focus on a window of their own when no client has it: an
    // input-only or override-redirect one, which no manager activates or gives back.
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return false;
    if (attrs.c_class == InputOnly || attrs.override_redirect) return false;
    unsigned long pid[1] = {};
    if (longProperty(d, w, "_NET_WM_PID", pid, 1) == 0 || !isThisProgram(pid[0])) return true;
    constexpr unsigned long kDecorationsField = 1ul << 1;
    unsigned long motif[5] = {};
    const long n = longProperty(d, w, "_MOTIF_WM_HINTS", motif, 5);
    const bool undecorated = n >= 3 && (motif[0] & kDecorationsField) && motif[2] == 0;
    return !undecorated;
}

// The decimal window id with its trailing blanks removed; nullopt when it is not a number.
std::optional<unsigned long> windowNumber(std::string_view id) {
    std::string_view digits = strutil::trimRight(id);
    unsigned long w = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), w);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return w;
}

// The window x lies in; 0 when it cannot be asked (x is gone). Runs under a recovery point.
Window parentOf(Display* d, Window x) {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, x, &r, &parent, &kids, &n)) return 0;
    if (kids) XFree(kids);
    return parent;
}

// The window that x is a dialog of (WM_TRANSIENT_FOR), followed up to a few owners: whether
// one of them is w. Runs under a recovery point.
bool dialogOf(Display* d, Window x, Window w) {
    for (int hops = 0; hops < 8; ++hops) {
        Window owner = 0;
        if (!XGetTransientForHint(d, x, &owner) || owner == 0 || owner == x) return false;
        if (owner == w) return true;
        x = owner;
    }
    return false;
}

// Keys sent now reach window w: the focus is w, a window around it (a window manager's frame)
// or a child of it (a toolkit's focus proxy). Runs under a recovery point.
bool focusInside(Display* d, Window focus, Window w) {
    const Window root = DefaultRootWindow(d);
    for (Window x = w; x && x != root; x = parentOf(d, x))  // w and its frames
        if (x == focus) return true;
    for (Window x = focus; x && x != root; x = parentOf(d, x))  // a child of w
        if (x == w) return true;
    return false;
}

// The focus is in a dialog of w (or a child of one). Runs under a recovery point.
bool focusInDialog(Display* d, Window focus, Window w) {
    const Window root = DefaultRootWindow(d);
    for (Window x = focus; x && x != root; x = parentOf(d, x))
        if (dialogOf(d, x, w)) return true;
    return false;
}

// Window w takes the focus itself when a window manager offers it (ICCCM: input hint False and
// WM_TAKE_FOCUS): the manager only asks, and the focus arrives later. Runs under a recovery point.
bool takesFocusItself(Display* d, Window w) {
    bool input = true;
    if (XWMHints* hints = XGetWMHints(d, w)) {
        if (hints->flags & InputHint) input = hints->input != 0;
        XFree(hints);
    }
    if (input) return false;
    Atom* protocols = nullptr;
    int n = 0;
    bool take = false;
    const Atom take_focus = XInternAtom(d, "WM_TAKE_FOCUS", False);
    if (XGetWMProtocols(d, w, &protocols, &n)) {
        for (int i = 0; i < n; ++i) take = take || protocols[i] == take_focus;
        XFree(protocols);
    }
    return take;
}

// What the keys would meet if they were pressed now.
struct FocusNow {
    bool target_shown = false;  // the window to paste into exists and is shown
    bool in_target = false;     // the keys would reach it (focusInside)
    bool in_dialog = false;     // the keys would reach a dialog of it
    bool to_pointer = false;    // the focus is the root or PointerRoot: keys go under the pointer
    bool self_focusing = false; // it takes the focus itself once a manager offers it
    bool on_none = false;       // the focus is None: keys would reach no window
    bool pointer_in = false;    // to_pointer, and the pointer is in the window: keys reach it now
};

// The windows under the pointer, from a top-level one down to the deepest, each handed to
// `each` until it returns true; the last one handed (0 for none). Runs under a recovery point.
template <typename F>
Window descendPointer(Display* d, F each) {
    Window x = DefaultRootWindow(d), last = 0;
    for (int depth = 0; depth < 32; ++depth) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(d, x, &root, &child, &rx, &ry, &wx, &wy, &mask) || child == 0) break;
        x = last = child;
        if (each(x)) break;
    }
    return last;
}

// The pointer is in window w itself or in a child of it (not merely in its frame). Runs under a
// recovery point.
bool pointerInside(Display* d, Window w) {
    bool in = false;
    descendPointer(d, [&](Window x) { return in = x == w; });
    return in;
}

// Looks at the input focus and at window w (0: none). False when X cannot be asked.
bool lookAtFocus(Display* d, Window w, FocusNow& now) {
    xconn::ErrorTrap trap;
    return xconn::call([&] {
        now = FocusNow{};
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        now.to_pointer = focus == PointerRoot || focus == DefaultRootWindow(d);
        now.on_none = focus == None;
        if (w == 0) return;
        XSync(d, False);
        trap.clear();
        // A window that is gone (BadWindow) counts as one no longer shown.
        XWindowAttributes attrs;
        now.target_shown = XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable;
        XSync(d, False);
        if (trap.count() > 0) now.target_shown = false;
        if (!now.target_shown) return;
        trap.clear();
        now.self_focusing = takesFocusItself(d, w);
        XSync(d, False);
        if (trap.count() > 0) now.self_focusing = false;
        if (now.to_pointer && now.self_focusing) {
            // Keys that follow the pointer reach the window already when it is under it, as
            // they do under a manager that never offers the focus (it keeps PointerRoot).
            trap.clear();
            now.pointer_in = pointerInside(d, w);
            XSync(d, False);
            if (trap.count() > 0) now.pointer_in = false;
        }
        if (focus == 0 || now.to_pointer) return;
        trap.clear();
        now.in_target = focusInside(d, focus, w);
        now.in_dialog = !now.in_target && focusInDialog(d, focus, w);
        XSync(d, False);
        // The focus's window vanished while it was looked at: not there (yet).
        if (trap.count() > 0) now.in_target = now.in_dialog = false;
    });
}

// A question that only the window manager answers, and only once it has dealt with every
// event before it (the window that closed, the activation asked for): a size change of an
// unmapped window of ours. A window manager redirects it (SubstructureRedirect on the root)
// and passes it on, as every manager does for windows it does not manage, in the order of its
// event queue; without a manager the server carries it out at once. Either way our window's
// ConfigureNotify is the answer. No rule about any manager's own windows or focus habits is
// needed: what the focus is once it has answered is what the manager made of it.
class ManagerRoundTrip {
public:
    explicit ManagerRoundTrip(Display* d) : d_(d) {
        xconn::call([&] {
            XSetWindowAttributes attrs{};
            attrs.event_mask = StructureNotifyMask;
            // InputOutput, though it is never shown: a manager may pass the request on with a
            // border width of its own, which an InputOnly window refuses (BadMatch), and the
            // answer would never come (lwm does that).
            win_ = XCreateWindow(d_, DefaultRootWindow(d_), -100, -100, 1, 1, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWEventMask, &attrs);
            XWindowChanges change{};
            change.width = 2;
            XConfigureWindow(d_, win_, CWWidth, &change);
            XFlush(d_);
        });
    }
    ~ManagerRoundTrip() {
        if (win_) xconn::call([&] { XDestroyWindow(d_, win_); XSync(d_, False); });
    }
    ManagerRoundTrip(const ManagerRoundTrip&) = delete;
    ManagerRoundTrip& operator=(const ManagerRoundTrip&) = delete;

    bool answered() {
        if (answered_ || !win_) return answered_;
        xconn::call([&] {
            // Whatever size the manager gave it: nothing else configures this window.
            XEvent ev;
            while (XCheckTypedWindowEvent(d_, win_, ConfigureNotify, &ev)) answered_ = true;
        });
        return answered_;
    }

private:
    Display* d_;
    Window win_ = 0;
    bool answered_ = false;
};

// A window manager that speaks EWMH moves the focus on activation and after a window closes;
// without one the focus stays where it is (or follows the pointer), and waiting is in vain.
// The root names the manager's check window, which names itself while the manager runs; one
// that ended leaves the root's property naming a window that is gone.
bool focusManaged(Display* d) {
    unsigned long check[1] = {}, self[1] = {};
    bool managed = false;
    xconn::ErrorTrap trap;
    bool ok = xconn::call([&] {
        if (longProperty(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", check, 1) != 1 || !check[0]) return;
        managed = longProperty(d, static_cast<Window>(check[0]), "_NET_SUPPORTING_WM_CHECK", self, 1) == 1 &&
                  self[0] == check[0];
        XSync(d, False);
    });
    return ok && managed && trap.count() == 0;
}

}  // namespace

namespace {

// Whether window w is one to go back to (returnWindow's rule), asked on display d, or on a
// connection of its own when d is null. nullopt when X cannot be asked.
std::optional<bool> judgeWindow(Display* d, unsigned long w) {
    if (w == 0) return false;
    Display* own = nullptr;
    if (!d) {
        own = xconn::openDisplay();
        if (!own) return std::nullopt;
        d = own;
    }
    // A window can vanish between the question and the answer: its BadWindow is noted by the
    // trap, and it is no window to go back to.
    xconn::ErrorTrap trap;
    bool keep = false;
    bool ok = xconn::call([&] {
        XSync(d, False);
        trap.clear();
        // The root (a manager that names it active when nobody has the focus) is everybody's.
        keep = static_cast<Window>(w) != DefaultRootWindow(d) && isReturnable(d, static_cast<Window>(w));
        XSync(d, False);
    });
    if (!ok) return std::nullopt;  // the server went away: X cannot be asked
    if (trap.count() > 0) keep = false;
    if (own) xconn::closeDisplay(own);
    return keep;
}

}  // namespace

unsigned long windowId(std::optional<std::string_view> window_id) {
    if (!window_id) return 0;
    return windowNumber(*window_id).value_or(0);
}

std::optional<std::string> returnWindow(void* display, std::optional<std::string> id) {
    if (!id) return id;
    auto number = windowNumber(*id);
    if (!number) return id;  // not ours to judge
    auto keep = judgeWindow(static_cast<Display*>(display), *number);
    if (!keep) return id;  // X cannot be asked: kept as it is
    if (!*keep) return std::nullopt;
    return id;
}

std::optional<std::string> getActiveWindow() {
    // One round trip to the X server.
    process::Options opts;
    opts.timeout_ms = kQueryLimitMs;
    auto r = process::run({"xdotool", "getactivewindow"}, opts);
    process::explainMissingTool("xdotool", r);
    if (r && r->ok()) {
        if (strutil::trimRight(r->out).empty()) return std::nullopt;
        return returnWindow(nullptr, std::move(r->out));
    }
    // xdotool ran and found no active window: no EWMH manager names one (twm, none). The window
    // holding the X focus is the one keys go to, as the daemon asks at its trigger. None and
    // PointerRoot name none. A missing or broken xdotool is no answer.
    if (!r || !r->exit.exited || r->exit.status == 0) return std::nullopt;
    Display* d = xconn::openDisplay();
    if (!d) return std::nullopt;
    Window focus = None;
    int revert = 0;
    std::optional<std::string> id;
    if (xconn::call([&] { XGetInputFocus(d, &focus, &revert); }) && focus != None && focus != PointerRoot)
        id = returnWindow(d, std::to_string(static_cast<unsigned long>(focus)));
    xconn::closeDisplay(d);  // a lost connection is left as it is
    return id;
}

void copyAfterFailedPaste(std::string_view text, const std::optional<std::string>& kept_in, bool offered) {
    if (offered) return;  // the text is on the clipboard, or somebody copied since
    auto copied = clipboard::setText(text);
    if (copied) return;
    if (copied.error() == Error::Cancelled) {
        // A stop signal ended the paste: nothing more is started.
        if (kept_in)
            logging::info("not copied: the program is stopping; the text is kept in ", *kept_in);
        else
            logging::info("not copied: the program is stopping; the text was not kept anywhere");
        return;
    }
    if (kept_in)
        logging::error("clipboard copy failed too: ", copied.error(), "; the text is kept in ", *kept_in);
    else
        logging::error("clipboard copy failed too: ", copied.error(), "; the text was not kept anywhere");
}

bool activateWindow(unsigned long window) {
    if (window == 0) return false;
    // The window was judged when the action started; it may have been closed or withdrawn
    // since (during a recording). When X cannot be asked, the request is not sent either.
    if (!judgeWindow(nullptr, window).value_or(true)) {
        logging::warn("window ", window, " is no longer shown; not activating it");
        return false;
    }
    Display* d = xconn::openDisplay();
    if (!d) return false;
    // The request a pager sends (source 2), which managers carry out whatever the time stamp.
    // It is only asked for here: awaitFocus waits for the answer, within the same bound.
    bool ok = xconn::call([&] {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = static_cast<Window>(window);
        ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2;
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        // Sent before any later question of ours reaches the window manager.
        XSync(d, False);
    });
    xconn::closeDisplay(d);  // a lost connection is left as it is
    return ok;
}

void restoreWindow(std::optional<std::string_view> window_id) { (void)activateWindow(windowId(window_id)); }

namespace {

constexpr int64_t kFocusLimitS = kFocusLimitMs / 1000;

// The wait under an EWMH window manager, which moves the focus itself: see awaitFocus.
Result<void> awaitManagedFocus(Display* d, unsigned long w, int64_t start, int64_t until) {
    ManagerRoundTrip manager(d);
    bool told = false;
    for (;;) {
        const bool answered = manager.answered();
        FocusNow now;
        if (!lookAtFocus(d, static_cast<Window>(w), now)) return {};  // X is gone: nothing to wait for
        if (now.target_shown) {
            if (now.in_target) return {};
            // Once the manager has dealt with the activation: it gave the focus to a dialog of
            // the window (a modal one, in the window's place), or it leaves the keys to the
            // pointer. A window that takes the focus itself is still to take it then, unless
            // the pointer is in it.
            if (answered && (now.in_dialog || (now.to_pointer && (!now.self_focusing || now.pointer_in))))
                return {};
        } else if (answered) {
            return {};  // no window to go back to: the keys go where the manager put the focus
        }
        const int64_t t = fsutil::monoMs();
        if (t >= until) {
            if (now.target_shown) {
                // The keys would land in whatever window holds the focus now.
                logging::warn("paste: window ", w, " did not get the focus within ", kFocusLimitS,
                              " s; no keys pressed");
                return fail(Error::PasteFailed);
            }
            // With the focus on no window the keys are not pressed at all (awaitFocus says so).
            if (!now.on_none)
                logging::warn("paste: the window manager did not answer within ", kFocusLimitS,
                              " s; pressing the keys anyway");
            return {};
        }
        if (!told && t - start >= kFocusQuietMs) {
            told = true;
            if (now.target_shown)
                logging::info("paste: waiting for window ", w, " to get the focus");
            else
                logging::info("paste: waiting for the window manager to move the focus");
        }
        if (!process::pauseUnlessCancelled(kFocusLookMs)) return fail(Error::Cancelled);
    }
}

// The input focus now (0 for None, PointerRoot as 1); nullopt when X cannot be asked.
std::optional<Window> inputFocus(Display* d) {
    Window focus = 0;
    int revert = 0;
    if (!xconn::call([&] { XGetInputFocus(d, &focus, &revert); })) return std::nullopt;
    return focus;
}

// A window manager runs: something holds SubstructureRedirect on the root.
bool managerRuns(Display* d) {
    XWindowAttributes attrs;
    bool runs = false;
    xconn::call([&] {
        runs = XGetWindowAttributes(d, DefaultRootWindow(d), &attrs) &&
               (attrs.all_event_masks & SubstructureRedirectMask) != 0;
    });
    return runs;
}

// Without an EWMH window manager nobody gives the focus back once the overlay has closed: a
// manager without EWMH (one that only frames windows) lets it revert to None with the overlay's
// frame, or to PointerRoot when the overlay is destroyed. Once that manager has dealt with the
// close (or at once without a manager), the focus goes back where it was before the overlay
// took it: into the window while it is shown (a dialog of it counts), else, from None, to
// PointerRoot, where keys follow the pointer as they did before; without a window, a focus that
// anything else put somewhere (a manager with a focus rule of its own, or none: the root)
// stays, and so does any focus but None where no manager runs at all. A manager that does not answer within the bound (stopped) has not moved the focus
// either: it may still be in the closed overlay's frame, and it is given back all the same.
Result<void> giveFocusBack(Display* d, unsigned long w, int64_t start, int64_t until) {
    ManagerRoundTrip manager(d);
    bool told = false;
    bool answered = false;
    while (!(answered = manager.answered())) {
        const int64_t t = fsutil::monoMs();
        if (t >= until) break;
        if (!told && t - start >= kFocusQuietMs) {
            told = true;
            logging::info("paste: waiting for the window manager to move the focus");
        }
        if (!process::pauseUnlessCancelled(kFocusLookMs)) return fail(Error::Cancelled);
    }
    FocusNow now;
    if (!lookAtFocus(d, static_cast<Window>(w), now)) return {};
    // Already there: in the window or a dialog of it; without a window, anywhere but None.
    if (now.in_target || now.in_dialog) return {};
    // Without any manager the focus stays where the user or a program put it (the overlay's
    // went back to the root): only a focus on None is given back.
    if (answered && (!now.target_shown || !managerRuns(d)) && !now.on_none) return {};
    if (!answered)
        logging::warn("paste: the window manager did not answer within ", kFocusLimitS,
                      " s; giving the focus back without it");
    xconn::ErrorTrap trap;
    bool ok = xconn::call([&] {
        // Reverting to PointerRoot: should the window go too, keys follow the pointer again.
        XSetInputFocus(d, now.target_shown ? static_cast<Window>(w) : PointerRoot, RevertToPointerRoot,
                       CurrentTime);
        XSync(d, False);
    });
    if (!ok) return {};
    // A window that went between the look and the request: its focus goes to the pointer.
    if (trap.count() > 0 && now.target_shown) {
        now.target_shown = false;
        xconn::call([&] {
            XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
            XSync(d, False);
        });
    }
    if (now.target_shown)
        logging::info("paste: giving the focus back to window ", w);
    else
        logging::info("paste: giving the focus back to the pointer");
    return {};
}

}  // namespace

Result<void> awaitFocus(unsigned long w, int64_t asked_ms) {
    Display* d = xconn::openDisplay();
    if (!d) return {};  // X cannot be asked: the keys go where they go, as they always did
    const int64_t start = fsutil::monoMs();
    const int64_t until = std::max(asked_ms + kFocusLimitMs, start + kFocusFloorMs);
    Result<void> out = focusManaged(d) ? awaitManagedFocus(d, w, start, until) : giveFocusBack(d, w, start, until);
    if (out) {
        // Keys with the focus on no window are lost, and the paste would pass for done.
        auto focus = inputFocus(d);
        if (focus && *focus == None) {
            logging::warn("paste: the focus is on no window; no keys pressed");
            out = fail(Error::PasteFailed);
        }
    }
    xconn::closeDisplay(d);  // a lost connection is left as it is
    return out;
}

Result<void> sendPasteKey(std::string_view key) {
    process::Options opts;
    opts.timeout_ms = kKeyLimitMs;
    auto r = process::run({"xdotool", "key", "--clearmodifiers", std::string(key)}, opts);
    process::explainMissingTool("xdotool", r);
    if (!r) return fail(r.error());
    if (!r->exit.exited) return fail(Error::PasteFailed);
    if (r->exit.status != 0) {
        logging::warn("paste: key ", key, " exit code ", r->exit.status);
        return fail(Error::PasteFailed);
    }
    return {};
}

void releaseKeys() {
    process::Options opts;
    opts.timeout_ms = kKeyLimitMs;
    (void)process::run({"xdotool", "keyup", "ctrl", "shift", "v"}, opts);
}

Result<void> typeTextDirect(std::string_view text) {
    // "--" keeps a text that starts with "-" from being read as an option.
    // 12 ms between keys, and a key can take several events (a character outside the keymap
    // is mapped to a spare keycode first): a generous 60 ms per byte on top of the base.
    process::Options opts;
    opts.timeout_ms = process::limitMs(kKeyLimitMs, text.size(), 60.0);
    auto r = process::run({"xdotool", "type", "--clearmodifiers", "--delay", "12", "--", std::string(text)}, opts);
    process::explainMissingTool("xdotool", r);
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::TypeFailed);
    return {};
}

std::vector<unsigned long> keyWindows(unsigned long target) {
    std::vector<unsigned long> out;
    if (target) out.push_back(target);
    Display* d = xconn::openDisplay();
    if (!d) return out;
    Window focus = 0, deepest = 0;
    bool follows = false, inside = false;
    xconn::ErrorTrap trap;
    xconn::call([&] {
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        const Window root = DefaultRootWindow(d);
        follows = focus == PointerRoot || focus == root;
        deepest = descendPointer(d, [](Window) { return false; });
        // Keys go to the focus window, or to the window under the pointer inside it.
        for (Window y = deepest; !follows && focus > PointerRoot && y && y != root; y = parentOf(d, y))
            if (y == focus) inside = true;
    });
    xconn::closeDisplay(d);  // a lost connection is left as it is
    if (focus > PointerRoot && focus != target) out.push_back(focus);
    if (deepest && (follows || inside) && deepest != target && deepest != focus) out.push_back(deepest);
    return out;
}

Result<void> awaitTaken(clipboard::Offer& offer) {
    auto got = offer.awaitTaken(clipboard::kTakenBoundMs);
    if (!got) return fail(got.error());
    switch (*got) {
        case clipboard::Offer::Outcome::taken:
            if (offer.previousBack())
                logging::info("paste: the window took the text; the previous clipboard is back");
            else
                logging::info("paste: the window took the text; it stays on the clipboard");
            return {};
        case clipboard::Offer::Outcome::lost:
            // A clipboard manager that takes every new clipboard over does this too: the keys
            // went out, and the window may have fetched the text from it.
            logging::info("paste: another program took the clipboard before a window fetched the text; "
                          "whether the window got it is not known, and the previous clipboard is not put back "
                          "over the new one");
            return {};
        case clipboard::Offer::Outcome::not_taken: break;
    }
    if (offer.othersFetched() > 0)
        logging::info("paste: other programs than the window's fetched the text ", offer.othersFetched(),
                      " times after the keys");
    logging::warn("paste: no window took the text within ", clipboard::kTakenBoundMs / 1000,
                  " s; it stays on the clipboard");
    return fail(Error::PasteFailed);
}

Result<void> pasteText(std::string_view text, std::optional<std::string_view> window_id, bool* offered) {
    // Every child and wait here ends at once on a stop signal (process::cancelled), and the
    // sequence ends with Cancelled: nothing is pasted once the program was asked to end. The
    // window manager carries out the activation while the text is being offered.
    const int64_t asked_ms = fsutil::monoMs();
    const unsigned long window = windowId(window_id);
    (void)activateWindow(window);

    logging::info("paste: setting clipboard (", text.size(), " bytes)");
    auto offer = clipboard::Offer::start(text, clipboard::After::previous);
    if (!offer) return fail(offer.error());
    if (offered) *offered = true;

    // An activation the window manager has not carried out yet (it is busy) would send the
    // keys elsewhere.
    if (auto focused = awaitFocus(window, asked_ms); !focused) {
        offer->keepWords();
        return focused;
    }

    offer->keysComing(keyWindows(window));
    logging::info("paste: sending ctrl+shift+v then ctrl+v");
    auto key = sendPasteKey("ctrl+shift+v");
    if (!key && key.error() != Error::Timeout) key = sendPasteKey("ctrl+v");
    if (!key && key.error() == Error::Timeout) {
        // A key run that did not end (a stalled X server) may have pressed its chord all the
        // same: no other chord and no typing, which would paste twice; whether the window
        // fetched the text decides. Keys it left down are let go.
        releaseKeys();
    } else if (!key) {
        if (process::cancelled()) return fail(Error::Cancelled);
        // Typing leaves the text on the clipboard: the previous content is not put back.
        offer->keepWords();
        if (auto rc = typeTextDirect(text); !rc) return rc;
        logging::info("typed via slow xdotool fallback");
        return {};
    }
    // A window manager may have moved the focus while the keys went out.
    offer->keysComing(keyWindows(window));
    return awaitTaken(*offer);
}

}  // namespace app
