// The conversation turn's pieces without a microphone: the reply window through the recording
// back end with injected keys, the speaking thread and its fallback to the calling thread, the
// text stored beside a recording, and the refusal to run without an API key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "conversation.hpp"
#include "key_input.hpp"
#include "overlay.hpp"
#include "platform/fsutil.hpp"
#include "toolkit/toolkit.hpp"

namespace tk = toolkit;
using tk::testing::Cmd;
using tk::testing::Prim;

namespace {

using testkeys::keys;

// What the speak stand-in saw.
struct Spoken {
    std::string text, lang;
    // True when the speech ran on the process's first thread, which in these tests is the one that
    // calls speakWithOverlay.
    bool main_thread = false;
};
// Filled on the speaking thread without a lock. The tests may read it only after speakWithOverlay
// has returned, which must not happen before the speech is over.
std::vector<Spoken> g_spoken;
std::atomic<bool> g_speech_ended{false};
int g_speak_ms = 0;
// Read only while g_speak_fails is set, so SetUp does not need to reset it.
Error g_speak_error = Error::Unexpected;
bool g_speak_fails = false;

// Both texts are copied because the views need not stay valid after the call. The thread is
// recorded before the wait, and the end flag is set after it and before a failure is returned, so
// even a failed speech counts as ended.
Result<void> speakStandIn(const config::Config&, std::string_view text, std::string_view lang) {
    g_spoken.push_back({std::string(text), std::string(lang), ::gettid() == ::getpid()});
    if (g_speak_ms) std::this_thread::sleep_for(std::chrono::milliseconds(g_speak_ms));
    g_speech_ended = true;
    if (g_speak_fails) return fail(g_speak_error);
    return {};
}

// Drops the function it is given without running it, as if the system could not start another
// thread. If the answer is spoken anyway, the caller must have done it.
Result<threads::Thread> noThread(std::function<void()>) { return fail(Error::SystemResources); }

class ReplyWindow : public ::testing::Test {
protected:
    void SetUp() override {
        tk::testing::useRecordingBackend(true, {0, 0, 1920, 1080});
        overlay::testing::reset();
        overlay::testing::setProbeResult(false, false);  // opaque, no shell probe
        g_spoken.clear();
        g_speech_ended = false;
        g_speak_ms = 0;
        g_speak_fails = false;
    }
    void TearDown() override {
        overlay::testing::reset();
        tk::testing::useRecordingBackend(false);
    }
    // Only the speech is replaced; the thread is a real one, so the window and the speech truly
    // run side by side.
    conversation::Hooks hooks() { return {&speakStandIn, &threads::start}; }
};

// Keeps the drawing order, so a position in the result stands for a position in the layout.
std::vector<std::string> textsOf(const std::vector<Cmd>& frame) {
    std::vector<std::string> out;
    for (const auto& c : frame)
        if (c.prim == Prim::Text) out.push_back(c.text);
    return out;
}

}  // namespace

