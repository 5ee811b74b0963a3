// The speak operation: language choice, tempo setting, the native path with the cached engine on
// generated tone models and stand-in players, and the fallback speech programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "supertonic.hpp"
#include "supertonic_test_support.hpp"
#include "tts.hpp"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using namespace vytest;
namespace st = supertonic;


TEST(TtsLanguage, Choice) {
    struct Case {
        const char* configured;
        const char* hint;
        const char* want;
    } cases[] = {
        {"", "de", "de"},    {"AUTO", "de", "de"}, {"auto", "zh", "en"},  {"auto", "", "en"},
        {"fr", "de", "fr"},  {"xx", "de", "en"},   {"FR", "de", "FR"},    {"auto", "DE", "DE"},
        {"eng", "de", "en"}, {"vi", "", "vi"},     {"", "english", "en"}, {"Ko", "zz", "Ko"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tts::resolveLanguage(c.configured, c.hint), c.want) << c.configured << " / " << c.hint;
    int supported = 0;
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b) supported += tts::isSupportedLanguage(std::string{a, b});
    EXPECT_EQ(supported, 31);
}

TEST(TtsSpeed, FromEnvironment) {
    struct Case {
        const char* value;
        float want;
    } cases[] = {{nullptr, 1.3f}, {"", 1.3f},     {"   ", 1.3f}, {"fast", 1.3f}, {" 1.0 \n", 1.0f},
                 {"0.8", 0.8f},   {"2", 2.0f},    {"0", 1.3f},   {"-2", 1.3f},   {"inf", 1.3f},
                 {"1.5x", 1.3f}};
    for (const auto& c : cases) {
        EnvVar env("VELMORANYORN_TTS_SPEED", c.value);
        EXPECT_FLOAT_EQ(st::ttsSpeed(), c.want) << (c.value ? c.value : "(unset)");
    }
}

