// Hotkey strings and key-event decoding (the X server itself is exercised in tests/proc).
#include "hotkey.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

using hotkey::Event;

TEST(HotkeyParse, ModifiersAndKeys) {
    // The masks are X11 modifier bits: Shift 0x01, Control 0x04, Mod1 (Alt) 0x08, Mod4 (Super)
    // 0x40. So "control+option+win" gives 0x04 + 0x08 + 0x40 = 0x4C. Repeated names set the same
    // bit once, and unknown ones such as "hyper" add nothing.
    struct Case { const char* spec; uint32_t mods; unsigned long sym; } cases[] = {
        {"ctrl+shift+d", 0x05, XK_d},
        {"ctrl+alt+space", 0x0C, XK_space},
        {"ctrl+shift+alt+h", 0x0D, XK_h},
        {"CTRL+SHIFT+ALT+H", 0x0D, XK_h},
        {"control+option+win+Return", 0x4C, XK_Return},
        {"meta+super+enter", 0x40, XK_Return},
        {"Esc", 0, XK_Escape},
        {"escape", 0, XK_Escape},
        {"ctrl+ctrl+7", 0x04, XK_7},
        {"++shift+z", 0x01, XK_z},
        {"hyper+ctrl+a", 0x04, XK_a},
        {"ctrl + shift + d", 0, NoSymbol},  // spaces belong to the tokens
        {"", 0, NoSymbol},
        {"ctrl+", 0x04, NoSymbol},
        {"ctrl+f13", 0x04, NoSymbol},
        {"ctrl+@", 0x04, NoSymbol},
        {"ctrl+é", 0x04, NoSymbol},
    };
    for (auto& c : cases) {
        std::string_view s = c.spec;
        // The modifiers are read from the whole string, the key only from what follows the last
        // plus. "ctrl+" therefore leaves an empty key name and NoSymbol, while "Esc" is all key.
        auto plus = s.rfind('+');
        EXPECT_EQ(hotkey::modifiersFor(s), c.mods) << c.spec;
        EXPECT_EQ(hotkey::keysymFor(plus == std::string_view::npos ? s : s.substr(plus + 1)), c.sym) << c.spec;
    }
    // Without a display nothing resolves to a keycode, so nothing can be grabbed.
    EXPECT_EQ(hotkey::parseSpec(nullptr, "ctrl+shift+d").keycode, 0);
}

namespace {

// XEvent is a union, and the key fields are filled whatever the type. The ButtonPress case thus
// carries a matching code and state, and only the type can rule it out.
XEvent keyEvent(int type, unsigned keycode, unsigned state) {
    XEvent ev{};
    ev.type = type;
    ev.xkey.keycode = keycode;
    ev.xkey.state = state;
    return ev;
}

}  // namespace

TEST(HotkeyDecode, MatchesInOrderIgnoringLockBits) {
    hotkey::Grabbed g;  // no display: decoding needs only the pairs
    g.transcribe = {40, 0x05};
    g.transcribe_alias = {65, 0x0C};
    g.transcribe_alias_enabled = true;
    g.cmd = {44, 0x0C};
    g.conversation = {65, 0x0D};
    g.research = {44, 0x0C};  // same as command: command comes first
    g.history = {43, 0x0D};
    g.snippets = {0, 0x04};   // names no key: never matches
    // Lock 0x02, Mod2 0x10, Mod3 0x20 and Mod5 0x80 are ignored, so 0x0D | 0x02 still matches
    // history. The other bits must match exactly: 0x0D differs from 0x05 by Alt, and on key 65
    // Shift alone separates conversation from the alias.
    struct Case { int type; unsigned code, state; Event want; } cases[] = {
        {KeyPress, 40, 0x05, Event::transcribe},
        {KeyPress, 40, 0x05 | 0x02 | 0x10 | 0x20 | 0x80, Event::transcribe},
        {KeyRelease, 40, 0x05, Event::none},
        {KeyPress, 40, 0x0D, Event::none},  // extra Alt
        {KeyPress, 40, 0x04, Event::none},
        {KeyPress, 65, 0x0C, Event::transcribe},
        {KeyPress, 65, 0x0D, Event::conversation},
        {KeyPress, 44, 0x0C, Event::command},
        {KeyPress, 43, 0x0D | 0x02, Event::history},
        {KeyPress, 0, 0x04, Event::none},
        {ButtonPress, 40, 0x05, Event::none},
    };
    for (auto& c : cases)
        EXPECT_EQ(hotkey::decodeEvent(g, keyEvent(c.type, c.code, c.state)), c.want)
            << c.type << " " << c.code << " " << c.state;
    // The alias keeps its pair, so the flag alone must stop the match; no other binding here has
    // 65 with 0x0C.
    g.transcribe_alias_enabled = false;
    EXPECT_EQ(hotkey::decodeEvent(g, keyEvent(KeyPress, 65, 0x0C)), Event::none);
}

TEST(HotkeyDecode, NoDisplayCallsAreHarmless) {
    // A default Grabbed has no display, and Xlib would crash on a null one, so each call has to
    // return before reaching it. The last three have no result to check: getting past them is the
    // test.
    hotkey::Grabbed g;
    EXPECT_EQ(hotkey::poll(g), Event::none);
    EXPECT_FALSE(hotkey::isAlive(g));
    EXPECT_FALSE(hotkey::activeWindowId(g));
    hotkey::ungrab(g);
    hotkey::regrab(g);
    hotkey::close(g);
}