TEST_F(ReplyWindow, FrameDrawsBothTextsInTheFixedLayout) {
    ASSERT_TRUE(conversation::initConversation());
    EXPECT_EQ(tk::width(), 760);
    EXPECT_EQ(tk::height(), 360);
    EXPECT_TRUE(overlay::testing::fontLoaded());

    // The user text has 16 + 300 = 316 bytes, which would fill five lines of 72, and the 1000
    // bytes of the answer would fill fourteen. Both are longer than the window shows, so the
    // limits of 3 and 7 lines are tested along with the wrapping.
    std::string user = "tell me\ta story " + std::string(300, 'u');
    std::string answer(1000, 'a');
    conversation::drawConversationFrame(user, answer);
    const auto& f = tk::testing::lastFrame();
    ASSERT_GE(f.size(), 8u);

    // Clear, panel, border, dot, then the texts and the divider, in this order.
    EXPECT_EQ(f[0].prim, Prim::Clear);
    EXPECT_EQ(f[0].color, (tk::Color{26, 26, 38, 255}));
    EXPECT_EQ(f[1].prim, Prim::Rect);
    // The panel is inset by 2 on each side, the thickness of its border: 760 - 4 = 756 and 360 - 4
    // = 356.
    EXPECT_EQ(f[1].rect.x, 2);
    EXPECT_EQ(f[1].rect.width, 756);
    EXPECT_EQ(f[1].rect.height, 356);
    EXPECT_EQ(f[2].prim, Prim::RectOutline);
    EXPECT_EQ(f[2].thick, 2);
    EXPECT_EQ(f[2].color, (tk::Color{240, 240, 240, 255}));
    EXPECT_EQ(f[3].prim, Prim::Circle);
    EXPECT_EQ(f[3].a.x, 26);
    EXPECT_EQ(f[3].a.y, 28);
    EXPECT_EQ(f[3].radius, 6);
    EXPECT_EQ(f[3].color, (tk::Color{77, 179, 255, 255}));

    auto texts = textsOf(f);
    // "You", 3 user lines of 72 bytes, "Assistant", 7 answer lines, the footer.
    ASSERT_EQ(texts.size(), 1u + 3u + 1u + 7u + 1u);
    EXPECT_EQ(texts[0], "You");
    // Lines break at 72 bytes whether or not a word ends there: 16 bytes of words leave room for
    // 56 of the u's.
    EXPECT_EQ(texts[1], "tell me a story " + std::string(56, 'u'));  // the tab shows as a space
    EXPECT_EQ(texts[4], "Assistant");
    for (int k = 5; k < 11; ++k) EXPECT_EQ(texts[k], std::string(72, 'a')) << k;
    EXPECT_EQ(texts[12], "Speaking...   [Enter/ESC] dismiss");

    // -1 stands for not found, so a missing answer or divider fails the comparisons after the
    // loop.
    float answer_y = -1, divider_y = -1;
    for (const auto& c : f) {
        if (c.prim == Prim::Text && c.text == "Assistant") {
            EXPECT_EQ(c.color, (tk::Color{77, 179, 255, 255}));
        }
        // The answer lines look alike, so the test on answer_y keeps the position of the first and
        // ignores the ones below it.
        if (c.prim == Prim::Text && c.text == texts[5] && answer_y < 0) {
            answer_y = c.a.y;
            EXPECT_EQ(c.size, 18);
        }
        if (c.prim == Prim::Line) {
            divider_y = c.a.y;
            EXPECT_EQ(c.a.x, 24);
            EXPECT_EQ(c.b.x, 736);
            EXPECT_EQ(c.color, (tk::Color{58, 58, 74, 255}));
        }
    }
    EXPECT_EQ(answer_y, 160);
    EXPECT_EQ(divider_y, 124);
    overlay::deinit();
}

TEST_F(ReplyWindow, TransparentWindowUsesTheTranslucentPanel) {
    // SetUp has already chosen an opaque window. That has to be undone before initConversation,
    // where the window gets its look.
    overlay::testing::reset();
    overlay::testing::setProbeResult(true, true);
    ASSERT_TRUE(conversation::initConversation());
    conversation::drawConversationFrame("", "");
    const auto& f = tk::testing::lastFrame();
    // The background is cleared to fully transparent and the panel alone carries the colour, at an
    // alpha of 235, so the desktop shows through a little.
    EXPECT_EQ(f[0].color.a, 0);
    EXPECT_EQ(f[1].color, (tk::Color{26, 26, 38, 235}));
    // An empty user text draws nothing under "You".
    auto texts = textsOf(f);
    EXPECT_EQ(texts, (std::vector<std::string>{"You", "Assistant", "Speaking...   [Enter/ESC] dismiss"}));
    overlay::deinit();
}

TEST_F(ReplyWindow, LoopEndsOnDoneFlagOrDismissKeys) {
    ASSERT_TRUE(conversation::initConversation());
    std::atomic<bool> done{true};
    size_t frames = tk::testing::framesEnded();
    conversation::runConversation("u", "a", done);
    EXPECT_EQ(tk::testing::framesEnded(), frames);  // already done: not one frame

    overlay::deinit();

    // From here on the flag stays false, so an input is the only thing that can end the loop.
    done = false;
    for (tk::Key k : {tk::Key::Escape, tk::Key::Enter, tk::Key::KpEnter}) {
        ASSERT_TRUE(conversation::initConversation());
        // Queued after initConversation, so the window's warm-up frame cannot use up an input. The
        // empty one gives a frame that must not end the loop; the key ends it in the second, which
        // is still completed and counted.
        tk::testing::queueInput({});
        tk::testing::queueInput(keys({k}));
        frames = tk::testing::framesEnded();
        conversation::runConversation("u", "a", done);
        EXPECT_EQ(tk::testing::framesEnded() - frames, 2u) << static_cast<int>(k);
        overlay::deinit();
    }

    ASSERT_TRUE(conversation::initConversation());
    tk::Input close;
    close.close_requested = true;
    tk::testing::queueInput(close);
    frames = tk::testing::framesEnded();
    conversation::runConversation("u", "a", done);
    EXPECT_EQ(tk::testing::framesEnded() - frames, 1u);
    overlay::deinit();
}

