// The mu-law WAV upload: the G.711 encoder, the header, and real decoders reading it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "http_util.hpp"
#include "http_util_test_support.hpp"

namespace {

std::string bytesOf(const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// Header fields such as the one at offset 42 are not aligned to four bytes, so the value is copied
// out instead of read through a cast pointer. It is taken in host order, which matches WAV on a
// little-endian machine.
uint32_t u32(const std::string& s, size_t off) {
    uint32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return v;
}
uint16_t u16(const std::string& s, size_t off) {
    uint16_t v;
    std::memcpy(&v, s.data() + off, 2);
    return v;
}

// The classic G.711 formulation: find the segment by comparing against the segment ends.
uint8_t segmentTableMuLaw(int pcm) {
    // The largest biased magnitude that still belongs to each segment.
    static const int segEnd[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
    int mask;
    if (pcm < 0) {
        // The sign goes into the mask: 0xFF inverts all bits and leaves the top one set for
        // positive input, 0x7F leaves it clear for negative. As pcm is an int, negating -32768
        // does not overflow.
        pcm = -pcm;
        mask = 0x7F;
    } else {
        mask = 0xFF;
    }
    // 32635 + 0x84 is 0x7FFF, the last segment end, so after this clip the search below stops at
    // segment 7 at the latest.
    if (pcm > 32635) pcm = 32635;
    pcm += 0x84;
    int seg = 0;
    while (seg < 8 && pcm > segEnd[seg]) ++seg;
    // The shift brings the leading one to bit 4, where the 0xF mask drops it, leaving four
    // mantissa bits. For 33: 33 + 132 = 165, segment 0, 165 >> 3 = 20, mantissa 4, and 4 ^ 0xFF =
    // 0xFB.
    int uval = (seg << 4) | ((pcm >> (seg + 3)) & 0xF);
    return static_cast<uint8_t>(uval ^ mask);
}

}  // namespace

TEST(MuLaw, EncoderExamplesAndEveryValue) {
    struct Case {
        int16_t in;
        uint8_t out;
    } cases[] = {{0, 0xFF},      {32767, 0x80},  {-32768, 0x00}, {16384, 0x8F}, {-16384, 0x0F},
                 {33, 0xFB},     {-33, 0x7B},    {32635, 0x80},  {-1, 0x7F},     {1, 0xFF}};
    for (auto& c : cases) EXPECT_EQ(http_util::linearToMuLaw(c.in), c.out) << c.in;
    // The counter is an int because an int16_t could never exceed 32767 and the loop would not
    // end.
    for (int v = -32768; v <= 32767; ++v)
        ASSERT_EQ(http_util::linearToMuLaw(static_cast<int16_t>(v)), segmentTableMuLaw(v)) << v;
}

TEST(MuLaw, HeaderSizesAndPadding) {
    struct Case {
        size_t bytes;
        size_t total;
        uint32_t n;
    } cases[] = {{12, 62, 3}, {16, 62, 4}, {0, 58, 0}, {7, 60, 1}, {4, 60, 1}};
    // The total is 58 header bytes, one byte per whole float, and a pad byte if that count is odd.
    // Left-over input bytes are dropped: 7 bytes hold one sample, giving 58 + 1 + 1 = 60.
    for (auto& c : cases) {
        std::string pcm(c.bytes, '\0');
        auto wav = http_util::pcmF32ToWavMuLaw(pcm);
        ASSERT_TRUE(wav);
        ASSERT_EQ(wav->size(), c.total) << c.bytes;
        uint32_t pad = c.n & 1;
        EXPECT_EQ(wav->substr(0, 4), "RIFF");
        // The RIFF size leaves out its own first 8 bytes but counts the pad: 3 samples give 50 + 3
        // + 1 = 54 in a file of 62. The data size further down does not count the pad.
        EXPECT_EQ(u32(*wav, 4), 50 + c.n + pad);
        EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
        // An 18-byte format chunk ends in an extension length, checked as 0 at offset 36. Format 7
        // is mu-law, and at one byte per sample the byte rate equals the sample rate.
        EXPECT_EQ(u32(*wav, 16), 18u);
        EXPECT_EQ(u16(*wav, 20), 7u);
        EXPECT_EQ(u16(*wav, 22), 1u);
        EXPECT_EQ(u32(*wav, 24), 16000u);
        EXPECT_EQ(u32(*wav, 28), 16000u);
        EXPECT_EQ(u16(*wav, 32), 1u);
        EXPECT_EQ(u16(*wav, 34), 8u);
        EXPECT_EQ(u16(*wav, 36), 0u);
        EXPECT_EQ(wav->substr(38, 4), "fact");
        EXPECT_EQ(u32(*wav, 42), 4u);
        EXPECT_EQ(u32(*wav, 46), c.n);
        EXPECT_EQ(wav->substr(50, 4), "data");
        EXPECT_EQ(u32(*wav, 54), c.n);
        for (size_t i = 58; i < 58 + c.n; ++i) EXPECT_EQ(static_cast<uint8_t>((*wav)[i]), 0xFF);  // silence
        if (pad) {
            EXPECT_EQ((*wav)[58 + c.n], '\0');
        }
    }
}

TEST(MuLaw, FloatSamplesRoundAndClamp) {
    const float inf = std::numeric_limits<float>::infinity();
    // Finite values beyond full scale are clamped, so 2.0 encodes like 1.0, but NaN and both
    // infinities become silence (0xFF) and not full scale.
    std::vector<float> in = {1.0f, -1.0f, 0.0f, 2.0f, std::nanf(""), 0.5f, -0.5f, -3.0f, inf, -inf, -1e-30f /* rounds to 0 */};
    // 0.5 -> 16384 (half rounded away from zero), -0.5 -> -16384.
    std::vector<uint8_t> want = {0x80, 0x00, 0xFF, 0x80, 0xFF, 0x8F, 0x0F, 0x00, 0xFF, 0xFF, 0xFF};
    auto wav = http_util::pcmF32ToWavMuLaw(bytesOf(in)).value();
    ASSERT_EQ(wav.size(), 58 + in.size() + 1);
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(wav[58 + i]), want[i]) << i;
    // Rounding at the exact half: 16383.5/32767 lands on 16384's code, 16383.4/32767 on 16383's.
    EXPECT_EQ(static_cast<uint8_t>(http_util::pcmF32ToWavMuLaw(bytesOf({0.5f})).value()[58]),
              http_util::linearToMuLaw(16384));
}

TEST(MuLaw, TooLargeForRiffIsRefusedBeforeReading) {
    // The size check comes before any sample is read, so a view over nothing is enough.
    static const char one = 0;
    // The RIFF size field has 32 bits. 4294967246 + 50 is exactly 2^32; 4294967245 + 50 still
    // fits, and only its pad byte takes it over.
    for (size_t n : {size_t{4294967246}, size_t{4294967245} /* odd: the pad byte overflows */}) {
        std::string_view huge(&one, n * 4);
        EXPECT_EQ(http_util::pcmF32ToWavMuLaw(huge), fail(Error::AudioTooLarge)) << n;
    }
}

namespace {

// A second of test audio: a rising sweep with an envelope, both signs, some clipping.
std::vector<float> testSignal() {
    std::vector<float> s(16000);
    for (size_t i = 0; i < s.size(); ++i) {
        double t = i / 16000.0;
        // The envelope passes 1.0 at about t = 0.89, so the peaks after that clip. The phase grows
        // with t squared, so the pitch climbs from 100 Hz to about 3100 Hz, below half the sample
        // rate.
        double env = 0.02 + 1.1 * t;
        s[i] = static_cast<float>(env * std::sin(2 * M_PI * (100 + 1500 * t) * t));
    }
    return s;
}

// One mu-law step of the segment a sample was encoded in, in float units.
double stepOf(uint8_t code) {
    // Inverting the code gives back the segment number in bits 4 to 6. For 0x8F it is 7, so the
    // step is 1024 / 32768 = 0.03125; for 0xFF it is 0 and the step 8 / 32768.
    int exponent = ((~code) >> 4) & 7;
    return std::ldexp(1.0, exponent + 3) / 32768.0;
}

std::vector<float> floatsFrom(const std::string& raw) {
    std::vector<float> out(raw.size() / 4);
    std::memcpy(out.data(), raw.data(), out.size() * 4);
    return out;
}

void expectWithinOneStep(const std::vector<float>& in, const std::string& wav, const std::vector<float>& decoded,
                         const char* tool) {
    // The counts must agree before decoded is indexed by the input's positions. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_EQ(decoded.size(), in.size()) << tool;
    size_t bad = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        double want = std::clamp(static_cast<double>(in[i]), -1.0, 1.0);
        // The allowed error comes from the encoded byte itself, so quiet samples are held to a
        // much finer limit than loud ones. The extra 1e-6 covers float rounding.
        if (std::fabs(decoded[i] - want) > stepOf(static_cast<uint8_t>(wav[58 + i])) + 1e-6) {
            // Only the first four bad samples are printed; the total is checked after the loop.
            if (++bad < 5) ADD_FAILURE() << tool << " sample " << i << ": " << in[i] << " -> " << decoded[i];
        }
    }
    EXPECT_EQ(bad, 0u) << tool;
}

}  // namespace

