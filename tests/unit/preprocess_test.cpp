// Noise gate, silence trimming and peak normalisation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio_preprocess.hpp"

namespace ap = audio_preprocess;

namespace {
// The sine starts at zero and its RMS is about amp / sqrt(2), so 0.5 gives roughly 0.35, far above
// the 0.01 at which a window counts as quiet.
std::vector<float> tone(size_t n, float amp) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = amp * std::sin(0.3f * static_cast<float>(i));
    return x;
}
// Both spans must view the same buffer, or the pointer difference means nothing; it works because
// process returns a view into its input.
size_t offset(std::span<float> all, std::span<float> part) { return static_cast<size_t>(part.data() - all.data()); }
}  // namespace

TEST(Preprocess, EmptyAndSilenceOnly) {
    std::vector<float> none;
    EXPECT_TRUE(ap::process(none).empty());
    // Every whole window quiet, whatever the length: nothing left.
    for (size_t n : {480u, 4800u, 4801u}) {
        // 0.009 also passes the 0.005 noise gate, so the trimming alone must empty the result.
        std::vector<float> quiet(n, 0.009f);  // RMS 0.009 <= 0.01
        EXPECT_TRUE(ap::process(quiet).empty()) << n;
    }
}

TEST(Preprocess, ShortInputIsGatedAndNormalisedButNotTrimmed) {
    std::vector<float> x(300, 0.0f);
    // Below the gate, so it becomes zero; the 0.5 peak then gets a gain of 1.8. Both are read back
    // from x because process edits in place.
    x[10] = 0.004f;
    x[20] = 0.5f;
    auto kept = ap::process(x);
    EXPECT_EQ(kept.size(), 300u);
    EXPECT_EQ(x[10], 0.0f);
    EXPECT_FLOAT_EQ(x[20], 0.9f);
}

TEST(Preprocess, ExactlyOneWindowKeptOnlyWhenLoud) {
    auto loud = tone(480, 0.5f);
    EXPECT_EQ(ap::process(loud).size(), 480u);
    std::vector<float> quiet(480, 0.0f);
    // Trimming must judge the level before normalisation: scaled to 0.9 first, this click would
    // have RMS 0.041 and be kept.
    quiet[0] = 0.2f;  // RMS 0.2 / sqrt(480) = 0.0091
    EXPECT_TRUE(ap::process(quiet).empty());
}

TEST(Preprocess, TrimsQuietWindowsAtBothEnds) {
    // Speech only in the first 480 samples of 4800: the back scan stops once end <= 480.
    std::vector<float> x(4800, 0.0f);
    auto t = tone(480, 0.5f);
    std::copy(t.begin(), t.end(), x.begin());
    auto kept = ap::process(x);
    EXPECT_EQ(offset(x, kept), 0u);
    EXPECT_EQ(kept.size(), 480u);

    // Loud in the middle: front scan on the 480 grid, back scan aligned to the end.
    std::vector<float> y(5000, 0.0f);
    auto u = tone(700, 0.5f);
    std::copy(u.begin(), u.end(), y.begin() + 1500);
    auto mid = ap::process(y);
    EXPECT_EQ(offset(y, mid), 1440u);  // [960, 1440) quiet, [1440, 1920) loud
    size_t end = offset(y, mid) + mid.size();
    // Five quiet windows come off the back, 5000 - 2400 = 2600; the next, [2120, 2600), still
    // holds 80 tone samples.
    EXPECT_EQ((5000 - end) % 480, 0u);
    EXPECT_GE(end, 2200u);
    EXPECT_LT(end, 2200u + 480u);
}

TEST(Preprocess, GateThreshold) {
    // The gate compares magnitudes and keeps a sample at exactly 0.005.
    std::vector<float> x = {0.004f, -0.004f, 0.005f, -0.005f, 0.0049999f};
    ap::applyNoiseGate(x);
    EXPECT_EQ(x, (std::vector<float>{0.0f, 0.0f, 0.005f, -0.005f, 0.0f}));
}

TEST(Preprocess, NormalisationGainLimits) {
    struct Case {
        // Gain is 0.9 / peak: 0.018 needs 50 and gets it, 0.0179 needs 50.3 and is left unscaled
        // rather than capped.
        float peak, expected_peak;
    } cases[] = {{0.5f, 0.9f}, {0.01f, 0.01f}, {0.0005f, 0.0005f}, {0.018f, 0.9f}, {0.0179f, 0.0179f}, {1.5f, 0.9f}};
    for (const Case& c : cases) {
        std::vector<float> x = {c.peak, -c.peak / 2, 0.0f};
        ap::normalize(x);
        EXPECT_NEAR(x[0], c.expected_peak, 1e-6f) << c.peak;
        EXPECT_NEAR(x[1], -c.expected_peak / 2, 1e-6f) << c.peak;
    }
}

TEST(Preprocess, ResultStaysWithinUnitRangeAndNanNeitherRaisesPeakNorCrashes) {
    std::vector<float> x = tone(2000, 0.4f);
    x[100] = std::numeric_limits<float>::quiet_NaN();
    auto kept = ap::process(x);
    ASSERT_FALSE(kept.empty());
    float peak = 0.0f;
    for (float v : kept)
        if (!std::isnan(v)) {
            // NaN samples are skipped because this comparison would fail on them.
            EXPECT_LE(std::fabs(v), 1.0f);
            peak = std::max(peak, std::fabs(v));
        }
    EXPECT_NEAR(peak, 0.9f, 1e-5f);
}
