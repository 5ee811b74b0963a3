// The playback engine with real child processes: pause and resume by signals, the stop, the
// restarts with their start arguments, the clock, the poll with its frame rule and the quick
// death rule, next and previous track, and the shuffle.
#include <set>

#include "player_engine_test_support.hpp"

using namespace player_tab;

namespace {

class PlayerPlayback : public vytest::PlayerEngine {
protected:
    std::vector<std::string> t;
    void SetUp() override {
        vytest::PlayerEngine::SetUp();
        t = makeLibrary(4);
        state.playlists[0].items = {t[0], t[1], t[2], t[3]};
    }
    void playPlaylistItem(size_t index) {
        state.active_source = PlaybackSource::playlist;
        state.current_playlist = 0;
        state.selected_playlist = 0;
        state.current_index = index;
        launchCurrent(state);
        ASSERT_TRUE(state.proc);
    }
};

TEST_F(PlayerPlayback, PauseStopsTheChildAndResumeContinuesIt) {
    playPlaylistItem(1);
    launch(1);
    pid_t pid = *state.proc;
    ASSERT_TRUE(waitForState(pid, 'S'));
    pretendPlayedFor(7);

    togglePlayback(state);
    EXPECT_TRUE(state.paused);
    EXPECT_FALSE(state.playing);
    EXPECT_EQ(status(), "paused");
    EXPECT_TRUE(waitForState(pid, 'T'));
    EXPECT_GE(state.playback_offset, 7.0);
    EXPECT_LT(state.playback_offset, 60.0);
    // Frozen while paused.
    double frozen = currentPosition(state);
    fsutil::sleepMs(30);
    EXPECT_EQ(currentPosition(state), frozen);

    togglePlayback(state);
    EXPECT_TRUE(state.playing);
    EXPECT_FALSE(state.paused);
    EXPECT_EQ(status(), "resumed");
    EXPECT_EQ(state.proc, pid);  // the same child goes on
    EXPECT_TRUE(waitForState(pid, 'S'));
    EXPECT_GE(currentPosition(state), frozen);
    EXPECT_EQ(launches().size(), 1u);
}

TEST_F(PlayerPlayback, StopKillsAPausedChildAndReapsIt) {
    playPlaylistItem(0);
    launch(1);
    pid_t pid = *state.proc;
    pausePlayback(state);
    ASSERT_TRUE(waitForState(pid, 'T'));
    state.playback_offset = 33.0;
    kill(state);
    EXPECT_FALSE(state.proc);
    EXPECT_FALSE(state.playing);
    EXPECT_FALSE(state.paused);
    EXPECT_TRUE(reaped(pid));
    EXPECT_EQ(state.playback_offset, 33.0);  // kept
}

TEST_F(PlayerPlayback, ResumeWithoutAChildRelaunchesAtTheRememberedPosition) {
    state.active_source = PlaybackSource::playlist;
    state.current_index = 2;
    state.paused = true;
    state.playback_offset = 12.34;
    togglePlayback(state);
    ASSERT_TRUE(state.proc);
    auto a = launch(1);
    EXPECT_EQ(argAfter(a, "-ss"), "12.3");
    EXPECT_EQ(a.back(), t[2]);

    // Near the start the relaunch is a fresh start (no -ss).
    kill(state);
    state.paused = true;
    state.playback_offset = 0.3;
    togglePlayback(state);
    EXPECT_FALSE(hasArg(launch(2), "-ss"));
}

TEST_F(PlayerPlayback, ToggleFromStoppedPicksTheCurrentTrackThenTheSelections) {
    // Current track present: it plays.
    state.active_source = PlaybackSource::library;
    state.current_index = 3;
    togglePlayback(state);
    EXPECT_EQ(launch(1).back(), t[3]);
    kill(state);

    // No current track: the selected playlist's selected row.
    state.current_index = 99;
    state.selected_playlist_row = 7;  // limited to the last item
    togglePlayback(state);
    EXPECT_EQ(launch(2).back(), t[3]);
    EXPECT_EQ(state.active_source, PlaybackSource::playlist);
    EXPECT_EQ(state.current_index, 3u);
    kill(state);

    // Empty playlist: the selected library row.
    state.playlists[0].items.clear();
    state.selected_library_row = 1;
    togglePlayback(state);
    EXPECT_EQ(launch(3).back(), t[1]);
    EXPECT_EQ(state.active_source, PlaybackSource::library);
    kill(state);

    // Nothing at all.
    state.current_index = 99;
    state.search_results.clear();
    togglePlayback(state);
    EXPECT_EQ(status(), "no matching media");
    EXPECT_FALSE(state.playing);
}

TEST_F(PlayerPlayback, RestartsCarryThePositionVolumeSpeedAndFullScreen) {
    playPlaylistItem(0);
    launch(1);

    seekTo(state, 42.34);
    auto a = launch(2);
    EXPECT_EQ(argAfter(a, "-ss"), "42.3");
    EXPECT_TRUE(state.playing);

    pretendPlayedFor(20);
    state.volume = 0.5f;
    applyVolume(state);
    EXPECT_EQ(status(), "playing t0.mp3");  // the restart's text follows the announcement
    a = launch(3);
    EXPECT_EQ(argAfter(a, "-volume"), "50");
    double ss = std::stod(argAfter(a, "-ss"));
    EXPECT_GE(ss, 62.0);
    EXPECT_LT(ss, 120.0);

    cycleSpeed(state);
    EXPECT_EQ(state.speed_idx, 1u);
    EXPECT_EQ(status(), "speed 1.25x");  // not the launch's "playing" text
    a = launch(4);
    EXPECT_EQ(argAfter(a, "-af"), "atempo=1.25");
    EXPECT_GE(std::stod(argAfter(a, "-ss")), 62.0);

    state.speed_idx = 4;
    cycleSpeed(state);
    EXPECT_EQ(state.speed_idx, 0u);
    EXPECT_EQ(status(), "speed 1.00x");
    EXPECT_FALSE(hasArg(launch(5), "-af"));

    // Full screen applies to video only.
    toggleVideoFullscreen(state);
    EXPECT_FALSE(state.video_fullscreen);
    EXPECT_EQ(status(), "fullscreen applies to video");
    EXPECT_EQ(launches().size(), 5u);

    auto v = touch("m/clip.mkv");
    state.playlists[0].items.push_back(v);
    state.current_index = 4;
    launchCurrent(state);
    launch(6);
    toggleVideoFullscreen(state);
    EXPECT_TRUE(state.video_fullscreen);
    EXPECT_EQ(status(), "playing video clip.mkv");  // the restart's text follows the toggle's
    EXPECT_TRUE(hasArg(launch(7), "-fs"));
    kill(state);
    toggleVideoFullscreen(state);
    EXPECT_FALSE(state.video_fullscreen);
    EXPECT_EQ(status(), "video fullscreen off");
    EXPECT_EQ(launches().size(), 7u);  // stopped: taken at the next launch
}

TEST_F(PlayerPlayback, VolumeAndSpeedWhileStoppedOnlyAnnounce) {
    state.volume = 1.7f;
    applyVolume(state);
    EXPECT_EQ(status(), "volume 100%");
    cycleSpeed(state);
    EXPECT_EQ(status(), "speed 1.25x");
    EXPECT_FALSE(state.playing);
    EXPECT_TRUE(launches().empty());
}

TEST_F(PlayerPlayback, SeekWhileStoppedStartsPlaybackWithinTheKnownDuration) {
    state.active_source = PlaybackSource::playlist;
    state.current_index = 1;
    state.duration_known = true;
    state.track_duration = 100;
    seekTo(state, 250);
    EXPECT_TRUE(state.playing);
    EXPECT_EQ(argAfter(launch(1), "-ss"), "100.0");
    seekTo(state, -5);
    EXPECT_FALSE(hasArg(launch(2), "-ss"));
    EXPECT_EQ(state.playback_offset, 0.0);
}

TEST_F(PlayerPlayback, ClockScalesWithSpeedAndStopsAtTheDuration) {
    state.playing = true;
    state.playback_offset = 10;
    state.speed_idx = 4;  // 2.0
    state.playback_start_ns = fsutil::wallNs() - 3'000'000'000;
    double p = currentPosition(state);
    EXPECT_GE(p, 16.0);
    EXPECT_LT(p, 40.0);

    state.duration_known = true;
    state.track_duration = 12;
    EXPECT_EQ(currentPosition(state), 12.0);

    // A clock that went back keeps the offset.
    state.playback_start_ns = fsutil::wallNs() + 60'000'000'000;
    EXPECT_EQ(currentPosition(state), 10.0);

    state.playing = false;
    state.playback_offset = 500;  // not limited while stopped
    EXPECT_EQ(currentPosition(state), 500.0);
}

// The end of a track: the poll looks only from frame 16 and advances only after 5 media seconds.
TEST_F(PlayerPlayback, PollWaitsForTheStartupFramesThenAdvancesAtTrackEnd) {
    tracksEndAtOnce();
    playPlaylistItem(1);
    launch(1);
    pid_t pid = *state.proc;
    ASSERT_TRUE(waitForState(pid, 'Z'));
    pretendPlayedFor(10);

    for (uint32_t f = 0; f < kReapFromFrame; ++f) {
        state.frame = f;
        pollPlayback(state);
        ASSERT_EQ(state.proc, pid) << "reaped at frame " << f;
    }
    EXPECT_EQ(procState(pid), 'Z');

    testing::internal::CaptureStderr();
    pollAfterStartupFrames();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reaped(pid));
    EXPECT_NE(err.find("info: player: process exited after 10."), std::string::npos) << err;
    EXPECT_NE(err.find("info: player: advancing to next track\n"), std::string::npos) << err;
    EXPECT_EQ(state.current_index, 2u);
    EXPECT_EQ(state.selected_playlist_row, 2u);
    EXPECT_EQ(launch(2).back(), t[2]);
}

