// The recent-transcripts overlay through the recording back end and injected input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/history_overlay.hpp"
#include "key_input.hpp"
#include "overlay.hpp"
#include "toolkit/toolkit.hpp"

namespace {

namespace tk = toolkit;
using tk::testing::Cmd;
using tk::testing::Prim;

// Fills just the three fields these tests set and leaves the others at their defaults. An empty
// text stands for a capture that has no transcript.
audio_history::HistoryEntry entry(std::string base, std::string text, bool audio = true) {
    audio_history::HistoryEntry e;
    e.base_name = std::move(base);
    e.text = std::move(text);
    e.has_audio = audio;
    return e;
}

using testkeys::keys;

// Matches the whole text exactly, so a wrapped or shortened line is not found by its full string.
// The result points into `frame` and holds only while that vector is unchanged; null means the
// text was not drawn.
const Cmd* textCmd(const std::vector<Cmd>& frame, std::string_view text) {
    for (const auto& c : frame)
        if (c.prim == Prim::Text && c.text == text) return &c;
    return nullptr;
}

// The overlay keeps state outside the fixture, so it is reset on both sides of each test, both
// times while the recording back end is on.
class HistoryOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        tk::testing::useRecordingBackend(true, {0, 0, 1920, 1080});
        overlay::testing::reset();
        overlay::testing::setProbeResult(true, true);
    }
    void TearDown() override {
        overlay::testing::reset();
        tk::testing::useRecordingBackend(false);
    }
    // Sets one input snapshot and handles it without drawing. The result is empty unless that
    // input chose a transcript.
    std::optional<std::string_view> frame(overlay::HistoryView& v, const tk::Input& in) {
        tk::testing::setInput(in);
        return overlay::handleHistoryInput(v);
    }
};

}  // namespace

TEST(HistoryTags, Labels) {
    EXPECT_EQ(overlay::displayTag("transcribe"), "Dictation");
    EXPECT_EQ(overlay::displayTag("command"), "Command");
    EXPECT_EQ(overlay::displayTag("cloud"), "Cloud");
    EXPECT_EQ(overlay::displayTag("local"), "Local");
    // A tag without a label of its own comes back unchanged, lower case included.
    EXPECT_EQ(overlay::displayTag("research"), "research");
    EXPECT_EQ(overlay::displayTag("conversation"), "conversation");
}

TEST_F(HistoryOverlay, NavigationScrollsAndOnlyTranscriptsAreCopied) {
    std::vector<audio_history::HistoryEntry> es;
    for (int i = 0; i < 8; ++i) es.push_back(entry("17000000000" + std::to_string(i) + "-transcribe", "text " + std::to_string(i)));
    es[1].text.clear();  // still being recognised
    overlay::HistoryView v{es, 0, 0};
    // Up on the first row stays there: the selection neither wraps to the end nor goes below zero.
    frame(v, keys({tk::Key::Up}));
    EXPECT_EQ(v.selected, 0u);
    frame(v, keys({tk::Key::Down}));
    EXPECT_FALSE(frame(v, keys({tk::Key::Enter})));  // no transcript: nothing happens
    EXPECT_FALSE(frame(v, keys({tk::Key::C})));
    // From row 1, four steps reach row 5. A scroll of 1 then puts rows 1 to 5 in view, so the list
    // moves only as far as the selection needs.
    for (int i = 0; i < 4; ++i) frame(v, keys({tk::Key::Down}));
    EXPECT_EQ(v.selected, 5u);  // the sixth entry
    EXPECT_EQ(v.scroll, 1u);
    for (int i = 0; i < 5; ++i) frame(v, keys({tk::Key::Up}));
    EXPECT_EQ(v.selected, 0u);
    EXPECT_EQ(v.scroll, 0u);
    // Twenty steps over eight entries stop at the last index, 7.
    for (int i = 0; i < 20; ++i) frame(v, keys({tk::Key::Down}));
    EXPECT_EQ(v.selected, 7u);
    auto c = frame(v, keys({tk::Key::C}));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, "text 7");
    auto k = frame(v, keys({tk::Key::KpEnter}));
    ASSERT_TRUE(k);

    // Down and Enter arrive in one snapshot. With no entries there is no last index to clamp to,
    // so the selection must stay 0 and nothing may be read from the list.
    overlay::HistoryView empty{{}, 0, 0};
    EXPECT_FALSE(frame(empty, keys({tk::Key::Down, tk::Key::Enter})));
    EXPECT_EQ(empty.selected, 0u);
}

