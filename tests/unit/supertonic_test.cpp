// Speech-synthesis engine: asset lookup and file formats, engine creation through the real
// runtime on generated tone models, synthesis, noise generator.
#include "supertonic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

#include "supertonic_test_support.hpp"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using namespace vytest;
namespace st = supertonic;

namespace {

// A helper that returns a value cannot use ASSERT, so bad input is recorded as a failure and the
// caller goes on with a default value.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

}  // namespace

// ---- assets ----

TEST(SupertonicAssets, ResolveTriesConfiguredThenEnvironment) {
    TempDir t;
    std::string good = makeAssets(t, "good");
    std::string other = makeAssets(t, "other");
    ASSERT_TRUE(fsutil::makeDir(t / "empty"));
    {
        EnvVar env("SUPERTONIC_ASSETS", other.c_str());
        // A configured folder without onnx/tts.json is passed over for the next candidate.
        EXPECT_EQ(st::resolveAssets(t / "empty"), other);
        // An empty string counts as not configured, the same as no value at all.
        EXPECT_EQ(st::resolveAssets(std::string()), other);
        EXPECT_EQ(st::resolveAssets(std::nullopt), other);
        EXPECT_EQ(st::resolveAssets(good), good);
    }
    // With both candidates lacking the file there is no result, while a good configured folder
    // does not depend on the variable.
    EnvVar env("SUPERTONIC_ASSETS", (t / "empty").c_str());
    EXPECT_EQ(st::resolveAssets(t / "empty"), std::nullopt);
    EXPECT_EQ(st::resolveAssets(good), good);
}

TEST(SupertonicAssets, ModelConstants) {
    // The expected values stand in the order sample rate, base chunk size, compress factor, latent
    // size. A missing or mistyped value keeps its default, and 22050.0 counts as mistyped because
    // it is not written as an integer. Integers outside 32 bits wrap: 4294967297 is 2^32 + 1 and
    // gives 1, and -1 gives 4294967295.
    struct Case {
        const char* json;
        st::Cfgs want;
    } cases[] = {
        {"{}", {44100, 512, 6, 24}},
        {R"({"ae":{"sample_rate":22050}})", {22050, 512, 6, 24}},
        {R"({"ae":{"sample_rate":22050.0}})", {44100, 512, 6, 24}},
        {R"({"ae":5,"ttl":{"latent_dim":"8","chunk_compress_factor":3}})", {44100, 512, 3, 24}},
        {R"({"ae":{"base_chunk_size":4294967297,"sample_rate":-1}})", {4294967295u, 1, 6, 24}},
        {"[1,2]", {44100, 512, 6, 24}},
    };
    for (const auto& c : cases) {
        st::Cfgs got = st::cfgsFromJson(parse(c.json));
        EXPECT_EQ(got.sample_rate, c.want.sample_rate) << c.json;
        EXPECT_EQ(got.base_chunk_size, c.want.base_chunk_size) << c.json;
        EXPECT_EQ(got.chunk_compress_factor, c.want.chunk_compress_factor) << c.json;
        EXPECT_EQ(got.latent_dim, c.want.latent_dim) << c.json;
    }
    TempDir t;
    // The object is cut off in the middle. A file that exists but cannot be parsed is BadConfig,
    // which callers can tell from a file that is absent.
    writeText(t / "tts.json", "{\"ae\": ");
    EXPECT_EQ(st::loadCfgs(t / "tts.json").error(), Error::BadConfig);
    EXPECT_EQ(st::loadCfgs(t / "missing.json").error(), Error::AssetsNotFound);
}