TEST_F(PlayerPlayback, QuickDeathCountsMediaSecondsAndDoesNotAdvance) {
    tracksEndAtOnce();
    struct Case {
        size_t speed_idx;
        double wall_seconds;
        bool advances;
    } cases[] = {{4, 3.0, true}, {0, 4.0, false}, {0, 0.0, false}, {0, 6.0, true}};
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << kSpeeds[c.speed_idx] << " wall " << c.wall_seconds);
        kill(state);
        state.speed_idx = c.speed_idx;
        playPlaylistItem(0);
        launch(++n);
        pid_t pid = *state.proc;
        ASSERT_TRUE(waitForState(pid, 'Z'));
        pretendPlayedFor(c.wall_seconds);
        setStatus(state, "");
        testing::internal::CaptureStderr();
        pollAfterStartupFrames();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(reaped(pid));
        if (c.advances) {
            EXPECT_EQ(state.current_index, 1u);
            launch(++n);
        } else {
            EXPECT_NE(err.find("warning: player: track died too quickly ("), std::string::npos) << err;
            EXPECT_NE(err.find("s), not advancing\n"), std::string::npos) << err;
            EXPECT_EQ(status(), "playback failed - check file/codec");
            EXPECT_EQ(state.current_index, 0u);
            EXPECT_FALSE(state.playing);
            EXPECT_FALSE(state.proc);
        }
    }
    fsutil::sleepMs(50);
    EXPECT_EQ(launches().size(), n);  // nothing launched beyond what was counted
}

