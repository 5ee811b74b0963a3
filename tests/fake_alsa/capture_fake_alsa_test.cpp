// Capture cases a real device cannot be made to produce (nothing ready, overrun, a device that
// fails mid-recording, a granted rate other than the one asked for, failing set-up calls): the
// audio module linked against these stand-ins for the libasound calls it makes. The reads come
// from the capture's own thread, so the script is guarded by a lock and the tests wait for what
// the thread has delivered. Everything else is tested on a real ALSA file device
// (tests/proc/test_audio_capture.py).
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "audio.hpp"
#include "platform/fsutil.hpp"

namespace {

struct Fake {
    std::string opened_name;
    int open_result = 0;
    int format_result = 0;
    int params_result = 0;
    int prepare_result = 0;
    unsigned granted_rate = 0;  // 0: grant what is asked
    std::deque<snd_pcm_sframes_t> reads;  // scripted results; frames hold 0.5, 1.5, ... in order
    std::vector<snd_pcm_uframes_t> read_requests;
    std::vector<snd_pcm_uframes_t> buffer_max_requests;
    std::vector<int> recovers;
    int closes = 0, drops = 0, prepares = 0, params_frees = 0;
    float next_value = 0.5f;
    int overrun_ms = 0;  // how long the device "overran" before an -EPIPE is returned
};
Fake fake;
std::mutex fake_lock;
snd_pcm_t* const kHandle = reinterpret_cast<snd_pcm_t*>(0x1234);
snd_pcm_hw_params_t* const kParams = reinterpret_cast<snd_pcm_hw_params_t*>(0x5678);

}  // namespace

extern "C" {
int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
    fake.opened_name = name;
    if (stream != SND_PCM_STREAM_CAPTURE || mode != SND_PCM_NONBLOCK) return -EINVAL;
    if (fake.open_result < 0) return fake.open_result;
    *pcm = kHandle;
    return 0;
}
int snd_pcm_close(snd_pcm_t*) { return ++fake.closes, 0; }
int snd_pcm_hw_params_malloc(snd_pcm_hw_params_t** p) { return *p = kParams, 0; }
void snd_pcm_hw_params_free(snd_pcm_hw_params_t*) { ++fake.params_frees; }
int snd_pcm_hw_params_any(snd_pcm_t*, snd_pcm_hw_params_t*) { return 0; }
int snd_pcm_hw_params_set_access(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_access_t a) {
    return a == SND_PCM_ACCESS_RW_INTERLEAVED ? 0 : -EINVAL;
}
int snd_pcm_hw_params_set_format(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_format_t f) {
    return f == SND_PCM_FORMAT_FLOAT_LE ? fake.format_result : -EINVAL;
}
int snd_pcm_hw_params_set_channels(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned c) { return c == 1 ? 0 : -EINVAL; }
int snd_pcm_hw_params_set_rate_near(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned* rate, int* dir) {
    if (dir) return -EINVAL;
    if (fake.granted_rate) *rate = fake.granted_rate;
    return 0;
}
int snd_pcm_hw_params_set_period_size_near(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_uframes_t* p, int*) {
    *p = 1024;  // granted period is not used
    return 0;
}
int snd_pcm_hw_params_set_buffer_size_max(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_uframes_t* v) {
    fake.buffer_max_requests.push_back(*v);
    return 0;
}
int snd_pcm_hw_params(snd_pcm_t*, snd_pcm_hw_params_t*) { return fake.params_result; }
int snd_pcm_prepare(snd_pcm_t*) { return ++fake.prepares, fake.prepare_result; }
int snd_pcm_drop(snd_pcm_t*) { return ++fake.drops, 0; }
int snd_pcm_hw_params_set_buffer_size_near(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_uframes_t*) { return 0; }
int snd_pcm_recover(snd_pcm_t*, int err, int) {
    std::lock_guard<std::mutex> g(fake_lock);
    fake.recovers.push_back(err);
    // Like the real one: only an overrun, a suspend or an interrupted call can be recovered.
    return err == -EPIPE || err == -ESTRPIPE || err == -EINTR ? 0 : err;
}
int snd_pcm_wait(snd_pcm_t*, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t*, void* buf, snd_pcm_uframes_t size) {
    std::unique_lock<std::mutex> g(fake_lock);
    fake.read_requests.push_back(size);
    if (fake.reads.empty()) return -EAGAIN;
    snd_pcm_sframes_t r = fake.reads.front();
    fake.reads.pop_front();
    if (r == -EPIPE && fake.overrun_ms > 0) {
        g.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(fake.overrun_ms));
        return r;
    }
    for (snd_pcm_sframes_t i = 0; i < r && static_cast<snd_pcm_uframes_t>(i) < size; ++i)
        static_cast<float*>(buf)[i] = (fake.next_value += 1.0f);
    return r;
}
}