TEST(SupertonicAssets, TokenTable) {
    // One unusable entry refuses the whole table. 3000000000 and -2147483649 lie outside the range
    // of int32_t and are not clamped.
    for (const char* bad : {R"(["a"])", "[1.5]", "[3000000000]", "[-2147483649]", "{}", "[[1]]", "[1,"})
        EXPECT_EQ(st::parseIndexer(bad).error(), Error::BadConfig) << bad;
    EXPECT_EQ(st::parseIndexer("[]").value(), std::vector<int32_t>{});
    // Unlike the model constants, entries here may be written as floating-point numbers as long as
    // the value is whole, so 5.0 and 1e2 are taken.
    EXPECT_EQ(st::parseIndexer("[5.0, -1, 1e2, 2147483647, -2147483648]").value(),
              (std::vector<int32_t>{5, -1, 100, 2147483647, -2147483647 - 1}));
}

TEST(SupertonicAssets, VoiceStyle) {
    // Four dimensions are kept at most, so the 7 is dropped. The data is flattened depth first
    // whatever its nesting, skipping anything that is not a number; the 9 is missing from the
    // result because objects are not entered.
    auto s = st::styleFromJson(parse(R"({"k":{"dims":[1,256,128,2,7],"data":[[1,2],[3,[4,"x",null,{"a":9}]],true]}})"), "k");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ndims, 4u);
    EXPECT_EQ(s->dims, (std::array<int64_t, 4>{1, 256, 128, 2}));
    EXPECT_EQ(s->data, (std::vector<float>{1, 2, 3, 4}));

    // A fractional dimension is truncated, 50.9 to 50, and a non-number still takes its place as
    // 0, which makes three dimensions. A bare number as data counts as a list of one.
    s = st::styleFromJson(parse(R"({"k":{"dims":[1,50.9,"x"],"data":0.1}})"), "k");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ndims, 3u);
    EXPECT_EQ(s->dims, (std::array<int64_t, 4>{1, 50, 0, 0}));
    EXPECT_EQ(s->data, std::vector<float>{0.1f});

    s = st::styleFromJson(parse(R"({"k":{"dims":{},"data":[]}})"), "k");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ndims, 0u);

    // These lack the data, lack the wanted key, or have a root or an entry that is not an object.
    // Odd dimensions are tolerated above, but these are refused.
    for (const char* bad : {R"({"k":{"dims":[1]}})", R"({"other":{"data":[1]}})", "[1]", R"({"k":[1]})"})
        EXPECT_EQ(st::styleFromJson(parse(bad), "k").error(), Error::BadConfig) << bad;
}

TEST(SupertonicAssets, ReadFileLimitsAndErrors) {
    TempDir t;
    writeText(t / "f", "0123456789");
    // The limit cuts the content without an error, so a caller cannot tell a shortened file from a
    // whole one.
    EXPECT_EQ(st::readFile(t / "f", 4).value(), "0123");
    EXPECT_EQ(st::readFile(t / "f", 100).value(), "0123456789");
    EXPECT_EQ(st::readFile(t / "nope", 100).error(), Error::AssetsNotFound);
    EXPECT_EQ(st::readFile(t / std::string(4100, 'a'), 100).error(), Error::AssetsNotFound);
    // A folder opens but cannot be read: the file system's own error, not "not found".
    auto dir = st::readFile(t.path, 100);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), Error::IsDir);
}

