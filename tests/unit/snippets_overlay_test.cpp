// The snippets overlay through the recording back end and injected input: filtering (the fast
// matcher must agree with the store's own), query editing, navigation and scrolling, ages, and
// what a frame shows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/snippets_overlay.hpp"
#include "key_input.hpp"
#include "overlay.hpp"
#include "toolkit/toolkit.hpp"

namespace {

namespace tk = toolkit;
using tk::testing::Cmd;
using tk::testing::Prim;

// Every entry gets the same time and source, so tests can tell them apart only by text and
// position.
std::vector<snippets::Snippet> makeSnippets(std::initializer_list<const char*> texts) {
    std::vector<snippets::Snippet> out;
    for (const char* t : texts) out.push_back({1, t, snippets::Source::clipboard});
    return out;
}

using testkeys::keys;

// Puts all the characters into a single frame, one code point per byte. That suits ASCII only: a
// multi-byte UTF-8 character would arrive as several separate code points.
tk::Input typed(std::string_view s) {
    tk::Input in;
    for (char c : s) in.type(static_cast<unsigned char>(c));
    return in;
}

// Finds the first text command whose whole text is equal, not one that merely contains it. The
// pointer refers into the frame, so use it before another frame is drawn; null means the text was
// not shown.
const Cmd* textCmd(const std::vector<Cmd>& frame, std::string_view text) {
    for (const auto& c : frame)
        if (c.prim == Prim::Text && c.text == text) return &c;
    return nullptr;
}

// The back end and the overlay keep global state, so both are set up before and reset after each
// test. No real window or display is needed.
class SnippetsOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        tk::testing::useRecordingBackend(true, {0, 0, 1920, 1080});
        overlay::testing::reset();
        overlay::testing::setProbeResult(false, false);
    }
    void TearDown() override {
        overlay::testing::reset();
        tk::testing::useRecordingBackend(false);
    }
    // Applies one frame of input to the view.
    std::optional<size_t> frame(overlay::SnippetsView& v, const tk::Input& in) {
        // The input replaces the previous frame's, so a key counts only in the frame that names
        // it. The result is the picked index, or nothing while no pick is made.
        tk::testing::setInput(in);
        return overlay::handleSnippetsInput(v);
    }
};

}  // namespace

TEST(SnippetsMatch, FastMatcherAgreesWithTheStoreMatcher) {
    struct Case {
        const char* text;
        const char* query;
        bool match;
    } cases[] = {
        {"Hello", "hlo", true},   {"loh", "hlo", false},  {"HELLO world", "hw", true}, {"abc", "", true},
        {"", "a", false},         {"a-b_c", "-_", true},  {"aB", "ab", true},          {"ab", "AB", true},
        {"x\xc3\xa9y", "\xc3\xa9", true}, {"[]", "[", true}, {"@", "`", false},        {"Z", "z", true},
    };
    // Both matchers are held to the written answer, so they cannot agree by being wrong together.
    // The query's characters must appear in order: "Hello" matches "hlo", while "loh" has the same
    // letters in the wrong order. '@' and '`' differ by the same bit as a letter's two cases, yet
    // must not match.
    for (const auto& c : cases) {
        EXPECT_EQ(overlay::fastFuzzyMatch(c.text, c.query), c.match) << c.text << " / " << c.query;
        EXPECT_EQ(snippets::fuzzyMatch(c.text, c.query), c.match) << c.text << " / " << c.query;
    }
    // Random texts over a small alphabet that includes both cases and the bytes next to the
    // letters ('@', '[', '`', '{'), where a sloppy case fold would go wrong.
    std::mt19937 rng(7);
    const std::string alphabet = "abAB@[`{ z";
    // The generator has a fixed seed, so a disagreement comes back on every run. Texts have 0 to
    // 23 characters and queries 0 to 4, so empty ones are covered too.
    for (int i = 0; i < 20000; ++i) {
        std::string t, q;
        for (int n = rng() % 24; n > 0; --n) t += alphabet[rng() % alphabet.size()];
        for (int n = rng() % 5; n > 0; --n) q += alphabet[rng() % alphabet.size()];
        ASSERT_EQ(overlay::fastFuzzyMatch(t, q), snippets::fuzzyMatch(t, q)) << t << " / " << q;
    }
}

