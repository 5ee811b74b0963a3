// Wake words: a background thread that cuts the microphone stream into utterances by loudness,
// recognizes each finished utterance and posts what it asks for (dictation, command, research)
// to the listen loop through a small block of atomics; plus the pure text matcher that decides
// what a transcript asks for.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "platform/errors.hpp"
#include "platform/threads.hpp"

namespace voice_activation {

enum class Trigger : uint8_t { none = 0, transcribe = 1, command = 2, research = 3 };

// "none", "transcribe", "command", "research".
std::string_view triggerName(Trigger t);

// ---- Matcher: pure functions of text, allocation-free ----

inline constexpr size_t kTranscriptNormCap = 256;
inline constexpr size_t kPhraseNormCap = 96;

// Lower-case ASCII words separated by single spaces; every other byte run becomes one space;
// no space at either end. Cut at the buffer's size. Returns a view of `buf`.
std::string_view normalizeText(std::string_view text, std::span<char> buf);
// Whether a space-separated word of the normalised text equals `word`.
bool containsToken(std::string_view norm, std::string_view word);
// Whether `phrase` occurs in the normalised text as whole words.
bool containsPhrase(std::string_view norm, std::string_view phrase);
// The product word "yorn" or one of its usual mishearings.
bool containsYornLike(std::string_view norm);
// Built-in aliases of the phrases "yorn", "hey yorn" and "hey velmoran".
bool wakeAliasMatches(std::string_view norm, std::string_view norm_phrase);
// Whether one of the configured phrases (separated by commas, CR or LF) matches.
bool matchesConfiguredWakeWord(std::string_view norm, std::string_view wake_words);
// "research" first, then "command", then the configured wake phrases.
Trigger matchWakeTrigger(std::string_view transcript, std::string_view wake_words);

// ---- Seam between the listener and the microphone / recognizer ----

// What the listener needs from the outside world. `ctx` is owned by the listener thread once
// the backend is handed to Controller::start, and released through `destroy` when it ends.
// The recognizer is expected to preprocess the samples (gate, trim, normalise) and fail with
// EmptyAudio when nothing is left, then transcribe what was kept.
int64_t systemNowMs(void* ctx);            // CLOCK_MONOTONIC milliseconds
void systemSleepMs(void* ctx, int64_t ms);  // monotonic sleep, resumed after signals

struct Backend {
    void* ctx = nullptr;
    // Microphone: open the device, start / stop the stream (stop drops pending input and the
    // capture's own buffered samples), read one chunk of at most max samples without blocking
    // (the capture keeps nothing of it), close.
    Result<void> (*openCapture)(void* ctx, uint32_t sample_rate, const std::optional<std::string>& device) = nullptr;
    Result<void> (*startCapture)(void* ctx) = nullptr;
    void (*stopCapture)(void* ctx) = nullptr;
    Result<std::span<const float>> (*readChunk)(void* ctx, size_t max_samples) = nullptr;
    void (*closeCapture)(void* ctx) = nullptr;
    // Recognizer: load (model path, CUDA wanted), unload, recognize samples -> transcript.
    Result<void> (*loadRecognizer)(void* ctx, const std::string& model_path, bool cuda) = nullptr;
    void (*unloadRecognizer)(void* ctx) = nullptr;
    Result<std::string> (*recognize)(void* ctx, std::span<const float> samples) = nullptr;
    // Monotonic milliseconds (cooldowns, idle unload: immune to wall-clock jumps), and a plain
    // sleep used after failures (not interruptible). Tests replace both.
    int64_t (*nowMs)(void* ctx) = systemNowMs;
    void (*sleepMs)(void* ctx, int64_t ms) = systemSleepMs;
    void (*destroy)(void* ctx) = nullptr;
};

// The backend over audio::CaptureState and inference::InferenceEngine (with the audio
// preprocessing before recognition). Defined by the listen daemon's module, where the
// recognizer lives; this module only declares it.
Result<Backend> deviceBackend();

// Preprocess + recognize through the backend, match the transcript and log what was heard.
// EmptyAudio for no samples; the recognizer's errors otherwise.
Result<Trigger> detectTrigger(const Backend& backend, std::span<const float> samples,
                              std::string_view wake_words);

// ---- Controller: the block shared by the listen loop and the listener thread ----

struct State {
    std::atomic<uint32_t> wake_seq{0};  // futex word the listener waits on
    std::atomic<uint32_t> idle_seq{0};  // futex word the main thread waits on
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::atomic<uint8_t> pending{0};  // a Trigger, 0 = none
    std::atomic<bool> idle{true};
};

// The listener's private numbers, derived once from the sample rate.
struct Counts {
    size_t chunk, lookback, min_utterance, max_utterance;
};
Counts countsFor(uint32_t sample_rate);

// VELMORANYORN_WAKEWORD_CUDA: trimmed value is 1/true/yes in any case.
bool envFlag(const char* name);
// Trimmed signed decimal; unset, empty or not a number gives `def`.
int64_t envSecs(const char* name, int64_t def);
// Seconds -> milliseconds for the idle-unload limit: 0 or less never unloads (returns 0),
// values too large for milliseconds saturate.
int64_t idleLimitMs(int64_t secs);

struct Controller {
    State* state = nullptr;  // one page of its own
    threads::Thread thread;

    Controller() = default;
    Controller(Controller&& o) noexcept;
    Controller& operator=(Controller&& o) noexcept;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    ~Controller();  // deinit

    // Takes the State page and starts the listener thread on `cfg` (which must outlive it and
    // stay unchanged) with `backend` (owned by the thread from then on, also on failure).
    // OutOfMemory, SystemResources, Unexpected.
    static Result<Controller> start(const config::Config& cfg, Backend backend);

    void setPaused(bool paused);
    // True once the listener reports that its capture is not running; false when the timeout
    // (monotonic) passes first or the waits are cancelled (process::cancelled: a stop signal).
    bool waitUntilIdle(int64_t timeout_ms);
    // The posted trigger (cleared), or none.
    Trigger takePending();
    // Stops and joins the listener and returns the page; safe to call more than once.
    void deinit();
};

// No controller when voice activation is disabled; otherwise Controller::start, logging
// "warning: voice activation start failed: {error}" when it cannot start.
std::optional<Controller> maybeStart(const config::Config& cfg, Backend backend);

// Internals exposed for tests.
void pushLookback(std::vector<float>& lookback, std::span<const float> chunk, size_t keep);
float windowRms(std::span<const float> chunk);
// Posts a trigger: pauses first, then offers it, so a pause can never outlive the action that
// takes the trigger.
void queue(State& s, Trigger t);
// The listener thread's body.
void threadMain(State& s, const config::Config& cfg, Backend& backend);

}  // namespace voice_activation
