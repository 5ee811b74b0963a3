// Log-mel front end: frame counts, the fixed tables, and the transform against a direct DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "mel_features.hpp"

namespace mf = mel_features;

// The table fits n_frames = n / 160 + 1 and valid_frames = max(1, n / 160): 16000 samples give 101
// and 100, while 159 samples give 1 and 1. The sizes sit on both sides of a step of 160 to catch
// an off-by-one at the edge.
TEST(Mel, FrameCountsAndTheZeroColumnsPastTheValidFrames) {
    struct Case {
        size_t n, frames, valid;
    } cases[] = {{1, 1, 1}, {159, 1, 1}, {160, 2, 1}, {161, 2, 1}, {16000, 101, 100}, {16001, 101, 100}};
    for (const Case& c : cases) {
        std::vector<float> x(c.n);
        for (size_t i = 0; i < c.n; ++i) x[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 7);
        auto r = mf::compute(x);
        ASSERT_TRUE(r) << c.n;
        EXPECT_EQ(r->n_frames, c.frames) << c.n;
        EXPECT_EQ(r->valid_frames, c.valid) << c.n;
        // Features lie band by band, each band holding n_frames values, so value t of band m is at
        // m * n_frames + t. The size must be right before the loops index by that rule.
        ASSERT_EQ(r->features.size(), 80 * c.frames);
        for (size_t m = 0; m < 80; ++m) {
            for (size_t t = c.valid; t < c.frames; ++t) EXPECT_EQ(r->features[m * c.frames + t], 0.0f);
            if (c.valid == 1) {
                EXPECT_EQ(r->features[m * c.frames], 0.0f);  // one value equals its mean
            }
        }
    }
}

TEST(Mel, NoSamplesIsTooShort) {
    auto r = mf::compute({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::AudioTooShort);
}

TEST(Mel, DigitalSilenceIsTheLogGuardThenExactlyZero) {
    std::vector<float> x(16000, 0.0f);
    auto raw = mf::computeLogMel(x);
    ASSERT_TRUE(raw);
    // With no energy in a band only the guard is left inside the logarithm, so the result is
    // finite. Normalising then subtracts a mean equal to each value, which gives exactly 0.
    for (float v : raw->features) ASSERT_EQ(v, std::log(mf::LOG_GUARD));
    EXPECT_NEAR(raw->features[0], -16.6355f, 1e-4f);
    auto norm = mf::compute(x);
    ASSERT_TRUE(norm);
    for (float v : norm->features) ASSERT_EQ(v, 0.0f);
}

TEST(Mel, WindowAndFilterbankTables) {
    float w[400];
    mf::hannWindow(w);
    EXPECT_EQ(w[0], 0.0f);
    // A window with period 400 has its peak at index 200. A symmetric one would peak between 199
    // and 200 and end on 0.
    EXPECT_FLOAT_EQ(w[200], 1.0f);
    EXPECT_GT(w[399], 0.0f);  // periodic: the last value is not 0

    // 80 filters need 82 points, since filter m rises from centers[m] to centers[m + 1] and falls
    // to centers[m + 2]. The 257 bins are 31.25 Hz apart, from 0 to 8000 Hz.
    float centers[82];
    std::vector<float> fb(80 * 257);
    mf::computeMelFilterbank(centers, fb.data());
    const float first[] = {0.0f, 22.12f, 44.94f}, last[] = {7475.17f, 7733.50f, 8000.0f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(centers[i], first[i], 0.01f);
        EXPECT_NEAR(centers[79 + i], last[i], 0.02f);
    }
    for (size_t m = 0; m < 80; ++m) EXPECT_EQ(fb[m * 257], 0.0f);  // 0 Hz in no filter
    // 31.25 Hz: falling edge of filter 0, rising edge of filter 1; peaks are 1, not area-normalised.
    EXPECT_GT(fb[0 * 257 + 1], 0.0f);
    EXPECT_LT(fb[0 * 257 + 1], 1.0f);
    EXPECT_GT(fb[1 * 257 + 1], 0.0f);
    // Filter 2 starts at 44.94 Hz, above this bin.
    EXPECT_EQ(fb[2 * 257 + 1], 0.0f);
    float peak = 0.0f;
    for (size_t k = 0; k < 257; ++k) peak = std::max(peak, fb[40 * 257 + k]);
    EXPECT_GT(peak, 0.9f);
    EXPECT_LE(peak, 1.0f);
}

TEST(Mel, PreemphasisKeepsTheFirstSampleAndPadsWithZeros) {
    std::vector<float> x = {1.0f, 2.0f, 4.0f};
    EXPECT_EQ(mf::preemphasizedAt(x, -1), 0.0f);
    EXPECT_EQ(mf::preemphasizedAt(x, 0), 1.0f);
    // Each sample loses 0.97 of the one before it: 2 - 0.97 * 1 = 1.03, then 4 - 0.97 * 2 = 2.06.
    EXPECT_EQ(mf::preemphasizedAt(x, 1), 2.0f - 0.97f);
    EXPECT_EQ(mf::preemphasizedAt(x, 2), 4.0f - 0.97f * 2.0f);
    EXPECT_EQ(mf::preemphasizedAt(x, 3), 0.0f);
}

TEST(Mel, Fft512MatchesADirectTransform) {
    float re[512], im[512], twr[256], twi[256];
    std::vector<std::complex<double>> x(512);
    for (int i = 0; i < 512; ++i) {
        re[i] = std::sin(0.37f * static_cast<float>(i)) + (i % 5 == 0 ? 0.5f : -0.25f);
        im[i] = 0.1f * static_cast<float>(i % 3);
        // The transform overwrites re and im, so the input is kept here for the direct sum.
        x[i] = {re[i], im[i]};
    }
    mf::fftTwiddles(twr, twi);
    mf::fft512(re, im, twr, twi);
    for (int k = 0; k < 512; ++k) {
        std::complex<double> sum = 0;
        // Forward transform: negative exponent and no division by 512.
        for (int n = 0; n < 512; ++n) sum += x[n] * std::polar(1.0, -2.0 * M_PI * k * n / 512.0);
        ASSERT_NEAR(re[k], sum.real(), 2e-3) << k;
        ASSERT_NEAR(im[k], sum.imag(), 2e-3) << k;
    }
}

TEST(Mel, FastPathMatchesTheScalarDefinition) {
    // Interior frames take the vector path, the first and last ones the bounds-checked one.
    std::vector<float> x(4321);
    uint32_t s = 12345;
    for (float& v : x) {
        // Unsigned arithmetic wraps, so the fixed seed gives the same noise on each run. The top
        // 24 bits fit a float exactly, and the result lies in [-0.5, 0.5).
        s = s * 1664525u + 1013904223u;
        v = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    }
    auto fast = mf::computeLogMel(x);
    auto ref = mf::computeLogMelReference(x);
    ASSERT_TRUE(fast && ref);
    ASSERT_EQ(fast->features.size(), ref->features.size());
    // The tolerance is relative above magnitude 1 and absolute below it: a reference of -10 allows
    // 2e-3, one of 0.1 allows 2e-4.
    for (size_t i = 0; i < fast->features.size(); ++i)
        ASSERT_NEAR(fast->features[i], ref->features[i], 2e-4f * std::max(1.0f, std::fabs(ref->features[i]))) << i;
}

TEST(Mel, InputIsNotChanged) {
    std::vector<float> x(1000, 0.25f), copy = x;
    ASSERT_TRUE(mf::compute(x));
    EXPECT_EQ(x, copy);
}