// Each test gets a fresh folder with the encoded signal on disk, because the tools read a file.
// The input and the encoded bytes stay in memory to compare against what the tools print.
class MuLawTools : public testing::Test {
protected:
    void SetUp() override {
        dir = fsutil::makeTempDir("vy-mulaw-").value();
        in = testSignal();
        wavPath = dir + "/upload.wav";
        wav = http_util::pcmF32ToWavMuLaw(bytesOf(in)).value();
        ASSERT_TRUE(fsutil::writeFile(wavPath, wav));
    }
    void TearDown() override { fsutil::removeTree(dir); }
    std::string run(std::vector<std::string> argv) {
        process::Options o;
        // 4 MiB leaves ample room for one decoded second, 16000 floats or 64000 bytes.
        o.stdout_cap = 1 << 22;
        auto r = process::run(argv, o);
        // ASSERT cannot be used in a function that returns a value. If the tool cannot be run, the
        // empty string returned makes the caller's own comparison fail as well.
        EXPECT_TRUE(r && r->ok()) << argv[0] << ": " << (r ? r->err : "");
        return r ? r->out : "";
    }
    std::string dir, wavPath, wav;
    std::vector<float> in;
};

// sox and ffmpeg use a 14-bit variant of the encoder, so they serve as decoders only.
TEST_F(MuLawTools, SoxAndFfmpegDecodeWithinOneStep) {
    expectWithinOneStep(in, wav, floatsFrom(run({"sox", wavPath, "-t", "raw", "-e", "floating-point", "-b", "32", "-"})),
                        "sox");
    expectWithinOneStep(in, wav, floatsFrom(run({"ffmpeg", "-v", "error", "-i", wavPath, "-f", "f32le", "-"})), "ffmpeg");
}

