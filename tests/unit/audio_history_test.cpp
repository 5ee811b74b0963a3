// The audio history store against the real file system and real ffmpeg, sox and ffprobe.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "audio_history.hpp"
#include "history_lock.hpp"
#include "other_user.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

std::vector<float> tone(size_t n, uint32_t rate, float freq = 440.f, float amp = 0.5f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = amp * std::sin(2.f * float(M_PI) * freq * float(i) / float(rate));
    return v;
}

audio::AudioBuffer bufferOf(const std::vector<float>& v, uint32_t rate = 16000, uint16_t ch = 1) {
    return audio::AudioBuffer{std::span<const float>(v), rate, ch};
}

std::string slurp(const std::string& path) { return fsutil::readFile(path).value_or(std::string("<missing>")); }

std::string runOut(const std::vector<std::string>& argv) {
    auto r = process::run(argv, [] { process::Options o; o.stdout_cap = 64u << 20; return o; }());
    EXPECT_TRUE(r && r->ok()) << argv[0];
    return r ? r->out : std::string();
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

uint32_t u32At(const std::string& s, size_t off) {
    uint32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return v;
}
uint16_t u16At(const std::string& s, size_t off) {
    uint16_t v;
    std::memcpy(&v, s.data() + off, 2);
    return v;
}

// A private HOME, TMPDIR and working directory for one test; everything is put back after.
struct Sandbox {
    std::string root, home, tmp, oldCwd;
    std::optional<std::string> oldHome, oldTmp, oldPath;
    config::Config cfg;
    Sandbox() {
        root = *fsutil::makeTempDir("vy-history-");
        home = root + "/home";
        tmp = root + "/tmp";
        fs::create_directories(home);
        fs::create_directories(tmp);
        fs::create_directories(root + "/cwd");
        auto keep = [](const char* n) -> std::optional<std::string> {
            const char* v = std::getenv(n);
            return v ? std::optional<std::string>(v) : std::nullopt;
        };
        oldHome = keep("HOME");
        oldTmp = keep("TMPDIR");
        oldPath = keep("PATH");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::unsetenv("VELMORANYORN_FFMPEG_BIN");
        oldCwd = fs::current_path().string();
        fs::current_path(root + "/cwd");
    }
    ~Sandbox() {
        fs::current_path(oldCwd);
        auto put = [](const char* n, const std::optional<std::string>& v) {
            if (v) ::setenv(n, v->c_str(), 1);
            else ::unsetenv(n);
        };
        put("HOME", oldHome);
        put("TMPDIR", oldTmp);
        put("PATH", oldPath);
        ::unsetenv("VELMORANYORN_FFMPEG_BIN");
        fsutil::removeTree(root);
    }
    std::string dir() const { return home + "/.velmoranyorn/audio-history"; }
    // A stand-in ffmpeg that records its arguments and then runs `body`.
    std::string fakeFfmpeg(const std::string& body) {
        std::string p = root + "/fake-ffmpeg";
        fsutil::writeFile(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + root + "/ffmpeg-args\n" + body + "\n", 0755);
        ::setenv("VELMORANYORN_FFMPEG_BIN", p.c_str(), 1);
        return p;
    }
    std::vector<std::string> fakeArgs() const {
        std::vector<std::string> out;
        std::string s = slurp(root + "/ffmpeg-args");
        for (size_t a = 0, b; (b = s.find('\n', a)) != std::string::npos; a = b + 1) out.push_back(s.substr(a, b - a));
        return out;
    }
};

void makeFile(const std::string& path, std::string_view data = "x") { ASSERT_TRUE(fsutil::writeFile(path, data)); }

}  // namespace

