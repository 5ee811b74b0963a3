// Vocabulary loading and greedy CTC decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "inference.hpp"
#include "platform/fsutil.hpp"

namespace {

// Checks that score matrices turn into the expected text and that the vocab.txt beside a model
// path turns into the right token list. The decoding tests lay out scores as one flat
// frame-by-token array, then pass it to ctcDecode, which settles on a blank itself, or to
// decodeWithBlank, where the test fixes the blank. The vocabulary tests write real files into a
// temporary directory that goes away with its owner. A test that compares log text has to start
// capturing stderr before the call that logs.
const std::string M = "\xE2\x96\x81";  // word boundary
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Scores where token best[t] is 0 and every other token -1.
std::vector<float> scores(const std::vector<size_t>& best, size_t v) {
    // Row-major: frame t owns the v entries from t * v on. With v = 3 and best = {2, 0} the zeros
    // land at indices 2 and 3.
    std::vector<float> s(best.size() * v, -1.0f);
    for (size_t t = 0; t < best.size(); ++t) s[t * v + best[t]] = 0.0f;
    return s;
}

std::string decode(const std::vector<size_t>& best, const std::vector<std::string>& vocab, size_t v = 0) {
    if (v == 0) v = vocab.size();
    auto s = scores(best, v);
    auto r = inference::ctcDecode(s, best.size(), v, vocab);
    // A failed decode is recorded without ending the test; the marker text returned below then
    // fails the caller's comparison too.
    EXPECT_TRUE(r);
    return r ? *r : "<error>";
}

struct TempDir {
    std::string path;
    TempDir() : path(*fsutil::makeTempDir("vy-ctc-")) {}
    ~TempDir() { fsutil::removeTree(path); }
    // Returns a model path, not the path just written. No model.onnx is created, because loadVocab
    // uses the name only to find vocab.txt beside it.
    std::string write(std::string_view content) {
        EXPECT_TRUE(fsutil::writeFile(path + "/vocab.txt", content));
        return path + "/model.onnx";
    }
};

}  // namespace

TEST(Ctc, RunsCollapseAndBlankLetsATokenRepeat) {
    std::vector<std::string> vocab = {"A", "B", "<blk>"};
    // The last token is the blank: the first two 0s give one A, the 2 ends that run so the next 0
    // gives another, and the two 1s give one B.
    EXPECT_EQ(decode({0, 0, 2, 0, 1, 1}, vocab), "AAB");
}

TEST(Ctc, WordBoundaryMarkers) {
    std::vector<std::string> vocab = {M + "the", "cat", M + M, "x\xE2\x96", "<blk>"};
    EXPECT_EQ(decode({0, 4, 1}, vocab), " thecat");
    // Each marker becomes its own space: two from token 2, then one from token 0.
    EXPECT_EQ(decode({2, 0}, vocab), "   the");
    // Only spaces with every blank tried: the untrimmed primary result stays.
    EXPECT_EQ(decode({1}, {"q", M + M, "z", "<blk>"}), "  ");
    EXPECT_EQ(decode({3}, vocab), "x\xE2\x96");  // an incomplete marker stays as bytes
}

TEST(Ctc, BlankFallbackOrder) {
    testing::internal::CaptureStderr();
    // Every frame picks the last token: empty with the usual blank; blank 0 gives its text.
    EXPECT_EQ(decode({2, 2}, {"<blk>", "no", M + "yes"}), " yes");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "info: ctc decode fallback selected alternate blank id\n");
    // Two tokens: only blank 0 is tried; one token: no fallback at all.
    EXPECT_EQ(decode({1, 1}, {"<blk>", "ok"}), "ok");
    EXPECT_EQ(decode({0, 0}, {"solo"}), "");
    // Nothing anywhere: the empty primary result stays.
    testing::internal::CaptureStderr();
    // Blank 2 leaves one space from token 0. Blank 0 would also give one space and blank 1 two, so
    // no alternate has visible text and nothing is logged.
    EXPECT_EQ(decode({2, 0}, {M, "b", M}), " ");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Ctc, IndicesPastTheVocabularyAppendNothingButCountAsPrevious) {
    std::vector<std::string> vocab = {"a", "b", "<blk>"};
    // Rows are five wide but only three tokens have text. Index 4 still separates the 0s around
    // it; if it were skipped entirely, they would collapse and give "ab".
    auto s = scores({0, 4, 0, 1}, 5);
    auto r = inference::decodeWithBlank(s, 4, 5, vocab, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "aab");
}

