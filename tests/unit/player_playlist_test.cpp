// Playlist editing with the playback cursor, and the player launch it relies on. The player
// program is a stand-in script (it records its arguments and sleeps), so nothing plays sound.
#include <algorithm>
#include <csignal>

#include "player_test_support.hpp"

using namespace player_tab;

namespace {

// Edits playlists while the playback cursor points into one of them, and checks that the cursor
// stays on its track, moves to a neighbour or falls back to the library. The cursor is the trio
// active_source, current_playlist and current_index. It is separate from the selected playlist and
// row that the edit functions act on, so most tests set both. Real child processes are started
// through a script that logs one line per launch. launchedPath reads that log to tell which track
// was started, and savedQueue reads the state file to see what was persisted.
class PlayerPlaylist : public vytest::PlayerTree {
protected:
    std::string log;
    std::vector<std::string> t;

    void SetUp() override {
        vytest::PlayerTree::SetUp();
        // Set before the script is written, because the path is pasted into the script's text.
        log = root + "/ffplay.log";
        std::string script = touch("bin/ffplay", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" + log +
                                                      "'; done\necho >> '" + log + "'\nexec sleep 30\n");
        ::chmod(script.c_str(), 0755);
        setenv("VELMORANYORN_FFPLAY_BIN", script.c_str(), 1);
        // The probe must not run the real ffprobe on these empty files: a stand-in that prints
        // nothing.
        std::string probe = touch("bin/ffprobe", "#!/bin/sh\nexit 0\n");
        ::chmod(probe.c_str(), 0755);
        setenv("VELMORANYORN_FFPROBE_BIN", probe.c_str(), 1);
        ASSERT_TRUE(init(state));
        for (int i = 0; i < 5; ++i) t.push_back(touch("m/t" + std::to_string(i) + ".mp3"));
        state.library = t;
        // Durations run parallel to the library, one entry per track by index, so both must keep
        // the same size.
        state.durations.assign(t.size(), 1.0);  // known: no probe
        state.playlists[0].items = {t[0], t[1], t[2], t[3]};
    }
    void TearDown() override {
        vytest::PlayerTree::TearDown();
        // Environment variables belong to the whole process, so leaving them set would send later
        // tests to this test's scripts.
        unsetenv("VELMORANYORN_FFPLAY_BIN");
        unsetenv("VELMORANYORN_FFPROBE_BIN");
    }
    // Points both the cursor and the shown playlist at playlist 0, then launches. The selected row
    // is left alone, so a test that edits a row sets that itself.
    void playFromPlaylist(size_t index) {
        state.active_source = PlaybackSource::playlist;
        state.current_playlist = 0;
        state.selected_playlist = 0;
        state.current_index = index;
        launchCurrent(state);
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE(state.proc);
        // Wait until the stand-in has written its line, so that a kill cannot cut it short.
        ASSERT_EQ(launchedPath(++launches), state.playlists[0].items[index]);
    }
    // Counts only launches made through playFromPlaylist. When an edit starts the player by
    // itself, the test passes the number explicitly, as with launchedPath(2) after a removal.
    size_t launches = 0;
    // The path of launch number n (counted from 1), from the stand-in's log.
    std::string launchedPath(size_t n) {
        // The child writes its line some time after the launch returns, so the log is polled, for
        // about 5 seconds at most. A timeout gives a text that equals no path, which fails the
        // caller's comparison.
        for (int i = 0; i < 500; ++i) {
            auto text = fsutil::readFile(log).value_or("");
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) {
                // Drops whole lines from the end until n remain, so an earlier launch can still be
                // looked up after later ones.
                while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) > n)
                    text.erase(text.rfind('\n', text.size() - 2) + 1);
                text.pop_back();
                // Each argument is followed by '|' and the path is the last argument:
                // "--|/m/t2.mp3|" loses its final bar, and what follows the remaining last bar is
                // "/m/t2.mp3".
                auto line = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
                line.pop_back();  // trailing '|'
                return line.substr(line.rfind('|') + 1);
            }
            fsutil::sleepMs(10);
        }
        return "<no launch>";
    }
    // Returns the items saved for the playlist named Queue, one per line between its header and
    // the closing mark. Both marks must be present. The 9 is the length of the header with its
    // newline.
    std::vector<std::string> savedQueue() {
        auto text = readStateFile();
        auto a = text.find("[P]Queue\n");
        auto b = text.find("[/P]", a);
        std::vector<std::string> out;
        std::string_view body(text.data() + a + 9, b - a - 9);
        while (!body.empty()) {
            auto nl = body.find('\n');
            out.emplace_back(body.substr(0, nl));
            body.remove_prefix(nl + 1);
        }
        return out;
    }
};

