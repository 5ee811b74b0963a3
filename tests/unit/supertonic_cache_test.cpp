// Engine cache and idle release, WAV writer, tempo change through ffmpeg, synthesis into a file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "supertonic.hpp"
#include "supertonic_test_support.hpp"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using namespace vytest;
namespace st = supertonic;

namespace {

size_t countOf(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// Every test leaves the process-wide cache empty.
class SupertonicCache : public testing::Test {
protected:
    TempDir t;
    EnvVar cuda{"VELMORANYORN_SUPERTONIC_CUDA", nullptr};
    void TearDown() override {
        std::lock_guard<std::mutex> lock(st::g_engine_mutex);
        st::g_engine.reset();
    }
    // Caches an engine last used idle_ms ago (counted after its creation, which takes a while).
    void cacheEngine(const std::string& dir, int64_t idle_ms) {
        std::lock_guard<std::mutex> lock(st::g_engine_mutex);
        ASSERT_TRUE(st::acquireEngine(dir));
        st::g_last_use_ms = fsutil::wallMs() - idle_ms;
    }
    bool cached() {
        std::lock_guard<std::mutex> lock(st::g_engine_mutex);
        return st::g_engine.has_value();
    }
};

}  // namespace

TEST_F(SupertonicCache, ReusesPerAssetDirectory) {
    std::string a = makeAssets(t, "a"), b = makeAssets(t, "b");
    CaptureStderr();
    {
        std::lock_guard<std::mutex> lock(st::g_engine_mutex);
        st::g_last_use_ms = 0;
        auto e1 = st::acquireEngine(a);
        ASSERT_TRUE(e1);
        EXPECT_GT(st::g_last_use_ms, 1600000000000);
        auto e2 = st::acquireEngine(a);
        ASSERT_TRUE(e2);
        EXPECT_EQ(*e1, *e2);
        EXPECT_EQ(st::g_engine->assets, a);
        // Another directory replaces the cached engine.
        ASSERT_TRUE(st::acquireEngine(b));
        EXPECT_EQ(st::g_engine->assets, b);
        // A failed creation leaves the cache empty.
        EXPECT_EQ(st::acquireEngine(t / "none").error(), Error::AssetsNotFound);
        EXPECT_FALSE(st::g_engine.has_value());
    }
    std::string log = GetCapturedStderr();
    EXPECT_EQ(countOf(log, "info: supertonic: engine ready (CPU)\n"), 2u) << log;
}

TEST_F(SupertonicCache, IdleRelease) {
    std::string a = makeAssets(t, "a");
    const int64_t never = 1000000000;  // idle for about 11 days
    struct Case {
        const char* secs;
        int64_t idle_ms;
        bool released;
    } cases[] = {
        {"10", 11000, true},       {" 10\n", 10500, true}, {"10", 8000, false},
        {"0", never, false},       {"-5", never, false},     {"word", 179000, false},
        {"word", 181000, true},    {"", 181000, true},     {nullptr, 179000, false},
        // Seconds whose product with 1000 wraps to 4384 ms: saturated, this means never.
        {"18446744073709556", 5000, false}, {"9223372036854775807", never, false},
    };
    for (const auto& c : cases) {
        cacheEngine(a, c.idle_ms);
        EnvVar env("VELMORANYORN_TTS_IDLE_UNLOAD_SECS", c.secs);
        CaptureStderr();
        st::maybeUnloadIdle();
        std::string log = GetCapturedStderr();
        const char* what = c.secs ? c.secs : "(unset)";
        EXPECT_EQ(cached(), !c.released) << what << " " << c.idle_ms;
        EXPECT_EQ(log, c.released ? "info: supertonic: engine unloaded after idle\n" : "") << what;
    }
    // Nothing cached: nothing to do.
    {
        std::lock_guard<std::mutex> lock(st::g_engine_mutex);
        st::g_engine.reset();
    }
    EnvVar env("VELMORANYORN_TTS_IDLE_UNLOAD_SECS", "1");
    CaptureStderr();
    st::maybeUnloadIdle();
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(SupertonicCache, IdleCheckSkipsWhileTheLockIsHeld) {
    cacheEngine(makeAssets(t, "a"), 1000000000);
    EnvVar env("VELMORANYORN_TTS_IDLE_UNLOAD_SECS", "1");
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, checked = false;
    // Another thread holds the cache lock (as a running synthesis would) until the check is done;
    // a check that waited for the lock would never return.
    std::thread holder([&] {
        std::lock_guard<std::mutex> cache(st::g_engine_mutex);
        std::unique_lock<std::mutex> l(m);
        holding = true;
        cv.notify_all();
        cv.wait(l, [&] { return checked; });
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return holding; });
    }
    st::maybeUnloadIdle();
    {
        std::lock_guard<std::mutex> l(m);
        checked = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_TRUE(cached());
    st::maybeUnloadIdle();  // lock free again: the long-idle engine goes
    EXPECT_FALSE(cached());
}

// ---- WAV ----

TEST(SupertonicWav, HeaderAndSamples) {
    TempDir t;
    ASSERT_TRUE(st::writeWav(t / "empty.wav", {}, 24000));
    std::string e = slurp(t / "empty.wav");
    ASSERT_EQ(e.size(), 44u);
    EXPECT_EQ(e.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(e, 4), 36u);
    EXPECT_EQ(e.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(e, 16), 16u);
    EXPECT_EQ(le16(e, 20), 1u);
    EXPECT_EQ(le16(e, 22), 1u);
    EXPECT_EQ(le32(e, 24), 24000u);
    EXPECT_EQ(le32(e, 28), 48000u);
    EXPECT_EQ(le16(e, 32), 2u);
    EXPECT_EQ(le16(e, 34), 16u);
    EXPECT_EQ(e.substr(36, 4), "data");
    EXPECT_EQ(le32(e, 40), 0u);

    const std::vector<float> in = {0.0f, 1.0f, -1.0f, 0.5f, 1.5f, -1.5f, NAN, -0.25f, 1e-6f};
    ASSERT_TRUE(st::writeWav(t / "s.wav", in, 16000));
    std::string b = slurp(t / "s.wav");
    ASSERT_EQ(b.size(), 44u + 2 * in.size());
    EXPECT_EQ(le32(b, 4), 36u + 2 * in.size());
    EXPECT_EQ(le32(b, 40), 2 * in.size());
    Wav w = readWav(b);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.samples, (std::vector<int16_t>{0, 32767, -32767, 16383, 32767, -32767, 32767, -8191, 0}));

    // An existing file is replaced; a missing folder is the file system's error.
    ASSERT_TRUE(st::writeWav(t / "s.wav", {0.5f}, 16000));
    EXPECT_EQ(slurp(t / "s.wav").size(), 46u);
    EXPECT_EQ(st::writeWav(t / "no/such.wav", in, 16000).error(), Error::FileNotFound);
}

// ---- tempo ----

TEST(SupertonicTempo, FactorChain) {
    struct Case {
        float speed;
        const char* filter;
    } cases[] = {
        {1.3f, "atempo=1.3000"}, {3.0f, "atempo=2.0000,atempo=1.5000"},
        {5.0f, "atempo=2.0000,atempo=2.0000,atempo=1.2500"}, {0.3f, "atempo=0.5000,atempo=0.6000"},
        {2.0f, "atempo=2.0000"}, {0.5f, "atempo=0.5000"}, {0.0f, ""}, {-1.0f, ""}, {INFINITY, ""}, {NAN, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(st::atempoFilter(st::atempoChain(c.speed)), c.filter) << c.speed;
}

class SupertonicRespeed : public testing::Test {
protected:
    TempDir t;
    std::string in = t / "in.wav";
    void SetUp() override {
        std::vector<float> tone(16000);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 440.0 * i / 16000.0);
        ASSERT_TRUE(st::writeWav(in, tone, 16000));
    }
};

TEST_F(SupertonicRespeed, RealFfmpegKeepsPitch) {
    ASSERT_TRUE(st::respeed(in, t / "fast.wav", 1.3f));
    Wav w = readWav(slurp(t / "fast.wav"));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.rate, 16000u);
    EXPECT_EQ(w.bits, 16u);
    EXPECT_NEAR(static_cast<double>(w.samples.size()), 16000 / 1.3, 400);
    EXPECT_NEAR(toneHz(w.samples, w.rate), 440.0, 5.0);
}

TEST_F(SupertonicRespeed, CopiesWhenNoChangeOrFfmpegFails) {
    const std::string original = slurp(in);
    // Within 0.001 of 1: a plain copy, byte for byte.
    ASSERT_TRUE(st::respeed(in, t / "same.wav", 1.0005f));
    EXPECT_EQ(slurp(t / "same.wav"), original);

    BinDir bin;
    EnvVar path("PATH", bin.path().c_str());
    // No ffmpeg on the search path: a copy, reported as success.
    ASSERT_TRUE(st::respeed(in, t / "nof.wav", 1.3f));
    EXPECT_EQ(slurp(t / "nof.wav"), original);

    // An ffmpeg that fails: the tempo stays, through a plain copy.
    bin.recorder("ffmpeg", 1);
    for (float speed : {3.0f, 0.3f}) ASSERT_TRUE(st::respeed(in, t / "f.wav", speed));
    EXPECT_EQ(slurp(t / "f.wav"), original);
    std::string head = "-y\n-loglevel\nerror\n-i\n" + in + "\n-filter:a\n";
    EXPECT_EQ(bin.args("ffmpeg"), head + "atempo=2.0000,atempo=1.5000\n" + t / "f.wav" + "\n--end--\n" + head +
                                      "atempo=0.5000,atempo=0.6000\n" + t / "f.wav" + "\n--end--\n");
    // A tempo without a usable factor never reaches ffmpeg.
    ASSERT_TRUE(st::respeed(in, t / "z.wav", 0.0f));
    EXPECT_EQ(countOf(bin.args("ffmpeg"), "--end--"), 2u);
    EXPECT_EQ(slurp(t / "z.wav"), original);

    // The copy's own failure is the result.
    EXPECT_EQ(st::respeed(t / "missing.wav", t / "m.wav", 1.0f).error(), Error::FileNotFound);
    EXPECT_FALSE(fsutil::exists(t / "m.wav"));
}

// ---- synthesis into a file ----

TEST(SupertonicToFile, WritesSpedUpToneAndRemovesTheRawFile) {
    TempDir t;
    EnvVar cuda("VELMORANYORN_SUPERTONIC_CUDA", nullptr);
    config::Config cfg;
    cfg.tts_assets_dir = makeAssets(t, "assets");
    cfg.tts_voice = "";  // the default voice F1
    ASSERT_TRUE(fsutil::makeDir(t / "out"));
    const std::string out = t / "out/speech.wav";
    auto r = st::generateToFile(cfg, "Hello", "en", out);
    ASSERT_TRUE(r) << errors::name(r.error());
    Wav w = readWav(slurp(out));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.rate, 24000u);
    EXPECT_NEAR(static_cast<double>(w.samples.size()), 11250 / 1.3, 300);
    EXPECT_NEAR(toneHz(w.samples, 24000), expectedPitch("<en>Hello.</en>"), 2.0);
    EXPECT_FALSE(fsutil::exists(out + ".raw.wav"));

