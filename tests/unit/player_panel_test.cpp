// The Player tab panel through the recording back end: what one frame draws for a small state,
// and its mouse handling (rows, double clicks, wheel, volume drag, speed menu, tabs, indexes).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "player_tab/panel.hpp"
#include "player_test_support.hpp"
#include "toolkit/toolkit.hpp"

namespace {

namespace tk = toolkit;
using tk::testing::Cmd;
using tk::testing::Prim;
using namespace player_tab;

int g_apply_volume = 0;
std::vector<double> g_seeks;
void countApply(State&) { ++g_apply_volume; }
void recordSeek(State&, double t) { g_seeks.push_back(t); }

class PanelTest : public vytest::PlayerTree {
protected:
    static constexpr int W = 1280, H = 1100;
    std::string song, clip;

    void SetUp() override {
        PlayerTree::SetUp();
        tk::testing::useRecordingBackend(true, {0, 0, 1920, 1200});
        ASSERT_TRUE(tk::openWindow(W, H, "panel", 0));
        ArtworkSearch art;
        art.tmp_dir = tmp;
        art.use_exe_dir = false;
        setArtworkSearch(art);
        g_apply_volume = 0;
        g_seeks.clear();
        PanelActions act;
        act.applyVolume = countApply;
        act.seekTo = recordSeek;
        setPanelActions(act);
        song = touch("media/Song One.mp3");
        clip = touch("media/clip.mkv");
        state.library = {song, clip};
        state.durations = {65.0, 0.0};
        state.search_results = {{0, 10}, {1, 5}};
        state.playlists.push_back({"Queue", {clip, song}});
        state.persist_state = false;
    }
    void TearDown() override {
        setPanelActions({});
        setArtworkSearch({});
        tk::closeWindow();
        tk::testing::useRecordingBackend(false);
        PlayerTree::TearDown();
    }

