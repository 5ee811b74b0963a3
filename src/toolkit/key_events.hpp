// Key presses as the X server delivered them, matched against what GLFW reported.
//
// GLFW 3.3's X11 back end loses real presses of one key typed in a quick burst: with an input
// context it drops a press whose server time is not later than the last press it took (a
// filter meant for an input method's duplicates; a burst has equal millisecond stamps), and it
// then drops the matching release because it thinks the key is up. A key it still thinks held
// turns a press into a repeat, which the toolkit ignores. The window layer records every key
// event of its X window as Xlib reads it off the connection and, as GLFW reports keys, puts
// back the presses and releases GLFW swallowed. The keyboard's own auto-repeat stays ignored:
// with detectable auto-repeat (which GLFW asks for) it arrives as presses of a key that is
// already down, without releases in between.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace toolkit::detail {

// One key event of the window as the X server sent it.
struct RawKey {
    uint8_t keycode = 0;
    bool press = false;
    bool sent = false;  // sent by a client (XSendEvent), not by the keyboard
    uint8_t mods = 0;   // GLFW modifier bits of the event's state (held before it)
};

// GLFW's key actions, spelled out so that the logic needs no GLFW header.
enum : int { kActRelease = 0, kActPress = 1, kActRepeat = 2 };

// A key event to hand to the toolkit's key callback.
struct KeyOut {
    int key = -1;  // GLFW key code
    int keycode = 0;
    int action = kActPress;  // kActPress or kActRelease
    int mods = 0;
};

// Matches GLFW's key reports to the recorded events. GLFW handles the events in the order they
// were read, so a report for the n-th recorded event means every one before it was handled
// too: those without a report were swallowed. Main thread only.
struct KeyRecovery {
    bool enabled = false;  // the server reports auto-repeat as presses only (detectable)

    void reset(bool detectable);
    // GLFW key code of an X keycode, as GLFW maps it; -1 unknown.
    void learn(int keycode, int key);
    int keyOf(int keycode) const;

    // An event read off the connection for the window.
    void recorded(const RawKey& k);
    // GLFW reported a key; what the toolkit is to see is appended to `out`.
    void reported(int key, int keycode, int action, int mods, std::vector<KeyOut>& out);
    // After GLFW's event loop: `all_handled` when Xlib's queue is empty (every recorded event
    // went through GLFW); `focused` whether the window still has the keyboard focus.
    void pollDone(bool all_handled, bool focused, std::vector<KeyOut>& out);

    std::size_t pendingCount() const { return fifo.size() - head; }
    // Presses put back since reset (a figure for tests).
    std::size_t restored = 0;

  private:
    struct Entry {
        RawKey raw;
        bool reported = false;
    };
    static constexpr std::size_t kMaxPending = 8192;  // a flood beyond this is passed through as GLFW sees it
    std::vector<Entry> fifo;
    std::size_t head = 0;  // entries before it were handled by GLFW
    bool overflow = false;
    bool had_focus = true;
    int16_t key_of[256];
    bool raw_down[256] = {};  // the server's view: pressed and not released
    bool acted_down[256] = {};  // the toolkit was told pressed and not yet released

    void swallowed(const RawKey& k, std::vector<KeyOut>& out);
    void handleUpTo(std::size_t j, std::vector<KeyOut>& out);
    std::size_t find(int keycode, bool press) const;
    void emit(int key, int keycode, int action, int mods, std::vector<KeyOut>& out);
};

// The window layer's hooks around glfwPollEvents (x11_events.cpp).
void x11EventsBeforePoll();
void x11EventsAfterPoll();
// Waits until the window's X connection has an event to read or the monotonic clock reaches
// until_ns, whichever comes first; true when there is something to read. Without a usable
// connection it returns false at once (the caller sleeps instead).
bool waitForXEvents(int64_t until_ns);
// Presses put back for the current window (tests).
std::size_t keyPressesRestored();

}  // namespace toolkit::detail