TEST(SnippetsMatch, RefineGivesWhatAFullFilterGives) {
    auto s = makeSnippets({"hello world", "help", "yellow", "shell", "HELLO", "world"});
    std::array<uint32_t, snippets::kMaxLoaded> a{}, b{};
    size_t n = overlay::refilter(s, "h", a);
    // Narrows the list in place, looking only at the first n entries. That is valid only when the
    // query has grown, since whatever matches "hel" also matches "h". Here "h" leaves 0, 1, 3 and
    // 4, "hel" keeps all four, and "hello" leaves 0 and 4.
    n = overlay::refine(s, "hel", a, n);
    n = overlay::refine(s, "hello", a, n);
    size_t m = overlay::refilter(s, "hello", b);
    ASSERT_EQ(n, m);
    // Only the first n entries count; those after them may be left over from an earlier, longer
    // list.
    EXPECT_EQ(std::vector<uint32_t>(a.begin(), a.begin() + n), (std::vector<uint32_t>{0, 4}));
    EXPECT_EQ(std::vector<uint32_t>(b.begin(), b.begin() + m), (std::vector<uint32_t>{0, 4}));
}

TEST(SnippetsAge, RelativeTimes) {
    const int64_t now = 1'700'000'000'000;
    struct Case {
        int64_t ts;
        const char* text;
    } cases[] = {
        {0, ""},
        {-5, ""},
        {now + 1, "now"},
        {now, "0s ago"},
        {now - 59'999, "59s ago"},
        {now - 60'000, "1m ago"},
        {now - 90'000, "1m ago"},
        {now - 3'599'999, "59m ago"},
        {now - 3'600'000, "1h ago"},
        {now - 86'399'999, "23h ago"},
        {now - 86'400'000, "1d ago"},
        {now - 400LL * 86'400'000, "400d ago"},
    };
    // Units round down, so 90,000 ms is "1m ago", and each unit starts exactly at its boundary.
    // Days are the largest unit, however old the entry. A zero or negative time means unknown and
    // gives no text, while a time in the future gives "now".
    for (const auto& c : cases) {
        char buf[32];
        EXPECT_EQ(overlay::formatRelTime(c.ts, now, buf), c.text) << c.ts;
    }
}

TEST_F(SnippetsOverlay, TypingFiltersBackspaceAndCtrlUEditTheQuery) {
    auto s = makeSnippets({"Hello there", "loh", "shallow", "nothing"});
    // For "hlo" only entries 0 and 2 match: "loh" has no l after its h, and "nothing" has no l at
    // all.
    auto v = std::make_unique<overlay::SnippetsView>();
    overlay::initSnippetsView(*v, s);
    EXPECT_EQ(v->filtered_len, 4u);
    frame(*v, typed("hlo"));
    EXPECT_EQ(v->queryText(), "hlo");
    EXPECT_EQ(std::vector<uint32_t>(v->filtered.begin(), v->filtered.begin() + v->filtered_len),
              (std::vector<uint32_t>{0, 2}));
    frame(*v, keys({tk::Key::Down}));
    EXPECT_EQ(v->selected, 1u);
    frame(*v, keys({tk::Key::Backspace}));  // a change puts the selection back on top
    EXPECT_EQ(v->queryText(), "hl");
    EXPECT_EQ(v->selected, 0u);
    // Dropping the last letter must filter the full list again, since a shorter query can match
    // more. Here "hl" happens to match the same two.
    EXPECT_EQ(v->filtered_len, 2u);
    // Control characters and code points past 127 are not typed into the query.
    tk::Input odd;
    odd.type(U'\u00e9');
    odd.type(7);
    frame(*v, odd);
    EXPECT_EQ(v->queryText(), "hl");
    // Ctrl+U empties it, and counts as a change even when empty.
    tk::Input cu;
    // The modifier is set as held while U is a fresh press; the shortcut needs both in the same
    // frame.
    cu.keys_down.set(static_cast<size_t>(tk::Key::LeftControl));
    cu.press(tk::Key::U);
    frame(*v, cu);
    EXPECT_EQ(v->queryText(), "");
    EXPECT_EQ(v->filtered_len, 4u);
    // Moves the selection off the top first; otherwise the reset by the next Ctrl+U could not be
    // seen.
    frame(*v, keys({tk::Key::Down}));
    frame(*v, cu);
    EXPECT_EQ(v->selected, 0u);
    // The length is unsigned, so taking one from zero would wrap to a huge value.
    frame(*v, keys({tk::Key::Backspace}));  // on an empty query: nothing
    EXPECT_EQ(v->query_len, 0u);
}

TEST_F(SnippetsOverlay, QueryStopsAt256Bytes) {
    auto s = makeSnippets({"a"});
    auto v = std::make_unique<overlay::SnippetsView>();
    overlay::initSnippetsView(*v, s);
    for (int i = 0; i < 5; ++i) frame(*v, typed(std::string(60, 'x')));  // 300 typed
    // Of the 300 characters the first 256 stay and the other 44 are dropped.
    EXPECT_EQ(v->query_len, 256u);
    EXPECT_EQ(v->filtered_len, 0u);
}

TEST_F(SnippetsOverlay, NavigationScrollsLikeTheListShowsIt) {
    std::vector<snippets::Snippet> s(20, {1, "entry", snippets::Source::paste});
    auto v = std::make_unique<overlay::SnippetsView>();
    overlay::initSnippetsView(*v, s);
    // Eight rows fit, so the list starts to scroll when the selection reaches index 8: the first
    // row shown becomes 8 - 7 = 1.
    for (int i = 0; i < 8; ++i) frame(*v, keys({tk::Key::Down}));
    EXPECT_EQ(v->selected, 8u);  // the ninth row
    EXPECT_EQ(v->scroll, 1u);
    for (int i = 0; i < 7; ++i) frame(*v, keys({tk::Key::Down}));
    EXPECT_EQ(v->selected, 15u);
    // A page is eight rows: 15 + 8 = 23 is held at the last index, 19, and the scroll becomes 19 -
    // 7 = 12.
    frame(*v, keys({tk::Key::PageDown}));
    EXPECT_EQ(v->selected, 19u);  // the last
    EXPECT_EQ(v->scroll, 12u);
    // 19 - 8 = 11 lies above the first row shown, 12, so the scroll drops just enough to show it
    // at the top. The single steps that follow pull the scroll along in the same way.
    frame(*v, keys({tk::Key::PageUp}));
    EXPECT_EQ(v->selected, 11u);
    EXPECT_EQ(v->scroll, 11u);
    for (int i = 0; i < 8; ++i) frame(*v, keys({tk::Key::Up}));
    EXPECT_EQ(v->selected, 3u);
    EXPECT_EQ(v->scroll, 3u);
    // 3 - 8 would go below zero, so the selection stops at the first row.
    frame(*v, keys({tk::Key::PageUp}));
    EXPECT_EQ(v->selected, 0u);
    frame(*v, keys({tk::Key::Up}));
    EXPECT_EQ(v->selected, 0u);
    frame(*v, keys({tk::Key::Down, tk::Key::Down}));  // one press per key per frame
    EXPECT_EQ(v->selected, 1u);
    auto pick = frame(*v, keys({tk::Key::KpEnter}));
    ASSERT_TRUE(pick);
    EXPECT_EQ(*pick, 1u);
}

TEST_F(SnippetsOverlay, EnterPicksTheLoadedIndexOfTheSelectedMatch) {
    auto s = makeSnippets({"alpha", "beta", "gamma", "delta"});
    auto v = std::make_unique<overlay::SnippetsView>();
    overlay::initSnippetsView(*v, s);
    frame(*v, typed("ta"));  // beta, delta
    frame(*v, keys({tk::Key::Down}));
    auto pick = frame(*v, keys({tk::Key::Enter}));
    ASSERT_TRUE(pick);
    // The selection is 1 within the matches, but the result is 3, delta's place in the list passed
    // in. Callers can index their own list with it directly.
    EXPECT_EQ(*pick, 3u);
    // This adds to the query, making "tazz", which nothing matches; Enter must then give no pick
    // instead of reading an old entry.
    frame(*v, typed("zz"));
    EXPECT_FALSE(frame(*v, keys({tk::Key::Enter})));  // nothing to pick
}

TEST_F(SnippetsOverlay, FrameShowsCountRowsAndEmptyMessages) {
    // Opens the window that the frames below are drawn into.
    ASSERT_TRUE(overlay::initOverlayWindowSize(880, 600, "VelmoranYorn Snippets"));
    std::vector<snippets::Snippet> none;
    auto v = std::make_unique<overlay::SnippetsView>();
    overlay::initSnippetsView(*v, none);
    overlay::drawSnippetsFrame(*v, 1'700'000'000'000);
    const auto& f0 = tk::testing::lastFrame();
    EXPECT_TRUE(textCmd(f0, "No snippets yet. Dictate, type or copy something to get started."));
    EXPECT_TRUE(textCmd(f0, "0/0"));
    // With an empty query, the input line holds just the cursor mark.
    EXPECT_TRUE(textCmd(f0, "_"));

    // The time passed to the draw call is fixed, so 90,000 ms earlier always reads "1m ago". The
    // second entry has time 0, which means no age.
    std::vector<snippets::Snippet> s = {{1'700'000'000'000 - 90'000, "line one\nline two\nline three", snippets::Source::command},
                                        {0, std::string(3000, 'w'), snippets::Source::transcribe}};
    overlay::initSnippetsView(*v, s);
    overlay::drawSnippetsFrame(*v, 1'700'000'000'000);
    const auto& f1 = tk::testing::lastFrame();
    EXPECT_TRUE(textCmd(f1, "2/2"));
    const Cmd* src = textCmd(f1, "command");
    ASSERT_TRUE(src);
    EXPECT_EQ(src->color, (tk::Color{77, 179, 255, 255}));  // the selected row
    EXPECT_FLOAT_EQ(src->a.y, 130);
    EXPECT_TRUE(textCmd(f1, "1m ago"));
    // Each newline is shown as a middle dot, the two bytes C2 B7 in UTF-8, so a snippet of several
    // lines stays on one row.
    EXPECT_TRUE(textCmd(f1, "line one\xc2\xb7line two\xc2\xb7line three"));
    const Cmd* other = textCmd(f1, "transcribe");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->color, (tk::Color{160, 160, 170, 255}));
    // Rows are 58 pixels apart: the first is at 130 and the second at 188.
    EXPECT_FLOAT_EQ(other->a.y, 188);
    // The long one is cut with "..." inside 820 pixels; the one without a time shows no age.
    bool cut = false;
    for (const auto& c : f1)
        if (c.prim == Prim::Text && c.text.size() > 3 && c.text.ends_with("...") && c.text[0] == 'w') {
            cut = true;
            EXPECT_LE(overlay::measureTextEx(c.text, 16), 820.0f);
        }
    EXPECT_TRUE(cut);
    size_t ages = 0;
    for (const auto& c : f1)
        if (c.prim == Prim::Text && c.text.ends_with(" ago")) ++ages;
    EXPECT_EQ(ages, 1u);

    frame(*v, typed("qq"));
    overlay::drawSnippetsFrame(*v, 1'700'000'000'000);
    EXPECT_TRUE(textCmd(tk::testing::lastFrame(), "No matches."));
    // The counter shows matches over all loaded snippets, so the total stays at 2 when nothing
    // matches.
    EXPECT_TRUE(textCmd(tk::testing::lastFrame(), "0/2"));
    EXPECT_TRUE(textCmd(tk::testing::lastFrame(), "qq_"));
}

TEST_F(SnippetsOverlay, ShowReturnsThePickOrNothingOnEscapeAndParksInPersistentMode) {
    auto s = makeSnippets({"one", "two"});
    // showSnippets runs its own loop, so the input for each frame is queued beforehand: an idle
    // frame, then Down to index 1, then Enter.
    tk::testing::queueInput({});
    tk::testing::queueInput(keys({tk::Key::Down}));
    tk::testing::queueInput(keys({tk::Key::Enter}));
    auto pick = overlay::showSnippets(s);
    ASSERT_TRUE(pick);
    EXPECT_EQ(*pick, 1u);
    EXPECT_FALSE(tk::windowReady());  // closed outside persistent mode

    tk::testing::queueInput(keys({tk::Key::Escape}));
    EXPECT_FALSE(overlay::showSnippets(s));

    // A window that cannot be opened gives the same empty result as Escape, so a caller cannot
    // tell the two apart. The setting is switched back below so that later windows can open.
    tk::testing::setOpenFails(true);
    EXPECT_FALSE(overlay::showSnippets(s));
    tk::testing::setOpenFails(false);
}
