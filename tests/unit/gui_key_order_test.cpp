// Keys and characters reach every text input in the order they were typed, each with the
// modifiers held at that moment: a fast typist's keystrokes inside one slow idle frame keep
// their order, and a quick chord (Control released before the frame that sees the letter)
// still counts as a chord.
#include "gui_test_support.hpp"
#include "app/snippets_overlay.hpp"
#include "player_engine_test_support.hpp"

using namespace guitest;
using Kind = tk::KeyEvent::Kind;

namespace {

// One snapshot from a script: plain characters are typed, '\n' presses Enter, '\b' Backspace,
// '\t' Tab.
tk::Input script(std::u32string_view s) {
    tk::Input in;
    for (char32_t c : s) {
        if (c == U'\n')
            in.press(tk::Key::Enter);
        else if (c == U'\b')
            in.press(tk::Key::Backspace);
        else if (c == U'\t')
            in.press(tk::Key::Tab);
        else
            in.type(c);
    }
    return in;
}

class ToolkitEvents : public ::testing::Test {
protected:
    void SetUp() override {
        tk::testing::useRecordingBackend(true);
        ASSERT_TRUE(tk::openWindow(400, 300, "events", 0));
    }
    void TearDown() override {
        tk::closeWindow();
        tk::testing::useRecordingBackend(false);
    }
    void poll() {
        tk::beginFrame();
        tk::endFrame();
    }
};

}  // namespace

// The window system's events between two polls become one ordered list; Control pressed in an
// earlier poll and released before this one still marks the letter.
TEST_F(ToolkitEvents, OnePollKeepsOrderAndModifiersOfEachEvent) {
    tk::testing::injectKeyEvent(tk::Key::LeftControl, true);
    poll();
    ASSERT_EQ(tk::keyEvents().size(), 1u);
    tk::testing::injectKeyEvent(tk::Key::S, true);
    tk::testing::injectKeyEvent(tk::Key::S, false);
    tk::testing::injectKeyEvent(tk::Key::LeftControl, false);
    tk::testing::injectChar(U'`');
    tk::testing::injectChar(U'`');
    tk::testing::injectKeyEvent(tk::Key::Enter, true);
    tk::testing::injectChar(U'x');
    poll();
    EXPECT_FALSE(tk::keyDown(tk::Key::LeftControl));  // the level snapshot no longer has it
    auto ev = tk::keyEvents();
    ASSERT_EQ(ev.size(), 7u);
    EXPECT_TRUE(ev[0].pressed(tk::Key::S));
    EXPECT_TRUE(ev[0].control());
    EXPECT_EQ(ev[1].kind, Kind::Release);
    EXPECT_EQ(ev[2].kind, Kind::Release);
    EXPECT_EQ(ev[2].key, tk::Key::LeftControl);
    EXPECT_EQ(ev[3].kind, Kind::Char);
    EXPECT_FALSE(ev[3].control());
    EXPECT_TRUE(ev[5].pressed(tk::Key::Enter));
    EXPECT_EQ(ev[6].cp, U'x');
    // The next poll starts an empty list.
    poll();
    EXPECT_TRUE(tk::keyEvents().empty());
}

// The window manager's close that arrives in the same poll as the last keys typed before it
// waits one poll: a window loop `while (!shouldClose()) frame();` acts on those keys first. It
// waits once only, and a close on its own is seen at once.
TEST_F(ToolkitEvents, KeysTypedBeforeTheCloseAreSeenBeforeIt) {
    std::u32string seen;
    auto frame = [&] {
        for (char32_t c : tk::typed()) seen.push_back(c);
        poll();
    };
    tk::testing::injectChar(U'm');
    frame();
    tk::testing::injectChar(U'i');
    tk::testing::injectChar(U'n');
    tk::testing::injectKeyEvent(tk::Key::E, true);
    tk::testing::injectChar(U'e');
    tk::testing::injectCloseRequest();
    frame();
    int frames = 0;
    while (!tk::shouldClose() && frames < 10) {
        frame();
        ++frames;
    }
    EXPECT_EQ(seen, U"mine");
    EXPECT_EQ(frames, 1);

    // Input still arriving does not hold the close back a second time.
    tk::testing::injectChar(U'x');
    tk::testing::injectCloseRequest();
    poll();
    EXPECT_FALSE(tk::shouldClose());
    tk::testing::injectChar(U'y');
    poll();
    EXPECT_TRUE(tk::shouldClose());
    EXPECT_EQ(tk::typed().size(), 1u);

    // Nothing typed: the close counts in the poll that saw it.
    poll();
    EXPECT_FALSE(tk::shouldClose());
    tk::testing::injectCloseRequest();
    poll();
    EXPECT_TRUE(tk::shouldClose());
}

TEST_F(ToolkitEvents, TextAreaTakesKeysAndCharactersInTypingOrder) {
    auto a = std::make_unique<gui::TextArea>();
    a->clear();
    a->active = true;
    struct Case {
        std::u32string_view typed;
        std::string_view text;
    } cases[] = {
        {U"```\nx", "```\nx"},      // a fence then Enter keeps the fence on its line
        {U"ab\bc", "ac"},           // Backspace removes what was typed before it
        {U"\nab\n", "\nab\n"},
    };
    for (const auto& c : cases) {
        a->clear();
        tk::testing::setInput(script(c.typed));
        a->handleInput();
        EXPECT_EQ(a->slice(), c.text);
    }
}

