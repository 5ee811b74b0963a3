// The local speech-synthesis engine: four ONNX models (duration predictor, text encoder, vector
// estimator, vocoder) read from an asset directory, one process-wide cached engine released when
// idle, 16-bit WAV files and tempo change through ffmpeg.
#pragma once
#include <onnxruntime_c_api.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "platform/errors.hpp"
#include "platform/fsutil.hpp"
#include "platform/json.hpp"

namespace supertonic {

// Synthesises the text into a WAV file at out_path without the process-wide engine cache.
Result<void> generateToFile(const config::Config& cfg, std::string_view text, std::string_view language,
                            const std::string& out_path);
// Releases the cached engine after its idle time; never blocks.
void maybeUnloadIdle();
// Releases the cached engine now, after a synthesis in progress on another thread. The program
// calls it before main returns; a later speak builds a new engine.
void releaseEngine();

// ---- assets and engine setup ----

// Read limits of the asset files.
inline constexpr size_t kCfgsLimit = 1u << 20;
inline constexpr size_t kJsonLimit = 8u << 20;

struct Cfgs {
    uint32_t sample_rate = 44100;
    uint32_t base_chunk_size = 512;
    uint32_t chunk_compress_factor = 6;
    uint32_t latent_dim = 24;
};

struct Engine {
    // One voice-style tensor: its values and up to four dimensions.
    struct Style {
        std::vector<float> data;
        std::array<int64_t, 4> dims{};
        size_t ndims = 0;
    };
    // Samples of one synthesis at sample_rate.
    struct Audio {
        std::vector<float> samples;
        uint32_t sample_rate = 0;
    };

    std::string assets;
    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
    OrtSessionOptions* opts = nullptr;
    OrtSession* dp = nullptr;
    OrtSession* te = nullptr;
    OrtSession* ve = nullptr;
    OrtSession* voc = nullptr;
    std::vector<int32_t> indexer;
    Cfgs cfgs;
    bool on_gpu = false;

    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    Engine(Engine&& o) noexcept { *this = std::move(o); }
    Engine& operator=(Engine&& o) noexcept;
    ~Engine() { deinit(); }

