// Global keyboard shortcuts of the listen daemon on X11: an Xlib connection of our own, every
// configured chord grabbed on the root window under each Caps/Num-Lock combination, key
// presses turned into events, grabs released and renewed around actions, a liveness check,
// and the window that has the input focus.
//
// A hotkey string that names no key is left out (a keycode of 0 would grab the whole
// keyboard). A lost X server never ends the process: every call runs under a recovery point
// (xconn), the connection then reads as lost, every later call on it is a no-op, and closing
// it only forgets it (a dead connection is never touched again).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace hotkey {

enum class Event : uint8_t { transcribe = 0, command = 1, conversation = 2, research = 3, history = 4, snippets = 5, none = 6 };

std::string_view eventName(Event e);

struct Spec {
    int32_t keycode = 0;  // 0: the string names no key; never grabbed or matched
    uint32_t modifiers = 0;
};

inline constexpr uint32_t kShift = 0x01, kLock = 0x02, kControl = 0x04, kMod1 = 0x08, kMod2 = 0x10,
                          kMod3 = 0x20, kMod4 = 0x40, kMod5 = 0x80;
inline constexpr uint32_t kMatchMask = kShift | kControl | kMod1 | kMod4;  // 0x4D
// Every subset of Lock, Mod2, Mod3, Mod5, in the order the grabs are made.
inline constexpr uint32_t modifierCombos[16] = {0x00, 0x02, 0x10, 0x20, 0x80, 0x12, 0x22, 0x82,
                                                0x30, 0x90, 0xA0, 0x32, 0x92, 0xA2, 0xB0, 0xB2};
inline constexpr const char* kTranscribeAlias = "ctrl+alt+space";

// The key part of a hotkey string as an X11 keysym (NoSymbol = 0 for anything unknown).
unsigned long keysymFor(std::string_view key_token);
// Modifier mask of a hotkey string (tokens before the last "+").
uint32_t modifiersFor(std::string_view spec);
// Parses one hotkey string; keycode 0 when it names no key on this display.
Spec parseSpec(Display* display, std::string_view spec);


struct Grabbed {
    Display* display = nullptr;
    unsigned long root = 0;
    Spec transcribe, transcribe_alias, cmd, conversation, research, history, snippets;
    bool transcribe_alias_enabled = false;
    // Set from inside Xlib when the connection fails; heap-held so it survives moves.
    std::unique_ptr<bool> lost = std::make_unique<bool>(false);

    Grabbed() = default;
    Grabbed(Grabbed&& o) noexcept;
    Grabbed& operator=(Grabbed&& o) noexcept;  // closes what this record held
    Grabbed(const Grabbed&) = delete;
    Grabbed& operator=(const Grabbed&) = delete;
    ~Grabbed();  // close

    // The connection broke (or the process's X work was lost on another connection).
    bool isLost() const;
};

// Opens the display named by DISPLAY and grabs the six hotkeys (dictation, command,
// conversation, research, history, snippets) plus the fixed dictation alias. NoDisplay.
Result<Grabbed> grab(std::string_view transcribe, std::string_view command, std::string_view conversation,
                     std::string_view research, std::string_view history, std::string_view snippets);
void ungrab(Grabbed& g);
void regrab(Grabbed& g);
// Releases the grabs (when the connection still works) and closes it; safe to call twice.
void close(Grabbed& g);

Event decodeEvent(const Grabbed& g, const XEvent& ev);
// Handles the queued events without waiting; the first that matches a hotkey.
Event poll(Grabbed& g);
// Like poll, waiting up to timeout_ms for the connection to become readable.
Event pollWait(Grabbed& g, int32_t timeout_ms);
// False once the connection is known to be lost (hang-up, error, or Xlib reported it).
bool isAlive(Grabbed& g);
// The connection's descriptor, for callers that wait on it with other descriptors (-1 when
// closed or lost). Call poll first: events Xlib has already read leave nothing to wait for.
int connectionFd(const Grabbed& g);
// The focused window as a decimal id, or nothing (no focus, PointerRoot, lost connection).
std::optional<std::string> activeWindowId(Grabbed& g);
std::optional<std::string> activeWindowId(Display* display);

}  // namespace hotkey
