// The microphone: one open ALSA capture stream and the samples of the recording in progress.
// While a recording runs, a capture thread of its own reads the device on the wall clock into a
// hold of about a minute, so that neither a busy frame loop nor a frozen X server can make the
// device overrun; readChunk only takes what that thread has read, and never waits. The hold is
// the one place two threads share: a single-producer single-consumer ring with atomic counters.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/threads.hpp"

namespace audio {

// One recorded utterance. `samples` borrows the capture's buffer: valid until that capture's
// next start, discardBuffered, readChunk or deinit.
struct AudioBuffer {
    std::span<const float> samples;
    uint32_t sample_rate = 16000;
    uint16_t channels = 1;
};

// Audio the device made that the recording does not hold: at `at` samples into the recording,
// `frames` samples are missing (an overrun of the device's ring or of the capture's hold).
struct Gap {
    uint64_t at = 0;
    uint64_t frames = 0;
};

namespace detail {
struct Live;  // what the capture thread shares with its reader
struct LiveDelete {
    void operator()(Live* l) const;
};
}

struct CaptureState {
    std::vector<float> buffer;    // every sample of the current recording
    void* handle = nullptr;       // snd_pcm_t*
    std::vector<float> read_buf;  // one tenth of a second (granted rate / 10)
    uint32_t sample_rate = 0;     // the rate the device granted
    bool recording = false;
    bool rate_warned = false;     // warnIfNotRecognizerRate said its line for this capture
    std::string device;           // the name it was opened with, for messages
    std::unique_ptr<detail::Live, detail::LiveDelete> live;  // the hold and the thread's state, stable across moves
    threads::Thread reader;             // the capture thread while recording
    std::vector<Gap> gaps;               // of the last recording, filled by stop()
    int failure = 0;                     // the device's error (negative) that ended it, by stop()

    CaptureState() = default;
    CaptureState(const CaptureState&) = delete;
    CaptureState& operator=(const CaptureState&) = delete;
    CaptureState(CaptureState&& o) noexcept;
    CaptureState& operator=(CaptureState&& o) noexcept;
    ~CaptureState();  // deinit

    // Opens `device` ("default" when absent) for mono float capture at about `sample_rate`.
    // AlsaOpenFailed, AlsaParamsFailed, OutOfMemory.
    static Result<CaptureState> init(uint32_t sample_rate, const std::optional<std::string>& device);
    // Empties the buffer (capacity kept), sets recording, prepares the stream (AlsaPrepareFailed)
    // and starts the capture thread (SystemResources, OutOfMemory).
    Result<void> start();
    // Takes at most min(max_samples, read_buf.size()) frames that the capture thread has read,
    // appended to buffer and returned as a view of read_buf (valid until the next read). Never
    // waits: empty when nothing is ready. AlsaReadFailed once the device failed and everything
    // it delivered before has been taken; OutOfMemory when buffer cannot grow.
    Result<std::span<const float>> readChunk(size_t max_samples);
    // Clears recording, ends the capture thread, drops pending input, takes what the thread
    // still held and returns the recorded samples; gaps and failure then describe the recording.
    AudioBuffer stop();
    // Samples lost so far in this recording (readable while it runs, from the reading thread).
    uint64_t lostFrames() const;
    // The device's error that ended the recording so far, 0 while none (negative ALSA code).
    int deviceError() const;
    Result<void> reserveSeconds(size_t seconds);
    void discardBuffered();
    // Closes the stream and frees both buffers; safe to call more than once.
    void deinit();
};

// A line for the stored capture about what it lacks ("" when nothing): each gap's length and
// place, and the device error that ended it, e.g.
// "1.25 s of audio lost at 3.00 s (the microphone was not read in time)".
std::string lossNote(const CaptureState& capture);
// "<s>.<cs> s" for a sample count at a rate.
std::string seconds(uint64_t frames, uint32_t rate);

// The local recognizer takes every utterance as 16 kHz without resampling. Callers that feed a
// capture to it call this after init: when the device granted another rate it logs
// "warning: capture device granted {rate} Hz; local recognition expects 16000 Hz", once per capture.
void warnIfNotRecognizerRate(CaptureState& capture);

// libasound prints its own diagnostics ("ALSA lib pcm.c:...: Unknown PCM ...") straight to
// standard error; this sends them through the log as "warning: alsa: {message}" instead.
// Process-wide; called once at start-up.
void routeLibraryMessages();

}  // namespace audio