// A track that reached its known end has finished however short it is: two 3 s tracks played
// through advance. The 5 s rule still catches a track that stops early or has no known length.
TEST_F(PlayerPlayback, ATrackThatReachedItsKnownEndAdvancesHoweverShort) {
    tracksEndAtOnce();
    state.playlists[0].items = {t[0], t[1]};
    struct Case {
        const char* what;
        double duration;  // 0: unknown
        double start;     // launch position
        size_t speed_idx;
        double wall_seconds;
        bool advances;
    } cases[] = {
        {"3 s track played through", 3.0, 0, 0, 3.0, true},
        {"3 s track within half a second of its end", 3.0, 0, 0, 2.6, true},
        {"3 s track that stopped a second early", 3.0, 0, 0, 2.0, false},
        {"3 s track of unknown length", 0.0, 0, 0, 3.0, false},
        {"seek near the end of a long track, played out", 600.0, 597.0, 0, 3.0, true},
        {"seek near the end of a long track, stopped at once", 600.0, 590.0, 0, 0.2, false},
        {"speed change near the end, played out at 2x", 600.0, 596.0, 4, 2.0, true},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kill(state);
        state.durations[0] = c.duration;
        state.durations[1] = c.duration;
        invalidateLibraryLookup(state);
        state.speed_idx = c.speed_idx;
        state.active_source = PlaybackSource::playlist;
        state.current_playlist = 0;
        state.selected_playlist = 0;
        state.current_index = 0;
        launchCurrentAt(state, 0);
        launch(++n);
        if (c.start > 0) {
            launchCurrentAt(state, c.start);  // the restart keeps the duration of the fresh start
            launch(++n);
        }
        ASSERT_TRUE(state.proc);
        ASSERT_EQ(state.duration_known, c.duration > 0);
        pid_t pid = *state.proc;
        ASSERT_TRUE(waitForState(pid, 'Z'));
        pretendPlayedFor(c.wall_seconds);
        setStatus(state, "");
        testing::internal::CaptureStderr();
        pollAfterStartupFrames();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(reaped(pid));
        if (c.advances) {
            EXPECT_EQ(err.find("died too quickly"), std::string::npos) << err;
            EXPECT_NE(err.find("info: player: advancing to next track\n"), std::string::npos) << err;
            EXPECT_NE(status(), "playback failed - check file/codec");
            EXPECT_EQ(state.current_index, 1u);
            EXPECT_EQ(launch(++n).back(), t[1]);
        } else {
            EXPECT_NE(err.find("warning: player: track died too quickly ("), std::string::npos) << err;
            EXPECT_EQ(status(), "playback failed - check file/codec");
            EXPECT_EQ(state.current_index, 0u);
        }
    }
    kill(state);
    fsutil::sleepMs(50);
    EXPECT_EQ(launches().size(), n);
}