TEST_F(ReplyWindow, DismissingTheWindowDoesNotCutTheSpeech) {
    // Long enough that the window is dismissed while the speech is still running.
    g_speak_ms = 300;
    tk::testing::queueInput({});  // the window's warm-up frame
    tk::testing::queueInput(keys({tk::Key::Enter}));
    size_t frames = tk::testing::framesEnded();
    size_t windows = tk::testing::windowsOpened();
    config::Config cfg;
    conversation::speakWithOverlay(cfg, "hi", "the answer", "de", hooks());
    // Enter ends the window after its first frame at the latest; the call still returns only
    // once the speech has ended. (The process tests hold the speech open and watch the window
    // go first.)
    EXPECT_LE(tk::testing::framesEnded() - frames, 2u);
    // Exactly one window was opened, so a low frame count cannot come from a window that never
    // appeared.
    EXPECT_EQ(tk::testing::windowsOpened() - windows, 1u);
    EXPECT_TRUE(g_speech_ended.load());
    ASSERT_EQ(g_spoken.size(), 1u);
    EXPECT_EQ(g_spoken[0].text, "the answer");
    EXPECT_EQ(g_spoken[0].lang, "de");
    EXPECT_FALSE(g_spoken[0].main_thread);
    EXPECT_FALSE(tk::windowReady());
}

// No key and no close request: only the end of the speech can end the window.
TEST_F(ReplyWindow, WindowClosesWhenSpeakingEnds) {
    // The speech has to last a little, so that the loop is normally running when it ends. A loop
    // that missed the end would hang here, as no input is queued.
    g_speak_ms = 150;
    config::Config cfg;
    conversation::speakWithOverlay(cfg, "hi", "short", "en", hooks());
    EXPECT_TRUE(g_speech_ended.load());
    EXPECT_FALSE(tk::windowReady());
    ASSERT_EQ(g_spoken.size(), 1u);
}

TEST_F(ReplyWindow, WithoutAThreadTheAnswerIsSpokenHereWithoutAWindow) {
    g_speak_fails = true;
    g_speak_error = Error::NoTtsBackend;
    size_t windows = tk::testing::windowsOpened();
    config::Config cfg;
    conversation::speakWithOverlay(cfg, "hi", "spoken here", "fr", {&speakStandIn, &noThread});
    EXPECT_EQ(tk::testing::windowsOpened(), windows);
    ASSERT_EQ(g_spoken.size(), 1u);
    EXPECT_TRUE(g_spoken[0].main_thread);
    EXPECT_EQ(g_spoken[0].text, "spoken here");
}

TEST_F(ReplyWindow, WithoutAWindowTheAnswerIsStillSpoken) {
    tk::testing::setOpenFails(true);
    config::Config cfg;
    conversation::speakWithOverlay(cfg, "hi", "no window", "en", hooks());
    // Switched back before the checks, because a failed ASSERT leaves the test at once and later
    // tests would then find no window either.
    tk::testing::setOpenFails(false);
    ASSERT_EQ(g_spoken.size(), 1u);
    // The speech still has a thread of its own here; speaking on the calling thread is for when no
    // thread can be started.
    EXPECT_FALSE(g_spoken[0].main_thread);
    EXPECT_TRUE(g_speech_ended.load());
}

TEST(ConversationText, LayoutBesideTheRecording) {
    struct Case {
        std::string user, answer, want;
    } cases[] = {
        {"hi", "hello there", "User:\nhi\n\nAssistant:\nhello there\n"},
        {"", "x", "User:\n\n\nAssistant:\nx\n"},
        {" a\n", "", "User:\n a\n\n\nAssistant:\n\n"},
    };
    // Both texts go in as they are, without the trimming that stored turns get. An empty text
    // keeps its blank line, and the newline in " a\n" adds one more, so the headings are there in
    // every case.
    for (const auto& c : cases) EXPECT_EQ(conversation::historyText(c.user, c.answer), c.want);
}

TEST(ConversationLoop, RefusesToRunWithoutAnApiKey) {
    tk::testing::useRecordingBackend(true);
    size_t windows = tk::testing::windowsOpened();
    // A key that is not set and one that is set but empty must be refused alike.
    for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        config::Config cfg;
        cfg.api_key = key;
        // With a device that does not exist, a run that opened the audio before looking at the key
        // would fail in another way than NoApiKey.
        cfg.audio_device = "no-such-device-is-opened";
        auto rc = conversation::run(cfg, {&speakStandIn, &threads::start});
        ASSERT_FALSE(rc);
        EXPECT_EQ(rc.error(), Error::NoApiKey);
    }
    EXPECT_EQ(tk::testing::windowsOpened(), windows);
    tk::testing::useRecordingBackend(false);
}