TEST_F(MuLawTools, SoxAndFfprobeReadTheHeader) {
    EXPECT_EQ(run({"sox", "--i", "-r", wavPath}), "16000\n");
    EXPECT_EQ(run({"sox", "--i", "-c", wavPath}), "1\n");
    EXPECT_EQ(run({"sox", "--i", "-s", wavPath}), "16000\n");
    EXPECT_EQ(run({"sox", "--i", "-e", wavPath}), "u-law\n");
    auto probe = json::parse(run({"ffprobe", "-v", "error", "-show_streams", "-of", "json", wavPath}));
    ASSERT_TRUE(probe);
    auto& st = (*probe)["streams"][0];
    EXPECT_EQ(st["codec_name"], "pcm_mulaw");
    // ffprobe writes the rate and the duration as JSON strings, but the channel and bit counts as
    // numbers.
    EXPECT_EQ(st["sample_rate"], "16000");
    EXPECT_EQ(st["channels"], 1);
    EXPECT_EQ(st["bits_per_sample"], 8);
    EXPECT_EQ(st["duration"], "1.000000");
}

// The block encoder against the rule written out per sample with std::round, over random
// values, values just around rounding halves, and the special ones, at every position of a block.
TEST(MuLaw, BlockEncoderMatchesPerSampleRule) {
    std::vector<float> in;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.3f, 1.3f);
    for (int i = 0; i < 20000; ++i) in.push_back(u(rng));
    for (int k = -40; k <= 40; ++k) {
        // Scaled by 32767 this lands on or next to k + 0.5, and the two neighbouring floats fall
        // to either side, so a wrong rounding rule shows up for both signs.
        float h = static_cast<float>((k + 0.5) / 32767.0);
        in.push_back(h);
        in.push_back(std::nextafter(h, 2.0f));
        in.push_back(std::nextafter(h, -2.0f));
    }
    const float inf = std::numeric_limits<float>::infinity();
    for (float f : {0.0f, -0.0f, 1.0f, -1.0f, std::nextafter(-1.0f, 0.0f), inf, -inf, std::nanf(""), 1e-40f, -1e-40f})
        in.push_back(f);
    // Dropping 0 to 3 leading samples moves every remaining value to another place in its block
    // and also changes how many samples are left at the end.
    for (size_t shift = 0; shift < 4; ++shift) {
        std::vector<float> v(in.begin() + static_cast<long>(shift), in.end());
        auto wav = http_util::pcmF32ToWavMuLaw(bytesOf(v)).value();
        for (size_t i = 0; i < v.size(); ++i) {
            double f = std::isfinite(v[i]) ? std::clamp(static_cast<double>(v[i]), -1.0, 1.0) : 0.0;
            // -1.0 maps to -32768 although the scale is 32767. Working in double keeps the product
            // close enough to see halves: 0.5 gives 16383.5, which rounds to 16384.
            int pcm = f <= -1.0 ? -32768 : static_cast<int>(std::round(f * 32767.0));
            ASSERT_EQ(static_cast<uint8_t>(wav[58 + i]), segmentTableMuLaw(pcm)) << "sample " << v[i];
        }
    }
    // A minute of audio is one buffer of exactly the file's size.
    std::vector<float> minute(16000 * 60, 0.1f);
    auto wav = http_util::pcmF32ToWavMuLaw(bytesOf(minute)).value();
    EXPECT_EQ(wav.size(), 58u + 960000u);
    // A buffer grown while encoding would usually keep spare capacity, so equality shows that the
    // size was known in advance.
    EXPECT_EQ(wav.capacity(), wav.size());
}
