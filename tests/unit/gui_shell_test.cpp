// Settings window shell: layout, adaptive frame rate, status line, wrapped text blocks, the
// loading screen, navigation by keys and clicks, and the write-back at close.
#include "gui_test_support.hpp"

#include <unistd.h>

#include "ffplay_output.hpp"

using namespace guitest;

// Checks the settings window's layout, frame pacing, status line and text wrapping against fixed
// numbers, then runs the whole window. The early tests call the gui functions directly, and the
// wrapping test also records what gets drawn. The GuiShell tests open a window through the
// fixture, feed it input one frame per step, and then look at the drawn texts, the window's state
// or the files on disk. Order matters there: monitor size, environment and files are prepared
// before the window opens, and a text can be found only after a step has drawn it.
TEST(GuiLayout, MarginsContentAndButtons) {
    // Widths 1200 and 1199 sit on either side of the switch in outer margin, from 20 down to 14.
    // The gap under the bar changes with it: content starts at 90 (20 + 56 + 14) or at 80 (14 + 56
    // + 10).
    struct Case {
        int sw, sh;
        gui::Rect nav, content;
        float bw, first_x, second_x;
    } cases[] = {
        {1440, 980, {20, 20, 1400, 56}, {20, 90, 1400, 848}, 268, 28, 306},
        {1200, 800, {20, 20, 1160, 56}, {20, 90, 1160, 668}, 220, 28, 258},
        {1199, 800, {14, 14, 1171, 56}, {14, 80, 1171, 684}, 223, 22, 255},
        {800, 600, {14, 14, 772, 56}, {14, 80, 772, 484}, 143, 22, 175},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sw);
        auto l = gui::buildFrameLayout(c.sw, c.sh);
        EXPECT_EQ(l.nav.x, c.nav.x);
        EXPECT_EQ(l.nav.width, c.nav.width);
        EXPECT_EQ(l.nav.height, 56);
        EXPECT_EQ(l.content.y, c.content.y);
        EXPECT_EQ(l.content.width, c.content.width);
        EXPECT_EQ(l.content.height, c.content.height);
        // Expected widths are whole numbers. At 1440 the bar is 1400 wide; less 8 at both ends and
        // four gaps of 10 that leaves 1344, and a fifth of it, 268.8, is cut to 268. The next
        // button therefore starts 278 further right, at 306.
        EXPECT_EQ(l.nav_buttons[0].width, c.bw);
        EXPECT_EQ(l.nav_buttons[0].x, c.first_x);
        EXPECT_EQ(l.nav_buttons[1].x, c.second_x);
        EXPECT_FALSE(l.nav_vertical);
    }
    auto l = gui::buildFrameLayout(1440, 980);
    float xs[5] = {28, 306, 584, 862, 1140};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(l.nav_buttons[i].x, xs[i]);
}

TEST(GuiFrameRate, IdleInputStatusAndRealtime) {
    uint32_t idle = 0;
    int32_t fps = 60;
    // Feeds each returned rate back in as the current one and keeps the idle count between calls,
    // as a running frame loop would. The order of the calls below is therefore part of the test.
    auto next = [&](bool input, bool status, bool realtime) { return fps = gui::frameRateTarget(idle, fps, input, status, realtime); };
    EXPECT_EQ(next(true, false, false), 60);
    for (int i = 1; i <= 30; ++i) EXPECT_EQ(next(false, false, false), 60) << i;
    EXPECT_EQ(next(false, false, false), 8);  // the 31st idle frame
    EXPECT_EQ(next(false, false, false), 8);
    EXPECT_EQ(next(true, false, false), 60);  // any input brings 60 back at once
    // A status keeps 60 while it shows; the count starts once it is gone.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(next(false, true, false), 60);
    // The 100 status frames must not have used up any of the idle allowance, so a full 30 frames
    // at 60 follow before the drop to 8.
    for (int i = 1; i <= 30; ++i) EXPECT_EQ(next(false, false, false), 60);
    EXPECT_EQ(next(false, false, false), 8);
    // Realtime drawing holds 30, with or without input.
    EXPECT_EQ(next(false, false, true), 30);
    EXPECT_EQ(next(true, false, true), 30);
    // Realtime frames leave the idle count at zero, so a later quiet spell starts counting from
    // the beginning.
    EXPECT_EQ(idle, 0u);
}

