// Input: the GLFW callbacks that fill the pending snapshot, the poll that makes it current
// (with queued test input merged in), and the queries on the current snapshot.
#include <GLFW/glfw3.h>

#include <algorithm>

#include "toolkit/internal.hpp"
#include "toolkit/key_events.hpp"

namespace toolkit {
namespace detail {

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
using detail::onX;

namespace {

void pushEvent(Input& in, const KeyEvent& ev) {
    if (in.events.size() < kMaxKeyEvents) in.events.push_back(ev);
}

// Modifiers of the last key event: a typed character comes right after the press that made it.
uint8_t g_last_key_mods = 0;

}  // namespace

namespace detail {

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


}  // namespace detail

namespace {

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

// GLFW's event loop, with the key presses it swallows put back and the window's visibility
// followed (x11_events.cpp).
void pollEvents() {
    detail::x11EventsBeforePoll();
    glfwPollEvents();
    detail::x11EventsAfterPoll();
}

}  // namespace

namespace detail {

// One poll: the events since the last poll become the current snapshot.
void poll() {
    auto& s = st();
    ++s.polls;
    onX([] { pollEvents(); });
    Input& c = s.cur;
    Input& p = s.pending;
    // A close request that came in the same poll as input waits for the next poll: the window
    // acts first on what the user did before closing it (a slow frame gathers the last keys
    // typed and the window manager's close together). It waits once only.
    bool with_input = p.typed_count > 0 || !p.events.empty() || p.keys_pressed.any() || !p.dropped.empty();
    for (int i = 0; i < 3; ++i) with_input = with_input || p.mouse_pressed[i] || p.mouse_released[i];
    const bool defer_close = p.close_requested && with_input && !s.close_deferred;
    s.close_deferred = defer_close;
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
    c.close_requested = p.close_requested && !defer_close;
    detail::clearEdges(p);
    p.close_requested = defer_close;
    if (!s.queued.empty()) {
        mergeQueued(c, s.queued.front(), s.recording);
        s.queued.pop_front();
    }
    if (s.exit_key && c.keys_pressed.test(static_cast<size_t>(Key::Escape))) c.close_requested = true;
}

// A window that takes input again must not see what happened before: drain what the server
// queued meanwhile and drop every edge.
void dropStaleInput() {
    onX([] { pollEvents(); });
    detail::clearEdges(st().pending);
    detail::clearEdges(st().cur);
    st().close_deferred = false;
    st().pending.keys_down.reset();
    st().cur.keys_down.reset();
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

void setExitKeyEnabled(bool on) { st().exit_key = on; }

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

}  // namespace toolkit