TEST_F(HistoryOverlay, FrameShowsTagsStatusesAndWrappedText) {
    ASSERT_TRUE(overlay::initOverlayWindowSize(760, 560, "VelmoranYorn History"));
    overlay::HistoryView none{{}, 0, 0};
    overlay::drawHistoryFrame(none);
    EXPECT_TRUE(textCmd(tk::testing::lastFrame(), "No saved transcripts yet."));
    EXPECT_TRUE(textCmd(tk::testing::lastFrame(),
                        "Run a dictation first. Audio is now kept locally even if transcription fails."));

    // One entry for each status: with text it is "Transcript saved", with audio alone "Audio
    // only", with neither "Pending".
    std::vector<audio_history::HistoryEntry> es = {entry("1-command", std::string(300, 'q')),
                                                    entry("2-research", "", true), entry("3-odd", "", false)};
    overlay::HistoryView v{es, 0, 0};
    overlay::drawHistoryFrame(v);
    const auto& f = tk::testing::lastFrame();
    EXPECT_TRUE(textCmd(f, "Audio Clipboard"));
    const Cmd* tag = textCmd(f, "Command");
    ASSERT_TRUE(tag);
    // The first row's box starts at y 86, as the border check below expects, so its tag sits 10
    // pixels lower.
    EXPECT_FLOAT_EQ(tag->a.y, 96);
    EXPECT_TRUE(textCmd(f, "research"));
    EXPECT_TRUE(textCmd(f, "Transcript saved"));
    EXPECT_TRUE(textCmd(f, "Audio only"));
    EXPECT_TRUE(textCmd(f, "Pending"));
    size_t unavailable = 0, wrapped = 0;
    for (const auto& c : f) {
        if (c.prim != Prim::Text) continue;
        if (c.text == "Audio saved. Transcript unavailable.") ++unavailable;
        if (!c.text.empty() && c.text[0] == 'q') ++wrapped;
    }
    // Both entries without text show this line, even the one whose has_audio is false.
    EXPECT_EQ(unavailable, 2u);
    // Three full lines hold 3 * 92 = 276 of the 300 bytes, so the text cannot fit and the cut is
    // exercised.
    EXPECT_EQ(wrapped, 3u);  // three lines of 92 bytes, the last cut with "..."
    // The selected row is drawn with the accent border.
    bool accent_border = false;
    for (const auto& c : f)
        if (c.prim == Prim::RectOutline && c.rect.y == 86 && c.color == tk::Color{77, 179, 255, 255}) accent_border = true;
    EXPECT_TRUE(accent_border);
}

TEST_F(HistoryOverlay, ShowReturnsTheTranscriptAndReusesThePersistentWindow) {
    overlay::enablePersistent();
    ASSERT_TRUE(overlay::persistentMode());
    std::vector<audio_history::HistoryEntry> es = {entry("1-transcribe", "first"), entry("2-local", "second")};
    // The input is queued first because showHistory runs its own frames and returns only with an
    // outcome. The snapshots are taken in order: an idle frame, Down to index 1, then C, which
    // yields "second".
    tk::testing::queueInput({});
    tk::testing::queueInput(keys({tk::Key::Down}));
    tk::testing::queueInput(keys({tk::Key::C}));
    // Counted after enablePersistent, so a window opened there does not affect the comparison.
    size_t opened = tk::testing::windowsOpened();
    auto chosen = overlay::showHistory(es);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, "second");
    EXPECT_EQ(tk::testing::windowsOpened(), opened);  // the kept window, resized and parked again
    EXPECT_TRUE(tk::windowReady());

    // Escape ends the overlay with an empty result, which tells a dismissal from a choice.
    tk::testing::queueInput(keys({tk::Key::Escape}));
    EXPECT_FALSE(overlay::showHistory(es));
}