// The WAV header is exact, the samples go in untouched (no clipping), the files are private,
// and real tools read the file back as 16 kHz mono 32-bit float.
TEST(AudioHistory, StoresFloatWavThatToolsReadBack) {
    Sandbox sb;
    auto samples = tone(16000, 16000);
    samples[10] = 1.5f;  // out of range on purpose: stored as given
    samples[11] = -2.0f;
    CaptureStderr();
    auto rec = audio_history::beginCapture(sb.cfg, "transcribe", bufferOf(samples));
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(rec) << errors::name(rec.error());
    EXPECT_EQ(rec->tag, "transcribe");
    std::string wav = rec->base_path + ".wav";
    EXPECT_EQ(log, "info: saved audio history: " + wav + "\n");
    auto slash = rec->base_path.rfind('/');
    EXPECT_EQ(rec->base_path.substr(0, slash), sb.dir());
    std::string base = rec->base_path.substr(slash + 1);
    ASSERT_TRUE(base.ends_with("-transcribe"));
    int64_t ns = std::stoll(base.substr(0, base.find('-')));
    EXPECT_LE(std::llabs(ns - fsutil::wallNs()), 60'000'000'000LL);

    std::string file = slurp(wav);
    ASSERT_EQ(file.size(), 64044u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(u32At(file, 4), 64036u);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32At(file, 16), 16u);
    EXPECT_EQ(u16At(file, 20), 3u);
    EXPECT_EQ(u16At(file, 22), 1u);
    EXPECT_EQ(u32At(file, 24), 16000u);
    EXPECT_EQ(u32At(file, 28), 64000u);
    EXPECT_EQ(u16At(file, 32), 4u);
    EXPECT_EQ(u16At(file, 34), 32u);
    EXPECT_EQ(file.substr(36, 4), "data");
    EXPECT_EQ(u32At(file, 40), 64000u);
    EXPECT_EQ(std::memcmp(file.data() + 44, samples.data(), 64000), 0);

    EXPECT_EQ(modeOf(wav), 0600u);
    EXPECT_EQ(modeOf(sb.dir()), 0700u);
    EXPECT_EQ(modeOf(sb.home + "/.velmoranyorn"), 0700u);

    EXPECT_EQ(runOut({"sox", "--i", "-r", wav}), "16000\n");
    EXPECT_EQ(runOut({"sox", "--i", "-c", wav}), "1\n");
    EXPECT_EQ(runOut({"sox", "--i", "-s", wav}), "16000\n");
    EXPECT_EQ(runOut({"sox", "--i", "-e", wav}), "Floating Point PCM\n");
    EXPECT_EQ(runOut({"sox", "--i", "-b", wav}), "32\n");
    std::string raw = runOut({"sox", wav, "-t", "f32", "-"});
    ASSERT_EQ(raw.size(), 64000u);
    // sox works in 32-bit integers inside, so compare as numbers, not bytes (and within range).
    for (size_t i = 20; i < 16000; i += 97) {
        float got;
        std::memcpy(&got, raw.data() + i * 4, 4);
        EXPECT_NEAR(got, samples[i], 1e-6) << i;
    }
    std::string probe = runOut({"ffprobe", "-v", "error", "-show_entries",
                                "stream=codec_name,sample_rate,channels:format=duration", "-of",
                                "default=noprint_wrappers=1", wav});
    EXPECT_NE(probe.find("codec_name=pcm_f32le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("duration=1.000000"), std::string::npos) << probe;

    // Stereo at 48 kHz: the header carries the layout the caller gave.
    auto st = tone(9600, 48000);
    auto rec2 = audio_history::beginCapture(sb.cfg, "command", bufferOf(st, 48000, 2));
    ASSERT_TRUE(rec2);
    EXPECT_NE(rec2->base_path, rec->base_path);
    EXPECT_EQ(runOut({"sox", "--i", "-c", rec2->base_path + ".wav"}), "2\n");
    EXPECT_EQ(runOut({"sox", "--i", "-r", rec2->base_path + ".wav"}), "48000\n");
    EXPECT_EQ(u32At(slurp(rec2->base_path + ".wav"), 28), 48000u * 2 * 4);
}

TEST(AudioHistory, CapturesInOneClockTickDoNotOverwriteEachOther) {
    Sandbox sb;
    auto a = tone(100, 16000), b = tone(200, 16000);
    std::vector<std::string> bases;
    for (int i = 0; i < 50; ++i) {
        auto rec = audio_history::beginCapture(sb.cfg, "local", bufferOf(i % 2 ? a : b));
        ASSERT_TRUE(rec);
        bases.push_back(rec->base_path);
    }
    std::sort(bases.begin(), bases.end());
    EXPECT_EQ(std::unique(bases.begin(), bases.end()), bases.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(sb.dir()), fs::directory_iterator()), 50);
}

TEST(AudioHistory, DirectoryResolution) {
    struct Case {
        std::optional<std::string> setting;
        std::string want;  // "H" = HOME, "C" = working directory
    };
    const Case cases[] = {
        {std::nullopt, "H/.velmoranyorn/audio-history"},
        {"~/caps", "H/caps"},
        {"~/deep/er/caps", "H/deep/er/caps"},
        {"rel/caps", "C/rel/caps"},
        {"~", "C/~"},
        {"~caps", "C/~caps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("<unset>"));
        Sandbox sb;
        sb.cfg.audio_history_dir = c.setting;
        std::string want = c.want;
        if (want[0] == 'H') want = sb.home + want.substr(1);
        auto dir = audio_history::resolveHistoryDir(sb.cfg);
        ASSERT_TRUE(dir);
        if (want[0] == 'C') {
            EXPECT_EQ(*dir, want.substr(2));
            want = sb.root + "/cwd" + want.substr(1);
        } else {
            EXPECT_EQ(*dir, want);
        }
        // Missing parents are created, the capture lands in that folder.
        auto rec = audio_history::beginCapture(sb.cfg, "cloud", bufferOf(tone(10, 16000)));
        ASSERT_TRUE(rec) << errors::name(rec.error());
        EXPECT_TRUE(fs::exists(fs::path(want) / (rec->base_path.substr(rec->base_path.rfind('/') + 1) + ".wav")));
        EXPECT_EQ(modeOf(want), 0700u);
    }
}

TEST(AudioHistory, RefusedCapturesTouchNothing) {
    Sandbox sb;
    std::vector<float> none;
    EXPECT_EQ(audio_history::beginCapture(sb.cfg, "local", bufferOf(none)).error(), Error::EmptyAudio);
    auto s = tone(10, 16000);
    EXPECT_EQ(audio_history::beginCapture(sb.cfg, "local", bufferOf(s, 16000, 0)).error(), Error::InvalidChannelCount);
    // Sizes past what the 32-bit header fields hold; the samples are never touched.
    audio::AudioBuffer huge{std::span<const float>(s.data(), audio_history::kMaxSamples + 1), 16000, 1};
    EXPECT_EQ(audio_history::beginCapture(sb.cfg, "local", huge).error(), Error::FileTooLarge);
    EXPECT_FALSE(fs::exists(sb.home + "/.velmoranyorn"));

    ::unsetenv("HOME");
    EXPECT_EQ(audio_history::resolveHistoryDir(sb.cfg).error(), Error::NoHomeDir);
    EXPECT_EQ(audio_history::beginCapture(sb.cfg, "local", bufferOf(s)).error(), Error::NoHomeDir);
    EXPECT_EQ(audio_history::listEntries(sb.cfg, 8).error(), Error::NoHomeDir);
    EXPECT_EQ(audio_history::readAudioPcm(sb.cfg, "1-local").error(), Error::NoHomeDir);
    EXPECT_EQ(audio_history::deleteEntry(sb.cfg, "1-local").error(), Error::NoHomeDir);
    sb.cfg.audio_history_dir = "~/x";
    EXPECT_EQ(audio_history::resolveHistoryDir(sb.cfg).error(), Error::NoHomeDir);
    sb.cfg.audio_history_dir = sb.root + "/abs";
    EXPECT_TRUE(audio_history::beginCapture(sb.cfg, "local", bufferOf(s)));  // no HOME needed

    sb.cfg.audio_history_dir = std::string(4100, 'd');
    EXPECT_EQ(audio_history::listEntries(sb.cfg, 8).error(), Error::NameTooLong);
}

TEST(AudioHistory, TranscriptBesideTheCapture) {
    Sandbox sb;
    auto rec = audio_history::beginCapture(sb.cfg, "transcribe", bufferOf(tone(100, 16000)));
    ASSERT_TRUE(rec);
    ASSERT_TRUE(audio_history::writeTranscript(*rec, "a much longer first text"));
    std::string text("h\xC3\xA9llo\0world", 12);  // bytes as given, no line feed added
    ASSERT_TRUE(audio_history::writeTranscript(*rec, text));
    EXPECT_EQ(slurp(rec->base_path + ".txt"), text);
    EXPECT_EQ(modeOf(rec->base_path + ".txt"), 0600u);
    audio_history::CaptureRecord gone{sb.root + "/no/such/dir/1-x", "x"};
    EXPECT_EQ(audio_history::writeTranscript(gone, "t").error(), Error::FileNotFound);
}

// Real ffmpeg on the detached thread: the Opus file replaces the WAV, the transcript stays.
TEST(AudioHistory, ConvertsToOpusOnItsOwnThread) {
    Sandbox sb;
    struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask_022;
    auto rec = audio_history::beginCapture(sb.cfg, "transcribe", bufferOf(tone(32000, 16000)));
    ASSERT_TRUE(rec);
    ASSERT_TRUE(audio_history::writeTranscript(*rec, "hello world"));
    std::string wav = rec->base_path + ".wav", opus = rec->base_path + ".opus";
    // What killed conversions left: removed once untouched for a minute; one being written stays.
    const std::string stale = sb.dir() + "/.1600000000000000000-local.opus.tmp-AbCdEf";
    const std::string fresh = sb.dir() + "/.1600000000000000001-local.opus.tmp-GhIjKl";
    makeFile(stale);
    makeFile(fresh);
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    CaptureStderr();
    int64_t t0 = fsutil::monoMs();
    audio_history::finalizeCaptureAsync(rec->base_path);
    EXPECT_LT(fsutil::monoMs() - t0, 100);  // returns at once, ffmpeg runs elsewhere
    while (fs::exists(wav) && fsutil::monoMs() - t0 < 30000) fsutil::sleepMs(20);
    fsutil::sleepMs(50);  // let the log line out
    std::string log = GetCapturedStderr();
    ASSERT_FALSE(fs::exists(wav));
    ASSERT_TRUE(fs::exists(opus));
    EXPECT_EQ(modeOf(opus), 0600u);  // private like the WAV and the transcript, whatever the umask
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(log, "info: compressed audio history: " + opus + "\n");
    std::string probe = runOut({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels:format=duration",
                                "-of", "default=noprint_wrappers=1", opus});
    EXPECT_NE(probe.find("codec_name=opus"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("duration=2.0"), std::string::npos) << probe;
    auto list = audio_history::listEntries(sb.cfg, 8);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_TRUE((*list)[0].has_audio);
    EXPECT_EQ((*list)[0].text, "hello world");

    // The Opus file decodes back to about two seconds of 16 kHz audio.
    auto pcm = audio_history::readAudioPcm(sb.cfg, (*list)[0].base_name);
    ASSERT_TRUE(pcm) << errors::name(pcm.error());
    EXPECT_NEAR(double(pcm->size()) / 4, 32000, 800);
}

// Every way the conversion can go wrong keeps the WAV and says so.
TEST(AudioHistory, FailedConversionKeepsTheWav) {
    struct Case {
        const char* name;
        const char* body;  // stand-in ffmpeg; nullptr = no ffmpeg at all
        const char* log;
        bool opus_left;
    };
    const Case cases[] = {
        {"non-zero exit", "echo partial > \"${12}\"; echo oops >&2; exit 3",
         "warning: audio history opus encode failed with exit code 3, keeping wav\n", false},
        {"killed", "echo partial > \"${12}\"; kill -9 $$",
         "warning: audio history opus encode terminated unexpectedly, keeping wav\n", false},
        {"missing ffmpeg", nullptr, "warning: audio history opus encode skipped: FileNotFound\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        auto rec = audio_history::beginCapture(sb.cfg, "command", bufferOf(tone(1600, 16000)));
        ASSERT_TRUE(rec);
        std::string before = slurp(rec->base_path + ".wav");
        if (c.body) {
            sb.fakeFfmpeg(c.body);
        } else {
            fs::create_directories(sb.root + "/emptybin");
            ::setenv("PATH", (sb.root + "/emptybin").c_str(), 1);
        }
        CaptureStderr();
        audio_history::finalizeCapture(rec->base_path);
        EXPECT_EQ(GetCapturedStderr(), c.log);
        EXPECT_EQ(slurp(rec->base_path + ".wav"), before);
        EXPECT_EQ(fs::exists(rec->base_path + ".opus"), c.opus_left);
        // Nothing but the WAV stays: the partial output was written under a temporary name,
        // removed on the failure.
        size_t files = 0;
        for (const auto& e : fs::directory_iterator(sb.dir())) files += e.path().string() != rec->base_path + ".wav";
        EXPECT_EQ(files, 0u);
        if (c.body) {
            std::vector<std::string> want = {"-y", "-loglevel", "error", "-i", rec->base_path + ".wav", "-c:a",
                                             "libopus", "-b:a", "32k", "-f", "opus"};
            auto args = sb.fakeArgs();
            ASSERT_EQ(args.size(), want.size() + 1);
            const std::string tmp = args.back();
            args.pop_back();
            EXPECT_EQ(args, want);
            const std::string base = rec->base_path.substr(rec->base_path.rfind('/') + 1);
            EXPECT_EQ(tmp.rfind(sb.dir() + "/." + base + ".opus.tmp-", 0), 0u) << tmp;
        }
    }
    // A WAV that is gone before the thread runs: nothing to do, nothing said, ffmpeg not run.
    Sandbox sb;
    sb.fakeFfmpeg("exit 1");
    CaptureStderr();
    audio_history::finalizeCapture(sb.dir() + "/123-transcribe");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(sb.root + "/ffmpeg-args"));
}

TEST(AudioHistory, ListsNewestFirstWithTranscripts) {
    Sandbox sb;
    std::string d = sb.dir();
    fs::create_directories(d);
    makeFile(d + "/1700000000000000000-transcribe.wav");
    makeFile(d + "/1700000000000000000-transcribe.txt", "first words");
    makeFile(d + "/1700000000500000000-command.opus");
    makeFile(d + "/1700000000600000000-research.md", "notes");
    fs::create_directories(d + "/1800000000000000000-dir.wav");
    fs::create_symlink(d + "/1700000000000000000-transcribe.wav", d + "/1900000000000000000-link.wav");
    makeFile(d + "/noext");
    makeFile(d + "/1900000000000000000-upper.WAV");
    auto list = audio_history::listEntries(sb.cfg, 24);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].base_name, "1700000000500000000-command");
    EXPECT_EQ((*list)[0].tag(), "command");
    EXPECT_TRUE((*list)[0].has_audio);
    EXPECT_EQ((*list)[0].text, "");
    EXPECT_EQ((*list)[1].base_name, "1700000000000000000-transcribe");
    EXPECT_EQ((*list)[1].tag(), "transcribe");
    EXPECT_TRUE((*list)[1].has_audio);
    EXPECT_EQ((*list)[1].text, "first words");

    // A transcript alone, a base name without "-", a name that prefixes another, a 2 MiB text.
    makeFile(d + "/1600000000000000000-cloud.txt", std::string(2u << 20, 'w'));
    makeFile(d + "/plain.wav");
    makeFile(d + "/1700000000000000000-transcribe-x.opus");
    list = audio_history::listEntries(sb.cfg, 10);
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (auto& e : *list) names.push_back(e.base_name);
    EXPECT_EQ(names, (std::vector<std::string>{"plain", "1700000000500000000-command",
                                               "1700000000000000000-transcribe-x", "1700000000000000000-transcribe",
                                               "1600000000000000000-cloud"}));
    EXPECT_EQ((*list)[0].tag(), "plain");
    EXPECT_EQ((*list)[2].tag(), "x");
    EXPECT_FALSE((*list)[4].has_audio);
    EXPECT_EQ((*list)[4].text.size(), audio_history::kMaxTranscriptBytes);

    list = audio_history::listEntries(sb.cfg, 2);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].base_name, "1700000000500000000-command");
    EXPECT_TRUE(audio_history::listEntries(sb.cfg, 0)->empty());

    sb.cfg.audio_history_dir = sb.root + "/never-made";
    list = audio_history::listEntries(sb.cfg, 8);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    sb.cfg.audio_history_dir = d + "/1700000000000000000-transcribe.txt";  // not a folder
    EXPECT_EQ(audio_history::listEntries(sb.cfg, 8).error(), Error::NotDir);
}