namespace {

class FakeAlsa : public ::testing::Test {
protected:
    void SetUp() override {
        fake = Fake{};
        // A HOME of its own: the failure messages name the settings file under it.
        if (const char* h = std::getenv("HOME")) old_home = h;
        auto d = fsutil::makeTempDir("vy-fake-alsa-");
        ASSERT_TRUE(d);
        home = *d;
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        if (old_home)
            ::setenv("HOME", old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        fsutil::removeTree(home);
    }
    std::string home;
    std::optional<std::string> old_home;
};

void script(std::deque<snd_pcm_sframes_t> reads) {
    std::lock_guard<std::mutex> g(fake_lock);
    fake.reads = std::move(reads);
}

// The next chunk the capture thread has read (or the read's error), waiting up to 10 s.
Result<std::span<const float>> nextChunk(audio::CaptureState& cap, size_t max) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto c = cap.readChunk(max);
        if (!c || !c->empty() || std::chrono::steady_clock::now() > until) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(FakeAlsa, GrantedRateIsKeptAndSizesTheReadBuffer) {
    fake.granted_rate = 48000;
    auto cap = audio::CaptureState::init(16000, std::nullopt);
    ASSERT_TRUE(cap);
    EXPECT_EQ(fake.opened_name, "default");
    EXPECT_EQ(cap->sample_rate, 48000u);
    EXPECT_EQ(cap->read_buf.size(), 4800u);
    // The ring holds half a minute and more, in seconds of the rate the device granted.
    EXPECT_EQ(fake.buffer_max_requests, std::vector<snd_pcm_uframes_t>{32u * 48000u});
    EXPECT_EQ(fake.params_frees, 1);
    script({100});
    ASSERT_TRUE(cap->start());
    auto c = nextChunk(*cap, SIZE_MAX);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), 100u);
    audio::AudioBuffer b = cap->stop();
    EXPECT_EQ(b.sample_rate, 48000u);
    EXPECT_EQ(b.channels, 1u);
    EXPECT_EQ(b.samples.size(), 100u);
}

TEST_F(FakeAlsa, RateBelowTenGivesEmptyReadsWithoutTouchingTheDevice) {
    fake.granted_rate = 8;
    auto cap = audio::CaptureState::init(16000, std::string("mic"));
    ASSERT_TRUE(cap);
    EXPECT_EQ(fake.opened_name, "mic");
    EXPECT_TRUE(cap->read_buf.empty());
    script({5});
    ASSERT_TRUE(cap->start());
    auto c = cap->readChunk(100);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->empty());
    cap->stop();
    EXPECT_TRUE(fake.read_requests.empty());
}

TEST_F(FakeAlsa, NothingReadyIsAnEmptyChunkWithoutRecovery) {
    auto cap = audio::CaptureState::init(16000, std::nullopt);
    script({-EAGAIN, 7});
    ASSERT_TRUE(cap && cap->start());
    auto c = nextChunk(*cap, 1066);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), 7u);
    cap->stop();
    EXPECT_TRUE(fake.recovers.empty());
    EXPECT_EQ(cap->lostFrames(), 0u);
    EXPECT_TRUE(cap->gaps.empty());
}

