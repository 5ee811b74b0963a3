// The standalone player's pure parts: tracks from arguments, the video test, prompt quoting,
// the ffplay argument vector with speed and subtitle filters, and the sandboxed agent command;
// and how an agent's end is reported, with real children that exit or are killed.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fsutil.hpp"
#include "platform/process.hpp"
#include "player.hpp"

namespace {

using namespace player;

TEST(PlayerWindow, TracksFromArguments) {
    EXPECT_EQ(filesFromArgs({"vy", "--player", "a.mp3", "-x", "", "/m/b.mkv"}),
              (std::vector<std::string>{"a.mp3", "", "/m/b.mkv"}));
    EXPECT_TRUE(filesFromArgs({"vy", "-m"}).empty());
}

TEST(PlayerWindow, VideoTestAndTrackName) {
    struct {
        const char* p;
        bool video;
    } cases[] = {{"a.MKV", true}, {"a.webm", true}, {"a.mp3", false}, {"noext", false}, {"a.verylongext", false}};
    for (auto& c : cases) EXPECT_EQ(isVideoFile(c.p), c.video) << c.p;
    EXPECT_EQ(player::trackName("/a/b/c.mp3"), "c.mp3");
    EXPECT_EQ(player::trackName("c.mp3"), "c.mp3");
}

TEST(PlayerWindow, PromptsQuoteOutsideValues) {
    EXPECT_EQ(quoteForPrompt("it's\n\x7f"), "it'\\''s  ");
    auto d = downloadPrompt("it's", "/home/u/Music");
    EXPECT_NE(d.find("search YouTube for 'it'\\''s' and"), std::string::npos);
    EXPECT_NE(d.find("'ytsearch5:it'\\''s'"), std::string::npos);
    auto s = subtitlePrompt("/v/Bob's film.mkv");
    EXPECT_NE(s.find("video file 'Bob'\\''s film.mkv' in directory '/v'"), std::string::npos);
    // The agent keeps codex's own sandbox, rooted at its one working folder.
    auto a = agentArgs("/v", "p");
    EXPECT_EQ(a.front(), "codex");
    EXPECT_EQ(a.back(), "p");
    EXPECT_TRUE(std::find(a.begin(), a.end(), "workspace-write") != a.end());
    EXPECT_TRUE(std::find(a.begin(), a.end(), "--dangerously-bypass-approvals-and-sandbox") == a.end());
}

TEST(PlayerWindow, FfplayArgumentsWithSpeedAndSubtitles) {
    player::PlayerState s;
    auto audio = ffplayArgs(s, "/usr/bin/ffplay", "/m/a.mp3", std::nullopt);
    EXPECT_EQ(audio, (std::vector<std::string>{"/usr/bin/ffplay", "-nodisp", "-autoexit", "-loglevel", "error",
                                               "-window_title", "a.mp3", "/m/a.mp3"}));
    for (int i = 0; i < 3; ++i) cycleSpeed(s);
    EXPECT_EQ(s.status_msg, "speed: 1.75x (next track)");
    auto video = ffplayArgs(s, "ffplay", "/m/clip.mkv", std::string("/m/it's: a,b[1];c\\.srt"));
    auto vf = std::find(video.begin(), video.end(), "-vf");
    ASSERT_NE(vf, video.end());
    EXPECT_EQ(*(vf + 1), "setpts=0.571*PTS,subtitles='/m/it\\'\\''s\\: a,b[1];c\\\\.srt'");
    EXPECT_TRUE(std::find(video.begin(), video.end(), "atempo=1.75") != video.end());
    // Hardware decoding is asked for until an ffplay has refused it.
    EXPECT_EQ(std::vector<std::string>(video.begin() + 1, video.begin() + 3),
              (std::vector<std::string>{"-hwaccel", "auto"}));
    s.hwaccel_refused = true;
    video = ffplayArgs(s, "ffplay", "/m/clip.mkv", std::nullopt);
    EXPECT_TRUE(std::find(video.begin(), video.end(), "-hwaccel") == video.end());
    EXPECT_EQ(video[1], "-threads");
}

// An agent's end says how it ended: only a clean exit is reported as done; a non-zero status or
// a signal names the agent and the status, on the status line and in the log.
TEST(PlayerWindow, AgentEndReportsItsExitStatus) {
    struct {
        const char* script;
        const char* status;
        const char* log;
    } cases[] = {
        {"exit 0", "download complete! re-index to find new tracks", ""},
        {"exit 3", "download agent failed: codex exited with status 3",
         "error: download agent: codex exited with status 3\n"},
        {"kill -9 $$", "download agent failed: codex was killed by signal 9",
         "error: download agent: codex was killed by signal 9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        player::PlayerState s;
        auto pid = process::spawn({"sh", "-c", c.script}, process::Stdio::Null, process::Stdio::Null,
                                  process::Stdio::Null, process::Lifetime::Detached);
        ASSERT_TRUE(pid);
        s.download_agent_pid = *pid;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3000 && s.download_agent_pid; ++i) {
            pollAgent(s, s.download_agent_pid, "download agent", "download complete! re-index to find new tracks");
            if (s.download_agent_pid) fsutil::sleepMs(10);
        }
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(s.download_agent_pid);
        EXPECT_EQ(s.status_msg, c.status);
        EXPECT_EQ(err, c.log);
    }
}

// With nothing playing the bars come to rest and then stay exactly where they are, so that
// frames repeat and are not drawn again; from anywhere (the levels a track left) they settle
// within a few seconds of frames. Playing, they keep moving.
TEST(PlayerWindow, IdleBarsComeToRestPlayingBarsMove) {
    player::PlayerState s;
    s.bars.fill(0.8f);  // where a stopped track left them
    s.playing = false;
    for (int i = 0; i < 300; ++i) updateBars(s);  // 10 s at 30 frames a second
    const auto rest = s.bars;
    for (int i = 0; i < 600; ++i) {
        updateBars(s);
        ASSERT_EQ(s.bars, rest) << "frame " << i;
    }
    for (float level : rest) {
        EXPECT_GE(level, 0.03f);
        EXPECT_LE(level, 0.05f);
    }
    s.playing = true;
    auto before = s.bars;
    int moved = 0;
    for (int i = 0; i < 30; ++i) {
        updateBars(s);
        moved += s.bars != before;
        before = s.bars;
    }
    EXPECT_EQ(moved, 30);
}

TEST(PlayerWindow, RemoveAndStepWithoutPlayback) {
    player::PlayerState s;
    s.files = {"a", "b", "c"};
    s.current_file = 2;
    removeTrack(s, 0);
    EXPECT_EQ(s.current_file, 1u);
    removeTrack(s, 9);  // ignored
    EXPECT_EQ(s.files.size(), 2u);
    player::PlayerState empty;
    nextTrack(empty);
    prevTrack(empty);
    launchDownloadAgent(empty);
    EXPECT_EQ(empty.status_msg, "type a query first (press /)");
}

}  // namespace