TEST_F(PlayerPlaylist, AddSelectedLibraryRow) {
    state.search_results.clear();
    addSelectedLibraryToPlaylist(state);
    EXPECT_EQ(status(), "nothing selected in library");

    finishSearch();
    state.selected_playlist = 7;  // limited to the last playlist
    state.selected_library_row = 99;  // limited to the last row
    addSelectedLibraryToPlaylist(state);
    EXPECT_EQ(status(), "added t4.mp3");
    EXPECT_EQ(state.playlists[0].items.back(), t[4]);
    EXPECT_EQ(savedQueue().back(), t[4]);
    addSelectedLibraryToPlaylist(state);
    EXPECT_EQ(status(), "already in playlist");
    EXPECT_EQ(state.playlists[0].items.size(), 5u);

    // A library row whose file vanished is not playable.
    state.selected_library_row = 0;
    // With the list emptied, a duplicate is ruled out, so the same message now comes from the
    // missing file.
    state.playlists[0].items.clear();
    ASSERT_EQ(::unlink(t[0].c_str()), 0);
    addSelectedLibraryToPlaylist(state);
    EXPECT_EQ(status(), "already in playlist");
}

TEST_F(PlayerPlaylist, AddPathCanonicalisesAndInserts) {
    Playlist pl{"P", {}};
    // Surrounding blanks and the newline are trimmed and ".." is resolved, so the plain t[1] on
    // the next line counts as a duplicate.
    EXPECT_TRUE(addPathToPlaylist(pl, "  " + root + "/m/../m/t1.mp3\n").value());
    EXPECT_FALSE(addPathToPlaylist(pl, t[1]).value());
    EXPECT_FALSE(addPathToPlaylist(pl, root + "/m/none.mp3").value());
    EXPECT_TRUE(addPathToPlaylist(pl, t[2], 0).value());
    // A position past the end appends: t2 went in at 0 before t1, and 99 puts t3 last.
    EXPECT_TRUE(addPathToPlaylist(pl, t[3], 99).value());
    EXPECT_EQ(pl.items, (std::vector<std::string>{t[2], t[1], t[3]}));
}

TEST_F(PlayerPlaylist, RemovingThePlayingItemPlaysTheNextOne) {
    playFromPlaylist(1);
    pid_t old = *state.proc;
    state.selected_playlist_row = 1;
    removeSelectedPlaylistItem(state);
    // The index stays 1 while the list shrinks to t0, t2, t3, so the same number now names t2.
    EXPECT_EQ(state.current_index, 1u);
    ASSERT_TRUE(state.proc);
    EXPECT_NE(*state.proc, old);
    EXPECT_TRUE(state.playing);
    EXPECT_EQ(launchedPath(2), t[2]);
    EXPECT_EQ(status(), "removed item from playlist");
    EXPECT_EQ(savedQueue(), (std::vector<std::string>{t[0], t[2], t[3]}));

    // The playing last item: the new last item starts.
    state.current_index = 2;
    // Only the cursor is moved to t3; the child for t2 still runs. Removing row 2 leaves two
    // items, so the cursor drops to 1 and t2 is launched again as launch 3.
    state.selected_playlist_row = 2;
    removeSelectedPlaylistItem(state);
    EXPECT_EQ(state.current_index, 1u);
    EXPECT_EQ(state.selected_playlist_row, 1u);
    EXPECT_EQ(launchedPath(3), t[2]);
}

