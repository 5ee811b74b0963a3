// Duration probe and waveform: real ffprobe and ffmpeg on short files made at test time, the
// waveform arithmetic on known byte patterns, and a probe that must never answer for the wrong
// track.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "player_test_support.hpp"

using namespace player_tab;

namespace {

class PlayerProbe : public vytest::PlayerTree {
protected:
    void SetUp() override {
        vytest::PlayerTree::SetUp();
        // Launches go to a stand-in player: nothing plays sound.
        std::string ffplay = touch("bin/ffplay", "#!/bin/sh\nexec sleep 30\n");
        ::chmod(ffplay.c_str(), 0755);
        setenv("VELMORANYORN_FFPLAY_BIN", ffplay.c_str(), 1);
        unsetenv("VELMORANYORN_FFPROBE_BIN");
        unsetenv("VELMORANYORN_FFMPEG_BIN");
        ASSERT_TRUE(init(state));
    }
    void TearDown() override {
        vytest::PlayerTree::TearDown();
        unsetenv("VELMORANYORN_FFPLAY_BIN");
        unsetenv("VELMORANYORN_FFPROBE_BIN");
    }
    std::string ffmpeg(const std::string& out, std::vector<std::string> inputs) {
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        argv.insert(argv.end(), inputs.begin(), inputs.end());
        argv.push_back(out);
        auto r = process::run(argv);
        EXPECT_TRUE(r && r->ok()) << (r ? r->err : "");
        return out;
    }
    void pollUntilDone() {
        for (int i = 0; i < 2000 && (state.probe_proc || state.wave_pid); ++i) {
            pollProbeAndWave(state);
            fsutil::sleepMs(10);
        }
        ASSERT_FALSE(state.probe_proc);
        ASSERT_FALSE(state.wave_pid);
    }
    void playLibrary(size_t i) {
        state.active_source = PlaybackSource::library;
        state.current_index = i;
        launchCurrent(state);
    }
    std::string probeStandIn(std::string_view body) {
        std::string p = touch("bin/ffprobe-standin", "#!/bin/sh\n" + std::string(body));
        ::chmod(p.c_str(), 0755);
        setenv("VELMORANYORN_FFPROBE_BIN", p.c_str(), 1);
        return p;
    }
};

TEST_F(PlayerProbe, FreshStartProbesDurationAndDrawsTheWaveformOfAVideo) {
    std::string wav = ffmpeg(root + "/tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"});
    // An audible tone burst: full scale for 3 s, a quarter of that for 3 s, then 2 s of silence.
    std::string mp4 = ffmpeg(root + "/clip.mp4",
                             {"-f", "lavfi", "-i", "testsrc=duration=8:size=64x64:rate=10", "-f", "lavfi", "-i",
                              "aevalsrc=if(lt(t\\,3)\\,1\\,if(lt(t\\,6)\\,0.25\\,0))*sin(2*PI*440*t):d=8:s=44100",
                              "-shortest"});
    ASSERT_EQ(insertLibrary(state, wav).value(), 0u);
    ASSERT_EQ(insertLibrary(state, mp4).value(), 1u);

    playLibrary(0);
    EXPECT_TRUE(state.playing);
    EXPECT_TRUE(state.probe_proc);
    EXPECT_FALSE(state.wave_pid);  // audio: no waveform generator
    pollUntilDone();
    EXPECT_TRUE(state.duration_known);
    EXPECT_NEAR(state.track_duration, 3.0, 0.05);
    EXPECT_NEAR(state.durations[0], 3.0, 0.05);
    EXPECT_NE(readStateFile().find("\t" + wav + "\n"), std::string::npos);
    EXPECT_FALSE(state.waveform_ready);

    playLibrary(1);
    EXPECT_TRUE(state.wave_pid);
    std::string waveFile = state.wave_file;
    EXPECT_TRUE(waveFile.starts_with(tmp + "/velmoranyorn-wave-"));
    pollUntilDone();
    EXPECT_NEAR(state.durations[1], 8.0, 0.1);
    ASSERT_TRUE(state.waveform_ready);
    // The levels follow the loudness: the loud part fills most of the strip, the quiet part
    // stands clearly lower but above the silent line, and the silence is the thin line.
    for (size_t i = 2; i < 72; ++i) {
        EXPECT_GT(state.waveform_data[i], 0.8f) << i;
        EXPECT_LE(state.waveform_data[i], 1.0f) << i;
    }
    for (size_t i = 78; i < 147; ++i) {
        EXPECT_GT(state.waveform_data[i], 0.3f) << i;
        EXPECT_LT(state.waveform_data[i], 0.65f) << i;
    }
    for (size_t i = 160; i < kWaveformBuckets; ++i) EXPECT_NEAR(state.waveform_data[i], 0.03f, 1e-6f) << i;
    EXPECT_FALSE(fsutil::exists(waveFile));  // read once, then removed