    // Builds one engine from the asset directory (copied). Configuration and token table are read
    // and checked before any runtime object exists; a failure releases what was acquired.
    static Result<Engine> init(std::string_view assets, bool use_cuda);
    // Releases sessions, options, environment, token table and path; safe to call twice.
    void deinit();
    // Opens "<assets>/onnx/<name>" with the engine's environment and options.
    Result<OrtSession*> openSession(std::string_view name) const;
    // Reads "<assets>/voice_styles/<voice>.json" and takes the tensor under key (read anew each call).
    Result<Style> loadStyle(std::string_view voice, std::string_view key) const;
    // Turns the text into samples (one pass over the whole text).
    Result<Audio> generate(std::string_view text, std::string_view lang, std::string_view voice, uint32_t steps) const;
    // Token ids of an already prepared text; BadConfig when it is not valid UTF-8.
    Result<std::vector<int64_t>> textToIds(std::string_view prepared) const;
};

// The asset directory: configured, $SUPERTONIC_ASSETS, "<exe dir>/supertonic/assets", the
// build-time default; the first holding "onnx/tts.json". None when no candidate qualifies.
std::optional<std::string> resolveAssets(const std::optional<std::string>& configured);
// GPU when VELMORANYORN_SUPERTONIC_CUDA asks for it (falling back to CPU), else CPU.
Result<Engine> initWithFallback(std::string_view assets);
bool cudaEnabled();

Result<Cfgs> loadCfgs(const std::string& path);
// Model constants from a parsed document (defaults for anything missing or not an integer).
Cfgs cfgsFromJson(const json::Value& doc);
Result<std::vector<int32_t>> loadIndexer(const std::string& path);
Result<std::vector<int32_t>> parseIndexer(std::string_view text);
// Appends the numbers of a value depth first (non-numbers add nothing).
void flatten(std::vector<float>& out, const json::Value& v);
// Style tensor under key of a parsed voice-style document.
Result<Engine::Style> styleFromJson(const json::Value& doc, std::string_view key);
// Whole file up to limit bytes; AssetsNotFound when it cannot be opened.
Result<std::string> readFile(const std::string& path, size_t limit);
// A runtime status becomes OrtFailure, logged as "error: supertonic ort: {message}".
Result<void> check(const OrtApi* api, OrtStatus* status);

// ---- synthesis ----

// Normalised text wrapped in its language tag, e.g. "<en>Hello world.</en>".
std::string preprocessText(std::string_view text, std::string_view lang);
std::string replaceAll(std::string_view text, std::string_view needle, std::string_view repl);
bool endsWithPunct(std::string_view text);
// $VELMORANYORN_TTS_SEED when it is an unsigned decimal, else the wall clock in nanoseconds.
uint64_t ttsSeed();

// Latent size for a predicted duration: T frames of which `valid` are unmasked.
struct LatentSize {
    double wav_len_max = 0;
    size_t frames = 0;
    size_t valid = 0;
    bool fits = false;  // false when the length is not a usable number
};
LatentSize latentSize(float dur, const Cfgs& cfgs);

// xoshiro256++ seeded through SplitMix64, with standard-normal samples from a 256-layer ziggurat.
struct Rng {
    std::array<uint64_t, 4> s{};
    explicit Rng(uint64_t seed);
    uint64_t next();
    double uniform();  // [0, 1)
    double normal();
};

// ---- engine cache, WAV files, tempo ----

// The process-wide cache; g_engine and g_last_use_ms are touched only with g_engine_mutex held.
// The slot is never destroyed: the exit handlers run after the runtime's own state is gone, so an
// engine left to them would release its sessions into freed memory. releaseEngine empties it
// before main returns.
extern std::mutex g_engine_mutex;
extern std::optional<Engine>& g_engine;
extern int64_t g_last_use_ms;

// Mutex held: the cached engine for this asset directory, creating (or replacing) it as needed.
Result<Engine*> acquireEngine(const std::string& assets);
// Idle limit in ms from VELMORANYORN_TTS_IDLE_UNLOAD_SECS (default 180000; <= 0 never).
int64_t idleUnloadMs();

// 16-bit PCM mono WAV bytes (44-byte header) and the file holding them.
std::string wavBytes(const std::vector<float>& samples, uint32_t sample_rate);
Result<void> writeWav(const std::string& path, const std::vector<float>& samples, uint32_t sample_rate);
// Tempo factors, each in [0.5, 2.0]; empty for a speed that is not finite and positive.
std::vector<double> atempoChain(float speed);
// "atempo=1.3000,..." for the factors.
std::string atempoFilter(const std::vector<double>& factors);
// The input WAV at output_path with its tempo times speed (ffmpeg; a plain copy when ffmpeg
// fails or the speed is within 0.001 of 1 or unusable).
Result<void> respeed(const std::string& input, const std::string& output, float speed);
// Copies a file through a temporary name in the destination's folder and a rename.
Result<void> copyFile(const std::string& from, const std::string& to);

// ---- native speak path ----

// Synthesise with the cached engine, write, change tempo, play. AssetsNotFound when no asset
// directory qualifies.
Result<void> speak(const config::Config& cfg, std::string_view text, std::string_view lang);
// $VELMORANYORN_TTS_SPEED, else 1.3.
float ttsSpeed();
// First of paplay, aplay -q, ffplay that plays the file; OrtFailure when none does.
Result<void> play(const std::string& path);
// A new private folder "<TMPDIR>/velmoranyorn-tts-XXXXXX" (0700) for the speech files of one
// utterance, removed with its files when the value goes.
Result<fsutil::TempDir> makeSpeechDir();

}  // namespace supertonic
