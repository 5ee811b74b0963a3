// ffplay's standard error as the players read it: which lines are ffplay's own failure lines,
// which refuse hardware decoding, and the reading itself through a real pipe (lines split at
// line feeds and carriage returns, a long line cut at a character boundary, the end of the
// stream).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ffplay_output.hpp"
#include "platform/log.hpp"

namespace {

using namespace ffplay_output;

// What ffplay says, line by line, as Debian 12's ffplay and the libraries under it say it.
TEST(FfplayOutput, OwnFailureLinesAndTheRest) {
    struct Row {
        const char* line;
        bool own_error;
    } rows[] = {
        {"Failed to open file '/m/a.wav' or configure filtergraph", true},
        {"No more combinations to try, audio open failed", true},
        {"/m/a.mp3: Invalid data found when processing input", true},
        {"/m/gone.mp3: No such file or directory", true},
        {"Could not initialize SDL - Could not setup connection to PulseAudio", true},
        {"Failed to set value 'auto' for option 'hwaccel': Option not found", true},
        // A decoder's or a demuxer's remark: a damaged file plays on.
        {"[mp3float @ 0x55d0c8a0] Header missing", false},
        {"[mp3 @ 0x7f6cc4000c80] Failed to read frame size: Could not seek to 4023.", false},
        // The log's count of a remark it folded: no line of its own, printed unprefixed.
        {"    Last message repeated 4 times", false},
        // Libraries' chatter on a machine whose ALSA set-up names a missing card, SDL's note on
        // its disk driver.
        {"ALSA lib confmisc.c:855:(parse_card) cannot find card '0'", false},
        {"ALSA lib pcm.c:8545:(snd_pcm_recover) underrun occurred", false},
        {"CRITICAL: You are using the SDL disk i/o audio driver!", false},
        {"Xlib:  extension \"RANDR\" missing on display \":99\".", false},
        // The statistics line of an ffplay that shows it.
        {"1.23 M-A:  0.000 fd=   0 aq=   12KB vq=    0KB sq=    0B f=0/0", false},
        {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(isOwnError(r.line), r.own_error) << r.line;
    // ffplay's line about the track is its own, whatever the track is called.
    EXPECT_TRUE(isOwnError("[a @ b] x.wav: Invalid data found when processing input", "[a @ b] x.wav"));
    EXPECT_TRUE(isOwnError("ALSA lib x.wav: No such file or directory", "ALSA lib x.wav"));
    EXPECT_FALSE(isOwnError("[a @ b] x.wav remark", "[a @ b] x.wav"));
}

// The retry without hardware decoding is for ffplay's refusal of the option, never for a line
// that merely holds the word (a file, its subtitles or its folder named after it).
TEST(FfplayOutput, HwaccelRefusalIsTheOptionParsersLineOnly) {
    const std::string path = "/v/hwaccel test.mkv";
    struct Row {
        std::string line;
        bool refuses;
    } rows[] = {
        {"Failed to set value 'auto' for option 'hwaccel': Option not found", true},
        {"Unrecognized option 'hwaccel'.", true},
        {"/v/hwaccel test.mkv: No such file or directory", false},
        {"/v/hwaccel test.mkv: Invalid data found when processing input", false},
        {"[Parsed_subtitles_0 @ 0x1] Unable to open /v/hwaccel test.srt", false},
        {"Failed to open file '/v/hwaccel test.mkv' or configure filtergraph", false},
        {"hwaccel", false},
    };
    for (const auto& r : rows) EXPECT_EQ(refusesHwaccel(r.line, path), r.refuses) << r.line;
    // A file named like the refusal itself: ffplay's line about it starts with its name.
    std::string odd = "Failed to set value 'auto' for option 'hwaccel'.mkv";
    EXPECT_FALSE(refusesHwaccel(odd + ": Invalid data found when processing input", odd));
}

class FfplayOutputPipe : public ::testing::Test {
protected:
    int fds[2] = {-1, -1};
    Reader r;
    void SetUp() override {
        ASSERT_EQ(::pipe(fds), 0);
        attach(r, fds[0], "/m/a.wav");
    }
    void TearDown() override {
        close(r);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    void say(const std::string& text) { ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size())); }
    void end() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

TEST_F(FfplayOutputPipe, LinesAsTheyComeAndTheLastOneAtTheEnd) {
    drain(r);  // nothing written yet: no wait, nothing kept
    EXPECT_EQ(r.fd, fds[0]);
    EXPECT_TRUE(r.last_line.empty());

    say("ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default\nNo more combinations to try, audio op");
    drain(r);
    EXPECT_EQ(r.first_error, "");  // half a line is not a line yet
    EXPECT_EQ(r.last_line, "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default");
    say("en failed\r\n\x1b[31mFailed to open file '/m/a.wav' or configure filtergraph\x1b[0m\n\n   \n");
    drain(r);
    EXPECT_TRUE(failed(r));
    EXPECT_EQ(r.first_error, "No more combinations to try, audio open failed");
    EXPECT_EQ(r.last_error, "[31mFailed to open file '/m/a.wav' or configure filtergraph [0m");
    EXPECT_EQ(r.last_line, r.last_error);
    EXPECT_TRUE(r.hwaccel_line.empty());

    say("[mp3 @ 0x1] trailing words without a line feed");
    end();
    drain(r);
    EXPECT_EQ(r.last_line, "[mp3 @ 0x1] trailing words without a line feed");
    EXPECT_EQ(r.fd, -1);  // closed at the end of the stream
    drain(r);             // and a later call does nothing
    EXPECT_EQ(r.fd, -1);

    process::Exit clean_exit{true, 0, 0};
    EXPECT_FALSE(clean(r, clean_exit));
    EXPECT_EQ(reason(r, clean_exit), "No more combinations to try, audio open failed");
}

// A long line keeps its first 200 bytes, or fewer where the 200th byte is inside a character;
// the rest of the line is dropped, not taken for another line.
TEST_F(FfplayOutputPipe, LongLineIsCutAtACharacterBoundary) {
    const std::string tail = ": \xc3\xa9\xe6\xb0\xb4 Invalid data found when processing input";  // ": é水 ..."
    // 193 + 2 + 2 bytes, then 水 in bytes 198-200: the 200 bytes end just after it.
    std::string whole = "/m/" + std::string(190, 'a') + tail;
    // One byte more in front and byte 200 is inside 水: the cut moves before it.
    std::string split = "/m/" + std::string(191, 'a') + tail;
    say(split + "\n" + whole + "\n");
    drain(r);
    EXPECT_EQ(r.first_error, "/m/" + std::string(191, 'a') + ": \xc3\xa9");
    EXPECT_EQ(r.last_error, whole.substr(0, 200));
    EXPECT_EQ(r.last_error.substr(197), "\xe6\xb0\xb4");

    say(std::string(30000, 'x') + "\n");
    drain(r);
    EXPECT_EQ(r.last_line, std::string(200, 'x'));
    say("second line");
    end();
    drain(r);
    EXPECT_EQ(r.last_line, "second line");
}

// A kept line is cut after it was redacted: a key in it (a track address with a token in its
// query) that straddles byte 200 leaves no piece of itself, raw or percent-encoded.
TEST_F(FfplayOutputPipe, AKeyAcrossTheCutLeavesNoPiece) {
    const std::string key = "sk-track-token-5d0c3b9e27f1a864/e+2==";
    logging::addKeySecret(key);
    const std::string encoded = "sk-track-token-5d0c3b9e27f1a864%2Fe%2B2%3D%3D";
    for (size_t at : {170u, 180u, 190u}) {
        for (const std::string& spelled : {key, encoded}) {
            const std::string line = "https://media/" + std::string(at - 14, 'a') + "?token=" + spelled +
                                     ": Server returned 403 Forbidden (access denied)";
            say(line + "\n");
            drain(r);
            ASSERT_EQ(r.last_error.substr(0, at + 7), line.substr(0, at + 7));
            EXPECT_EQ(r.last_error.substr(at + 7, 10), std::string("[redacted]").substr(0, 200 - (at + 7)));
            for (size_t k = 0; k + 6 <= key.size(); ++k)
                EXPECT_EQ(r.last_error.find(key.substr(k, 6)), std::string::npos) << at << " " << r.last_error;
        }
    }
}

// An ended child's whole pipe is read, also when it is full: its last line without a line feed
// counts, however much came before it.
TEST_F(FfplayOutputPipe, FinishReadsAFullPipeToItsLastLine) {
    std::string last = "Failed to open file '/m/a.wav' or configure filtergraph";
    std::string text;
    while (text.size() + 60 < 65536 - last.size()) text += "[h264 @ 0x5555] error while decoding MB 7, bytestream\n";
    text += std::string(65536 - last.size() - text.size() - 1, 'y') + "\n" + last;
    ASSERT_EQ(text.size(), 65536u);
    say(text);
    end();
    finish(r);
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.last_line, last);
    EXPECT_EQ(r.first_error.find_first_not_of('y'), std::string::npos) << r.first_error;
    EXPECT_EQ(r.last_error, last);
}

// How an end that is not the track's is told: ffplay's own line, else how it ended.
TEST(FfplayOutput, ReasonOfAnEnd) {
    Reader quiet;
    EXPECT_EQ(reason(quiet, {true, 1, 0}), "ffplay exited with status 1");
    EXPECT_EQ(reason(quiet, {false, 0, 9}), "ffplay was killed by signal 9");
    EXPECT_EQ(reason(quiet, {true, 0, 0}), "ffplay exited with status 0");
    EXPECT_TRUE(clean(quiet, {true, 0, 0}));
    Reader chatty;
    chatty.last_line = "[mp3 @ 0x1] Header missing";
    EXPECT_TRUE(clean(chatty, {true, 0, 0}));
    EXPECT_EQ(reason(chatty, {true, 0, 0}), "[mp3 @ 0x1] Header missing");
    EXPECT_EQ(reason(chatty, {false, 0, 11}), "ffplay was killed by signal 11");
}

}  // namespace