// Only the newest names of a long history are kept while the folder is read: whichever order
// the folder lists its files in, the newest N come out newest first, each with every kind of
// file its captures have (a transcript and its audio may be listed far apart).
TEST(AudioHistory, ListsTheNewestOfALongHistory) {
    Sandbox sb;
    std::string d = sb.dir();
    fs::create_directories(d);
    struct Capture {
        std::string base;
        bool audio, text;
    };
    std::vector<Capture> all;
    uint64_t x = 88172645463325252ull;  // xorshift: a fixed shuffle of creation order and kinds
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int i = 0; i < 600; ++i) {
        int kinds = int(next() % 3);  // 0: audio and text, 1: audio only, 2: text only
        all.push_back({std::to_string(1700000000000000000ull + next() % 1000000000000ull) + "-transcribe",
                       kinds != 2, kinds != 1});
    }
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.base > b.base; });
    all.erase(std::unique(all.begin(), all.end(), [](auto& a, auto& b) { return a.base == b.base; }), all.end());
    std::vector<size_t> order(all.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[next() % i]);
    for (size_t i : order) {
        if (all[i].text) makeFile(d + "/" + all[i].base + ".txt", all[i].base);
    }
    for (size_t i : order) {
        if (all[i].audio) makeFile(d + "/" + all[i].base + (i % 2 ? ".wav" : ".opus"));
    }
    for (size_t n : {size_t(1), size_t(2), size_t(7), size_t(50), all.size() - 1, all.size(), all.size() + 5}) {
        auto list = audio_history::listEntries(sb.cfg, n);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), std::min(n, all.size())) << "n=" << n;
        for (size_t i = 0; i < list->size(); ++i) {
            const auto& e = (*list)[i];
            ASSERT_EQ(e.base_name, all[i].base) << "n=" << n << " at " << i;
            EXPECT_EQ(e.has_audio, all[i].audio) << e.base_name;
            EXPECT_EQ(e.text, all[i].text ? all[i].base : "") << e.base_name;
        }
    }
}

