// Capture cases a real device cannot be made to produce (nothing ready, overrun, a granted rate
// other than the one asked for, failing set-up calls): the audio module linked against these
// stand-ins for the libasound calls it makes. Everything else is tested on a real ALSA file device
// (tests/proc/test_audio_capture.py).
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "audio.hpp"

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
};
Fake fake;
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
int snd_pcm_recover(snd_pcm_t*, int err, int silent) {
    fake.recovers.push_back(silent == 0 ? err : 1);
    return 0;
}
snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t*, void* buf, snd_pcm_uframes_t size) {
    fake.read_requests.push_back(size);
    if (fake.reads.empty()) return -EAGAIN;
    snd_pcm_sframes_t r = fake.reads.front();
    fake.reads.pop_front();
    for (snd_pcm_sframes_t i = 0; i < r && static_cast<snd_pcm_uframes_t>(i) < size; ++i)
        static_cast<float*>(buf)[i] = (fake.next_value += 1.0f);
    return r;
}
}

namespace {

class FakeAlsa : public ::testing::Test {
protected:
    void SetUp() override { fake = Fake{}; }
};

TEST_F(FakeAlsa, GrantedRateIsKeptAndSizesTheReadBuffer) {
    fake.granted_rate = 48000;
    auto cap = audio::CaptureState::init(16000, std::nullopt);
    ASSERT_TRUE(cap);
    EXPECT_EQ(fake.opened_name, "default");
    EXPECT_EQ(cap->sample_rate, 48000u);
    EXPECT_EQ(cap->read_buf.size(), 4800u);
    // The ring is bounded in seconds of the rate the device granted, not the one asked for.
    EXPECT_EQ(fake.buffer_max_requests, std::vector<snd_pcm_uframes_t>{4u * 48000u});
    EXPECT_EQ(fake.params_frees, 1);
    ASSERT_TRUE(cap->start());
    fake.reads = {100};
    ASSERT_TRUE(cap->readChunk(SIZE_MAX));
    EXPECT_EQ(fake.read_requests.back(), 4800u);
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
    fake.reads = {5};
    auto c = cap->readChunk(100);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->empty());
    EXPECT_TRUE(fake.read_requests.empty());
}

TEST_F(FakeAlsa, NothingReadyIsAnEmptyChunkWithoutRecovery) {
    auto cap = audio::CaptureState::init(16000, std::nullopt);
    ASSERT_TRUE(cap && cap->start());
    fake.reads = {-EAGAIN};
    auto c = cap->readChunk(1066);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->empty());
    EXPECT_TRUE(cap->buffer.empty());
    EXPECT_TRUE(fake.recovers.empty());
    EXPECT_EQ(fake.read_requests.back(), 1066u);
}

TEST_F(FakeAlsa, OverrunIsRecoveredAndTheRecordingGoesOn) {
    auto cap = audio::CaptureState::init(16000, std::nullopt);
    ASSERT_TRUE(cap && cap->start());
    fake.reads = {3, -EPIPE, 2};
    auto first = cap->readChunk(100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 3u);
    auto lost = cap->readChunk(100);
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->empty());
    EXPECT_EQ(fake.recovers, std::vector<int>{-EPIPE});  // reported, not silenced
    auto next = cap->readChunk(100);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->size(), 2u);
    EXPECT_EQ(cap->buffer, (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
}

TEST_F(FakeAlsa, StartEmptiesButKeepsCapacityAndDiscardKeepsRecording) {
    auto cap = audio::CaptureState::init(16000, std::nullopt);
    ASSERT_TRUE(cap);
    ASSERT_TRUE(cap->reserveSeconds(60));
    EXPECT_GE(cap->buffer.capacity(), 960000u);
    const float* storage = cap->buffer.data();
    ASSERT_TRUE(cap->start());
    fake.reads = {4};
    ASSERT_TRUE(cap->readChunk(100));
    EXPECT_EQ(cap->stop().samples.size(), 4u);
    EXPECT_EQ(fake.drops, 1);
    EXPECT_FALSE(cap->recording);
    ASSERT_TRUE(cap->start());
    EXPECT_TRUE(cap->buffer.empty());
    EXPECT_EQ(cap->buffer.data(), storage);
    fake.reads = {2, 1};
    ASSERT_TRUE(cap->readChunk(100));
    cap->discardBuffered();
    EXPECT_TRUE(cap->recording);
    ASSERT_TRUE(cap->readChunk(100));
    EXPECT_EQ(cap->buffer, std::vector<float>{7.5f});
    EXPECT_EQ(fake.prepares, 2);
}

TEST_F(FakeAlsa, FailedSetUpLeavesNoOpenDevice) {
    fake.open_result = -EBUSY;
    auto busy = audio::CaptureState::init(16000, std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), Error::AlsaOpenFailed);
    EXPECT_EQ(fake.closes, 0);

    fake = Fake{};
    fake.format_result = -EINVAL;
    auto fmt = audio::CaptureState::init(16000, std::nullopt);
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
