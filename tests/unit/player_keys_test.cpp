// The Player tab's frame step driven through the toolkit's injectable input: text boxes and
// focus, the single-key shortcuts, the frame and status counters, and the redraw question.
#include "gui_test_support.hpp"
#include "player_engine_test_support.hpp"

using namespace player_tab;
namespace tk = toolkit;

namespace {

class PlayerKeys : public vytest::PlayerEngine {
protected:
    std::vector<std::string> t;
    void SetUp() override {
        vytest::PlayerEngine::SetUp();
        t = makeLibrary(3);
        state.search_pending = false;
        state.status_timer = 0;
    }
    void TearDown() override {
        tk::testing::setInput(tk::Input{});
        vytest::PlayerEngine::TearDown();
    }
    // One frame of the tab with these keys pressed and these characters typed.
    void frame(std::initializer_list<tk::Key> keys, std::u32string_view chars = U"") {
        tk::Input in;
        for (auto k : keys) in.press(k);
        for (char32_t c : chars) in.type(c);
        tk::testing::setInput(in);
        handleInput(state);
        tk::testing::setInput(tk::Input{});
    }
    std::string query() const { return std::string(state.query.view()); }
};

TEST_F(PlayerKeys, SearchBoxTypingKeepsPrintableAsciiWithinItsLimit) {
    // Paths without the test's folder, whose random name could hold the query's letters (and then
    // every track would match it by its path).
    state.library = {"/m/t0.mp3", "/m/t1.mp3", "/m/t2.mp3"};
    player_tab::invalidateLibraryLookup(state);
    state.search_index.clear();
    auto rows = [&] {
        std::vector<size_t> out;
        for (const auto& r : state.search_results) out.push_back(r.idx);
        return out;
    };
    frame({tk::Key::Slash}, U"/");
    EXPECT_TRUE(state.editing_query);
    EXPECT_EQ(query(), "");  // the focus key's own character is not typed

    // The result list follows each keystroke (the frame's search step runs it here).
    frame({}, U"t\u00e9\U0001F600\t1");
    EXPECT_EQ(query(), "t1");
    EXPECT_EQ(rows(), std::vector<size_t>{1});
    frame({tk::Key::Backspace});
    EXPECT_EQ(query(), "t");
    EXPECT_EQ(rows().size(), 3u);

    state.query.set(std::string(250, 'a'));
    frame({}, U"bcdefghij");
    EXPECT_EQ(query(), std::string(250, 'a') + "bcdef");
    EXPECT_EQ(state.query.len, 255u);
    frame({tk::Key::Backspace});
    EXPECT_EQ(query(), std::string(250, 'a') + "bcde");
    EXPECT_EQ(state.query.data[254], '\0');
    EXPECT_TRUE(rows().empty());

    // A frame that changes nothing starts no new search.
    state.search_pending = false;
    state.search_scan_index = 7;
    frame({}, U"\u00e9");
    EXPECT_EQ(state.search_scan_index, 7u);
}

TEST_F(PlayerKeys, LettersTypeWhileABoxHasFocusInsteadOfActing) {
    frame({tk::Key::A});
    EXPECT_TRUE(state.editing_manual);
    frame({tk::Key::S, tk::Key::E, tk::Key::Space}, U"se ");
    EXPECT_EQ(state.manual_path.view(), "se ");
    EXPECT_FALSE(state.shuffle);
    EXPECT_FALSE(state.use_embedding_search);
    EXPECT_FALSE(state.playing);
    EXPECT_EQ(query(), "");
}

TEST_F(PlayerKeys, TabCyclesTheFourBoxesAndEscapeLeaves) {
    frame({tk::Key::Slash});
    struct Step {
        bool State::*flag;
    } order[] = {{&State::editing_manual}, {&State::editing_playlist_name}, {&State::editing_index_name},
                 {&State::editing_query}};
    for (const auto& step : order) {
        frame({tk::Key::Tab});
        int set = state.editing_query + state.editing_manual + state.editing_playlist_name + state.editing_index_name;
        EXPECT_EQ(set, 1);
        EXPECT_TRUE(state.*(step.flag));
    }
    frame({tk::Key::Escape});
    EXPECT_FALSE(state.editing_query);

    // Several focus keys in one frame act in order: the first opens its box, which then takes
    // the keys after it.
    frame({tk::Key::Slash, tk::Key::A, tk::Key::K});
    EXPECT_TRUE(state.editing_query);
    EXPECT_FALSE(state.editing_playlist_name);
    EXPECT_FALSE(state.editing_manual);
    frame({tk::Key::Escape, tk::Key::K});
    EXPECT_TRUE(state.editing_playlist_name);
    EXPECT_FALSE(state.editing_query);
    frame({}, U"Mix");
    EXPECT_EQ(state.playlist_name.view(), "Mix");
    frame({tk::Key::KpEnter});
    EXPECT_FALSE(state.editing_playlist_name);
    EXPECT_EQ(state.playlist_name.view(), "Mix");  // kept for the panel
}

TEST_F(PlayerKeys, EnterCommitsTheFocusedBox) {
    // Tab and Enter together: the newly focused manual path box commits.
    frame({tk::Key::Slash});
    setStatus(state, "");
    frame({tk::Key::Tab, tk::Key::Enter});
    EXPECT_EQ(status(), "type a media file or folder path first");
    EXPECT_FALSE(state.editing_manual);

    // Escape and Enter together commit nothing.
    frame({tk::Key::A});
    setStatus(state, "unchanged");
    frame({tk::Key::Escape, tk::Key::Enter});
    EXPECT_EQ(status(), "unchanged");
    EXPECT_FALSE(state.editing_manual);

    // A typed file is added to the library.
    auto extra = touch("drop/new.mp3");
    frame({tk::Key::A});
    frame({}, std::u32string(extra.begin(), extra.end()));
    frame({tk::Key::Enter});
    EXPECT_TRUE(libraryIndexOf(state, extra));

    // With the semantic search off, Enter in the search box only leaves it.
    frame({tk::Key::Slash});
    frame({}, U"song");
    setStatus(state, "unchanged");
    frame({tk::Key::Enter});
    EXPECT_FALSE(state.editing_query);
    EXPECT_EQ(status(), "unchanged");
    EXPECT_EQ(query(), "song");
}

TEST_F(PlayerKeys, DeleteClearsTheSearchBoxOrRemovesThePlaylistItem) {
    state.playlists[0].items = {t[0], t[1]};
    frame({tk::Key::Slash});
    frame({}, U"abc");
    frame({tk::Key::Delete});
    EXPECT_EQ(query(), "");
    EXPECT_TRUE(state.editing_query);
    EXPECT_EQ(state.playlists[0].items.size(), 2u);

    frame({tk::Key::Escape});
    state.selected_playlist_row = 1;
    frame({tk::Key::Delete});
    EXPECT_EQ(state.playlists[0].items, std::vector<std::string>{t[0]});
    EXPECT_EQ(status(), "removed item from playlist");
}

TEST_F(PlayerKeys, ToggleShortcutsAnnounceTheirNewValue) {
    frame({tk::Key::E});
    EXPECT_TRUE(state.use_embedding_search);
    EXPECT_EQ(status(), "AI search on");
    frame({tk::Key::E});
    EXPECT_FALSE(state.use_embedding_search);
    EXPECT_EQ(status(), "AI search off");

    frame({tk::Key::LeftShift, tk::Key::S});  // modifiers are not examined
    EXPECT_TRUE(state.shuffle);
    EXPECT_EQ(status(), "shuffle on");

    frame({tk::Key::Period});
    EXPECT_EQ(status(), "speed 1.25x");
    frame({tk::Key::Equal});
    EXPECT_EQ(state.speed_idx, 2u);

    frame({tk::Key::L});
    EXPECT_EQ(query(), "lofi");
    EXPECT_EQ(status(), "filter: lofi");

    frame({tk::Key::F});
    EXPECT_EQ(status(), "fullscreen applies to video");

    frame({tk::Key::W});
    EXPECT_NE(readStateFile().find("#velmoranyorn-player-v2"), std::string::npos);
}

TEST_F(PlayerKeys, PlaylistEditingKeys) {
    state.playlists[0].items = {t[0], t[1]};
    state.selected_library_row = 2;  // t[2]
    frame({tk::Key::Insert});
    EXPECT_EQ(state.playlists[0].items, (std::vector<std::string>{t[0], t[1], t[2]}));
    state.selected_playlist_row = 2;
    frame({tk::Key::U});
    EXPECT_EQ(state.playlists[0].items, (std::vector<std::string>{t[0], t[2], t[1]}));
    frame({tk::Key::J});
    EXPECT_EQ(state.playlists[0].items, (std::vector<std::string>{t[0], t[1], t[2]}));
    frame({tk::Key::X});
    EXPECT_EQ(state.playlists[0].items.size(), 2u);
}

TEST_F(PlayerKeys, SpaceAndNextInOneFrameStartThenAdvance) {
    state.active_source = PlaybackSource::library;
    state.current_index = 0;
    testing::internal::CaptureStderr();
    frame({tk::Key::Space, tk::Key::N});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.playing);
    auto first = err.find("info: player: launching t0.mp3 at 0.0s");
    auto second = err.find("info: player: launching t1.mp3 at 0.0s");
    ASSERT_NE(first, std::string::npos) << err;
    ASSERT_NE(second, std::string::npos) << err;
    EXPECT_LT(first, second);
    EXPECT_EQ(state.current_index, 1u);
    EXPECT_TRUE(waitForLaunchOf(t[1]));  // the surviving child is the next track