TEST(SupertonicAssets, CudaSwitch) {
    // The value is trimmed, and "TRUE" in capitals counts. Words such as "on" and numbers other
    // than 1 leave the GPU off.
    struct Case {
        const char* value;
        bool want;
    } cases[] = {{" TRUE\n", true}, {"yes", true}, {"1", true}, {"on", false}, {"2", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        EnvVar env("VELMORANYORN_SUPERTONIC_CUDA", c.value);
        EXPECT_EQ(st::cudaEnabled(), c.want) << (c.value ? c.value : "(unset)");
    }
}

// ---- engine ----

TEST(SupertonicEngine, BuildsFromAssetsAndReleases) {
    TempDir t;
    std::string dir = makeAssets(t, "a");
    // Clears the variable so that a setting in the developer's own environment cannot turn this
    // into a GPU run.
    EnvVar cuda("VELMORANYORN_SUPERTONIC_CUDA", nullptr);
    auto e = st::initWithFallback(dir);
    ASSERT_TRUE(e) << errors::name(e.error());
    EXPECT_EQ(e->assets, dir);
    // The four constants differ from the defaults 44100, 512, 6 and 24, which shows that they were
    // read from the asset folder.
    EXPECT_EQ(e->cfgs.sample_rate, 24000u);
    EXPECT_EQ(e->cfgs.base_chunk_size, 64u);
    EXPECT_EQ(e->cfgs.chunk_compress_factor, 2u);
    EXPECT_EQ(e->cfgs.latent_dim, 4u);
    EXPECT_EQ(e->indexer.size(), 128u);
    EXPECT_FALSE(e->on_gpu);
    EXPECT_TRUE(e->dp && e->te && e->ve && e->voc);
    // Moving must empty the source, because both objects are destroyed at the end of the test and
    // each session may be released once.
    st::Engine moved = std::move(*e);
    EXPECT_EQ(e->dp, nullptr);
    moved.deinit();
    EXPECT_EQ(moved.voc, nullptr);
    EXPECT_TRUE(moved.assets.empty());
    moved.deinit();  // twice is harmless
}

TEST(SupertonicEngine, BrokenAssetDirectories) {
    TempDir t;
    EnvVar cuda("VELMORANYORN_SUPERTONIC_CUDA", nullptr);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        Error want;
        bool runtime_message;
    } cases[] = {
        // A missing model is the runtime's refusal, after three sessions were opened.
        {"no vocoder", [](const std::string& d) { ::unlink((d + "/onnx/vocoder.onnx").c_str()); }, Error::OrtFailure, true},
        {"no token table", [](const std::string& d) { ::unlink((d + "/onnx/unicode_indexer.json").c_str()); },
         Error::AssetsNotFound, false},
        {"bad constants", [](const std::string& d) { writeText(d + "/onnx/tts.json", "nope"); }, Error::BadConfig, false},
        {"bad token table", [](const std::string& d) { writeText(d + "/onnx/unicode_indexer.json", "[1, \"a\"]"); },
         Error::BadConfig, false},
        {"garbage model", [](const std::string& d) { writeText(d + "/onnx/text_encoder.onnx", "not a model"); },
         Error::OrtFailure, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case damages a fresh folder of its own, so the damage of one case cannot cause the
        // error expected of the next.
        std::string dir = makeAssets(t, "d" + std::to_string(n++));
        c.damage(dir);
        CaptureStderr();
        auto e = st::initWithFallback(dir);
        std::string log = ownLines(GetCapturedStderr());
        ASSERT_FALSE(e) << c.what;
        EXPECT_EQ(e.error(), c.want) << c.what;
        // rfind with position 0 can match only at the start of the log, so a result of 0 means
        // that the log begins with the runtime's message.
        if (c.runtime_message)
            EXPECT_EQ(log.rfind("error: supertonic ort: ", 0), 0u) << c.what << ": " << log;
        else
            EXPECT_EQ(log, "") << c.what;  // checked before the runtime is touched
    }
}

TEST(SupertonicEngine, GpuRequestFallsBackToCpu) {
    TempDir t;
    EnvVar cuda("VELMORANYORN_SUPERTONIC_CUDA", " TRUE\n");
    // The runtime here has no CUDA provider: the GPU engine is built on the CPU without a line
    // of ours (the runtime's own logger may mention the missing provider library).
    std::string dir = makeAssets(t, "ok");
    CaptureStderr();
    auto e = st::initWithFallback(dir);
    std::string quiet = GetCapturedStderr();
    // Looks for the absence of our own wording instead of an empty log, because lines from the
    // runtime may be present.
    EXPECT_EQ(quiet.find("warning:"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("supertonic ort"), std::string::npos) << quiet;
    ASSERT_TRUE(e);
    // on_gpu tells what the engine really runs on, not what was asked for.
    EXPECT_FALSE(e->on_gpu);

    // A failing GPU attempt logs the runtime's message and the fallback warning, then the CPU
    // attempt's own result stands.
    std::string broken = makeAssets(t, "broken");
    ::unlink((broken + "/onnx/vocoder.onnx").c_str());
    CaptureStderr();
    auto b = st::initWithFallback(broken);
    std::string log = GetCapturedStderr();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), Error::OrtFailure);
    // The missing vocoder makes both attempts fail, so the warning splits the log in two: one
    // runtime error before it from the GPU attempt and one after it from the CPU attempt.
    size_t warn = log.find("warning: supertonic: GPU init failed (OrtFailure), falling back to CPU\n");
    ASSERT_NE(warn, std::string::npos) << log;
    EXPECT_LT(log.find("error: supertonic ort: "), warn) << log;
    EXPECT_NE(log.find("error: supertonic ort: ", warn), std::string::npos) << log;
}