TEST_F(PlayerPlaylist, RemovingOtherRowsKeepsTheTrack) {
    playFromPlaylist(2);
    pid_t pid = *state.proc;
    state.selected_playlist_row = 0;
    removeSelectedPlaylistItem(state);
    // Removing a row before the cursor shifts it down by one: t2 moves from index 2 to 1. Removing
    // t3 behind it changes only the selection, which is pulled back to the new last row.
    EXPECT_EQ(state.current_index, 1u);
    EXPECT_EQ(*currentPath(state), t[2]);
    state.selected_playlist_row = 2;
    removeSelectedPlaylistItem(state);
    EXPECT_EQ(state.current_index, 1u);
    EXPECT_EQ(*state.proc, pid);  // never restarted
    EXPECT_EQ(state.selected_playlist_row, 1u);
}

TEST_F(PlayerPlaylist, RemovingTheLastItemStopsPlayback) {
    state.playlists[0].items = {t[3]};
    finishSearch();
    // The first result names library index 4, so the expected cursor below is 4, not result row 0.
    state.search_results = {{4, 1}, {0, 1}};
    playFromPlaylist(0);
    state.paused = true;
    removeSelectedPlaylistItem(state);
    EXPECT_FALSE(state.proc);
    EXPECT_FALSE(state.playing);
    EXPECT_FALSE(state.paused);
    EXPECT_EQ(state.active_source, PlaybackSource::library);
    EXPECT_EQ(state.current_index, 4u);
    EXPECT_EQ(state.selected_playlist_row, 0u);
    removeSelectedPlaylistItem(state);
    EXPECT_EQ(status(), "playlist is empty");
}

TEST_F(PlayerPlaylist, RemovingFromAnotherPlaylistLeavesTheCursor) {
    state.playlists.push_back({"Other", {t[0], t[1]}});
    playFromPlaylist(0);
    state.selected_playlist = 1;
    // The row equals the playing index on purpose: only the playlist number tells the two apart.
    state.selected_playlist_row = 0;
    removeSelectedPlaylistItem(state);
    EXPECT_EQ(state.current_index, 0u);
    EXPECT_EQ(state.playlists[1].items, std::vector<std::string>{t[1]});
}

TEST_F(PlayerPlaylist, MovingRowsKeepsTheCursorOnThePlayingTrack) {
    state.active_source = PlaybackSource::playlist;
    state.current_index = 2;
    struct Step {
        size_t row;
        int delta;
        size_t row_after, current_after;
    };
    // The steps build on each other: t0 t1 t2 t3 becomes t0 t2 t1 t3, then t2 t0 t1 t3, and the
    // last two change nothing.
    const Step steps[] = {
        {2, -1, 1, 1},  // the playing item up: the cursor follows
        {0, +1, 1, 0},  // the row above it down: it moves up again... from the other side
        {0, -1, 0, 0},  // the first row up: nothing
        {3, +1, 3, 0},  // the last row down: nothing
    };
    for (auto& s : steps) {
        state.selected_playlist_row = s.row;
        moveSelectedPlaylistItem(state, s.delta);
        EXPECT_EQ(state.selected_playlist_row, s.row_after) << s.row << " " << s.delta;
        EXPECT_EQ(state.current_index, s.current_after) << s.row << " " << s.delta;
        EXPECT_EQ(*currentPath(state), t[2]);
    }
    EXPECT_EQ(savedQueue(), (std::vector<std::string>{t[2], t[0], t[1], t[3]}));

    // Another playlist never touches the cursor; one item cannot move.
    state.playlists.push_back({"Other", {t[4], t[0]}});
    state.selected_playlist = 1;
    state.selected_playlist_row = 0;
    moveSelectedPlaylistItem(state, +1);
    EXPECT_EQ(state.playlists[1].items, (std::vector<std::string>{t[0], t[4]}));
    EXPECT_EQ(state.current_index, 0u);
    state.playlists[1].items = {t[4]};
    moveSelectedPlaylistItem(state, +1);
    EXPECT_EQ(state.playlists[1].items, std::vector<std::string>{t[4]});
}