// An overrun used to be recovered with no word of how much was gone: the recording went on as
// if whole. The gap is now measured on the wall clock, logged, and kept for the stored capture.
TEST_F(FakeAlsa, OverrunIsRecoveredAndWhatWasLostIsReported) {
    auto cap = audio::CaptureState::init(16000, std::nullopt);
    fake.overrun_ms = 300;
    script({3, -EPIPE, 2});
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(cap && cap->start());
    auto first = nextChunk(*cap, 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 3u);
    auto next = nextChunk(*cap, 100);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->size(), 2u);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(cap->lostFrames(), 0u);  // known while the recording runs, for the overlay
    cap->stop();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.recovers, std::vector<int>{-EPIPE});
    EXPECT_EQ(cap->buffer, (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
    ASSERT_EQ(cap->gaps.size(), 1u);
    EXPECT_EQ(cap->gaps[0].at, 3u);
    // At least the time the device spent overrun, at most all the time there was.
    EXPECT_GE(cap->gaps[0].frames, 16000u * 3 / 10 - 3);
    EXPECT_LE(static_cast<double>(cap->gaps[0].frames), elapsed * 16000);
    EXPECT_NE(err.find("warning: microphone \"default\": " + audio::seconds(cap->gaps[0].frames, 16000) +
                       " of audio lost at 0.00 s (the microphone's buffer overran)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(cap->failure, 0);
    EXPECT_NE(audio::lossNote(*cap).find(" of audio lost at 0.00 s"), std::string::npos);
}

// A device that fails mid-recording (unplugged, its server gone) used to give empty reads for
// ever: the overlay went on showing "Recording..." and a partial recording was pasted as whole.
TEST_F(FakeAlsa, DeviceFailureEndsTheRecordingAfterWhatItDelivered) {
    struct Case {
        int err;
        const char* reason;
    };
    for (Case c : {Case{-EIO, "Input/output error"}, Case{-ENODEV, "No such device"}}) {
        SCOPED_TRACE(c.reason);
        fake = Fake{};
        auto cap = audio::CaptureState::init(16000, std::string("usbmic"));
        ASSERT_TRUE(cap);
        script({4, c.err, 9});
        testing::internal::CaptureStderr();
        ASSERT_TRUE(cap->start());
        auto first = nextChunk(*cap, 100);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->size(), 4u);
        auto failed = nextChunk(*cap, 100);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), Error::AlsaReadFailed);
        EXPECT_EQ(cap->deviceError(), c.err);
        cap->stop();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("error: microphone \"usbmic\" failed: ") + c.reason + "; the recording ends here\n");
        EXPECT_EQ(cap->buffer.size(), 4u);
        EXPECT_EQ(cap->failure, c.err);
        EXPECT_EQ(audio::lossNote(*cap),
                  std::string("the recording ended early: microphone \"usbmic\" failed: ") + c.reason + "\n");
        // The read after the failure never happens.
        std::lock_guard<std::mutex> g(fake_lock);
        EXPECT_EQ(fake.reads.size(), 1u);
    }
}

TEST_F(FakeAlsa, StartEmptiesButKeepsCapacityAndDiscardKeepsRecording) {
    auto cap = audio::CaptureState::init(16000, std::nullopt);
    ASSERT_TRUE(cap);
    ASSERT_TRUE(cap->reserveSeconds(60));
    EXPECT_GE(cap->buffer.capacity(), 960000u);
    const float* storage = cap->buffer.data();
    script({4});
    ASSERT_TRUE(cap->start());
    ASSERT_TRUE(nextChunk(*cap, 100));
    EXPECT_EQ(cap->stop().samples.size(), 4u);
    EXPECT_EQ(fake.drops, 1);
    EXPECT_FALSE(cap->recording);
    script({2, 1});
    ASSERT_TRUE(cap->start());
    EXPECT_TRUE(cap->buffer.empty());
    EXPECT_EQ(cap->buffer.data(), storage);
    ASSERT_TRUE(nextChunk(*cap, 2));
    cap->discardBuffered();
    EXPECT_TRUE(cap->recording);
    ASSERT_TRUE(nextChunk(*cap, 100));
    EXPECT_EQ(cap->buffer, std::vector<float>{7.5f});
    EXPECT_EQ(fake.prepares, 2);
}