TEST(TtsTextFile, DirectoryAndContent) {
    struct Case {
        const char* tmpdir;
        const char* want;
    } cases[] = {{nullptr, "/tmp"}, {"/x/y/", "/x/y"}, {"/x\\/", "/x"}, {"", "/tmp"}, {"///", ""}, {"rel", "rel"}};
    for (const auto& c : cases) {
        EnvVar env("TMPDIR", c.tmpdir);
        EXPECT_EQ(tts::tempTextDir(), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
    }
    TempDir t;
    EnvVar env("TMPDIR", (t.path + "/").c_str());
    auto p = tts::writeTempText("Hallo\nWelt");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rfind(t.path + "/velmoranyorn-tts-", 0), 0u) << *p;
    EXPECT_TRUE(p->ends_with(".txt"));
    EXPECT_EQ(slurp(*p), "Hallo\nWelt");
    struct stat sb;
    ASSERT_EQ(::stat(p->c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EnvVar gone("TMPDIR", (t.path + "/missing").c_str());
    EXPECT_EQ(tts::writeTempText("x").error(), Error::FileNotFound);
}

namespace {

// A private PATH of stand-ins, HOME and TMPDIR in a temporary folder, a fixed seed and one
// generated asset directory; the engine cache is emptied after each test.
class TtsSpeak : public testing::Test {
protected:
    TempDir t;
    BinDir bin;
    std::string assets = makeAssets(t, "assets");
    EnvVar path{"PATH", bin.path().c_str()};
    EnvVar home{"HOME", (t / "home").c_str()};
    EnvVar tmpdir{"TMPDIR", (t / "tmp").c_str()};
    EnvVar seed{"VELMORANYORN_TTS_SEED", "1"};
    EnvVar speed{"VELMORANYORN_TTS_SPEED", nullptr};
    EnvVar cuda{"VELMORANYORN_SUPERTONIC_CUDA", nullptr};
    EnvVar env_assets{"SUPERTONIC_ASSETS", nullptr};
    config::Config cfg;

    void SetUp() override {
        ASSERT_TRUE(fsutil::makeDir(t / "tmp"));
        ASSERT_TRUE(fsutil::makeDir(t / "home"));
        bin.basics();
        cfg.tts_assets_dir = assets;
        cfg.tts_language = "auto";
    }
    void TearDown() override {
        std::lock_guard<std::mutex> lock(st::g_engine_mutex);
        st::g_engine.reset();
        // Whatever happened, no speech file is left behind.
        for (auto& e : std::filesystem::directory_iterator(t / "tmp"))
            EXPECT_FALSE(e.path().filename().string().starts_with("velmoranyorn-tts-")) << "left behind: " << e.path();
    }
    // Runs speak with the program's own lines of standard error captured into `log`.
    Result<void> speak(std::string_view text, std::string_view hint = "en") {
        CaptureStderr();
        auto r = tts::speak(cfg, text, hint);
        log = ownLines(GetCapturedStderr());
        return r;
    }
    std::string log;
};

std::string argLines(std::initializer_list<std::string> args) {
    std::string out;
    for (const auto& a : args) out += a + "\n";
    return out + "--end--\n";
}

}  // namespace

TEST_F(TtsSpeak, NativePathPlaysWithTheFirstWorkingPlayer) {
    bin.recorder("aplay", 1);  // present but failing: passed over
    bin.recorder("ffplay", 0);
    auto r = speak("**Hello**");
    ASSERT_TRUE(r) << errors::name(r.error()) << log;
    EXPECT_EQ(log, "info: supertonic: engine ready (CPU)\n");
    // Both players got the same file, inside a private folder under TMPDIR.
    const std::string played = bin.args("ffplay");
    const size_t end = played.find("\n--end--");
    ASSERT_NE(end, std::string::npos) << played;
    const std::string wav = played.substr(played.rfind('\n', end - 1) + 1, end - played.rfind('\n', end - 1) - 1);
    EXPECT_EQ(wav.rfind(t / "tmp/velmoranyorn-tts-", 0), 0u) << wav;
    EXPECT_TRUE(wav.ends_with("/speech.wav")) << wav;
    EXPECT_EQ(bin.args("aplay"), argLines({"-q", wav}));
    EXPECT_EQ(bin.args("ffplay"), argLines({"-nodisp", "-autoexit", "-loglevel", "quiet", wav}));
    EXPECT_FALSE(bin.ran("espeak"));
    // The player got the tone of "<en>Hello.</en>", sped up 1.3 times by the real ffmpeg.
    Wav w = readWav(slurp(bin.last("ffplay")));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.rate, 24000u);
    EXPECT_EQ(w.bits, 16u);
    EXPECT_NEAR(static_cast<double>(w.samples.size()), 11250 / 1.3, 300);
    EXPECT_NEAR(toneHz(w.samples, 24000), expectedPitch("<en>Hello.</en>"), 2.0);
}

TEST_F(TtsSpeak, EngineIsCachedAcrossCallsAndLanguageReachesTheModels) {
    bin.recorder("paplay", 0);
    bin.recorder("aplay", 0);
    EnvVar plain("VELMORANYORN_TTS_SPEED", " 1.0 ");  // no tempo change: the raw samples play
    cfg.tts_voice = "M1";
    ASSERT_TRUE(speak("Hello", "de"));
    ASSERT_TRUE(speak("Hello", "de"));
    EXPECT_EQ(log, "");  // second call: the cached engine
    EXPECT_FALSE(bin.ran("aplay"));
    Wav w = readWav(slurp(bin.last("paplay")));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.samples.size(), 11250u);
    EXPECT_NEAR(toneHz(w.samples, 24000), expectedPitch("<de>Hello.</de>", 2.0), 1.0);

    // Another asset directory replaces the engine.
    cfg.tts_assets_dir = makeAssets(t, "other");
    ASSERT_TRUE(speak("Hello", "de"));
    EXPECT_EQ(log, "info: supertonic: engine ready (CPU)\n");
    std::lock_guard<std::mutex> lock(st::g_engine_mutex);
    EXPECT_EQ(st::g_engine->assets, *cfg.tts_assets_dir);
}

