// Helpers of the command-line test modes: joined words, the round-trip comparison form, the
// temporary paths, and the raw PCM readers with their edge cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/test_modes.hpp"
#include "platform/fsutil.hpp"
#include "platform/strutil.hpp"

namespace {

TEST(JoinWords, EmptyArgumentsBeforeTheFirstWordAddNothingAfterItOneSpace) {
    // Joining starts at index 2, so the program name and the flag never reach the result.
    auto j = [](std::vector<std::string> a) { return app::joinWords(a, 2); };
    EXPECT_EQ(j({"vy", "--say"}), "");
    EXPECT_EQ(j({"vy", "--say", "", ""}), "");
    EXPECT_EQ(j({"vy", "--say", "", "hello"}), "hello");
    // The empty argument still gets its separator: "a", then "a " after the empty one, then "a  b"
    // with two spaces.
    EXPECT_EQ(j({"vy", "--say", "a", "", "b"}), "a  b");
    EXPECT_EQ(j({"vy", "--say", "two words", "x"}), "two words x");
}

// Letters are lowercased, each run of other non-digit bytes becomes one space, and the ends are
// trimmed. In the first row both bytes of the accented letter join the following space, giving
// "caf 42".
TEST(RoundTripText, Normalisation) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"OK, Caf\xc3\xa9 42!", "okay caf 42"},
        {"  Hello--world.  ", "hello world"},
        {"Okay.", "okay"},
        {"don't", "don t"},
        {"ok okay OKAY oK", "okay okay okay okay"},
        {"book", "book"},  // only a whole word "ok" changes
        {"", ""},
        {"...", ""},
        {"a\tb\nc", "a b c"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::normalizeRoundTripText(c.in), c.out) << c.in;
    EXPECT_TRUE(app::roundTripEquivalent(app::normalizeRoundTripText("OK"), app::normalizeRoundTripText("Okay.")));
    EXPECT_TRUE(app::roundTripEquivalent(app::normalizeRoundTripText("Caf\xc3\xa9"), "caf"));
    // The comparison does not normalise spacing itself, so callers must pass text that is already
    // normalised.
    EXPECT_FALSE(app::roundTripEquivalent("hello world", "hello  world"));
    EXPECT_FALSE(app::roundTripEquivalent("hello", "hello "));
}

class PcmFiles : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = fsutil::makeTempDir("vy-pcm-test-").value(); }
    void TearDown() override { fsutil::removeTree(dir); }
    // Returns the path so that a call can sit inside a reader's argument. EXPECT is used because
    // gtest's ASSERT macros need a void function.
    std::string write(const std::string& name, const std::string& bytes) {
        std::string p = dir + "/" + name;
        EXPECT_TRUE(fsutil::writeFile(p, bytes));
        return p;
    }
};

TEST_F(PcmFiles, ReadsWholeFloatsAndIgnoresTrailingBytes) {
    float v[2] = {0.25f, -1.5f};
    // The length is explicit because the float bytes include zeros, which would end a C string
    // early.
    std::string bytes(reinterpret_cast<const char*>(v), 8);
    auto two = app::readF32Pcm(write("two.f32", bytes + "xyz"));
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (std::vector<float>{0.25f, -1.5f}));
    // Seven bytes hold one whole float; the three left over are dropped.
    auto one = app::readF32Pcm(write("seven.f32", bytes.substr(0, 7)));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
}

TEST_F(PcmFiles, Errors) {
    // Less than one whole float is an error, not an empty result.
    EXPECT_EQ(app::readF32Pcm(write("three.f32", "abc")).error(), Error::InvalidPcm);
    EXPECT_EQ(app::readF32Pcm(write("empty.f32", "")).error(), Error::InvalidPcm);
    EXPECT_EQ(app::readF32Pcm(dir + "/missing").error(), Error::FileNotFound);
    EXPECT_EQ(app::readWholeFile(dir).error(), Error::IsDir);
    EXPECT_EQ(app::readWholeFile(std::string(4096, 'a')).error(), Error::NameTooLong);
    // 4095 bytes is still a path to try; the system decides.
    std::string long_path;
    while (long_path.size() < 4095) long_path += "/" + std::string(99, 'a');
    // The loop stops at 4100 bytes, so this trims to exactly 4095. Components of at most 99
    // letters keep a single name from being too long.
    long_path.resize(4095);
    EXPECT_EQ(app::readWholeFile(long_path).error(), Error::FileNotFound);
    // Unlike the float reader, the whole-file reader accepts an empty file.
    auto empty = app::readWholeFile(write("e", ""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}

TEST_F(PcmFiles, WavConversionFailures) {
    // The input exists, so the error comes from the conversion and not from a missing file.
    EXPECT_EQ(app::wavToF32Pcm(write("bad.wav", "not a wav"), dir + "/out.f32", 16000).error(), Error::FfmpegFailed);
}

}  // namespace