TEST(SupertonicEngine, LoadStyleFromVoiceFile) {
    TempDir t;
    std::string dir = makeAssets(t, "a");
    auto e = st::initWithFallback(dir);
    ASSERT_TRUE(e);
    auto s = e->loadStyle("M1", "style_ttl");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ndims, 3u);
    EXPECT_EQ(s->data.size(), 12u);
    // The same 2.0 is handed to expectedPitch for M1 in the synthesis test below, so this value
    // links the voice file to the pitch that is heard.
    EXPECT_EQ(s->data[0], 2.0f);
    EXPECT_EQ(e->loadStyle("NOPE", "style_ttl").error(), Error::AssetsNotFound);
    EXPECT_EQ(e->loadStyle("M1", "style_x").error(), Error::BadConfig);
    // Written after the engine was built, and still found: loadStyle reads the voice file when it
    // is called.
    writeText(dir + "/voice_styles/BAD.json", "{");
    EXPECT_EQ(e->loadStyle("BAD", "style_dp").error(), Error::BadConfig);
}

// ---- text ----

TEST(SupertonicText, Preparation) {
    // Shows the order of the steps as well as their results. In "a  ,b" the space before the comma
    // is removed once, before runs of blanks are collapsed; the other way round would give "a,b".
    // A full stop is added unless the text ends in a mark the code knows, and a closing bracket
    // counts as one while an ellipsis or an ideographic full stop does not. A vertical tab is not
    // treated as a blank.
    struct Case {
        std::string in, lang, want;
    } cases[] = {
        {"Hello   world", "en", "<en>Hello world.</en>"},
        {"", "", "<na>.</na>"},
        {" \t\r\n ", "en", "<en>.</en>"},
        {"Hello \xE2\x80\x94 world\xE2\x80\xA6", "en", "<en>Hello - world\xE2\x80\xA6.</en>"},
        {"mail me@home e.g., now", "en", "<en>mail me at home for example, now.</en>"},
        {"Wait , what ?", "en", "<en>Wait, what?</en>"},
        {"a  ,b", "en", "<en>a ,b.</en>"},
        {"(yes)", "de", "<de>(yes)</de>"},
        {"{x}", "de", "<de>{x}</de>"},
        {"x -", "de", "<de>x -.</de>"},
        {"\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x98s\xE2\x80\x99 `t\xC2\xB4", "en", "<en>\"q\" 's' 't'</en>"},
        {"a_b[c]d|e/f#g\xE2\x86\x92h\xE2\x86\x90i", "en", "<en>a b c d e f g h i.</en>"},
        {"i.e., ok ; fine :", "en", "<en>that is, ok; fine:</en>"},
        {"x\v y", "en", "<en>x\v y.</en>"},
        {"end\xE3\x80\x82", "ja", "<ja>end\xE3\x80\x82.</ja>"},
    };
    for (const auto& c : cases) EXPECT_EQ(st::preprocessText(c.in, c.lang), c.want) << c.in;
    // Inserted text is not scanned again in the same pass.
    EXPECT_EQ(st::replaceAll("aaa", "a", "aa"), "aaaaaa");
    // The result contains " ," once more and keeps it, which is what the "a  ,b" case above
    // depends on.
    EXPECT_EQ(st::replaceAll("a  ,", " ,", ","), "a ,");
}