TEST(Ctc, ArgmaxTiesKeepTheLowestIndexAndNanNeverWins) {
    std::vector<std::string> vocab = {"a", "b", "c", "<blk>"};
    struct Case {
        std::vector<float> row;
        std::string text;
    } cases[] = {
        {{0.5f, 0.5f, 0.1f, 0.0f}, "a"},
        {{NaN, 0.1f, 0.2f, 0.0f}, "c"},  // NaN at index 0 does not win
        {{0.1f, NaN, 0.2f, NaN}, "c"},
        {{-INFINITY, -INFINITY, -INFINITY, -INFINITY}, "a"},
        {{NaN, NaN, NaN, NaN}, ""},  // no number at all: treated as blank
    };
    // Comparisons with NaN are false, so a search starting with index 0 as its best would get
    // stuck on a NaN there. All -infinity must still pick index 0, unlike all NaN.
    for (const Case& c : cases) {
        auto r = inference::decodeWithBlank(c.row, 1, 4, vocab, 3);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.text);
    }
}

TEST(Ctc, NoFramesDecodesToNothing) {
    auto r = inference::ctcDecode({}, 0, 5, std::vector<std::string>{"a", "b"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
}

TEST(Ctc, Degenerate) {
    for (const char* t : {"", "<unk>", "<UNK>", "<Blk>", "   ", "?!.", "-"})
        EXPECT_TRUE(inference::isDegenerateTranscript(t)) << t;
    // A tag is degenerate only as the whole text, and non-ASCII letters count as speech.
    for (const char* t : {"a", "9", "hi there", "\xD0\xB4\xD0\xB0", "<unk> x", "<unk><unk>"})
        EXPECT_FALSE(inference::isDegenerateTranscript(t)) << t;
}

TEST(Vocab, PathIsBesideTheModel) {
    struct Case {
        const char* model;
        const char* vocab;
    } cases[] = {{"model.onnx", "./vocab.txt"},  {"", "./vocab.txt"},          {"/m.onnx", "/vocab.txt"},
                 {"a/b/m.onnx", "a/b/vocab.txt"}, {"a//m.onnx", "a/vocab.txt"}, {"a/b/", "a/vocab.txt"},
                 {"/x/y", "/x/vocab.txt"}};
    // A trailing slash is dropped before the last component is removed, so "a/b/" gives "a".
    for (const Case& c : cases) EXPECT_EQ(inference::vocabPath(c.model), c.vocab) << c.model;
}

TEST(Vocab, LineFormat) {
    TempDir d;
    // Eight lines give seven tokens: the empty line takes no index, so "spaced token" is token 4.
    std::string model = d.write(M + "the 17\n<unk> 0\nplain\n" + " lead\n\nspaced token 9\nwin\r\nid\r 4\n");
    testing::internal::CaptureStderr();
    auto v = inference::loadVocab(model);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "info: loaded 7 vocab tokens from " + d.path + "/vocab.txt\n");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (std::vector<std::string>{M + "the", "<unk>", "plain", " lead", "spaced token", "win\r", "id\r"}));
}

TEST(Vocab, GrowsPastItsFirstRoomAndStopsAtOneMebibyte) {
    TempDir d;
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "t" + std::to_string(i) + " " + std::to_string(i) + "\n";
    auto v = inference::loadVocab(d.write(text));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 3000u);
    EXPECT_EQ(v->back(), "t2999");

    // 1048573 x's and "\nla" fill exactly 1048576 bytes, so "st" is left out.
    std::string big(1048576 - 3, 'x');
    big += "\nlast\n";  // "\nla" lies inside the first MiB, the rest past it
    auto w = inference::loadVocab(d.write(big));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->size(), 2u);
    EXPECT_EQ((*w)[1], "la");
}

TEST(Vocab, MissingOrUnreadable) {
    TempDir d;
    testing::internal::CaptureStderr();
    auto v = inference::loadVocab(d.path + "/model.onnx");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: could not open vocab at " + d.path + "/vocab.txt: FileNotFound\n");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), Error::VocabNotFound);

    ASSERT_TRUE(fsutil::makeDir(d.path + "/vocab.txt"));  // opens, but cannot be read
    auto dir = inference::loadVocab(d.path + "/model.onnx");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), Error::IsDir);

    // The temporary TempDir lives until this full expression ends, so the file still exists while
    // loadVocab reads it.
    auto empty = inference::loadVocab(TempDir().write(""));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(Inference, RecognitionWithoutASessionFails) {
    inference::InferenceEngine e;
    std::vector<float> x(1600, 0.0f);
    auto r = e.transcribe(x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::NoSession);
    e.deinit();  // nothing to release, twice is fine
    e.deinit();
}