    const std::vector<Cmd>& frame(const tk::Input& in = {}, Rect content = {0, 0, W, H}) {
        tk::testing::setInput(in);
        tk::beginFrame();
        drawPanel(content, state);
        tk::endFrame();
        return tk::testing::lastFrame();
    }
    static tk::Input click(float x, float y) {
        tk::Input in;
        in.mouse = {x, y};
        in.mouse_pressed[0] = true;
        in.mouse_down[0] = true;
        return in;
    }
    static const Cmd* text(const std::vector<Cmd>& f, std::string_view t) {
        for (const auto& c : f)
            if (c.prim == Prim::Text && c.text == t) return &c;
        return nullptr;
    }
    static bool hasText(const std::vector<Cmd>& f, std::string_view t) { return text(f, t) != nullptr; }
};

TEST_F(PanelTest, FrameShowsHeaderListsQueueFooterAndStatus) {
    setStatus(state, "indexed 2 files");
    state.current_index = 5;  // no current track
    const auto& f = frame();
    for (std::string_view t : {"PLAYER LIBRARY", "Indexed Files", "Libraries", "FAST LOCAL SEARCH", "READY",
                               "Select a track to play", "LIBRARY", "2 items", "Name", "Song One", "clip", "1:05", "--:--", "PLAYLISTS & QUEUE", "Queue", "UP NEXT  -  2 items",
                               "Library is up to date", "2 items indexed", "72%", "indexed 2 files", "Waveform",
                               "1.00x", "No index selected", "CURRENT INDEX  (1/1)"})
        EXPECT_TRUE(hasText(f, t)) << t;
    // The status line sits above the footer, in orange.
    auto* st = text(f, "indexed 2 files");
    EXPECT_EQ(st->color, pal::orange);
    EXPECT_EQ(int(st->a.y), H - 60);
    // Without a current track the cover is the generated picture (a pink card, sun field).
    auto sun = std::count_if(f.begin(), f.end(), [](const Cmd& c) { return c.prim == Prim::Rect && c.color == pal::sun; });
    EXPECT_GE(sun, 1);
    // The modification date of the visible rows is read from the files.
    Buf16 b;
    EXPECT_TRUE(hasText(f, fileModifiedDate(b, song)));
}

TEST_F(PanelTest, NowPlayingShowsTrackDetailsAndPlayedWaveform) {
    state.active_source = PlaybackSource::library;
    state.current_index = 0;
    state.playing = true;
    state.duration_known = true;
    state.track_duration = 100;
    state.playback_offset = 50;  // the default position source: half played
    state.waveform_ready = true;
    state.waveform_data.fill(0.5f);
    const auto& f = frame();
    EXPECT_TRUE(hasText(f, "NOW PLAYING"));
        // The details line is cut to max(Q / 8, 18) = 33 bytes at this width.
    EXPECT_TRUE(hasText(f, "Electronic  -  1:40  -  320 kbps "));
    EXPECT_TRUE(hasText(f, "0:50 / 1:40"));
    EXPECT_TRUE(hasText(f, ">"));  // the playing library row
    // Quarter ticks of a track longer than 10 s.
    for (std::string_view t : {"0:25", "1:15"}) EXPECT_TRUE(hasText(f, t)) << t;
    // 101 of the 200 bars (fractions 0 .. 0.5) are played (orange), the rest slate.
    auto played = std::count_if(f.begin(), f.end(), [](const Cmd& c) {
        return c.prim == Prim::Rect && c.color == pal::orange && c.rect.height > 8 && c.rect.width < 10;
    });
    auto unplayed = std::count_if(f.begin(), f.end(), [](const Cmd& c) {
        return c.prim == Prim::Rect && c.color == withAlpha(pal::slate, 205);
    });
    EXPECT_EQ(played, 101);
    EXPECT_EQ(unplayed, 99);
}

TEST_F(PanelTest, ShortTrackHasNoTicksAndPausedTag) {
    state.active_source = PlaybackSource::library;
    state.current_index = 1;
    state.paused = true;
    state.duration_known = true;
    state.track_duration = 8;
    const auto& f = frame();
    EXPECT_TRUE(hasText(f, "PAUSED"));
    EXPECT_TRUE(hasText(f, "Video  -  0:08  -  H.264 / AAC  -"));
    EXPECT_FALSE(hasText(f, "0:02"));  // no quarter tick labels
}

// Layout: the library card (x = 18 + border) starts the lists at B = C + 324 + 18 with C = 310.
TEST_F(PanelTest, LibraryRowClicksSelectAddAndDoubleClick) {
    int ry1 = 652 + 98 + 52;
    frame(click(200, float(ry1 + 20)));
    EXPECT_EQ(state.selected_library_row, 1u);
    EXPECT_GE(state.last_click_time, 0.0);
    // The add glyph of row 0 adds the selected row to the queue (already there: no duplicate).
    state.playlists[0].items = {song};
    frame(click(560, float(652 + 98 + 20)));
    EXPECT_EQ(state.selected_library_row, 0u);
    EXPECT_EQ(state.playlists[0].items.size(), 1u);
    state.selected_library_row = 1;
    frame(click(560, float(ry1 + 20)));
    EXPECT_EQ(state.playlists[0].items, (std::vector<std::string>{song, clip}));
}

TEST_F(PanelTest, DoubleClickRule) {
    while (tk::time() < 0.5) fsutil::sleepMs(20);
    double t = tk::time();
    struct Case {
        double ago;
        PlaybackSource src;
        size_t row;
        bool expect;
    } cases[] = {
        {0.2, PlaybackSource::library, 3, true},     // same row, quick
        {0.41, PlaybackSource::library, 3, false},   // too slow
        {0.39, PlaybackSource::library, 3, true},
        {0.2, PlaybackSource::playlist, 3, false},   // the other list
        {0.2, PlaybackSource::library, 4, false},    // another row
    };
    for (const auto& c : cases) {
        state.last_click_time = t - c.ago;
        state.last_click_src = PlaybackSource::library;
        state.last_click_row = 3;
        EXPECT_EQ(registerRowClick(state, c.src, c.row), c.expect) << c.ago << " " << c.row;
    }
    // A third quick click after a double click starts a new pair.
    state.last_click_time = -1;
    EXPECT_FALSE(registerRowClick(state, PlaybackSource::library, 1));
    EXPECT_TRUE(registerRowClick(state, PlaybackSource::library, 1));
    EXPECT_FALSE(registerRowClick(state, PlaybackSource::library, 1));
}

TEST_F(PanelTest, WheelScrollsOneRowPerFrameAndStopsAtTheEnds) {
    for (int i = 0; i < 8; ++i) {
        state.library.push_back(touch("media/t" + std::to_string(i) + ".mp3"));
        state.search_results.push_back({state.library.size() - 1, 1});
    }
    // 10 results, 4 rows fit (card height 388).
    tk::Input in;
    in.mouse = {300, 800};
    in.wheel = {0, -3};
    frame(in);
    EXPECT_EQ(state.library_scroll, 1u);
    for (int i = 0; i < 20; ++i) frame(in);
    EXPECT_EQ(state.library_scroll, 6u);
    in.wheel = {0, 1};
    for (int i = 0; i < 20; ++i) frame(in);
    EXPECT_EQ(state.library_scroll, 0u);
}

TEST_F(PanelTest, VolumeIconMutesAndRestoresDefault) {
    state.volume = 0.004f;
    const auto& f = frame();
    EXPECT_TRUE(hasText(f, "0%"));
    frame(click(810, 340));  // the speaker of the main control
    EXPECT_EQ(state.volume, 0.0f);
    frame(click(810, 340));
    EXPECT_FLOAT_EQ(state.volume, 0.72f);
    EXPECT_EQ(g_apply_volume, 2);
    // Wheel over the control: clamped to 1.0.
    state.volume = 0.98f;
    tk::Input in;
    in.mouse = {1000, 350};
    in.wheel = {0, 1};
    frame(in);
    EXPECT_FLOAT_EQ(state.volume, 1.0f);
}

TEST_F(PanelTest, DragBelongsToTheControlThatStartedIt) {
    // Main bar: x0 = 850, width 296.
    frame(click(850 + 148, 350));
    EXPECT_TRUE(state.volume_dragging);
    EXPECT_EQ(state.volume_drag_source, VolumeDragSource::main);
    EXPECT_NEAR(state.volume, 0.5f, 0.01f);
    // Held over the footer control (x0 = 732, width 82): only the main control follows.
    tk::Input held;
    held.mouse = {732 + 41, 1080};
    held.mouse_down[0] = true;
    frame(held);
    EXPECT_EQ(state.volume_drag_source, VolumeDragSource::main);
    EXPECT_FLOAT_EQ(state.volume, 0.0f);  // left of the main bar
    held.mouse = {850 + 222, 1080};
    frame(held);
    EXPECT_NEAR(state.volume, 0.75f, 0.01f);
    EXPECT_EQ(g_apply_volume, 0);  // never while dragging
    tk::Input up;
    up.mouse = held.mouse;
    up.mouse_released[0] = true;
    frame(up);
    EXPECT_FALSE(state.volume_dragging);
    EXPECT_EQ(g_apply_volume, 1);
}

TEST_F(PanelTest, SpeedMenuOpensChoosesAndClosesOutside) {
    int Ry = 310 + 150;
    frame(click(1220, float(Ry + 20)));  // the speed text button
    EXPECT_TRUE(state.speed_menu_open);
    state.duration_known = true;
    state.track_duration = 100;
    const auto& f = frame();
    EXPECT_TRUE(hasText(f, "SPEED"));
    EXPECT_TRUE(hasText(f, "1.75x"));
    // 1.50x: column 0, second row; the timeline under it does not seek.
    frame(click(1054 + 48, float(Ry + 120 + 17)));
    EXPECT_EQ(state.speed_idx, 2u);
    EXPECT_FALSE(state.speed_menu_open);
    EXPECT_EQ(status(), "speed 1.50x");
    EXPECT_TRUE(g_seeks.empty());
    // Reopen, then a press elsewhere closes it.
    frame(click(1220, float(Ry + 20)));
    ASSERT_TRUE(state.speed_menu_open);
    frame(click(100, 50));
    EXPECT_FALSE(state.speed_menu_open);
    // A press on the timeline seeks to its fraction (wave from x 342, width 868).
    frame(click(342 + 434, 560));
    ASSERT_EQ(g_seeks.size(), 1u);
    EXPECT_NEAR(g_seeks[0], 50.0, 0.2);
}

TEST_F(PanelTest, PlaylistRowsTabsAndButtons) {
    // Trash glyph of the first queue row removes it.
    frame(click(1220, float(772 + 18)));
    EXPECT_EQ(state.playlists[0].items, (std::vector<std::string>{song}));
    // "+" after the single tab creates a named playlist from the name box.
    state.playlist_name.set("  Road Trip ");
    int plus_x = 651 + std::min(std::max(measureTxt("Queue", 13), 50) + 58, 168) + 10;
    frame(click(float(plus_x + 20), 694 + 18));
    ASSERT_EQ(state.playlists.size(), 2u);
    EXPECT_EQ(state.playlists[1].name, "Road Trip");
    EXPECT_EQ(state.selected_playlist, 1u);
    EXPECT_EQ(status(), "created playlist Road Trip");
    const auto& f = frame();
    EXPECT_TRUE(hasText(f, "Add items from the library or paste a path above."));
    EXPECT_FALSE(hasText(f, "CLEAR QUEUE"));
    // The first tab selects the queue again; SHUFFLE flips with a status.
    frame(click(660, 700));
    EXPECT_EQ(state.selected_playlist, 0u);
    frame(click(float(637 + 607 - 152 + 60), float(652 + 388 - 52 + 19)));
    EXPECT_TRUE(state.shuffle);
    EXPECT_EQ(status(), "shuffle on");
    EXPECT_EQ(makePlaylistName(state), "Playlist 3");
}

TEST_F(PanelTest, LayoutThresholds) {
    // Lists side by side from 1120 px, stacked below; compact header below 1180 px.
    auto libraryCardX = [&](int w) {
        const auto& f = frame({}, {0, 0, float(w), H});
        auto* lib = text(f, "LIBRARY");
        auto* pl = text(f, "PLAYLISTS & QUEUE");
        return std::pair{lib->a.x, pl->a.x};
    };
    auto [l1, p1] = libraryCardX(1119);
    EXPECT_EQ(l1, p1);  // stacked: same left edge
    auto [l2, p2] = libraryCardX(1120);
    EXPECT_LT(l2, p2);
    auto searchLabelX = [&](int w) { return text(frame({}, {0, 0, float(w), H}), "FAST LOCAL SEARCH")->a.x; };
    EXPECT_EQ(searchLabelX(1179), 358);
    EXPECT_EQ(searchLabelX(1180), 326);
    // A wide library card shows the path header and the type column.
    const auto& wide = frame({}, {0, 0, 1600, H});
    for (std::string_view t : {"Name / File path", "Type", "MP3", "MP4"}) EXPECT_TRUE(hasText(wide, t)) << t;
}

TEST_F(PanelTest, IndexOperations) {
    state.indexes.push_back({"Local Media", {root + "/media"}});
    deleteSelectedIndex(state);
    EXPECT_EQ(status(), "keep at least one index");
    beginCreateIndex(state);
    ASSERT_EQ(state.indexes.size(), 2u);
    EXPECT_EQ(state.indexes[1].name, "Index 2");
    EXPECT_TRUE(state.editing_index_name);
    switchIndex(state, true);
    EXPECT_EQ(state.selected_index, 0u);
    EXPECT_EQ(status(), "current index: Local Media");
    // Removing the root drops the library entries under it, keeping durations aligned.
    state.library.push_back(root + "/mediaX/other.mp3");
    state.durations = {65, 0, 12};
    state.active_source = PlaybackSource::library;
    state.current_index = 1;
    removeRootFromSelectedIndex(state, 0);
    EXPECT_EQ(state.library, (std::vector<std::string>{root + "/mediaX/other.mp3"}));
    EXPECT_EQ(state.durations, (std::vector<double>{12}));
    EXPECT_EQ(state.current_index, 0u);
    EXPECT_EQ(status(), "removed folder; dropped 2 tracks");
    deleteSelectedIndex(state);
    EXPECT_EQ(status(), "deleted index; now on Index 2");
}

TEST(PlayerPanelText, PathsAndFormats) {
    struct {
        std::string_view in, out;
    } names[] = {{"/home/u/Music/Jazz", "Music/Jazz"}, {"/Music", "Music"}, {"/a/b/", "a/b"}, {"/", "/"},
                 {"Jazz", "Jazz"}};
    for (auto& c : names) EXPECT_EQ(rootDisplayName(c.in), c.out) << c.in;
    EXPECT_TRUE(pathUnderRoot("/m/a.mp3", "/m"));
    EXPECT_TRUE(pathUnderRoot("/m/a.mp3", "/m/"));
    EXPECT_FALSE(pathUnderRoot("/mx/a.mp3", "/m"));
    Buf16 b;
    struct {
        double s;
        std::string_view out;
    } times[] = {{7, "0:07"}, {750, "12:30"}, {4500, "75:00"}, {59.999, "0:59"}, {-3, "0:00"}, {3600, "60:00"}};
    for (auto& c : times) EXPECT_EQ(formatTime(b, c.s), c.out) << c.s;
    EXPECT_EQ(formatDate(b, 0), "1970-01-01");
    EXPECT_EQ(formatDate(b, -1), "-");
    EXPECT_EQ(formatDate(b, __int128(951782400) * 1000000000), "2000-02-29");
    EXPECT_EQ(fileModifiedDate(b, "/nonexistent/x"), "-");
    EXPECT_FLOAT_EQ(volumeFromMouseX(50, 0, 100), 0.5f);
    EXPECT_FLOAT_EQ(volumeFromMouseX(-5, 0, 100), 0.0f);
    EXPECT_FLOAT_EQ(volumeFromMouseX(500, 0, 100), 1.0f);
    EXPECT_EQ(shortenForWidth("abcdef", 3), "abc");
}

}  // namespace