    frame({tk::Key::P});
    EXPECT_EQ(state.current_index, 0u);
    pid_t pid = *state.proc;
    ASSERT_TRUE(waitForState(pid, 'S'));
    frame({tk::Key::Space});
    EXPECT_TRUE(state.paused);
    EXPECT_TRUE(waitForState(pid, 'T'));
}

// The frames the tab counts gate the reap: an ended track is noticed from the 16th frame.
TEST_F(PlayerKeys, FrameStepCountsFramesAndStatusAndReapsTheEndedTrack) {
    tracksEndAtOnce();
    state.active_source = PlaybackSource::library;
    state.current_index = 0;
    launchCurrent(state);
    launch(1);
    pid_t pid = *state.proc;
    ASSERT_TRUE(waitForState(pid, 'Z'));
    pretendPlayedFor(30);
    uint32_t timer = state.status_timer;
    ASSERT_EQ(timer, kStatusFrames);
    for (uint32_t f = 0; f < kReapFromFrame; ++f) {
        frame({});
        ASSERT_EQ(state.proc, pid);
    }
    EXPECT_EQ(state.frame, kReapFromFrame);
    EXPECT_EQ(state.status_timer, timer - kReapFromFrame);
    frame({});
    EXPECT_TRUE(reaped(pid));
    EXPECT_EQ(state.current_index, 1u);  // advanced
    EXPECT_EQ(launch(2).back(), t[1]);
    EXPECT_EQ(state.frame, 1u);  // the advance's launch reset it, then this frame counted

    state.status_timer = 1;
    frame({});
    frame({});
    EXPECT_EQ(state.status_timer, 0u);
}