    // A known duration is not probed again.
    playLibrary(0);
    EXPECT_FALSE(state.probe_proc);
    EXPECT_TRUE(state.duration_known);
    EXPECT_FALSE(state.waveform_ready);  // cleared by the fresh start
}

TEST_F(PlayerProbe, ProbeOutputsThatAreNotADuration) {
    std::string a = touch("m/a.mp3");
    ASSERT_EQ(insertLibrary(state, a).value(), 0u);
    struct Case {
        const char* script;
        double track_duration;
        bool known;
    };
    const Case cases[] = {
        {"printf '213.456000\\n'\n", 213.456, true},
        {"printf 'N/A\\n'\n", 0, false},
        {"printf -- '-3\\n'\n", -3, false},
        {"exit 1\n", 0, false},
        {"printf '  7.5 \\t\\r\\n'\n", 0, false},  // leading spaces do not parse
    };
    for (auto& c : cases) {
        state.durations[0] = 0;
        state.track_duration = 42;
        state.duration_known = false;
        probeStandIn(c.script);
        launchProbe(state, a);
        pollUntilDone();
        double expect_track = std::string_view(c.script) == "exit 1\n" ? 42 : c.track_duration;
        EXPECT_DOUBLE_EQ(state.track_duration, expect_track) << c.script;
        EXPECT_EQ(state.duration_known, c.known) << c.script;
        EXPECT_DOUBLE_EQ(state.durations[0], c.known ? c.track_duration : 0) << c.script;
    }
}

TEST_F(PlayerProbe, ANewTrackStopsTheOldProbe) {
    std::string a = touch("m/a.mp3"), b = touch("m/b.mp3");
    ASSERT_TRUE(insertLibrary(state, a));
    ASSERT_TRUE(insertLibrary(state, b));
    probeStandIn("sleep 2\nprintf '99\\n'\n");
    playLibrary(0);
    ASSERT_TRUE(state.probe_proc);
    pid_t first = state.probe_proc->pid;
    playLibrary(1);
    ASSERT_TRUE(state.probe_proc);
    EXPECT_NE(state.probe_proc->pid, first);
    EXPECT_NE(::kill(first, 0), 0);  // killed and reaped
    killProbe(state);
    EXPECT_FALSE(state.probe_proc);
    EXPECT_DOUBLE_EQ(state.durations[0], 0);
    EXPECT_DOUBLE_EQ(state.durations[1], 0);
}

// A restart of a video stops its waveform generator; the stopped generator must be reaped, not
// left as a zombie child of the window for as long as it runs.
TEST_F(PlayerProbe, RestartingAVideoReapsItsStoppedWaveformGenerator) {
    std::string slow = touch("bin/ffmpeg-slow", "#!/bin/sh\nexec sleep 30\n");
    ::chmod(slow.c_str(), 0755);
    setenv("VELMORANYORN_FFMPEG_BIN", slow.c_str(), 1);
    probeStandIn("printf '60\\n'\n");
    std::string v = touch("m/clip.mkv");
    ASSERT_EQ(insertLibrary(state, v).value(), 0u);
    auto zombieChild = [](pid_t pid) {
        auto text = fsutil::readFile("/proc/" + std::to_string(pid) + "/stat");
        if (!text) return false;
        // pid (comm) state ppid ...: the fields after the last ')'.
        auto close = text->rfind(')');
        int ppid = 0;
        char st = 0;
        return close != std::string::npos && std::sscanf(text->c_str() + close + 1, " %c %d", &st, &ppid) == 2 &&
               st == 'Z' && ppid == ::getpid();
    };
    std::vector<pid_t> stopped;
    playLibrary(0);
    for (int restart = 0; restart < 4; ++restart) {
        ASSERT_TRUE(state.wave_pid);
        stopped.push_back(*state.wave_pid);
        seekTo(state, 0);  // a fresh start of the same video
    }
    ASSERT_TRUE(state.wave_pid);
    for (pid_t pid : stopped) {
        EXPECT_FALSE(zombieChild(pid)) << "generator " << pid << " left as a zombie";
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "generator " << pid << " not reaped";
    }
    pid_t last = *state.wave_pid;
    killWaveform(state);
    EXPECT_FALSE(zombieChild(last));
    EXPECT_FALSE(state.wave_pid);
    unsetenv("VELMORANYORN_FFMPEG_BIN");
}