// Retranscription reads a stored capture back as 16 kHz mono floats, WAV first.
TEST(AudioHistory, DecodesStoredCaptures) {
    Sandbox sb;
    auto samples = tone(8000, 16000, 300.f, 0.25f);
    auto rec = audio_history::beginCapture(sb.cfg, "local", bufferOf(samples));
    ASSERT_TRUE(rec);
    std::string base = rec->base_path.substr(rec->base_path.rfind('/') + 1);
    auto pcm = audio_history::readAudioPcm(sb.cfg, base);
    ASSERT_TRUE(pcm) << errors::name(pcm.error());
    ASSERT_EQ(pcm->size(), samples.size() * 4);
    EXPECT_EQ(std::memcmp(pcm->data(), samples.data(), pcm->size()), 0);

    // 48 kHz stereo comes back as 16 kHz mono.
    auto st = tone(48000 * 2, 48000);
    auto rec48 = audio_history::beginCapture(sb.cfg, "cloud", bufferOf(st, 48000, 2));
    auto pcm48 = audio_history::decodeAudioToPcm(rec48->base_path + ".wav");
    ASSERT_TRUE(pcm48);
    EXPECT_NEAR(double(pcm48->size()) / 4, 16000, 200);

    // With both files present the WAV wins: put a converted Opus beside a new WAV of silence.
    audio_history::finalizeCapture(rec->base_path);
    ASSERT_TRUE(fs::exists(rec->base_path + ".opus"));
    std::vector<float> silence(4000, 0.f);
    fs::rename(sb.dir() + "/" + base + ".opus", sb.root + "/keep.opus");
    auto again = audio_history::beginCapture(sb.cfg, "local", bufferOf(silence));
    fs::rename(again->base_path + ".wav", rec->base_path + ".wav");
    fs::rename(sb.root + "/keep.opus", rec->base_path + ".opus");
    pcm = audio_history::readAudioPcm(sb.cfg, base);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(*pcm, std::string(16000, '\0'));
    fs::remove(rec->base_path + ".wav");
    pcm = audio_history::readAudioPcm(sb.cfg, base);
    ASSERT_TRUE(pcm);
    EXPECT_NEAR(double(pcm->size()) / 4, 8000, 800);

    EXPECT_EQ(audio_history::readAudioPcm(sb.cfg, "1-nothing").error(), Error::NoAudioFile);
    // Only captures of the history folder: a name with a folder part is none, even where a
    // capture lies at the place it names.
    fs::copy_file(rec->base_path + ".opus", sb.root + "/outside.opus");
    fs::create_directories(sb.dir() + "/sub");
    fs::copy_file(rec->base_path + ".opus", sb.dir() + "/sub/inner.opus");
    for (const char* name : {"../outside", "sub/inner", "", ".", ".."})
        EXPECT_EQ(audio_history::readAudioPcm(sb.cfg, name).error(), Error::NoAudioFile) << name;
    fs::remove_all(sb.dir() + "/sub");
    fs::remove(sb.root + "/outside.opus");
    makeFile(sb.dir() + "/2-garbage.wav", "not audio at all");
    EXPECT_EQ(audio_history::readAudioPcm(sb.cfg, "2-garbage").error(), Error::FfmpegFailed);
    EXPECT_TRUE(fs::is_empty(sb.tmp));  // nothing left behind
}

// Decoding into a file under TMPDIR left the user's speech behind whenever the program ended
// while ffmpeg ran: the samples now come from ffmpeg's standard output, and no file is made.
TEST(AudioHistory, DecodingReadsFfmpegsOutputWithoutATemporaryFile) {
    struct Case {
        const char* name;
        const char* body;
        Error want;  // Error::Unexpected: success with the bytes printed
    };
    const Case cases[] = {
        {"ffmpeg fails", "printf 'abcd'; exit 1", Error::FfmpegFailed},
        {"killed", "printf 'abcd'; kill -9 $$", Error::FfmpegFailed},
        {"no output", "exit 0", Error::EmptyAudio},
        {"samples", "printf 'abcdefgh'", Error::Unexpected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        ::setenv("TMPDIR", sb.tmp.c_str(), 1);
        sb.fakeFfmpeg(c.body);
        makeFile(sb.root + "/in.wav");
        auto r = audio_history::decodeAudioToPcm(sb.root + "/in.wav");
        if (c.want == Error::Unexpected) {
            ASSERT_TRUE(r) << errors::name(r.error());
            EXPECT_EQ(*r, "abcdefgh");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.want);
        }
        EXPECT_EQ(sb.fakeArgs(),
                  (std::vector<std::string>{"-nostdin", "-loglevel", "error", "-i", sb.root + "/in.wav", "-f", "f32le",
                                            "-acodec", "pcm_f32le", "-ac", "1", "-ar", "16000", "pipe:1"}));
        EXPECT_TRUE(fs::is_empty(sb.tmp));
    }
}

TEST(AudioHistory, DeletesWhateverFilesACaptureHas) {
    Sandbox sb;
    std::string d = sb.dir();
    fs::create_directories(d);
    makeFile(d + "/5-command.opus");
    makeFile(d + "/6-transcribe.wav");
    makeFile(d + "/6-transcribe.txt");
    makeFile(d + "/6-transcribe.opus");
    makeFile(d + "/6-transcribe.md");
    EXPECT_TRUE(audio_history::deleteEntry(sb.cfg, "5-command"));
    EXPECT_FALSE(fs::exists(d + "/5-command.opus"));
    EXPECT_TRUE(audio_history::deleteEntry(sb.cfg, "6-transcribe"));
    // What stays: the .md, and the folder's lock, hidden, private and never listed.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".lock", "6-transcribe.md"}));
    EXPECT_EQ(modeOf(d + "/.lock"), 0600u);
    EXPECT_TRUE(audio_history::deleteEntry(sb.cfg, "7-missing"));
    EXPECT_TRUE(audio_history::listEntries(sb.cfg, 8)->empty());
}