TEST(SupertonicText, TokensFromTheTable) {
    st::Engine e;
    e.indexer = {0, 10, 20, -1};
    // resize fills the new places with 0 and the loop then maps each remaining code to itself.
    // Only the table is needed, so the engine is used without any models loaded.
    e.indexer.resize(128);
    for (int i = 4; i < 128; ++i) e.indexer[i] = i;
    e.indexer['~'] = -1;
    // ASCII maps through the table, "~" (-1) and code points past the table become 0.
    EXPECT_EQ(e.textToIds("a~\x01\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80").value(),
              (std::vector<int64_t>{'a', 0, 10, 0, 0, 0}));
    EXPECT_EQ(e.textToIds("\x03").value(), std::vector<int64_t>{0});
    // A lone lead byte, an overlong form, an encoded surrogate, a value above U+10FFFF, a stray
    // continuation byte and a cut sequence. One of them refuses the whole text, unlike an unknown
    // character, which becomes 0.
    for (std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80", "\xE2\x82"})
        EXPECT_EQ(e.textToIds(bad).error(), Error::BadConfig) << bad.size();
    // With an empty table every code point lies past its end, so the lookup has to check the size
    // before it reads.
    e.indexer.clear();
    EXPECT_EQ(e.textToIds("ab").value(), (std::vector<int64_t>{0, 0}));
}

// ---- noise ----

TEST(SupertonicNoise, XoshiroFromSplitMix) {
    // Reference values of xoshiro256++ seeded with four SplitMix64 outputs from 42.
    st::Rng r(42);
    // Three draws in a row from one generator, so the order of these checks matters. A change to
    // the seeding or the stepping would also change the audio that a fixed seed gives.
    EXPECT_EQ(r.next(), 0xd0764d4f4476689fULL);
    EXPECT_EQ(r.next(), 0x519e4174576f3791ULL);
    EXPECT_EQ(r.next(), 0xfbe07cfb0c24ed8cULL);
}

TEST(SupertonicNoise, NormalAndUniformDistributions) {
    st::Rng r(7);
    // The fixed seed makes every run draw the same numbers, so the limits cannot fail by chance.
    // The standard error of the mean is about 1 / sqrt(400000) = 0.0016, well inside the 0.01
    // allowed.
    const int n = 400000;
    double sum = 0, sq = 0, umin = 1, umax = 0;
    int neg = 0, tail = 0;
    for (int i = 0; i < n; ++i) {
        double x = r.normal();
        sum += x;
        sq += x * x;
        neg += x < 0;
        tail += std::fabs(x) > 3.6541528853610088;
        double u = r.uniform();
        umin = std::min(umin, u);
        umax = std::max(umax, u);
    }
    // The variance is the mean of the squares minus the square of the mean, which spares storing
    // the samples.
    double mean = sum / n, var = sq / n - mean * mean;
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(var, 1.0, 0.015);
    EXPECT_NEAR(static_cast<double>(neg) / n, 0.5, 0.005);  // both halves of the bell
    EXPECT_GT(tail, 20);                                      // the tail beyond r is reached (~0.026%)
    // About 0.026% of 400000 draws is 104, so the limits of 20 and 200 leave room on both sides.
    EXPECT_LT(tail, 200);
    EXPECT_GE(umin, 0.0);
    EXPECT_LT(umax, 1.0);
    EXPECT_GT(umax, 0.999);
}

TEST(SupertonicNoise, SeedFromEnvironment) {
    {
        EnvVar seed("VELMORANYORN_TTS_SEED", " 42\n");
        EXPECT_EQ(st::ttsSeed(), 42u);
    }
    {
        EnvVar seed("VELMORANYORN_TTS_SEED", "18446744073709551615");
        EXPECT_EQ(st::ttsSeed(), 18446744073709551615ULL);
    }
    for (const char* v : {"abc", "-1", "", "12x"}) {
        EnvVar seed("VELMORANYORN_TTS_SEED", v);
        // Text that is not wholly a number is rejected, so "12x" does not become 12. The bound
        // corresponds to the year 2001 in nanoseconds, which a current clock exceeds.
        EXPECT_GT(st::ttsSeed(), 1000000000000000000ULL) << v;  // the clock in nanoseconds
    }
}

TEST(SupertonicNoise, LatentSize) {
    auto ls = st::latentSize(1.25f, st::Cfgs{});
    // 1.25 s at 44100 Hz is 55125 samples. A frame covers 512 * 6 = 3072 of them, and 55125 / 3072
    // = 17.9 is rounded up to 18.
    EXPECT_DOUBLE_EQ(ls.wav_len_max, 55125.0);
    EXPECT_EQ(ls.frames, 18u);
    EXPECT_EQ(ls.valid, 18u);
    EXPECT_TRUE(ls.fits);
    // (3072.5 + 3071) / 3072 rounds down to one frame.
    st::Cfgs c;
    // At two samples a second, 1536.25 s gives 3072.5 samples, half a sample more than one full
    // frame.
    c.sample_rate = 2;
    ls = st::latentSize(1536.25f, c);
    EXPECT_EQ(ls.frames, 1u);
    EXPECT_EQ(ls.valid, 1u);
    // A duration that cannot be turned into a size is reported through fits, so that flag has to
    // be checked before the other numbers are used.
    EXPECT_FALSE(st::latentSize(INFINITY, st::Cfgs{}).fits);
}

// ---- synthesis ----

class SupertonicGenerate : public testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. The folder must exist before the
    // engine loads from it, and the engine is released before the folder goes.
    TempDir t;
    std::string dir = makeAssets(t, "a");
    EnvVar seed{"VELMORANYORN_TTS_SEED", "42"};
    st::Engine engine = st::initWithFallback(dir).value();
};