TEST_F(PlayerProbe, SpawnFailureIsLoggedAndChangesNothing) {
    std::string a = touch("m/a.mp3");
    std::string notExec = touch("bin/noexec", "data");
    setenv("VELMORANYORN_FFPROBE_BIN", notExec.c_str(), 1);
    launchProbe(state, a);
    EXPECT_FALSE(state.probe_proc);
}

TEST(PlayerWaveform, LevelsOfKnownPatterns) {
    std::array<float, kWaveformBuckets> w{};
    EXPECT_FALSE(computeWaveform(std::string(9, '\x80'), w));

    // Ten silent bytes: most buckets are empty, all columns sit on the silence line.
    ASSERT_TRUE(computeWaveform(std::string(10, '\x80'), w));
    for (float v : w) EXPECT_NEAR(v, 0.03f, 1e-6f);

    // One full-scale byte among silence.
    std::string bytes(2000, '\x80');
    bytes[1005] = '\0';  // bucket 100
    ASSERT_TRUE(computeWaveform(bytes, w));
    float peak = 0.1f + 0.9f * std::sqrt(1.0f / 1.35f);
    EXPECT_NEAR(w[100], 0.62f * peak + 0.38f * 0.03f, 1e-5f);
    EXPECT_NEAR(w[99], 0.19f * peak + 0.81f * 0.03f, 1e-5f);
    EXPECT_NEAR(w[101], 0.19f * peak + 0.81f * 0.03f, 1e-5f);
    EXPECT_NEAR(w[0], 0.03f, 1e-6f);

    // Byte 255 is a level of 127/128; an edge column uses itself as its missing neighbour.
    bytes.assign(2000, '\x80');
    bytes[0] = '\xff';
    ASSERT_TRUE(computeWaveform(bytes, w));
    float edge = 0.1f + 0.9f * std::sqrt(1.0f / 1.35f);  // its own reference
    EXPECT_NEAR(w[0], 0.81f * edge + 0.19f * 0.03f, 1e-5f);
}

TEST(PlayerWaveform, FileFailuresLeaveTheWaveformAlone) {
    State s;
    s.waveform_data.fill(0.5f);
    loadWaveformFile(s, "/nonexistent/velmoranyorn-wave.raw");
    EXPECT_FALSE(s.waveform_ready);
    auto dir = fsutil::makeTempDir("vy-wave-");
    ASSERT_TRUE(dir);
    ASSERT_TRUE(fsutil::writeFile(*dir + "/short.raw", std::string(9, '\0')));
    loadWaveformFile(s, *dir + "/short.raw");
    EXPECT_FALSE(s.waveform_ready);
    EXPECT_FLOAT_EQ(s.waveform_data[7], 0.5f);
    // Only the first 2,000,000 bytes count: a loud tail beyond them is ignored.
    std::string big(2000000, '\x80');
    big += std::string(1000, '\0');
    ASSERT_TRUE(fsutil::writeFile(*dir + "/big.raw", big));
    loadWaveformFile(s, *dir + "/big.raw");
    EXPECT_TRUE(s.waveform_ready);
    EXPECT_NEAR(s.waveform_data[199], 0.03f, 1e-6f);
    fsutil::removeTree(*dir);
}

TEST(PlayerProcess, SpawnReadingStdout) {
    auto child = process::spawnReadingStdout({"sh", "-c", "printf hello; echo oops >&2"});
    ASSERT_TRUE(child);
    char buf[16];
    ssize_t n = ::read(child->stdout_fd, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "hello");
    ::close(child->stdout_fd);
    EXPECT_TRUE(process::wait(child->pid).ok());
    EXPECT_FALSE(process::spawnReadingStdout({"/nonexistent/tool"}));
}

TEST(PlayerProcess, SpawnReadingStderr) {
    auto child = process::spawnReadingStderr({"sh", "-c", "printf out; printf 'why it failed' >&2; exit 4"});
    ASSERT_TRUE(child);
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(child->stderr_fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(child->stderr_fd);
    auto e = process::wait(child->pid);
    EXPECT_EQ(text, "why it failed");  // standard error only; standard output went to /dev/null
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 4);
    EXPECT_FALSE(process::spawnReadingStderr({"/nonexistent/tool"}));
}

}  // namespace