// A track shorter than the time it takes to notice an ended player: the clock says its end was
// reached whatever the player did, so the player's own word decides. An ffplay that cannot open
// the sound device (Debian 12: status 0) or the file (status 1) failed, and a source whose every
// track fails stops at the first; a library's chatter or a decoder's remark on a track that
// played through does not make its end a failure.
TEST_F(PlayerPlayback, APlayerThatFailedDidNotReachTheEndOfAShortTrack) {
    state.playlists[0].items = {t[0], t[1]};
    state.durations[0] = state.durations[1] = 0.3;
    invalidateLibraryLookup(state);
    struct Case {
        const char* what;
        const char* says;
        int status;
        const char* logged;  // the failure's log line, "" when the track ended
    } cases[] = {
        {"no sound device",
         "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default\n"
         "No more combinations to try, audio open failed\n"
         "Failed to open file 'x' or configure filtergraph\n",
         0, "warning: player: ffplay: No more combinations to try, audio open failed\n"},
        {"unreadable file", "x: Invalid data found when processing input\n", 1,
         "warning: player: ffplay: x: Invalid data found when processing input\n"},
        {"status 1 without a word", "", 1, "warning: player: ffplay: ffplay exited with status 1\n"},
        {"chatter and remarks, status 0",
         "[mp3float @ 0x55d0c8a0] Header missing\nALSA lib pcm.c:8545:(snd_pcm_recover) underrun occurred\n", 0, ""},
        {"nothing said, status 0", "", 0, ""},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string says = touch("says.txt", c.says);
        std::string script = touch("bin/ffplay", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" + log +
                                                     "'; done\necho >> '" + log + "'\ncat '" + says +
                                                     "' >&2\nexit " + std::to_string(c.status) + "\n");
        ::chmod(script.c_str(), 0755);
        kill(state);
        playPlaylistItem(0);
        launch(++n);
        pid_t pid = *state.proc;
        ASSERT_TRUE(waitForState(pid, 'Z'));
        pretendPlayedFor(0.4);  // the whole track, by the clock
        setStatus(state, "");
        testing::internal::CaptureStderr();
        pollAfterStartupFrames();
        for (int i = 0; i < 5; ++i) pollAfterStartupFrames();  // later frames start nothing either
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(reaped(pid));
        if (*c.logged == 0) {
            EXPECT_EQ(err.find("warning:"), std::string::npos) << err;
            EXPECT_NE(err.find("info: player: advancing to next track\n"), std::string::npos) << err;
            EXPECT_EQ(state.current_index, 1u);
            EXPECT_EQ(launch(++n).back(), t[1]);
        } else {
            EXPECT_NE(err.find(c.logged), std::string::npos) << err;
            EXPECT_NE(err.find("warning: player: track died too quickly ("), std::string::npos) << err;
            EXPECT_EQ(err.find("advancing to next track"), std::string::npos) << err;
            EXPECT_EQ(status(), "playback failed - check file/codec");
            EXPECT_EQ(state.current_index, 0u);
            EXPECT_FALSE(state.playing);
        }
    }
    kill(state);
    fsutil::sleepMs(50);
    EXPECT_EQ(launches().size(), n);
}