TEST_F(PlayerKeys, RealtimeDrawOnlyWhenSomethingMoves) {
    EXPECT_FALSE(wantsRealtimeDraw(state));
    state.active_source = PlaybackSource::library;
    state.current_index = 0;
    launchCurrent(state);
    ASSERT_TRUE(state.playing);
    state.status_timer = 0;
    EXPECT_FALSE(wantsRealtimeDraw(state));  // audio alone

    bool State::*flags[] = {&State::speed_menu_open, &State::volume_dragging, &State::editing_query,
                            &State::editing_manual, &State::editing_playlist_name, &State::editing_index_name,
                            &State::search_pending};
    for (auto f : flags) {
        state.*f = true;
        EXPECT_TRUE(wantsRealtimeDraw(state));
        state.*f = false;
    }
    state.status_timer = 3;
    EXPECT_TRUE(wantsRealtimeDraw(state));
    state.status_timer = 0;
    // A running probe (a real child, so that nothing is ever signalled by a made-up pid).
    auto probe = process::spawn({"sleep", "30"});
    ASSERT_TRUE(probe);
    state.probe_proc = ProbeProc{*probe, -1};
    EXPECT_TRUE(wantsRealtimeDraw(state));
    killProbe(state);

    auto v = touch("m/clip.webm");
    state.library.push_back(v);
    state.durations.push_back(600);
    state.current_index = 3;
    launchCurrent(state);
    ASSERT_TRUE(state.playing);
    state.status_timer = 0;
    killWaveform(state);
    EXPECT_TRUE(wantsRealtimeDraw(state));  // video playback
    pausePlayback(state);
    state.status_timer = 0;
    EXPECT_FALSE(wantsRealtimeDraw(state));
}

// The settings window's default services host the player: initialised on the start-up thread,
// stepped only while the Player tab is shown.
class PlayerHosted : public guitest::GuiFixture {
protected:
    player_tab::Discovery discovery;
};

TEST_F(PlayerHosted, DefaultServicesRunThePlayerInThePlayerTab) {
    discovery.home = home.string();
    win->player_state.discovery = &discovery;
    services.player = gui::defaultServices().player;
    open();
    step(guitest::keys({tk::Key::F4}));
    for (int i = 0; i < 5000 && !win->player_init_done.load(); ++i) {
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(win->player_init_done.load());
    EXPECT_TRUE(win->player_state.initialized);

    step(guitest::keys({tk::Key::E}));
    EXPECT_TRUE(win->player_state.use_embedding_search);
    EXPECT_EQ(win->player_state.status.view(), "AI search on");
    uint32_t frames = win->player_state.frame;
    step();
    EXPECT_EQ(win->player_state.frame, frames + 1);

    // Another tab: the player is not stepped.
    step(guitest::keys({tk::Key::F3}));
    frames = win->player_state.frame;
    step();
    step();
    EXPECT_EQ(win->player_state.frame, frames);
}

}  // namespace