TEST_F(SupertonicGenerate, ToneFollowsTextVoiceAndDuration) {
    // "<en>Hello.</en>" is 15 tokens: 15/32 s at 24 kHz.
    auto a = engine.generate("Hello", "en", "F1", 4);
    ASSERT_TRUE(a) << errors::name(a.error());
    EXPECT_EQ(a->sample_rate, 24000u);
    // The length follows the predicted duration, 15 / 32 * 24000 = 11250, not whole frames: 88
    // frames of 64 * 2 = 128 samples would make 11264, so the end is cut off.
    EXPECT_EQ(a->samples.size(), 11250u);
    EXPECT_NEAR(toneHz(a->samples, 24000), expectedPitch("<en>Hello.</en>"), 1.0);
    EXPECT_NEAR(*std::max_element(a->samples.begin(), a->samples.end()), 0.5f, 0.01f);

    auto m = engine.generate("Hello", "en", "M1", 4);
    ASSERT_TRUE(m);
    EXPECT_NEAR(toneHz(m->samples, 24000), expectedPitch("<en>Hello.</en>", 2.0), 1.0);

    auto slow = engine.generate("Hello", "en", "SLOW", 4);
    ASSERT_TRUE(slow);
    // Twice the 11250 samples of F1 for the same text, so the voice file influences the duration
    // as well as the pitch.
    EXPECT_EQ(slow->samples.size(), 22500u);

    // Another text and an empty language: "<na>zz~z.</na>", the "~" counting as token 0.
    auto z = engine.generate("zz~z", "", "F1", 2);
    ASSERT_TRUE(z);
    // The 14 tokens are 4 for the opening tag, 4 letters, the full stop and 5 for the closing tag,
    // which gives 10500 samples. The unknown "~" still adds to the duration.
    EXPECT_EQ(z->samples.size(), static_cast<size_t>(std::floor(14.0 / 32.0 * 24000)));
    EXPECT_NEAR(toneHz(z->samples, 24000), expectedPitch("<na>zz~z.</na>"), 1.0);
}