// The player's standard error is read while another tab is shown too (the window drains it every
// frame): a player that writes error lines without pause never stalls on a full pipe.
TEST_F(PlayerPlayback, APlayerThatKeepsWritingNeverStallsOnItsPipe) {
    std::string done = root + "/wrote-all";
    std::string script = touch("bin/ffplay", "#!/bin/sh\ni=0\nwhile [ $i -lt 4000 ]; do\n"
                                             "  echo \"[h264 @ 0x5555] error while decoding MB $i, bytestream -7\" >&2\n"
                                             "  i=$((i+1))\ndone\n: > '" + done + "'\nexec sleep 30\n");
    ::chmod(script.c_str(), 0755);
    playPlaylistItem(0);
    bool finished = false;
    for (int i = 0; i < 4000 && !finished; ++i) {
        drainPlayerOutput(state);
        finished = fsutil::exists(done);
        if (!finished) fsutil::sleepMs(5);
    }
    EXPECT_TRUE(finished) << "the player stalled on its standard error";
    drainPlayerOutput(state);
    EXPECT_EQ(state.player_out.last_line.rfind("[h264 @ 0x5555] error while decoding MB ", 0), 0u)
        << state.player_out.last_line;
    EXPECT_FALSE(ffplay_output::failed(state.player_out));
    kill(state);
    EXPECT_EQ(state.player_out.fd, -1);
}

TEST_F(PlayerPlayback, ChildKilledWhilePausedIsReapedAsDiedTooQuickly) {
    playPlaylistItem(0);
    launch(1);
    pid_t pid = *state.proc;
    pretendPlayedFor(30);  // played long before the pause: the pause resets the measure
    pausePlayback(state);
    ASSERT_TRUE(waitForState(pid, 'T'));
    // A stopped child is not mistaken for an ended one.
    pollAfterStartupFrames();
    EXPECT_EQ(state.proc, pid);

    ::kill(pid, SIGKILL);
    ASSERT_TRUE(waitForState(pid, 'Z'));
    testing::internal::CaptureStderr();
    pollAfterStartupFrames();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("track died too quickly (0.0s)"), std::string::npos) << err;
    EXPECT_FALSE(state.proc);
    EXPECT_FALSE(state.paused);
    EXPECT_FALSE(state.playing);
    EXPECT_EQ(state.current_index, 0u);
}

TEST_F(PlayerPlayback, OneItemSourceCompletesWithoutAdvancing) {
    tracksEndAtOnce();
    state.playlists[0].items = {t[2]};
    playPlaylistItem(0);
    launch(1);
    ASSERT_TRUE(waitForState(*state.proc, 'Z'));
    pretendPlayedFor(60);
    testing::internal::CaptureStderr();
    pollAfterStartupFrames();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("info: player: playback complete (no more tracks)\n"), std::string::npos) << err;
    EXPECT_FALSE(state.playing);
    fsutil::sleepMs(50);
    EXPECT_EQ(launches().size(), 1u);

    // Next track by hand replays the single item.
    nextTrack(state);
    EXPECT_EQ(launch(2).back(), t[2]);
}

// Track order without launching anything: the tracks are paths that do not exist, so each
// launch ends at its readability check while the cursor moves as for a real one.
class PlayerTrackOrder : public vytest::PlayerEngine {
protected:
    void SetUp() override {
        vytest::PlayerEngine::SetUp();
        for (size_t i = 0; i < 5; ++i) state.library.push_back(root + "/gone/" + std::to_string(i) + ".mp3");
        state.durations.assign(5, 0.0);
        invalidateLibraryLookup(state);
        // Results in an order unlike the library's.
        for (size_t idx : {3u, 1u, 4u}) state.search_results.push_back({idx, 0});
        state.playlists[0].items = {"/gone/a.mp3", "/gone/b.mp3", "/gone/c.mp3"};
    }
};

