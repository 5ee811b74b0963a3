// The microphone: one open ALSA capture stream and the samples of the recording in progress.
// Non-blocking reads, so a window loop can pull a chunk every frame without stalling.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/errors.hpp"

namespace audio {

// One recorded utterance. `samples` borrows the capture's buffer: valid until that capture's
// next start, discardBuffered, readChunk or deinit.
struct AudioBuffer {
    std::span<const float> samples;
    uint32_t sample_rate = 16000;
    uint16_t channels = 1;
};

struct CaptureState {
    std::vector<float> buffer;    // every sample of the current recording
    void* handle = nullptr;       // snd_pcm_t*
    std::vector<float> read_buf;  // one tenth of a second (granted rate / 10)
    uint32_t sample_rate = 0;     // the rate the device granted
    bool recording = false;
    bool rate_warned = false;     // warnIfNotRecognizerRate said its line for this capture

    CaptureState() = default;
    CaptureState(const CaptureState&) = delete;
    CaptureState& operator=(const CaptureState&) = delete;
    CaptureState(CaptureState&& o) noexcept;
    CaptureState& operator=(CaptureState&& o) noexcept;
    ~CaptureState();  // deinit

    // Opens `device` ("default" when absent) for mono float capture at about `sample_rate`.
    // AlsaOpenFailed, AlsaParamsFailed, OutOfMemory.
    static Result<CaptureState> init(uint32_t sample_rate, const std::optional<std::string>& device);
    // Empties the buffer (capacity kept), sets recording, prepares the stream (AlsaPrepareFailed).
    Result<void> start();
    // One non-blocking read of at most min(max_samples, read_buf.size()) frames, appended to
    // buffer and returned as a view of read_buf (valid until the next read). Empty when nothing
    // is ready or after a recovered device error. OutOfMemory when buffer cannot grow.
    Result<std::span<const float>> readChunk(size_t max_samples);
    // Clears recording, drops pending input, returns the recorded samples.
    AudioBuffer stop();
    Result<void> reserveSeconds(size_t seconds);
    void discardBuffered();
    // Closes the stream and frees both buffers; safe to call more than once.
    void deinit();
};

// The local recognizer takes every utterance as 16 kHz without resampling. Callers that feed a
// capture to it call this after init: when the device granted another rate it logs
// "warning: capture device granted {rate} Hz; local recognition expects 16000 Hz", once per capture.
void warnIfNotRecognizerRate(CaptureState& capture);

// libasound prints its own diagnostics ("ALSA lib pcm.c:...: Unknown PCM ...") straight to
// standard error; this sends them through the log as "warning: alsa: {message}" instead.
// Process-wide; called once at start-up.
void routeLibraryMessages();

}  // namespace audio