// A link planted at the Opus name: the conversion ran ffmpeg -y on it, which wrote through the
// link wherever it pointed. The finished file is renamed over the name, which replaces the link.
TEST(AudioHistory, ALinkAtTheOpusNameIsReplacedNeverWrittenThrough) {
    Sandbox sb;
    auto rec = audio_history::beginCapture(sb.cfg, "local", bufferOf(tone(1600, 16000)));
    ASSERT_TRUE(rec);
    makeFile(sb.root + "/victim", "precious");
    ASSERT_EQ(::symlink((sb.root + "/victim").c_str(), (rec->base_path + ".opus").c_str()), 0);
    sb.fakeFfmpeg("echo encoded > \"${12}\"");
    CaptureStderr();
    audio_history::finalizeCapture(rec->base_path);
    GetCapturedStderr();
    EXPECT_EQ(slurp(sb.root + "/victim"), "precious");
    struct stat st {};
    ASSERT_EQ(::lstat((rec->base_path + ".opus").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is still there";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(rec->base_path + ".opus"), "encoded\n");
}

// A transcript is replaced whole: a second, shorter text leaves no tail of the first, and a
// failed replacement (a folder at the name) leaves what was there.
TEST(AudioHistory, TranscriptsAreReplacedWhole) {
    Sandbox sb;
    auto rec = audio_history::beginCapture(sb.cfg, "local", bufferOf(tone(100, 16000)));
    ASSERT_TRUE(rec);
    ASSERT_TRUE(audio_history::writeTranscript(*rec, "first and longer"));
    struct stat before {};
    ASSERT_EQ(::stat((rec->base_path + ".txt").c_str(), &before), 0);
    ASSERT_TRUE(audio_history::writeTranscript(*rec, "second"));
    struct stat after {};
    ASSERT_EQ(::stat((rec->base_path + ".txt").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(slurp(rec->base_path + ".txt"), "second");
    EXPECT_EQ(modeOf(rec->base_path + ".txt"), 0600u);
    audio_history::CaptureRecord folder{rec->base_path + "-dir", "x"};
    makeFile(folder.base_path + ".wav");
    ASSERT_TRUE(fsutil::makeDir(folder.base_path + ".txt"));
    EXPECT_EQ(audio_history::writeTranscript(folder, "t").error(), Error::IsDir);
    EXPECT_TRUE(fs::is_directory(folder.base_path + ".txt"));
}

// A history folder that cannot take the capture (here: a file where a folder must be) used to
// cost the recording, with only "audio history save failed" in the log. It now goes to a
// private folder of the process under TMPDIR, the same one for every such capture; a capture
// that is itself at fault (no samples) is not kept elsewhere; and with no temporary folder
// either, the log says it was kept nowhere.
TEST(AudioHistory, CaptureTheFolderCannotTakeIsKeptInAPrivateFolder) {
    Sandbox sb;
    makeFile(sb.root + "/not-a-folder");
    sb.cfg.audio_history_dir = sb.root + "/not-a-folder/history";
    auto samples = tone(1600, 16000);
    CaptureStderr();
    auto first = audio_history::beginCaptureOrWarn(sb.cfg, "local", bufferOf(samples));
    auto second = audio_history::beginCaptureOrWarn(sb.cfg, "local", bufferOf(samples));
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(first && second) << log;
    const std::string wav = first->base_path + ".wav";
    const std::string folder = first->base_path.substr(0, first->base_path.rfind('/'));
    EXPECT_EQ(folder.substr(0, sb.tmp.size() + 25), sb.tmp + "/velmoranyorn-recordings-");
    EXPECT_EQ(second->base_path.substr(0, folder.size() + 1), folder + "/");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(wav), 0600u);
    EXPECT_EQ(slurp(wav).size(), 44u + 4 * samples.size());
    EXPECT_NE(log.find("warning: audio history save failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("warning: the recording is kept in " + wav + " instead\n"), std::string::npos) << log;

    std::vector<float> none;
    CaptureStderr();
    EXPECT_FALSE(audio_history::beginCaptureOrWarn(sb.cfg, "local", bufferOf(none)));
    EXPECT_EQ(GetCapturedStderr(), "warning: audio history save failed: EmptyAudio\n");

    ::setenv("TMPDIR", (sb.root + "/not-a-folder").c_str(), 1);
    fsutil::removeTree(folder);  // the kept folder went (a cleaner): a new one is needed
    CaptureStderr();
    EXPECT_FALSE(audio_history::beginCaptureOrWarn(sb.cfg, "local", bufferOf(samples)));
    log = GetCapturedStderr();
    EXPECT_NE(log.find("error: the recording could not be kept anywhere: "), std::string::npos) << log;
    EXPECT_EQ(log.find("kept in"), std::string::npos) << log;
}

// The private folder is kept for the process and taken again at each capture the history cannot
// take. Between two captures it may stop being private: opened to others, handed to another
// user, or gone and its name taken by a link (to a folder the link's maker reads). The next
// capture then goes to a new private folder, never into the old name, and the log names where
// it went.
TEST(AudioHistory, APrivateFolderNoLongerPrivateIsNotTakenAgain) {
    Sandbox sb;
    makeFile(sb.root + "/not-a-folder");
    sb.cfg.audio_history_dir = sb.root + "/not-a-folder/history";
    auto samples = tone(1600, 16000);
    auto keep = [&](std::string& log) {
        CaptureStderr();
        auto rec = audio_history::beginCaptureOrWarn(sb.cfg, "local", bufferOf(samples));
        log = GetCapturedStderr();
        return rec ? rec->base_path.substr(0, rec->base_path.rfind('/')) : std::string("<not kept>");
    };
    std::string log;
    std::string folder = keep(log);
    ASSERT_EQ(folder.substr(0, sb.tmp.size() + 25), sb.tmp + "/velmoranyorn-recordings-") << log;
    const std::string elsewhere = sb.root + "/elsewhere";
    ASSERT_TRUE(fsutil::makeDir(elsewhere, 0700));

    struct Case {
        const char* name;
        bool as_root;  // only root can give a folder away
        bool (*spoil)(const std::string& folder, const std::string& elsewhere);
    };
    const Case cases[] = {
        {"opened to others", false,
         [](const std::string& f, const std::string&) { return ::chmod(f.c_str(), 0755) == 0; }},
        {"handed to another user, still 0700", true,
         [](const std::string& f, const std::string&) { return ::chown(f.c_str(), 65534, 65534) == 0; }},
        {"gone, a link to another folder at its name", false,
         [](const std::string& f, const std::string& e) {
             fsutil::removeTree(f);
             return ::symlink(e.c_str(), f.c_str()) == 0;
         }},
    };
    auto count = [](const std::string& f) { return std::distance(fs::directory_iterator(f), fs::directory_iterator()); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_root && ::geteuid() != 0) continue;  // only root can give a folder away
        ASSERT_TRUE(c.spoil(folder, elsewhere));
        const auto before = count(folder);
        const std::string next = keep(log);
        EXPECT_NE(next, folder) << log;
        EXPECT_EQ(next.substr(0, sb.tmp.size() + 25), sb.tmp + "/velmoranyorn-recordings-") << log;
        EXPECT_EQ(modeOf(next), 0700u);
        EXPECT_NE(log.find("warning: the recording is kept in " + next + "/"), std::string::npos) << log;
        EXPECT_EQ(count(folder), before) << "written into the spoilt folder";
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through the link";
        folder = next;
    }
}

namespace {

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string baseNameOf(const std::string& base_path) { return base_path.substr(base_path.rfind('/') + 1); }

// What a delete removes, done by hand while the test holds the folder's lock, as deleteEntry of
// another process does while it holds it.
void removeCaptureFiles(const std::string& base_path) {
    for (const char* ext : {".wav", ".opus", ".txt", ".note"}) fs::remove(base_path + ext);
}

}  // namespace

// A transcript or a note that came after the user deleted its capture brought the deleted
// capture back into the list. They land only while the capture has its audio: its WAV, or the
// Opus file its WAV became; for a deleted capture nothing is left, not even the temporary, and
// the log says why without a warning.
TEST(AudioHistory, LateFilesLandOnlyWhileTheCaptureHasItsAudio) {
    for (const char* audio : {"wav", "opus", "deleted"}) {
        for (const char* ext : {"txt", "note"}) {
            SCOPED_TRACE(std::string(audio) + " " + ext);
            Sandbox sb;
            auto rec = audio_history::beginCapture(sb.cfg, "transcribe", bufferOf(tone(1600, 16000)));
            ASSERT_TRUE(rec);
            const std::string base = rec->base_path;
            if (std::string_view(audio) == "opus") {
                sb.fakeFfmpeg("printf encoded > \"${12}\"");
                CaptureStderr();
                audio_history::finalizeCapture(base);
                GetCapturedStderr();
                ASSERT_TRUE(fs::exists(base + ".opus"));
                ASSERT_FALSE(fs::exists(base + ".wav"));
            }
            if (std::string_view(audio) == "deleted") ASSERT_TRUE(audio_history::deleteEntry(sb.cfg, baseNameOf(base)));
            CaptureStderr();
            Result<void> r;
            if (std::string_view(ext) == "txt") {
                std::optional<audio_history::CaptureRecord> opt = *rec;
                if (!audio_history::writeTranscriptOrWarn(opt, "late words")) r = fail(Error::CaptureDeleted);
            } else {
                r = audio_history::writeCaptureFile(*rec, ext, "late words");
            }
            const std::string log = GetCapturedStderr();
            const std::string file = base + "." + ext;
            if (std::string_view(audio) == "deleted") {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), Error::CaptureDeleted);
                EXPECT_EQ(namesIn(sb.dir()), std::vector<std::string>{".lock"});
                EXPECT_TRUE(audio_history::listEntries(sb.cfg, 8)->empty());
                if (std::string_view(ext) == "txt")
                    EXPECT_EQ(log, "info: the capture " + base + " was deleted meanwhile; its transcript is not kept\n");
                else
                    EXPECT_EQ(log, "");
            } else {
                ASSERT_TRUE(r) << errors::name(r.error());
                EXPECT_EQ(slurp(file), "late words");
                EXPECT_EQ(modeOf(file), 0600u);
                EXPECT_EQ(log, "");
                auto list = audio_history::listEntries(sb.cfg, 8);
                ASSERT_EQ(list->size(), 1u);
                EXPECT_TRUE((*list)[0].has_audio);
            }
        }
    }
}

// A recording the history folder could not take, kept in a private folder instead, lands its
// late files the same way, under that folder's own lock.
TEST(AudioHistory, ACaptureKeptElsewhereLandsItsFilesTheSameWay) {
    Sandbox sb;
    makeFile(sb.root + "/not-a-folder");
    sb.cfg.audio_history_dir = sb.root + "/not-a-folder/history";
    CaptureStderr();
    auto rec = audio_history::beginCaptureOrWarn(sb.cfg, "local", bufferOf(tone(1600, 16000)));
    GetCapturedStderr();
    ASSERT_TRUE(rec);
    const std::string folder = rec->base_path.substr(0, rec->base_path.rfind('/'));
    ASSERT_EQ(folder.substr(0, sb.tmp.size() + 25), sb.tmp + "/velmoranyorn-recordings-");
    ASSERT_TRUE(audio_history::writeTranscript(*rec, "kept words"));
    EXPECT_EQ(slurp(rec->base_path + ".txt"), "kept words");
    EXPECT_EQ(modeOf(folder + "/.lock"), 0600u);
    vytest::HeldHistoryLock held(folder);
    Result<void> r;
    vytest::TestWorker w([&] { r = audio_history::writeCaptureFile(*rec, "note", "a note"); });
    const bool waits = vytest::heldAtHistoryLock(w, folder);
    removeCaptureFiles(rec->base_path);
    held.release();
    w.join();
    ASSERT_TRUE(waits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::CaptureDeleted);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{".lock"});
}

// The race itself: a writer whose file is whole waits at the folder's lock while a delete of
// another process holds it. It lands only if the capture is still there once the delete is done;
// the conversion's Opus file likewise, and it removes the WAV only then.
TEST(AudioHistory, AFileWaitingAtTheLockLandsOnlyIfTheCaptureOutlivedTheDelete) {
    for (const char* writer : {"transcript", "opus"}) {
        for (bool deleted : {true, false}) {
            SCOPED_TRACE(std::string(writer) + (deleted ? ", deleted" : ", kept"));
            Sandbox sb;
            auto rec = audio_history::beginCapture(sb.cfg, "transcribe", bufferOf(tone(1600, 16000)));
            ASSERT_TRUE(rec);
            const std::string base = rec->base_path;
            const bool opus = std::string_view(writer) == "opus";
            if (opus) sb.fakeFfmpeg("printf encoded > \"${12}\"");
            const std::string file = base + (opus ? ".opus" : ".txt");
            vytest::HeldHistoryLock held(sb.dir());
            CaptureStderr();
            Result<void> r;
            vytest::TestWorker w([&] {
                if (opus)
                    audio_history::finalizeCapture(base);
                else
                    r = audio_history::writeTranscript(*rec, "late words");
            });
            const bool waits = vytest::heldAtHistoryLock(w, sb.dir());
            const bool landed_early = fs::exists(file);
            if (deleted) removeCaptureFiles(base);
            held.release();
            w.join();
            const std::string log = GetCapturedStderr();
            ASSERT_TRUE(waits) << "the file landed without waiting for the lock";
            EXPECT_FALSE(landed_early);
            if (deleted) {
                EXPECT_EQ(namesIn(sb.dir()), std::vector<std::string>{".lock"});
                if (opus) {
                    EXPECT_EQ(log, "info: the capture " + base + " was deleted while it was compressed\n");
                } else {
                    ASSERT_FALSE(r);
                    EXPECT_EQ(r.error(), Error::CaptureDeleted);
                }
            } else {
                EXPECT_EQ(slurp(file), opus ? "encoded" : "late words");
                EXPECT_EQ(fs::exists(base + ".wav"), !opus);
                if (opus) EXPECT_EQ(log, "info: compressed audio history: " + file + "\n");
                EXPECT_EQ(namesIn(sb.dir()).size(), opus ? 2u : 3u);  // the lock beside the capture's files
            }
        }
    }
}

// The other side: a delete waits while a file lands, so the file it would have missed (named
// after the delete had looked) goes with the rest.
TEST(AudioHistory, ADeleteWaitsForAFileThatIsLanding) {
    Sandbox sb;
    auto rec = audio_history::beginCapture(sb.cfg, "transcribe", bufferOf(tone(1600, 16000)));
    ASSERT_TRUE(rec);
    const std::string base = rec->base_path;
    vytest::HeldHistoryLock held(sb.dir());
    Result<void> r;
    vytest::TestWorker w([&] { r = audio_history::deleteEntry(sb.cfg, baseNameOf(base)); });
    const bool waits = vytest::heldAtHistoryLock(w, sb.dir());
    const bool wav_left = fs::exists(base + ".wav");
    // What the landing does while it holds the lock: the capture is there, the file gets its name.
    const std::string tmp = sb.dir() + "/." + baseNameOf(base) + ".txt.tmp-AbCdEf";
    makeFile(tmp, "late words");
    fs::rename(tmp, base + ".txt");
    held.release();
    w.join();
    ASSERT_TRUE(waits) << "the delete did not wait for the lock";
    EXPECT_TRUE(wav_left);
    EXPECT_TRUE(r);
    EXPECT_EQ(namesIn(sb.dir()), std::vector<std::string>{".lock"});
}

namespace {

// The lock's wait on a clock of the test's own: each pause moves the clock on by what it asked
// for and returns at once, so a wait of seconds takes none, and the test reads how long the wait
// would have lasted. Every flock the module tries is counted.
std::atomic<int64_t> g_lockclock_ms{0};
std::atomic<int> g_lockclock_flocks{0};
int64_t lockClockNow() { return g_lockclock_ms.load(); }
bool lockClockPause(int64_t ms) {
    g_lockclock_ms.fetch_add(ms);
    return true;
}
int lockClockFlock(int fd, int op) {
    g_lockclock_flocks.fetch_add(1);
    return ::flock(fd, op);
}
// A file system whose locks are refused (ENOLCK: an NFS mount without its lock service).
int lockClockFlockRefused(int, int) {
    g_lockclock_flocks.fetch_add(1);
    errno = ENOLCK;
    return -1;
}

struct LockClock {
    explicit LockClock(int (*flock)(int, int) = lockClockFlock) {
        g_lockclock_ms = 0;
        g_lockclock_flocks = 0;
        audio_history::setLockWaitHooks({flock, lockClockNow, lockClockPause});
    }
    ~LockClock() { audio_history::setLockWaitHooks({}); }
    int64_t waitedMs() const { return g_lockclock_ms.load(); }
    int flocks() const { return g_lockclock_flocks.load(); }
};

}  // namespace

// The lock is held for a rename or two: a holder that keeps it (not one of ours, or a machine
// that is stuck) costs a writer or a delete 5 s and then a warning, never more and never less;
// the writer's file lands, the delete removes the capture. An flock refused for any reason but
// "held" (a file system without locks) never ends while one waits: both go on at once, silently.
TEST(AudioHistory, TheLockWaitIsBoundedToFiveSeconds) {
    for (bool refused : {false, true}) {
        for (const char* who : {"writer", "delete"}) {
            SCOPED_TRACE(std::string(who) + (refused ? ", flock refused" : ", lock kept"));
            Sandbox sb;
            auto rec = audio_history::beginCapture(sb.cfg, "transcribe", bufferOf(tone(1600, 16000)));
            ASSERT_TRUE(rec);
            vytest::HeldHistoryLock held(sb.dir());
            LockClock clock(refused ? lockClockFlockRefused : lockClockFlock);
            CaptureStderr();
            Result<void> r = std::string_view(who) == "writer"
                                 ? audio_history::writeTranscript(*rec, "words")
                                 : audio_history::deleteEntry(sb.cfg, baseNameOf(rec->base_path));
            const std::string log = GetCapturedStderr();
            ASSERT_TRUE(r) << errors::name(r.error());
            if (std::string_view(who) == "writer")
                EXPECT_EQ(slurp(rec->base_path + ".txt"), "words");
            else
                EXPECT_EQ(namesIn(sb.dir()), std::vector<std::string>{".lock"});
            if (refused) {
                EXPECT_EQ(clock.waitedMs(), 0);
                EXPECT_EQ(clock.flocks(), 1);
                EXPECT_EQ(log, "");
            } else {
                EXPECT_EQ(clock.waitedMs(), 5000);
                EXPECT_EQ(log, "warning: audio history: " + sb.dir() + "/.lock stayed locked for 5 s; going on without it\n");
            }
        }
    }
}

// A stop (the program's stop signal, here a scope's flag) ends the wait for the lock at once, on
// the real clock; the file lands all the same.
TEST(AudioHistory, AStopEndsTheLockWaitAtOnce) {
    Sandbox sb;
    auto rec = audio_history::beginCapture(sb.cfg, "transcribe", bufferOf(tone(1600, 16000)));
    ASSERT_TRUE(rec);
    vytest::HeldHistoryLock held(sb.dir());
    std::atomic<bool> stop{true};
    Result<void> r;
    CaptureStderr();
    vytest::TestWorker w([&] {
        process::CancelScope scope(&stop);
        r = audio_history::writeTranscript(*rec, "words");
    });
    w.join();  // with the lock still held
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_TRUE(r) << errors::name(r.error());
    EXPECT_EQ(slurp(rec->base_path + ".txt"), "words");
}

// A lock file that cannot be used (something not ours at its name) is never used: not tried, not
// waited for, even while somebody holds a lock on what is there, and a link at the name is never
// followed (not even to make the file it points to). Writers and deletes check and rename without
// it, and what is at the name is left alone.
TEST(AudioHistory, AnUnusableLockFileStopsNoWriter) {
    struct Case {
        const char* name;
        bool as_root;
        // Plants the thing at the lock's name; returns what another holds a lock on ("" for none).
        std::string (*plant)(const std::string& lock, const std::string& root);
    };
    const Case cases[] = {
        {"a FIFO", false,
         [](const std::string& l, const std::string&) {
             EXPECT_EQ(::mkfifo(l.c_str(), 0600), 0);
             return l;
         }},
        {"a folder", false,
         [](const std::string& l, const std::string&) {
             EXPECT_EQ(::mkdir(l.c_str(), 0700), 0);
             return std::string();
         }},
        {"a link", false,
         [](const std::string& l, const std::string& root) {
             makeFile(root + "/elsewhere", "precious");
             EXPECT_EQ(::symlink((root + "/elsewhere").c_str(), l.c_str()), 0);
             return root + "/elsewhere";
         }},
        {"a dangling link", false,
         [](const std::string& l, const std::string& root) {
             EXPECT_EQ(::symlink((root + "/made-through-the-link").c_str(), l.c_str()), 0);
             return std::string();
         }},
        {"another user's file", true,
         [](const std::string& l, const std::string&) {
             makeFile(l, "");
             EXPECT_EQ(::chown(l.c_str(), 65534, 65534), 0);
             return l;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_root && ::geteuid() != 0) continue;  // only root can give a file away
        Sandbox sb;
        auto rec = audio_history::beginCapture(sb.cfg, "transcribe", bufferOf(tone(1600, 16000)));
        ASSERT_TRUE(rec);
        const std::string held_path = c.plant(sb.dir() + "/.lock", sb.root);
        int held = -1;
        if (!held_path.empty()) {
            held = ::open(held_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        }
        struct stat before {};
        ASSERT_EQ(::lstat((sb.dir() + "/.lock").c_str(), &before), 0);
        sb.fakeFfmpeg("printf encoded > \"${12}\"");
        LockClock clock;
        CaptureStderr();
        ASSERT_TRUE(audio_history::writeTranscript(*rec, "words"));
        audio_history::finalizeCapture(rec->base_path);
        GetCapturedStderr();
        EXPECT_EQ(slurp(rec->base_path + ".txt"), "words");
        EXPECT_EQ(slurp(rec->base_path + ".opus"), "encoded");
        ASSERT_TRUE(audio_history::deleteEntry(sb.cfg, baseNameOf(rec->base_path)));
        EXPECT_EQ(namesIn(sb.dir()), std::vector<std::string>{".lock"});
        auto late = audio_history::writeTranscript(*rec, "words");
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), Error::CaptureDeleted);
        EXPECT_EQ(clock.flocks(), 0) << "the lock file was used";
        EXPECT_EQ(clock.waitedMs(), 0);
        if (held >= 0) ::close(held);
        struct stat after {};
        ASSERT_EQ(::lstat((sb.dir() + "/.lock").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (std::string_view(c.name) == "a link") {
            EXPECT_EQ(slurp(sb.root + "/elsewhere"), "precious");
        }
        EXPECT_FALSE(fs::exists(sb.root + "/made-through-the-link"));
    }
}

// The daemon compressed a capture while the user deleted it; when ffmpeg ended, the Opus file
// was renamed into place and the deleted audio was back. ffmpeg (a stand-in that writes its
// output and then waits at a FIFO) runs outside the lock, so the delete does not wait for it;
// what ffmpeg made lands only if the WAV is still there. A WAV that another conversion already
// replaced leaves that one's Opus file as it is.
TEST(AudioHistory, AConversionRacingADeleteLeavesNothing) {
    for (const char* meanwhile : {"deleted", "nothing", "converted elsewhere"}) {
        SCOPED_TRACE(meanwhile);
        Sandbox sb;
        auto rec = audio_history::beginCapture(sb.cfg, "transcribe", bufferOf(tone(1600, 16000)));
        ASSERT_TRUE(rec);
        const std::string base = rec->base_path;
        ASSERT_TRUE(audio_history::writeTranscript(*rec, "words"));
        const std::string gate = sb.root + "/gate";
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        sb.fakeFfmpeg("printf encoded > \"${12}\"; cat '" + gate + "' > /dev/null");
        CaptureStderr();
        vytest::TestWorker w([&] { audio_history::finalizeCapture(base); });
        // The FIFO opens for writing once the stand-in has opened it to read: it has written its
        // output and waits.
        int gate_fd = -1;
        const int64_t deadline = fsutil::monoMs() + 60000;
        while ((gate_fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && !w.finished &&
               fsutil::monoMs() < deadline)
            fsutil::sleepMs(2);
        const std::string_view what(meanwhile);
        Result<void> deleted;
        if (what == "deleted") deleted = audio_history::deleteEntry(sb.cfg, baseNameOf(base));
        if (what == "converted elsewhere") {
            makeFile(base + ".opus", "the other conversion's");
            fs::remove(base + ".wav");
        }
        if (gate_fd >= 0) ::close(gate_fd);
        w.join();
        const std::string log = GetCapturedStderr();
        ASSERT_GE(gate_fd, 0) << "the stand-in never reached its gate: " << log;
        if (what == "deleted") {
            EXPECT_TRUE(deleted);
            EXPECT_EQ(namesIn(sb.dir()), std::vector<std::string>{".lock"});
            EXPECT_EQ(log, "info: the capture " + base + " was deleted while it was compressed\n");
        } else if (what == "nothing") {
            EXPECT_EQ(namesIn(sb.dir()),
                      (std::vector<std::string>{".lock", baseNameOf(base) + ".opus", baseNameOf(base) + ".txt"}));
            EXPECT_EQ(slurp(base + ".opus"), "encoded");
            EXPECT_EQ(log, "info: compressed audio history: " + base + ".opus\n");
        } else {
            EXPECT_EQ(namesIn(sb.dir()),
                      (std::vector<std::string>{".lock", baseNameOf(base) + ".opus", baseNameOf(base) + ".txt"}));
            EXPECT_EQ(slurp(base + ".opus"), "the other conversion's");
            EXPECT_EQ(log, "");
        }
    }
}

// A conversion whose ffmpeg found no WAV any more (deleted before ffmpeg opened it) said "opus
// encode failed ..., keeping wav" about a WAV that was gone.
TEST(AudioHistory, AConversionWhoseWavWasDeletedIsNoFailure) {
    Sandbox sb;
    auto rec = audio_history::beginCapture(sb.cfg, "transcribe", bufferOf(tone(1600, 16000)));
    ASSERT_TRUE(rec);
    const std::string wav = rec->base_path + ".wav";
    // The stand-in ffmpeg: the capture is deleted while it starts, and it finds no input.
    sb.fakeFfmpeg("rm -f '" + wav + "'; echo 'No such file or directory' >&2; exit 1");
    CaptureStderr();
    audio_history::finalizeCapture(rec->base_path);
    EXPECT_EQ(GetCapturedStderr(), "info: the capture " + rec->base_path + " was deleted while it was compressed\n");
    EXPECT_TRUE(namesIn(sb.dir()).empty());
}

// A delete that removed nothing said it had succeeded: every unlink's error was passed over, and
// the settings window said "Recent item deleted" for a capture still on disk. In a folder the user
// cannot write (read-only, or another user's) the delete fails with the reason, and every file of
// the capture stays; in one the user can write, the same delete removes them all.
TEST(AudioHistory, ADeleteThatRemovesNothingSaysWhy) {
    struct Case {
        const char* name;
        bool needs_root;
        bool folder_is_ours;  // as root, the folder is handed to nobody, who is "us" then
        mode_t mode;
        bool removed;
    } cases[] = {
        {"our own folder", false, true, 0755, true},
        {"read-only folder", false, true, 0555, false},
        {"another user's folder", true, false, 0755, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && vytest::nobodyUid() == static_cast<uid_t>(-1)) continue;
        Sandbox sb;
        vytest::ReachableFolder shared;
        const std::string d = shared.path + "/history";
        sb.cfg.audio_history_dir = d;
        fs::create_directories(d);
        for (const char* ext : {".wav", ".txt", ".note"}) makeFile(d + "/5-transcribe" + ext);
        if (c.folder_is_ours && vytest::nobodyUid() != static_cast<uid_t>(-1))
            ASSERT_EQ(::chown(d.c_str(), vytest::nobodyUid(), vytest::nobodyGid()), 0);
        ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
        Result<void> r;
        CaptureStderr();
        {
            vytest::AsNobody nobody;
            r = audio_history::deleteEntry(sb.cfg, "5-transcribe");
        }
        const std::string log = GetCapturedStderr();
        ::chmod(d.c_str(), 0700);
        if (c.removed) {
            EXPECT_TRUE(r) << errors::name(r.error());
            EXPECT_EQ(log, "");
            EXPECT_EQ(namesIn(d), std::vector<std::string>{".lock"});
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::AccessDenied);
        EXPECT_EQ(log, "warning: audio history: cannot delete " + d + "/5-transcribe.wav: AccessDenied\n");
        EXPECT_EQ(namesIn(d), (std::vector<std::string>{"5-transcribe.note", "5-transcribe.txt", "5-transcribe.wav"}));
    }
    EXPECT_FALSE(audio_history::deleteEntry(config::Config{}, "../5-transcribe"));
}

// The audio goes first: a writer that lands without the lock (a delete that could not have it)
// looks again once its file has its name and finds the capture gone. So audio that cannot be
// removed ends the delete before the transcript and the note go: the capture stays whole. In a
// sticky shared folder as nobody, root's WAV stays while nobody's own files could go (as they do
// for a capture that is all nobody's).
TEST(AudioHistory, ADeleteRemovesTheAudioFirst) {
    if (vytest::nobodyUid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "files of two users need root";
    Sandbox sb;
    vytest::ReachableFolder shared;
    const std::string d = shared.path + "/history";
    sb.cfg.audio_history_dir = d;
    fs::create_directories(d);
    ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
    auto give = [](const std::string& path) {
        ASSERT_EQ(::chown(path.c_str(), vytest::nobodyUid(), vytest::nobodyGid()), 0);
    };
    makeFile(d + "/5-transcribe.wav");
    for (const char* ext : {".txt", ".note"}) {
        makeFile(d + "/5-transcribe" + ext);
        give(d + "/5-transcribe" + ext);
    }
    for (const char* ext : {".wav", ".txt", ".note"}) {
        makeFile(d + "/6-transcribe" + ext);
        give(d + "/6-transcribe" + ext);
    }
    Result<void> r, all_nobodys;
    CaptureStderr();
    {
        vytest::AsNobody nobody;
        r = audio_history::deleteEntry(sb.cfg, "5-transcribe");
        all_nobodys = audio_history::deleteEntry(sb.cfg, "6-transcribe");
    }
    GetCapturedStderr();
    EXPECT_TRUE(all_nobodys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::AccessDenied);
    EXPECT_EQ(namesIn(d),
              (std::vector<std::string>{".lock", "5-transcribe.note", "5-transcribe.txt", "5-transcribe.wav"}));
}

// A writer killed between writing its file under a hidden temporary name and the rename left the
// temporary behind, and deleting the capture left it too. The delete takes the capture's own
// landing temporaries (transcript, note, Opus) and nothing else: not another capture's, not a
// WAV's (the capture it becomes may get another name), not another user's, not a link or a
// name of another shape.
TEST(AudioHistory, ADeleteTakesTheCapturesLeftoverTemporaries) {
    Sandbox sb;
    auto rec = audio_history::beginCapture(sb.cfg, "transcribe", bufferOf(tone(1600, 16000)));
    ASSERT_TRUE(rec);
    const std::string d = sb.dir();
    const std::string base = baseNameOf(rec->base_path);
    const std::vector<std::string> gone = {"." + base + ".txt.tmp-AbC123", "." + base + ".note.tmp-zzzzzz",
                                           "." + base + ".opus.tmp-000000"};
    std::vector<std::string> kept = {"." + base + ".wav.tmp-AbC123",   "." + base + "x.txt.tmp-AbC123",
                                     "." + base + ".txt.tmp-AbC1234",  "." + base + ".txt.tmp-AbC12",
                                     "." + base + ".md.tmp-AbC123",    "." + base + ".txt.tmp_AbC123",
                                     ".1-transcribe.txt.tmp-AbC123",   base + ".txt.tmp-AbC123"};
    for (const auto& n : gone) makeFile(d + "/" + n);
    for (const auto& n : kept) makeFile(d + "/" + n);
    const std::string link = "." + base + ".txt.tmp-Link00";
    ASSERT_EQ(::symlink((sb.root + "/elsewhere").c_str(), (d + "/" + link).c_str()), 0);
    kept.push_back(link);
    if (vytest::nobodyUid() != static_cast<uid_t>(-1)) {
        const std::string others = "." + base + ".txt.tmp-Other0";
        makeFile(d + "/" + others);
        ASSERT_EQ(::chown((d + "/" + others).c_str(), vytest::nobodyUid(), vytest::nobodyGid()), 0);
        kept.push_back(others);
    }
    ASSERT_TRUE(audio_history::writeTranscript(*rec, "words"));
    ASSERT_TRUE(audio_history::deleteEntry(sb.cfg, base));
    kept.push_back(".lock");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(namesIn(d), kept);
}

// The note of a recording that lost audio is a late file like the transcript: it lands through
// the folder's lock, and a capture deleted meanwhile gets none (the log says so). It was once
// written straight under its name.
TEST(AudioHistory, TheLossNoteLandsOnlyWhileTheCaptureIsThere) {
    for (bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "deleted" : "kept");
        Sandbox sb;
        fs::create_directories(sb.dir());
        audio::CaptureState capture;
        capture.buffer = tone(16000, 16000);
        capture.sample_rate = 16000;
        capture.gaps = {{8000, 4000}};
        const std::string note = audio::lossNote(capture);
        ASSERT_FALSE(note.empty());
        vytest::HeldHistoryLock held(sb.dir());
        std::optional<audio_history::CaptureRecord> rec;
        CaptureStderr();
        vytest::TestWorker w([&] { rec = audio_history::storeRecording(sb.cfg, "transcribe", capture); });
        const bool waits = vytest::heldAtHistoryLock(w, sb.dir());
        std::string wav;
        for (const auto& n : namesIn(sb.dir()))
            if (n.size() > 4 && n.substr(n.size() - 4) == ".wav") wav = sb.dir() + "/" + n;
        if (deleted && !wav.empty()) removeCaptureFiles(wav.substr(0, wav.size() - 4));
        held.release();
        w.join();
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(waits) << "the note did not wait for the lock";
        ASSERT_TRUE(rec);
        ASSERT_EQ(wav, rec->base_path + ".wav");
        if (deleted) {
            EXPECT_EQ(namesIn(sb.dir()), std::vector<std::string>{".lock"});
            EXPECT_NE(log.find("info: the capture " + rec->base_path + " was deleted meanwhile; its note is not kept\n"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(slurp(rec->base_path + ".note"), note);
            EXPECT_EQ(modeOf(rec->base_path + ".note"), 0600u);
        }
    }
}