TEST_F(TtsSpeak, NoPlayerFallsBackToEspeakWithAWarning) {
    bin.recorder("espeak", 0);
    ASSERT_TRUE(speak("# Title\n\n- one   *two*  \r\nthree", "en"));
    EXPECT_EQ(log, "info: supertonic: engine ready (CPU)\n"
                   "warning: native supertonic failed: OrtFailure, falling back\n");
    std::string args = bin.args("espeak");
    ASSERT_EQ(args.rfind("-s\n195\n-f\n" + t / "tmp/velmoranyorn-tts-", 0), 0u) << args;
    EXPECT_EQ(slurp(bin.last("espeak")), "Title\n\n- one two\n\nthree");
}

TEST_F(TtsSpeak, EspeakFindsATextFileWhosePathIsLongerThanItReads) {
    // espeak reads 199 bytes of the path after -f: a longer one is named relative to its folder,
    // which espeak runs in.
    bin.recorder("espeak", 0);
    cfg.tts_assets_dir = t / "home";  // no assets: straight to the fallback
    const std::string deep = t / ("tmp/" + std::string(200, 'd'));
    ASSERT_TRUE(fsutil::makeDir(deep));
    EnvVar long_tmpdir("TMPDIR", deep.c_str());
    ASSERT_TRUE(speak("Hello there"));
    std::string args = bin.args("espeak");
    EXPECT_EQ(args.rfind("-s\n195\n-f\nvelmoranyorn-tts-", 0), 0u) << args;
    EXPECT_EQ(slurp(bin.last("espeak")), "Hello there");  // the stand-in found it where it ran
    for (auto& e : std::filesystem::directory_iterator(deep))
        EXPECT_FALSE(e.path().filename().string().starts_with("velmoranyorn-tts-")) << "left behind: " << e.path();
}

TEST_F(TtsSpeak, MissingAssetsFallBackSilently) {
    bin.recorder("espeak", 0);
    bin.recorder("paplay", 0);
    cfg.tts_assets_dir = t / "home";  // no onnx/tts.json anywhere
    ASSERT_TRUE(speak("Hello"));
    EXPECT_EQ(log, "");
    cfg.tts_assets_dir = assets;
    cfg.tts_voice = "NOPE";  // a voice without a style file
    ASSERT_TRUE(speak("Hello"));
    EXPECT_EQ(log, "info: supertonic: engine ready (CPU)\n");
    std::string runs = bin.args("espeak");
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 10) << runs;  // two runs of four arguments
    EXPECT_FALSE(bin.ran("paplay"));
}

TEST_F(TtsSpeak, ConfiguredCommandGetsTheTextThroughItsEnvironment) {
    bin.recorder("espeak", 0);
    const std::string seen = t / "seen";
    // A login shell resets PATH, so the command names its tools by full path.
    bin.script("say-cmd", "/bin/cat \"$VELMORANYORN_TTS_TEXT_FILE\" > '" + seen +
                              ".text'\n"
                              "printf '%s|%s|%s|%s' \"$VELMORANYORN_TTS_TEXT_FILE\" \"$VELMORANYORN_TTS_LANGUAGE\" "
                              "\"$VELMORANYORN_TTS_VOICE\" \"$VELMORANYORN_TTS_STEPS\" > '" + seen + ".env'\n"
                              "exit ${SAY_STATUS:-0}");
    cfg.tts_assets_dir = t / "home";
    cfg.tts_language = "FR";
    cfg.tts_voice = "";
    cfg.tts_steps = 7;
    cfg.tts_command = "  " + bin.dir / "say-cmd";  // run as written, leading spaces and all
    const std::string pwned = t / "pwned";
    ASSERT_TRUE(speak("It's `$(/usr/bin/touch " + pwned + ")` ; done", "de"));
    EXPECT_EQ(slurp(seen + ".text"), "It's $(/usr/bin/touch " + pwned + ") ; done");
    std::string env = slurp(seen + ".env");
    EXPECT_TRUE(env.starts_with(t / "tmp/velmoranyorn-tts-")) << env;
    EXPECT_TRUE(env.ends_with(".txt|FR||7")) << env;
    EXPECT_FALSE(fsutil::exists(pwned));  // the text never reaches a command line
    EXPECT_FALSE(bin.ran("espeak"));

    // A failing command is the result; espeak is not tried after it.
    EnvVar status("SAY_STATUS", "1");
    EXPECT_EQ(speak("Hello").error(), Error::TtsCommandFailed);
    EXPECT_FALSE(bin.ran("espeak"));

    // A command of only white space counts as not set.
    cfg.tts_command = " \t\n";
    ASSERT_TRUE(speak("Hello"));
    EXPECT_TRUE(bin.ran("espeak"));
}

