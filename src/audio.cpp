// Microphone capture through ALSA: one non-blocking mono float stream per CaptureState. The
// public operations keep the buffer bookkeeping; the *Alsa steps below are the only device code.
#include "audio.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>

#include "platform/log.hpp"

namespace audio {

namespace {

snd_pcm_t* pcm(void* h) { return static_cast<snd_pcm_t*>(h); }

// Upper bound of the device's ring buffer, in seconds at the granted rate.
constexpr snd_pcm_uframes_t kMaxBufferSeconds = 4;

// Opens and configures the stream; on success *handle is open and *rate is the granted rate.
Result<void> openAlsa(const char* name, uint32_t* rate, void** handle) {
    snd_pcm_t* h = nullptr;
    if (snd_pcm_open(&h, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return fail(Error::AlsaOpenFailed);
    snd_pcm_hw_params_t* params = nullptr;
    if (snd_pcm_hw_params_malloc(&params) < 0 || !params) {
        snd_pcm_close(h);
        return fail(Error::OutOfMemory);
    }
    unsigned int granted = *rate;
    snd_pcm_uframes_t period = 512;
    // A device that refuses mono interleaved float is refused: the read buffer holds exactly that.
    bool ok = snd_pcm_hw_params_any(h, params) >= 0 &&
              snd_pcm_hw_params_set_access(h, params, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
              snd_pcm_hw_params_set_format(h, params, SND_PCM_FORMAT_FLOAT_LE) >= 0 &&
              snd_pcm_hw_params_set_channels(h, params, 1) >= 0;
    if (ok) {
        snd_pcm_hw_params_set_rate_near(h, params, &granted, nullptr);
        snd_pcm_hw_params_set_period_size_near(h, params, &period, nullptr);
        // ALSA would pick the largest ring the device allows; for plugin devices (the file
        // device among them) that is hundreds of megabytes, and every recording touches more of
        // it until the whole ring is resident. A few seconds hold far more than one frame of
        // the overlay or one pass of the wake-word listener ever leaves unread.
        snd_pcm_uframes_t most = static_cast<snd_pcm_uframes_t>(granted) * kMaxBufferSeconds;
        snd_pcm_hw_params_set_buffer_size_max(h, params, &most);
        ok = snd_pcm_hw_params(h, params) >= 0;
    }
    snd_pcm_hw_params_free(params);
    if (!ok) {
        snd_pcm_close(h);
        return fail(Error::AlsaParamsFailed);
    }
    *rate = granted;
    *handle = h;
    return {};
}

Result<void> startAlsa(void* h) {
    if (snd_pcm_prepare(pcm(h)) < 0) return fail(Error::AlsaPrepareFailed);
    return {};
}

void stopAlsa(void* h) { snd_pcm_drop(pcm(h)); }

// Frames read into buf, 0 when none are ready or after a recovered device error.
size_t readAlsa(void* h, float* buf, size_t frames) {
    if (frames == 0) return 0;
    snd_pcm_sframes_t n = snd_pcm_readi(pcm(h), buf, frames);
    if (n >= 0) return static_cast<size_t>(n);
    if (n != -EAGAIN) snd_pcm_recover(pcm(h), static_cast<int>(n), 0);  // overrun or suspend: go on
    return 0;
}

void closeAlsa(void* h) { snd_pcm_close(pcm(h)); }

}  // namespace

CaptureState::CaptureState(CaptureState&& o) noexcept
    : buffer(std::move(o.buffer)),
      handle(std::exchange(o.handle, nullptr)),
      read_buf(std::move(o.read_buf)),
      sample_rate(o.sample_rate),
      recording(std::exchange(o.recording, false)),
      rate_warned(o.rate_warned) {}

CaptureState& CaptureState::operator=(CaptureState&& o) noexcept {
    if (this != &o) {
        deinit();
        buffer = std::move(o.buffer);
        handle = std::exchange(o.handle, nullptr);
        read_buf = std::move(o.read_buf);
        sample_rate = o.sample_rate;
        recording = std::exchange(o.recording, false);
        rate_warned = o.rate_warned;
    }
    return *this;
}

CaptureState::~CaptureState() { deinit(); }

Result<CaptureState> CaptureState::init(uint32_t sample_rate, const std::optional<std::string>& device) {
    CaptureState c;
    try {
        std::string name = device ? *device : std::string("default");  // NUL-terminated copy
        uint32_t rate = sample_rate;
        if (auto r = openAlsa(name.c_str(), &rate, &c.handle); !r) return fail(r.error());
        c.sample_rate = rate;
        c.read_buf.assign(rate / 10, 0.0f);  // one tenth of a second; none below 10 Hz
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);  // c's destructor closes the stream
    }
    return c;
}

Result<void> CaptureState::start() {
    buffer.clear();
    recording = true;
    return startAlsa(handle);
}

Result<std::span<const float>> CaptureState::readChunk(size_t max_samples) {
    size_t want = max_samples < read_buf.size() ? max_samples : read_buf.size();
    size_t got = readAlsa(handle, read_buf.data(), want);
    if (got == 0) return std::span<const float>();
    try {
        buffer.insert(buffer.end(), read_buf.begin(), read_buf.begin() + static_cast<ptrdiff_t>(got));
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return std::span<const float>(read_buf.data(), got);
}

AudioBuffer CaptureState::stop() {
    recording = false;
    stopAlsa(handle);
    return AudioBuffer{std::span<const float>(buffer), sample_rate, 1};
}

Result<void> CaptureState::reserveSeconds(size_t seconds) {
    if (seconds != 0 && sample_rate > std::numeric_limits<size_t>::max() / seconds) return fail(Error::OutOfMemory);
    try {
        buffer.reserve(static_cast<size_t>(sample_rate) * seconds);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    } catch (const std::length_error&) {
        return fail(Error::OutOfMemory);
    }
    return {};
}

void CaptureState::discardBuffered() { buffer.clear(); }

void CaptureState::deinit() {
    if (handle) closeAlsa(handle);
    handle = nullptr;
    recording = false;
    std::vector<float>().swap(buffer);
    std::vector<float>().swap(read_buf);
}

namespace {

// libasound's error hook. Its own default prefixes "ALSA lib {file}:{line}:({function}) " and
// appends ": {description}" for a non-zero err; the log keeps the message and the description.
void onLibraryMessage(const char*, int, const char*, int err, const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt ? fmt : "", args);
    va_end(args);
    std::string_view msg(text, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.remove_suffix(1);
    if (err != 0)
        logging::warn("alsa: ", msg, ": ", snd_strerror(err));
    else
        logging::warn("alsa: ", msg);
}

}  // namespace

void routeLibraryMessages() { snd_lib_error_set_handler(onLibraryMessage); }

void warnIfNotRecognizerRate(CaptureState& capture) {
    if (capture.rate_warned || capture.sample_rate == 16000) return;
    capture.rate_warned = true;
    logging::warn("capture device granted ", capture.sample_rate, " Hz; local recognition expects 16000 Hz");
}

}  // namespace audio