namespace {
class GuiKeyOrder : public GuiFixture {};
}  // namespace

// A quick Control+S through the real poll path: Control goes down in one frame, S and both
// releases come before the next poll. The text typed before it in the same frame is saved.
TEST_F(GuiKeyOrder, QuickChordSavesWhatWasTypedBeforeIt) {
    open();
    tk::Rect text{content().x + 400, content().y + 300, 1, 1};
    step(click(text));
    ASSERT_TRUE(win->ed_state.activeEditor().active);
    tk::testing::setInput({});
    tk::testing::injectChar(U'h');
    tk::testing::injectChar(U'i');
    tk::testing::injectKeyEvent(tk::Key::LeftControl, true);
    gui::frame(*win);
    tk::testing::injectKeyEvent(tk::Key::S, true);
    tk::testing::injectKeyEvent(tk::Key::S, false);
    tk::testing::injectKeyEvent(tk::Key::LeftControl, false);
    gui::frame(*win);  // sees "hi" and Control
    gui::frame(*win);  // sees the chord
    EXPECT_EQ(readFile(data() / "untitled.md"), "hi");
    EXPECT_EQ(win->status.text(), "Saved as untitled.md");
    EXPECT_EQ(win->ed_state.activeEditor().slice(), "hi");  // the S was not typed
}

// Text typed before Tab stays in the field it was typed into; Enter saves what came before it.
TEST_F(GuiKeyOrder, SettingsFieldsTakeTheirOwnCharactersAcrossTabAndEnter) {
    open();
    step(keys({tk::Key::F5}));
    // Tab to the API key, type it, Tab to the URL, empty it, type one, Enter: all in one frame.
    tk::Input in0 = script(U"\tsk-1\t");
    in0.keys_down.set(static_cast<size_t>(tk::Key::LeftControl));
    in0.press(tk::Key::Backspace);
    in0.keys_down.reset(static_cast<size_t>(tk::Key::LeftControl));
    for (char32_t c : std::u32string_view(U"api\n")) c == U'\n' ? in0.press(tk::Key::Enter) : in0.type(c);
    step(in0);
    EXPECT_EQ(win->fields[0].slice(), "sk-1");
    EXPECT_EQ(win->fields[1].slice(), "api");
    EXPECT_EQ(win->active_field, 1);
    EXPECT_EQ(cfg.api_key, "sk-1");
    EXPECT_EQ(cfg.api_url, "api");
    EXPECT_EQ(win->status.text(), "Settings saved");
    // Control+Backspace empties, plain Backspace removes one byte, in order.
    tk::Input in = script(U"xyz\b");
    in.keys_down.set(static_cast<size_t>(tk::Key::LeftControl));
    in.press(tk::Key::Backspace);
    in.keys_down.reset(static_cast<size_t>(tk::Key::LeftControl));
    in.type(U'q');
    step(in);
    EXPECT_EQ(win->fields[1].slice(), "q");
}

namespace {
class PlayerKeyOrder : public vytest::PlayerEngine {
protected:
    void SetUp() override {
        vytest::PlayerEngine::SetUp();
        makeLibrary(3);
        state.status_timer = 0;
    }
    void TearDown() override {
        tk::testing::setInput(tk::Input{});
        vytest::PlayerEngine::TearDown();
    }
};
}  // namespace

// The search key and a fast query in one frame: the query gets every letter but the slash;
// after Enter the next key acts as a shortcut again.
TEST_F(PlayerKeyOrder, FocusKeyAndQueryInOneFrame) {
    tk::Input in;
    in.press(tk::Key::Slash);
    in.type(U'/');
    for (char32_t c : std::u32string_view(U"abc")) in.type(c);
    in.press(tk::Key::Backspace);
    in.type(U'd');
    in.press(tk::Key::Escape);
    in.press(tk::Key::S);
    tk::testing::setInput(in);
    bool shuffle = state.shuffle;
    player_tab::handleInput(state);
    EXPECT_EQ(state.query.view(), "abd");
    EXPECT_FALSE(state.editing_query);
    EXPECT_NE(state.shuffle, shuffle);
}

// The snippets query: characters, Backspace and Control+U in the order typed.
TEST(SnippetsKeyOrder, ControlUClearsOnlyWhatCameBeforeIt) {
    tk::testing::useRecordingBackend(true, {0, 0, 1920, 1080});
    std::vector<snippets::Snippet> loaded(2);
    loaded[0].text = "alpha";
    loaded[1].text = "beta";
    auto v = std::make_unique<overlay::SnippetsView>();
    overlay::initSnippetsView(*v, loaded);
    tk::Input in = script(U"xyz");
    in.keys_down.set(static_cast<size_t>(tk::Key::LeftControl));
    in.press(tk::Key::U);
    in.release(tk::Key::LeftControl);
    for (char32_t c : std::u32string_view(U"be")) in.type(c);
    tk::testing::setInput(in);
    overlay::handleSnippetsInput(*v);
    EXPECT_EQ(v->queryText(), "be");
    EXPECT_EQ(v->filtered_len, 1u);
    tk::testing::useRecordingBackend(false);
}