TEST_F(SupertonicGenerate, NoiseIsSeeded) {
    // Without denoising steps the vocoder decodes the noise itself.
    auto a = engine.generate("Hello there", "en", "F1", 0);
    auto b = engine.generate("Hello there", "en", "F1", 0);
    ASSERT_TRUE(a && b);
    // Equal only because each call seeds its own generator; a generator kept in the engine would
    // go on where the first call stopped.
    EXPECT_EQ(a->samples, b->samples);
    {
        EnvVar seed2("VELMORANYORN_TTS_SEED", " 42\n");
        EXPECT_EQ(engine.generate("Hello there", "en", "F1", 0)->samples, a->samples);
    }
    EnvVar seed3("VELMORANYORN_TTS_SEED", "43");
    auto c = engine.generate("Hello there", "en", "F1", 0);
    ASSERT_TRUE(c);
    // The seed changes the noise but not the length, which comes from the predicted duration.
    EXPECT_EQ(c->samples.size(), a->samples.size());
    EXPECT_NE(c->samples, a->samples);
}

TEST_F(SupertonicGenerate, Failures) {
    EXPECT_EQ(engine.generate("Hello", "en", "NOPE", 4).error(), Error::AssetsNotFound);
    EXPECT_EQ(engine.generate("bad \xFF utf8", "en", "F1", 4).error(), Error::BadConfig);
    // A duration of zero fails without a log line.
    CaptureStderr();
    auto mute = engine.generate("Hello", "en", "MUTE", 4);
    EXPECT_EQ(ownLines(GetCapturedStderr()), "");
    ASSERT_FALSE(mute);
    // OrtFailure is returned here although nothing was logged, so the code alone does not mean
    // that the runtime printed a message.
    EXPECT_EQ(mute.error(), Error::OrtFailure);
    // A style whose shape does not match the model is the runtime's refusal.
    writeText(dir + "/voice_styles/ODD.json",
              R"({"style_ttl":{"dims":[1,3,4],"data":[1]},"style_dp":{"dims":[1,2,4],"data":[1,1,1,1,1,1,1,1]}})");
    // Loading a style does not compare its dimensions with its data, so this one loads: 1 * 3 * 4
    // = 12 values are promised and one is given. The mismatch comes to light when the style is
    // handed to the runtime.
    CaptureStderr();
    auto odd = engine.generate("Hello", "en", "ODD", 4);
    std::string log = ownLines(GetCapturedStderr());
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), Error::OrtFailure);
    EXPECT_EQ(log.rfind("error: supertonic ort: ", 0), 0u) << log;
}

TEST(SupertonicGenerateModels, ShortOutputs) {
    TempDir t;
    EnvVar seed("VELMORANYORN_TTS_SEED", "1");
    // A vocoder that gives fewer samples than predicted: all of them are kept, none padded.
    auto shortv = st::initWithFallback(makeAssets(t, "v", {"--vocoder-ratio", "0.5"}));
    ASSERT_TRUE(shortv);
    auto a = shortv->generate("Hello", "en", "F1", 2);
    ASSERT_TRUE(a);
    // That is 5632 samples, fewer than the predicted 11250, so the cut to the predicted length has
    // to stop at what the vocoder returned.
    EXPECT_EQ(a->samples.size(), 88u * 128u / 2u);  // ceil(11250 / 128) = 88 frames
    // A denoiser whose output is smaller than the latent is refused instead of read past.
    auto shortd = st::initWithFallback(makeAssets(t, "d", {"--short-denoiser"}));
    ASSERT_TRUE(shortd);
    CaptureStderr();
    auto d = shortd->generate("Hello", "en", "F1", 2);
    std::string log = GetCapturedStderr();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), Error::OrtFailure);
    // The latent holds 4 * 2 = 8 values for each of 88 frames, 704 in all, while this model
    // returns one per frame. The sizes are compared before the output is used as the next latent.
    EXPECT_NE(log.find("vector estimator gave 88 values, expected 704"), std::string::npos) << log;
    // With no steps the estimator is never run.
    EXPECT_TRUE(shortd->generate("Hello", "en", "F1", 0));
}