TEST(GuiStatus, ShownForFourSecondsAndCut) {
    gui::Status s;
    gui::setStatus(s, "Saved", gui::SUCCESS);
    EXPECT_EQ(s.text(), "Saved");
    EXPECT_FLOAT_EQ(s.timer, 4.0f);
    // 39 steps of 0.1 take the timer from 4.0 to about 0.1, so the message must still be there.
    for (int i = 0; i < 39; ++i) gui::tickStatus(s, 0.1f);
    EXPECT_EQ(s.len, 5u);
    gui::tickStatus(s, 0.2f);  // the 40th step (about 0.1 left after 39 float steps)
    // A second step makes sure of the expiry: each 0.2 counts as 0.1 at most, and float rounding
    // may leave a sliver after the first.
    gui::tickStatus(s, 0.2f);
    EXPECT_EQ(s.len, 0u);
    // A frame that blocked for seconds counts as at most 100 ms: the message is still seen.
    gui::setStatus(s, "Retranscribe failed: NoApiKey", gui::DANGER);
    gui::tickStatus(s, 8.0f);
    EXPECT_FLOAT_EQ(s.timer, 3.9f);
    EXPECT_EQ(s.text(), "Retranscribe failed: NoApiKey");
    std::string longer(300, 'x');
    gui::setStatus(s, longer, gui::DANGER);
    // 300 characters exceed the fixed capacity; the text is cut to kCap instead of being refused
    // or written past the end.
    EXPECT_EQ(s.len, gui::Status::kCap);
}

TEST(GuiWidgets, WrappedTextBlockCutsByCharacters) {
    // The recording backend keeps the draw calls so that texts() can return them. It is switched
    // on before the window opens and off again after it closes, so that later tests don't inherit
    // it.
    tk::testing::useRecordingBackend(true);
    ASSERT_TRUE(tk::openWindow(800, 600, "t", 0));
    auto draw = [](std::string_view text) {
        tk::beginFrame();
        // size 14: 320 / 8 = 40 characters a line; 70 / 20 = 3 lines
        gui::drawWrappedTextBlock(text, 10, 20, 320, 70, 14, gui::FG);
        tk::endFrame();
        return texts();
    };
    std::string many(5000, 'a');
    // The repeating alphabet gives the lines different starts: offsets 0, 40 and 80 fall on 'a',
    // 'o' and 'c'. A repeated or shifted line would not match.
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<char>('a' + i % 26);
    auto lines = draw(many);
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].text, many.substr(i * 40, 40));
        EXPECT_EQ(lines[i].a.y, 20 + 20 * static_cast<float>(i));
    }
    // The literal is split after \x01 because 'c' is a hex digit and would otherwise become part
    // of the escape. The control character disappears, while tab and newline each become a space.
    lines = draw(std::string("ab\x01" "c\td\ne", 8));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "abc d e");
    EXPECT_TRUE(draw("\x01\x02\x1b").empty());
    tk::closeWindow();
    tk::testing::useRecordingBackend(false);
}

class GuiShell : public GuiFixture {};

TEST_F(GuiShell, OpensMaximizedWithIconAndIgnoresEscape) {
    useMonitor(1280, 800);
    open();
    EXPECT_TRUE(tk::testing::windowFlags() & tk::kResizable);
    EXPECT_TRUE(tk::testing::windowFlags() & tk::kMsaa4x);
    EXPECT_EQ(tk::width(), 1280);
    EXPECT_EQ(tk::height(), 800);
    EXPECT_GT(tk::testing::iconSize().x, 0);
    EXPECT_TRUE(gui::fontLoaded());
    EXPECT_TRUE(fs::is_directory(data()));
    step(keys({tk::Key::Escape}));
    EXPECT_FALSE(tk::shouldClose());
    EXPECT_TRUE(drew("Start typing, or send a recent transcript here from the Last Spoken tab."));
    EXPECT_TRUE(drew("[F1] Editor  [F2] Conversations  [F3] Recent  [F4] Player  [F5] Settings  [Ctrl+S] Save"));
}