TEST_F(PlayerPlaylist, LaunchArgumentsAndFailures) {
    State s;
    EXPECT_EQ(ffplayArgs(s, "ffplay", "/m/a song.mp3", 0.4),
              (std::vector<std::string>{"ffplay", "-hide_banner", "-nostats", "-window_title", "a song.mp3", "-volume",
                                        "72", "-nodisp", "-vn", "-sn", "-autoexit", "-loglevel", "error", "--",
                                        "/m/a song.mp3"}));
    // The upper-case MP4 must still count as video, which brings -fs and drops -nodisp. Speed
    // index 2 is 1.5, so timestamps are scaled by 1/1.5 = 0.667 while the audio tempo is raised.
    s.speed_idx = 2;
    s.video_fullscreen = true;
    EXPECT_EQ(ffplayArgs(s, "ffplay", "/v/-clip.MP4", 12.34),
              (std::vector<std::string>{"ffplay", "-ss", "12.3", "-hide_banner", "-nostats", "-window_title",
                                        "-clip.MP4", "-volume", "72", "-fs", "-framedrop", "-sync", "audio", "-vf",
                                        "setpts=0.667*PTS", "-af", "atempo=1.50", "-autoexit", "-loglevel",
                                        "error", "--", "/v/-clip.MP4"}));
    // A start position would put -ss in slot 1, so finding -hide_banner there shows it was left
    // out.
    EXPECT_EQ(ffplayArgs(s, "p", "/x.mp3", 0.5)[1], "-hide_banner");  // 0.5 exactly: no -ss
    for (auto [v, want] : std::vector<std::pair<float, int32_t>>{{1.7f, 100}, {-0.2f, 0}, {0.5f, 50}, {0.72f, 72}}) {
        s.volume = v;
        EXPECT_EQ(currentVolumePercent(s), want) << v;
    }

    // A file that cannot be read, and a player program that cannot be started.
    state.active_source = PlaybackSource::library;
    state.current_index = 0;
    ASSERT_EQ(::unlink(t[0].c_str()), 0);
    launchCurrent(state);
    EXPECT_EQ(status(), "file not found");
    EXPECT_FALSE(state.playing);
    // t[1] still exists, so the launch gets past the file check and fails at starting the program.
    state.current_index = 1;
    std::string notExec = touch("bin/not-exec", "data");
    setenv("VELMORANYORN_FFPLAY_BIN", notExec.c_str(), 1);
    launchCurrent(state);
    EXPECT_EQ(status(), "ffplay launch failed");
    EXPECT_FALSE(state.proc);
    // Nothing current: the cursor goes back to 0 and nothing plays.
    state.current_index = 99;
    launchCurrent(state);
    EXPECT_EQ(state.current_index, 0u);
}

TEST_F(PlayerPlaylist, DeinitStopsThePlayer) {
    playFromPlaylist(0);
    pid_t pid = *state.proc;
    ::kill(pid, SIGSTOP);  // a paused player is continued and killed
    deinit(state);
    // Signal 0 only tests whether the process exists. A killed child that nobody waited for would
    // still be found, so failure here proves the wait too.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
    EXPECT_FALSE(state.initialized);
    EXPECT_TRUE(state.library.empty());
    EXPECT_FLOAT_EQ(state.volume, 0.72f);
}

}  // namespace