TEST_F(PlayerTrackOrder, PlaylistNextAndPrevWrapAndTheShownRowFollows) {
    state.active_source = PlaybackSource::playlist;
    state.current_playlist = 0;
    state.selected_playlist = 0;
    state.current_index = 2;
    nextTrack(state);
    EXPECT_EQ(state.current_index, 0u);
    EXPECT_EQ(state.selected_playlist_row, 0u);
    prevTrack(state);
    EXPECT_EQ(state.current_index, 2u);
    EXPECT_EQ(state.selected_playlist_row, 2u);
    EXPECT_EQ(status(), "file not found");
    EXPECT_FALSE(state.playing);

    // Another playlist shown: its row stays.
    state.playlists.push_back(Playlist{"Other", {"/gone/x.mp3"}});
    state.selected_playlist = 1;
    state.selected_playlist_row = 0;
    prevTrack(state);
    EXPECT_EQ(state.current_index, 1u);
    EXPECT_EQ(state.selected_playlist_row, 0u);

    // Nothing happens for an empty or missing playing playlist.
    state.current_playlist = 5;
    state.current_index = 1;
    nextTrack(state);
    prevTrack(state);
    EXPECT_EQ(state.current_index, 1u);
}

TEST_F(PlayerTrackOrder, LibraryNextAndPrevFollowTheResultRows) {
    state.active_source = PlaybackSource::library;
    state.current_index = 1;  // row 1
    nextTrack(state);
    EXPECT_EQ(state.selected_library_row, 2u);
    EXPECT_EQ(state.current_index, 4u);
    nextTrack(state);
    EXPECT_EQ(state.current_index, 3u);  // wrapped to row 0
    prevTrack(state);
    EXPECT_EQ(state.current_index, 4u);  // back to the last row

    // Current track not among the results: next plays row 1, prev the last row.
    state.current_index = 0;
    nextTrack(state);
    EXPECT_EQ(state.selected_library_row, 1u);
    state.current_index = 0;
    prevTrack(state);
    EXPECT_EQ(state.selected_library_row, 1u);  // last row 2, minus one
    state.current_index = 0;
    state.search_results.resize(1);
    nextTrack(state);
    EXPECT_EQ(state.selected_library_row, 0u);

    // Without results nothing happens.
    state.search_results.clear();
    state.current_index = 2;
    nextTrack(state);
    EXPECT_EQ(state.current_index, 2u);  // no results: nothing happens
}

TEST_F(PlayerTrackOrder, ShuffleNeverRepeatsTheCurrentTrackAndReachesEveryOther) {
    state.shuffle = true;
    state.active_source = PlaybackSource::playlist;
    state.playlists[0].items = {"/gone/0.mp3", "/gone/1.mp3", "/gone/2.mp3", "/gone/3.mp3", "/gone/4.mp3"};
    std::set<size_t> seen;
    for (int i = 0; i < 300; ++i) {
        size_t before = state.current_index;
        nextTrack(state);
        ASSERT_NE(state.current_index, before);
        ASSERT_LT(state.current_index, 5u);
        seen.insert(state.current_index);
    }
    EXPECT_EQ(seen.size(), 5u);

    // Two items alternate.
    state.playlists[0].items.resize(2);
    state.current_index = 0;
    for (int i = 0; i < 20; ++i) {
        nextTrack(state);
        ASSERT_EQ(state.current_index, static_cast<size_t>((i + 1) % 2));
    }

    // Library rows too.
    state.active_source = PlaybackSource::library;
    state.current_index = 3;
    state.selected_library_row = 0;
    std::set<size_t> rows;
    for (int i = 0; i < 200; ++i) {
        size_t before = state.selected_library_row;
        nextTrack(state);
        ASSERT_NE(state.selected_library_row, before);
        ASSERT_EQ(state.current_index, state.search_results[state.selected_library_row].idx);
        rows.insert(state.selected_library_row);
    }
    EXPECT_EQ(rows.size(), 3u);
}

TEST(PlayerShuffleRng, DrawsAreInRangeUnbiasedAndSeeded) {
    ShuffleRng a(12345), b(12345), c(54321);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        uint64_t x = a.next();
        EXPECT_EQ(x, b.next());
        differs |= x != c.next();
    }
    EXPECT_TRUE(differs);

    ShuffleRng rng(7);
    EXPECT_EQ(rng.below(1), 0u);
    size_t counts[3] = {};
    for (int i = 0; i < 30000; ++i) {
        uint64_t v = rng.below(3);
        ASSERT_LT(v, 3u);
        ++counts[v];
    }
    for (size_t k : counts) {
        EXPECT_GT(k, 9400u);
        EXPECT_LT(k, 10600u);
    }
    // A bound near the top of the range, where an unrejected multiply-shift would be biased.
    uint64_t big = (1ull << 63) + 1;
    for (int i = 0; i < 1000; ++i) ASSERT_LT(rng.below(big), big);
}

}  // namespace