TEST_F(GuiShell, LoadingScreenTakesTabClicksWithoutTouchingTheEditor) {
    // Holds initialisation back so that the loading screen stays up for as long as the test needs
    // it.
    world().hold_init = true;
    ASSERT_TRUE(gui::setUp(*win, cfg, services));
    step();
    EXPECT_FALSE(win->init_done.load());
    EXPECT_TRUE(drew("Loading data..."));
    // The animation may be in any of its phases when the frame is drawn, so zero to three dots are
    // accepted.
    bool dots = drew("Loading") || drew("Loading.") || drew("Loading..") || drew("Loading...");
    EXPECT_TRUE(dots);
    // The Settings button during loading: the tab switches, the real editor is untouched.
    step(click(layout().nav_buttons[4]));
    EXPECT_EQ(win->active_tab, gui::Tab::settings);
    step(click(layout().nav_buttons[0]));
    EXPECT_EQ(win->active_tab, gui::Tab::editor);
    EXPECT_TRUE(win->loading_dummy_editor.active);
    EXPECT_FALSE(win->ed_state.files[0].editor.active);
    step(click(layout().nav_buttons[2]));
    world().hold_init = false;
    // Initialisation finishes on its own time, so frames are run until the flag is set. The limit
    // of 2000 rounds turns a hang into a failed check.
    for (int i = 0; i < 2000 && !win->init_done.load(); ++i) {
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    step();
    EXPECT_TRUE(drew("Last Spoken"));  // opened directly on the Recent tab
}

TEST_F(GuiShell, FunctionKeysLastOneWins) {
    open();
    // Both keys arrive in the same frame, and the later tab, F5, must win over F1.
    step(keys({tk::Key::F1, tk::Key::F5}));
    EXPECT_EQ(win->active_tab, gui::Tab::settings);
    step(keys({tk::Key::F2}));
    EXPECT_TRUE(drew("Conversations"));
    step(keys({tk::Key::F3}));
    EXPECT_TRUE(drew("Last Spoken"));
    step(keys({tk::Key::F4}));
    EXPECT_TRUE(drew("Loading player library"));  // no media player built in
    step(keys({tk::Key::F1}));
    EXPECT_TRUE(win->ed_state.activeEditor().active);
    step(click(layout().nav_buttons[3]));
    EXPECT_EQ(win->active_tab, gui::Tab::player);
    // Leaving the Editor tab by a click must also take the focus away, or typing on another tab
    // would still reach the text.
    EXPECT_FALSE(win->ed_state.activeEditor().active);
}

TEST_F(GuiShell, StatusLineRightAlignedInItsColour) {
    open();
    gui::setStatus(win->status, "Settings saved", gui::SUCCESS);
    step();
    const Cmd* c = findText("Settings saved");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->color, gui::SUCCESS);
    // The right edge of the text stays 24 from the window's edge, so the start moves left as the
    // message grows.
    EXPECT_EQ(c->a.x, static_cast<float>(tk::width() - 24 - gui::textWidth("Settings saved", 14)));
    EXPECT_EQ(c->a.y, static_cast<float>(tk::height() - 18));
}

TEST_F(GuiShell, RunsWithoutHome) {
    ::unsetenv("HOME");
    open();
    EXPECT_EQ(win->ed_state.browser.cwd_len, 0u);
    step(typed(U"hi"));
    // Without a home directory there is nowhere to put the draft; saving must report that and
    // leave the window running.
    step(ctrl(tk::Key::S));
    EXPECT_EQ(win->status.text(), "Save failed: NoHomeDir");
}

TEST_F(GuiShell, CloseWritesBackUnsavedFiles) {
    writeFile(data() / "editor-draft.txt", "old draft");
    writeFile(root / "notes.md", "notes");
    writeFile(root / "clean.md", "clean");
    open();
    EXPECT_EQ(win->ed_state.files[0].editor.slice(), "old draft");
    win->ed_state.openFile((root / "notes.md").string());
    win->ed_state.openFile((root / "clean.md").string());
    // Index 0 is the draft, and the opened files follow in order: notes.md is 1, clean.md is 2.
    win->ed_state.active_file = 1;
    step(click({300, 500, 1, 1}));  // into the text
    step(keys({tk::Key::End}));
    step(typed(U"!"));
    win->ed_state.active_file = 0;
    step(click({300, 500, 1, 1}));
    step(typed(U"?"));
    // Deleting the unedited file exposes a needless write: if shutdown saved it anyway, it would
    // exist again.
    fs::remove(root / "clean.md");
    gui::shutdown(*win);
    EXPECT_FALSE(tk::windowReady());
    EXPECT_EQ(readFile(root / "notes.md"), "notes!");
    EXPECT_EQ(readFile(data() / "editor-draft.txt"), "old draft?");
    EXPECT_FALSE(fs::exists(root / "clean.md"));  // not dirty: not written
}

// The Player tab's player goes on while another tab is shown: the window reads what it writes
// on its standard error every frame, so that it never stalls on a full pipe.
TEST_F(GuiShell, ThePlayersErrorOutputIsReadWhileAnotherTabIsShown) {
    open();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The read end now belongs to the player output, which closes it at end of stream. The test
    // closes only the write end.
    ffplay_output::attach(win->player_state.player_out, fds[0], "/m/a.mp3");
    win->player_init_done.store(true);
    std::string line = "[h264 @ 0x5555] error while decoding MB 1\n";
    ASSERT_EQ(::write(fds[1], line.data(), line.size()), ssize_t(line.size()));
    step();
    EXPECT_EQ(win->active_tab, gui::Tab::editor);
    EXPECT_EQ(win->player_state.player_out.last_line, "[h264 @ 0x5555] error while decoding MB 1");
    ::close(fds[1]);
    // With the write end closed, this frame's read meets the end of the stream.
    step();
    EXPECT_EQ(win->player_state.player_out.fd, -1);  // the end of the stream closes it
}