TEST_F(FakeAlsa, FailedSetUpLeavesNoOpenDevice) {
    // Each failure names the device, ALSA's reason and what to do (it used to be the error's
    // name alone: "AlsaOpenFailed"). What to do names the key and the file the device is set in:
    // the settings window has no field for it.
    const std::string file = home + "/.velmoranyorn/config.json";
    fake.open_result = -EBUSY;
    testing::internal::CaptureStderr();
    auto busy = audio::CaptureState::init(16000, std::string("hw:1"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: microphone \"hw:1\" cannot be opened: Device or resource busy; another program holds it: "
              "close that program or set \"audio_device\" in " + file + " to another device\n");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), Error::AlsaOpenFailed);
    EXPECT_EQ(fake.closes, 0);

    fake = Fake{};
    fake.format_result = -EINVAL;
    testing::internal::CaptureStderr();
    auto fmt = audio::CaptureState::init(16000, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: microphone \"default\" does not offer 32-bit float samples: Invalid argument; set "
              "\"audio_device\" in " + file + " to another device (\"default\" or a \"plug:\" device converts)\n");
    ASSERT_FALSE(fmt);
    EXPECT_EQ(fmt.error(), Error::AlsaParamsFailed);
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(fake.params_frees, 1);

    fake = Fake{};
    fake.params_result = -EIO;
    auto params = audio::CaptureState::init(16000, std::nullopt);
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error(), Error::AlsaParamsFailed);
    EXPECT_EQ(fake.closes, 1);
}

TEST_F(FakeAlsa, OpenFailureSaysWhatToDoAndWhichFileSetsTheDevice) {
    // The hint sent the user to a device field the settings window does not have. It names the
    // file the settings are read from: the legacy file while only that one is there (a new file
    // with the one key would hide the legacy settings), else the configuration file, which is
    // where the program saves, whether it exists yet or not.
    const std::string main_file = home + "/.velmoranyorn/config.json";
    const std::string legacy_file = home + "/.murrelant/config.json";
    enum Files { none, main_only, legacy_only, both };
    struct Row {
        int err;
        Files files;
        std::string reason_and_hint;  // after "cannot be opened: "
        const std::string& named;
    };
    const Row rows[] = {
        {-EBUSY, none, "Device or resource busy; another program holds it: close that program or ", main_file},
        {-ENOENT, main_only, "No such file or directory; no such device here: ", main_file},
        {-ENODEV, legacy_only, "No such device; no such device here: ", legacy_file},
        {-EACCES, both, "Permission denied; no permission: add your user to the audio group or ", main_file},
        {-EIO, legacy_only, "Input/output error; ", legacy_file},
    };
    for (const Row& r : rows) {
        fsutil::removeTree(home + "/.velmoranyorn");
        fsutil::removeTree(home + "/.murrelant");
        for (const std::string* f : {&main_file, &legacy_file}) {
            bool want = r.files == both || (r.files == main_only && f == &main_file) ||
                        (r.files == legacy_only && f == &legacy_file);
            if (!want) continue;
            ASSERT_TRUE(fsutil::makeDirs(f->substr(0, f->rfind('/'))));
            ASSERT_TRUE(fsutil::writeFile(*f, R"({"audio_device":"mic"})"));
        }
        fake = Fake{};
        fake.open_result = r.err;
        testing::internal::CaptureStderr();
        auto cap = audio::CaptureState::init(16000, std::string("mic"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: microphone \"mic\" cannot be opened: " +
                                                              r.reason_and_hint + "set \"audio_device\" in " +
                                                              r.named + " to another device\n")
            << r.err << " " << r.files;
        ASSERT_FALSE(cap);
        EXPECT_EQ(cap.error(), Error::AlsaOpenFailed);
    }
}

TEST_F(FakeAlsa, FailedStartThenDeinitClosesOnce) {
    fake.prepare_result = -EIO;
    auto cap = audio::CaptureState::init(16000, std::nullopt);
    ASSERT_TRUE(cap);
    auto r = cap->start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::AlsaPrepareFailed);
    EXPECT_TRUE(cap->recording);
    cap->deinit();
    cap->deinit();
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(cap->buffer.capacity(), 0u);
    EXPECT_TRUE(cap->read_buf.empty());
}

TEST_F(FakeAlsa, RateWarningOncePerCapture) {
    fake.granted_rate = 44100;
    auto cap = audio::CaptureState::init(16000, std::nullopt);
    ASSERT_TRUE(cap);
    testing::internal::CaptureStderr();
    audio::warnIfNotRecognizerRate(*cap);
    audio::warnIfNotRecognizerRate(*cap);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: capture device granted 44100 Hz; local recognition expects 16000 Hz\n");
    fake.granted_rate = 0;
    auto exact = audio::CaptureState::init(16000, std::nullopt);
    testing::internal::CaptureStderr();
    audio::warnIfNotRecognizerRate(*exact);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
