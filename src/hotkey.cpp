/*
 * Turns chord texts such as "ctrl+space" into X11 key grabs on the root window, and the key
 * presses that come back into events. grab opens a connection, parses the chords and grabs them;
 * poll and pollWait then read the queue, while ungrab and regrab let the keys go and take them
 * again with the same parsed chords. A Grabbed owns its display connection and hands it on when
 * moved. Requests to the server run inside xconn::call, and once the connection counts as lost
 * these functions return an empty result instead of using it.
 */
#include "hotkey.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/xconn.hpp"

namespace hotkey {

// The switch has no default, so a compiler can warn when a new event lacks a name. The views point
// at literals and stay valid for good.
std::string_view eventName(Event e) {
    switch (e) {
        case Event::transcribe: return "transcribe";
        case Event::command: return "command";
        case Event::conversation: return "conversation";
        case Event::research: return "research";
        case Event::history: return "history";
        case Event::snippets: return "snippets";
        case Event::none: break;
    }
    return "none";
}

// ---------------------------------------------------------------- parsing

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
    // The lengths are compared first because a string_view need not end in a zero byte;
    // strncasecmp is then held to that length.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Knows single letters, digits and a few named keys; anything else gives NoSymbol. Both cases of a
// letter give the lowercase keysym, so "ctrl+R" means the same as "ctrl+r" and shift has to be
// written out.
unsigned long keysymFor(std::string_view t) {
    if (t.size() == 1) {
        char c = t[0];
        if (c >= 'a' && c <= 'z') return XK_a + static_cast<unsigned long>(c - 'a');
        if (c >= 'A' && c <= 'Z') return XK_a + static_cast<unsigned long>(c - 'A');
        if (c >= '0' && c <= '9') return XK_0 + static_cast<unsigned long>(c - '0');
        return NoSymbol;
    }
    if (equalsNoCase(t, "space")) return XK_space;
    if (equalsNoCase(t, "return") || equalsNoCase(t, "enter")) return XK_Return;
    if (equalsNoCase(t, "escape") || equalsNoCase(t, "esc")) return XK_Escape;
    return NoSymbol;
}

// Reads the words before the last '+', which splits off the key. "ctrl+shift+r" leaves
// "ctrl+shift" and gives kControl | kShift. Unknown words add nothing and raise no error, and
// spaces are not trimmed, so "ctrl " matches no modifier.
uint32_t modifiersFor(std::string_view spec) {
    uint32_t mods = 0;
    size_t last = spec.rfind('+');
    if (last == std::string_view::npos) return 0;
    std::string_view head = spec.substr(0, last);
    size_t i = 0;
    // The <= lets the loop end on its own: the last word sets `i` to head.size() + 1.
    while (i <= head.size()) {
        size_t j = head.find('+', i);
        if (j == std::string_view::npos) j = head.size();
        std::string_view tok = head.substr(i, j - i);
        if (equalsNoCase(tok, "ctrl") || equalsNoCase(tok, "control")) mods |= kControl;
        else if (equalsNoCase(tok, "shift")) mods |= kShift;
        else if (equalsNoCase(tok, "alt") || equalsNoCase(tok, "option")) mods |= kMod1;
        else if (equalsNoCase(tok, "super") || equalsNoCase(tok, "meta") || equalsNoCase(tok, "win")) mods |= kMod4;
        i = j + 1;
    }
    return mods;
}

// Keycode 0 in the result means "no key", either because the name is unknown or because the
// keyboard has no key for it; grabbing and decoding skip such entries. The function does not set
// up a recovery point itself; grab calls it inside one.
Spec parseSpec(Display* display, std::string_view spec) {
    Spec s;
    s.modifiers = modifiersFor(spec);
    size_t last = spec.rfind('+');
    std::string_view key = last == std::string_view::npos ? spec : spec.substr(last + 1);
    unsigned long sym = keysymFor(key);
    // NoSymbol must never reach XKeysymToKeycode: depending on the mapping it can give 0,
    // which a grab reads as "any key".
    if (sym != NoSymbol && display) s.keycode = static_cast<uint8_t>(XKeysymToKeycode(display, sym));
    return s;
}

// ---------------------------------------------------------------- grabs

namespace {

// The grabbed pairs in decoding order, with the event each gives.
template <typename Fn>
void forEachKey(const Grabbed& g, Fn fn) {
    // The order here settles ties: decodeEvent takes the first entry that matches.
    fn(g.transcribe, Event::transcribe);
    if (g.transcribe_alias_enabled) fn(g.transcribe_alias, Event::transcribe);
    fn(g.cmd, Event::command);
    fn(g.conversation, Event::conversation);
    fn(g.research, Event::research);
    fn(g.history, Event::history);
    fn(g.snippets, Event::snippets);
}

// Inside a recovery point (xconn::call).
void grabAll(Grabbed& g) {
    // X compares a grab with the exact modifier state, so a chord must be grabbed again with each
    // extra mask that should not matter. decodeEvent drops such bits through kMatchMask.
    for (uint32_t combo : modifierCombos) {
        forEachKey(g, [&](const Spec& s, Event) {
            // Keycode 0 is AnyKey in X, so grabbing it would take the whole keyboard.
            if (s.keycode == 0) return;
            // The asynchronous modes let keyboard and pointer events go on normally while the
            // grabbed key is held.
            XGrabKey(g.display, s.keycode, s.modifiers | combo, g.root, False, GrabModeAsync, GrabModeAsync);
        });
    }
}

}  // namespace

Grabbed::Grabbed(Grabbed&& o) noexcept
    : display(o.display), root(o.root), transcribe(o.transcribe), transcribe_alias(o.transcribe_alias),
      cmd(o.cmd), conversation(o.conversation), research(o.research), history(o.history),
      snippets(o.snippets), transcribe_alias_enabled(o.transcribe_alias_enabled), lost(std::move(o.lost)) {
    // Without a display the moved-from object's destructor does nothing, so the connection is
    // closed once, by its new owner.
    o.display = nullptr;
}

Grabbed& Grabbed::operator=(Grabbed&& o) noexcept {
    if (this != &o) {
        // Our own grabs and connection must go before the pointer is overwritten, or nothing could
        // close them later. The self check keeps a self-move from closing the connection it should
        // keep.
        close(*this);
        display = o.display;
        root = o.root;
        transcribe = o.transcribe;
        transcribe_alias = o.transcribe_alias;
        cmd = o.cmd;
        conversation = o.conversation;
        research = o.research;
        history = o.history;
        snippets = o.snippets;
        transcribe_alias_enabled = o.transcribe_alias_enabled;
        lost = std::move(o.lost);
        o.display = nullptr;
    }
    return *this;
}

Grabbed::~Grabbed() { close(*this); }

// Lost is either this record's own flag or the state xconn keeps for the process. The latter
// counts only while a display is held.
bool Grabbed::isLost() const { return (lost && *lost) || (display && xconn::lost()); }

Result<Grabbed> grab(std::string_view transcribe, std::string_view command, std::string_view conversation,
                     std::string_view research, std::string_view history, std::string_view snippets) {
    Display* d = xconn::openDisplay();
    if (!d) return fail(Error::NoDisplay);
    Grabbed g;
    // From here on `g` owns the connection, so its destructor handles it on each early return.
    g.display = d;
    // A server gone during set-up leaves a record that reads as lost; it is dropped here.
    bool ok = xconn::call([&] {
        g.root = RootWindow(d, DefaultScreen(d));
        g.transcribe = parseSpec(d, transcribe);
        g.transcribe_alias = parseSpec(d, kTranscribeAlias);
        g.cmd = parseSpec(d, command);
        g.conversation = parseSpec(d, conversation);
        g.research = parseSpec(d, research);
        g.history = parseSpec(d, history);
        g.snippets = parseSpec(d, snippets);
    });
    if (!ok) return fail(Error::NoDisplay);
    // When the dictation chord is the alias itself, the pair is left out: it would be the same
    // grab twice.
    g.transcribe_alias_enabled = g.transcribe_alias.keycode != g.transcribe.keycode ||
                                 g.transcribe_alias.modifiers != g.transcribe.modifiers;

    struct Named { std::string_view role, text; const Spec& spec; } named[] = {
        {"dictation", transcribe, g.transcribe}, {"command", command, g.cmd},
        {"conversation", conversation, g.conversation}, {"research", research, g.research},
        {"history", history, g.history}, {"snippets", snippets, g.snippets},
    };
    // A chord that names no key is no error; the others are still grabbed.
    for (auto& n : named)
        if (n.spec.keycode == 0) logging::warn(n.role, " hotkey \"", n.text, "\" names no key; not grabbed");

    // The server refuses a grab another client holds with BadAccess; the sync collects them.
    xconn::ErrorTrap trap;
    if (!xconn::call([&] {
            grabAll(g);
            // Xlib sends requests late and a refusal comes back later still. The round trip forces
            // both to happen while the trap is in place.
            XSync(d, False);
        }))
        return fail(Error::NoDisplay);
    // A refused chord is only logged, and the caller gets a working record for the rest.
    if (trap.saw(BadAccess)) logging::warn("one or more hotkeys are already owned by another app or desktop shortcut");
    return g;
}

void ungrab(Grabbed& g) {
    if (!g.display || g.isLost()) return;
    (void)xconn::call([&] {
        forEachKey(g, [&](const Spec& s, Event) {
            // AnyModifier releases the key with every modifier set at once, so the loop over
            // modifierCombos is not needed here.
            if (s.keycode != 0) XUngrabKey(g.display, s.keycode, AnyModifier, g.root);
        });
        // Nothing here waits for a reply, so without the flush the requests could stay in Xlib's
        // buffer and the keys would remain grabbed.
        XFlush(g.display);
    });
}

void regrab(Grabbed& g) {
    if (!g.display || g.isLost()) return;
    // Grabs refused meanwhile (another client took a chord) are noted and dropped here.
    xconn::ErrorTrap trap;
    (void)xconn::call([&] {
        grabAll(g);
        XFlush(g.display);
    });
}

void close(Grabbed& g) {
    if (!g.display) return;
    // A lost connection is never touched again, not even closed: its memory is leaked.
    if (!g.isLost()) {
        ungrab(g);
        xconn::closeDisplay(g.display);
    }
    // Makes a second close, and the destructor after an explicit one, do nothing.
    g.display = nullptr;
}

// ---------------------------------------------------------------- events

Event decodeEvent(const Grabbed& g, const XEvent& ev) {
    if (ev.type != KeyPress) return Event::none;
    const int32_t code = static_cast<int32_t>(ev.xkey.keycode);
    // Bits outside the mask are dropped, and the rest must equal the chord exactly: with "ctrl+r"
    // set, ctrl+shift+r does not match.
    const uint32_t state = ev.xkey.state & kMatchMask;
    Event found = Event::none;
    forEachKey(g, [&](const Spec& s, Event e) {
        // With the same chord set for command and history, command wins, as it comes first in
        // forEachKey.
        if (found == Event::none && s.keycode != 0 && s.keycode == code && s.modifiers == state) found = e;
    });
    return found;
}

Event poll(Grabbed& g) {
    if (!g.display || g.isLost()) return Event::none;
    Event found = Event::none;
    (void)xconn::call([&] {
        // XNextEvent blocks on an empty queue, so it is called only after XPending has reported an
        // event. Events that match no chord are thrown away.
        while (XPending(g.display) > 0) {
            XEvent ev;
            XNextEvent(g.display, &ev);
            found = decodeEvent(g, ev);
            // Leaves the events behind this one in the queue for the next call, so two quick
            // presses give two results.
            if (found != Event::none) return;
        }
    });
    return found;
}

Event pollWait(Grabbed& g, int32_t timeout_ms) {
    // The queue comes first: events Xlib has already read no longer make the socket readable, and
    // waiting on it would miss them until more data came.
    Event e = poll(g);
    if (e != Event::none) return e;
    if (!g.display || g.isLost()) {
        // Keep the caller's pace instead of spinning on a dead descriptor.
        fsutil::sleepMs(std::max<int32_t>(timeout_ms, 0));
        return Event::none;
    }
    pollfd pfd{ConnectionNumber(g.display), POLLIN, 0};
    int rc;
    do {
        pfd.revents = 0;
        // A signal restarts the wait with the full timeout, so the call can take longer than
        // asked. A negative timeout waits without limit.
        rc = ::poll(&pfd, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return Event::none;
    // The data that ended the wait may hold no hotkey, so `none` can come back before the time is
    // up.
    return poll(g);
}

// Meant for a caller's own poll set: ::poll skips entries with a negative descriptor, so -1 can be
// put in as it is.
int connectionFd(const Grabbed& g) {
    if (!g.display || g.isLost()) return -1;
    return ConnectionNumber(g.display);
}

bool isAlive(Grabbed& g) {
    if (!g.display || g.isLost()) return false;
    // No events are asked for, because ::poll reports POLLHUP and POLLERR anyway; with a timeout
    // of 0 this only looks and does not wait or read.
    pollfd pfd{ConnectionNumber(g.display), 0, 0};
    int rc;
    do {
        pfd.revents = 0;
        rc = ::poll(&pfd, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || (pfd.revents & (POLLHUP | POLLERR))) {
        // The server hung up: every connection of the process went with it.
        *g.lost = true;
        xconn::markLost();
        return false;
    }
    return true;
}

// Gives the id of the window with the keyboard focus as a decimal number. The None and PointerRoot
// values stand for "no window" and "whatever is under the pointer", so they give no id.
std::optional<std::string> activeWindowId(Display* display) {
    if (!display) return std::nullopt;
    Window focus = None;
    int revert = 0;
    Status got = 0;
    if (!xconn::call([&] { got = XGetInputFocus(display, &focus, &revert); })) return std::nullopt;
    if (!got) return std::nullopt;
    if (focus == None || focus == PointerRoot) return std::nullopt;
    try {
        return std::to_string(static_cast<unsigned long>(focus));
    } catch (...) {
        // Building the string can run out of memory; the caller then gets "no window" rather than
        // an exception.
        return std::nullopt;
    }
}

std::optional<std::string> activeWindowId(Grabbed& g) {
    if (g.isLost()) return std::nullopt;
    auto id = activeWindowId(g.display);
    // A connection that broke during the call gives no trustworthy answer.
    if (g.isLost()) return std::nullopt;
    return id;
}

}  // namespace hotkey