TEST_F(TtsSpeak, PlatformFallbacks) {
    cfg.tts_assets_dir = t / "home";
    // Neither espeak nor spd-say.
    EXPECT_EQ(speak("Hello").error(), Error::NoTtsBackend);

    // spd-say takes the text as one argument, up to 3999 bytes; a leading dash stays text.
    bin.recorder("spd-say", 0);
    const std::string max(3999, 'a');
    ASSERT_TRUE(speak(max));
    ASSERT_TRUE(speak("- item one"));
    EXPECT_EQ(bin.args("spd-say"), argLines({"-w", "--", max}) + argLines({"-w", "--", "- item one"}));
    EXPECT_EQ(speak(max + "a").error(), Error::NoTtsBackend);

    // espeak comes first; its failure is the result.
    bin.recorder("espeak", 3);
    EXPECT_EQ(speak("Hello").error(), Error::TtsCommandFailed);
    EXPECT_EQ(bin.args("spd-say"), argLines({"-w", "--", max}) + argLines({"-w", "--", "- item one"}));
}

TEST_F(TtsSpeak, NothingToSayDoesNothing) {
    bin.recorder("espeak", 0);
    bin.recorder("paplay", 0);
    ASSERT_TRUE(speak("** __ ## `` [] <> | ~ \n\t\r\n"));
    EXPECT_EQ(log, "");
    EXPECT_FALSE(bin.ran("espeak"));
    EXPECT_FALSE(bin.ran("paplay"));
    std::lock_guard<std::mutex> lock(st::g_engine_mutex);
    EXPECT_FALSE(st::g_engine.has_value());
}

TEST_F(TtsSpeak, TextFileFailureEndsTheOperation) {
    bin.recorder("espeak", 0);
    cfg.tts_assets_dir = t / "home";
    EnvVar gone("TMPDIR", (t / "no-such-dir").c_str());
    EXPECT_EQ(speak("Hello").error(), Error::FileNotFound);
    EXPECT_FALSE(bin.ran("espeak"));
}

// ffmpeg -y used to write the sped-up speech to a fixed name in the shared /tmp, following a link
// planted there onto any file of the user's.
TEST_F(TtsSpeak, PlantedLinksAtSpeechNamesAreNotFollowed) {
    bin.recorder("paplay", 0);
    const std::string victim = t / "home/victim.txt";
    writeText(victim, "precious", 0644);
    std::vector<std::string> planted;
    for (const std::string& dir : {std::string("/tmp"), t / "tmp"})
        for (const char* suffix : {".wav", ".raw.wav"}) {
            std::string name = dir + "/velmoranyorn-tts-" + std::to_string(::getpid()) + suffix;
            ::unlink(name.c_str());
            ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0) << name;
            planted.push_back(name);
        }
    auto r = speak("Hello");
    for (const auto& p : planted) ::unlink(p.c_str());
    ASSERT_TRUE(r) << errors::name(r.error()) << log;
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_TRUE(readWav(slurp(bin.last("paplay"))).ok);
}