    // The raw file lies beside the output while ffmpeg runs.
    BinDir bin;
    bin.recorder("ffmpeg", 0);
    {
        EnvVar path("PATH", bin.path().c_str());
        ASSERT_TRUE(st::generateToFile(cfg, "Hello", "en", out));
    }
    EXPECT_NE(bin.args("ffmpeg").find("-i\n" + out + ".raw.wav\n-filter:a\natempo=1.3000\n" + out + "\n"),
              std::string::npos)
        << bin.args("ffmpeg");
    EXPECT_FALSE(fsutil::exists(out + ".raw.wav"));

    // A missing voice fails before any file is written.
    cfg.tts_voice = "NOPE";
    EXPECT_EQ(st::generateToFile(cfg, "Hello", "en", t / "out/x.wav").error(), Error::AssetsNotFound);
    EXPECT_FALSE(fsutil::exists(t / "out/x.wav"));
    EXPECT_FALSE(fsutil::exists(t / "out/x.wav.raw.wav"));

    // No asset directory anywhere.
    EnvVar env("SUPERTONIC_ASSETS", nullptr);
    cfg.tts_assets_dir = t / "out";
    EXPECT_EQ(st::generateToFile(cfg, "Hello", "en", t / "out/y.wav").error(), Error::AssetsNotFound);
}