// OPEN hands the folder to xdg-open and the window goes on: the panel used to wait for xdg-open
// inside the frame with no bound, so one that never ended froze the whole settings window (no
// frame, no stop signal, no draft). Each row: the stand-in's body and the status it ends with
// (none: it never ends, and the status says only that it was asked).
TEST_F(PanelTest, OpenDoesNotWaitForXdgOpenInsideTheFrame) {
    const std::string bin = mkdir("bin");
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
    const std::string folder = mkdir("media/album");
    struct Row {
        const char* body;
        std::string ends_with;
    } rows[] = {
        {"exit 0", "opened " + folder},
        {"exit 4", "open folder failed (xdg-open exit 4)"},
        {"exec sleep 100000", ""},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(fsutil::writeFile(bin + "/xdg-open", std::string("#!/bin/sh\n") + r.body + "\n", 0755));
        openInFileManager(state, folder);
        EXPECT_EQ(status(), "opening " + folder) << r.body;
        ASSERT_EQ(state.folder_openings.size(), 1u) << r.body;
        const pid_t pid = state.folder_openings[0].pid;
        if (r.ends_with.empty()) {
            // Frames go on while it runs, and nothing claims the folder was opened.
            for (int i = 0; i < 20; ++i) frame();
            EXPECT_EQ(status(), "opening " + folder);
            EXPECT_EQ(state.folder_openings.size(), 1u);
            ::kill(-pid, SIGKILL);
            process::wait(pid);
            state.folder_openings.clear();
            continue;
        }
        const int64_t until = fsutil::monoMs() + 20000;
        while (!state.folder_openings.empty() && fsutil::monoMs() < until) {
            frame();
            fsutil::sleepMs(10);
        }
        EXPECT_TRUE(state.folder_openings.empty()) << r.body;
        EXPECT_EQ(status(), r.ends_with) << r.body;
    }
    setenv("PATH", saved_path.c_str(), 1);
}
