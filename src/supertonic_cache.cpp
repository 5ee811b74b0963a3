// The process-wide engine cache with its idle release, 16-bit WAV files, the tempo change
// through ffmpeg, synthesis into a named file, and the native speak path with its players.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"
#include "supertonic.hpp"

namespace supertonic {

std::mutex g_engine_mutex;
std::optional<Engine>& g_engine = *new std::optional<Engine>();  // never destroyed, see the header
int64_t g_last_use_ms = 0;

namespace {

int64_t nowMs() {
    int64_t ms = fsutil::wallMs();
    return ms > 0 ? ms : 0;
}

const char* kDefaultVoice = "F1";

std::string_view voiceOf(const config::Config& cfg) {
    return cfg.tts_voice.empty() ? std::string_view(kDefaultVoice) : std::string_view(cfg.tts_voice);
}

void putU16(std::string& b, uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
}
void putU32(std::string& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// ---- cache ----

Result<Engine*> acquireEngine(const std::string& assets) {
    g_last_use_ms = nowMs();
    if (g_engine && g_engine->assets == assets) return &*g_engine;
    g_engine.reset();  // another directory: release it before building the new one
    auto e = initWithFallback(assets);
    if (!e) return fail(e.error());
    try {
        g_engine.emplace(std::move(*e));
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    logging::info("supertonic: engine ready (", g_engine->on_gpu ? "GPU/CUDA" : "CPU", ")");
    return &*g_engine;
}

int64_t idleUnloadMs() {
    const int64_t secs = strutil::envInt("VELMORANYORN_TTS_IDLE_UNLOAD_SECS", 180);
    // Saturated: a huge number of seconds means practically never, not a wrapped product.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
    if (secs > kMax) return std::numeric_limits<int64_t>::max();
    if (secs < -kMax) return std::numeric_limits<int64_t>::min();
    return secs * 1000;
}

void maybeUnloadIdle() {
    std::unique_lock<std::mutex> lock(g_engine_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !g_engine) return;
    const int64_t limit = idleUnloadMs();
    if (limit <= 0) return;
    if (nowMs() - g_last_use_ms >= limit) {
        g_engine.reset();
        logging::info("supertonic: engine unloaded after idle");
    }
}

void releaseEngine() {
    std::lock_guard<std::mutex> lock(g_engine_mutex);
    g_engine.reset();
}

// ---- WAV ----

std::string wavBytes(const std::vector<float>& samples, uint32_t sample_rate) {
    const uint32_t data_size = static_cast<uint32_t>(samples.size()) * 2u;
    std::string b;
    b.reserve(44 + samples.size() * 2);
    b.append("RIFF");
    putU32(b, 36u + data_size);
    b.append("WAVE");
    b.append("fmt ");
    putU32(b, 16);
    putU16(b, 1);
    putU16(b, 1);
    putU32(b, sample_rate);
    putU32(b, sample_rate * 2u);
    putU16(b, 2);
    putU16(b, 16);
    b.append("data");
    putU32(b, data_size);
    for (float s : samples) {
        float c = std::isnan(s) ? 1.0f : std::clamp(s, -1.0f, 1.0f);
        putU16(b, static_cast<uint16_t>(static_cast<int16_t>(c * 32767.0f)));
    }
    return b;
}

Result<void> writeWav(const std::string& path, const std::vector<float>& samples, uint32_t sample_rate) {
    std::string bytes;
    try {
        bytes = wavBytes(samples, sample_rate);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    // No following of a link planted at the path (the speech files live in the shared /tmp).
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(fsutil::noFollowError(path, errno));
    const char* p = bytes.data();
    size_t left = bytes.size();
    Result<void> rc;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = fail(errors::fromErrno(errno));
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && rc) rc = fail(errors::fromErrno(errno));
    return rc;
}

// ---- tempo ----

std::vector<double> atempoChain(float speed) {
    std::vector<double> out;
    double s = speed;
    if (!std::isfinite(s) || !(s > 0.0)) return out;
    while (s > 2.0) {
        out.push_back(2.0);
        s /= 2.0;
    }
    while (s < 0.5) {
        out.push_back(0.5);
        s *= 2.0;
    }
    out.push_back(s);
    return out;
}

std::string atempoFilter(const std::vector<double>& factors) {
    std::string out;
    for (double f : factors) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "atempo=%.4f", f);
        if (!out.empty()) out.push_back(',');
        out.append(buf);
    }
    return out;
}

Result<void> copyFile(const std::string& from, const std::string& to) {
    auto data = fsutil::readFile(from);
    if (!data) return fail(data.error());
    return fsutil::writeFileAtomic(to, *data, 0644);
}

Result<void> respeed(const std::string& input, const std::string& output, float speed) {
    try {
        if (std::fabs(static_cast<double>(speed) - 1.0) < 0.001) return copyFile(input, output);
        const auto factors = atempoChain(speed);
        // A speed that is not finite and positive has no tempo filter: keep the tempo.
        if (factors.empty()) return copyFile(input, output);
        // A tempo change of a spoken reply: 30 s to start, 1 s more per 100 kB of WAV.
        process::Options opts;
        opts.timeout_ms = process::limitMs(30000, process::fileBytes(input), 0.01);
        auto r = process::run({"ffmpeg", "-y", "-loglevel", "error", "-i", input, "-filter:a", atempoFilter(factors), output},
                              opts);
        if (r && r->ok()) return {};
        return copyFile(input, output);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

// ---- synthesis into a named file ----

Result<void> generateToFile(const config::Config& cfg, std::string_view text, std::string_view language,
                            const std::string& out_path) {
    try {
        auto assets = resolveAssets(cfg.tts_assets_dir);
        if (!assets) return fail(Error::AssetsNotFound);
        auto engine = initWithFallback(*assets);
        if (!engine) return fail(engine.error());
        auto audio = engine->generate(text, language, voiceOf(cfg), cfg.tts_steps);
        if (!audio) return fail(audio.error());
        const std::string raw = out_path + ".raw.wav";
        Result<void> rc = writeWav(raw, audio->samples, audio->sample_rate);
        if (rc) rc = respeed(raw, out_path, 1.3f);
        ::unlink(raw.c_str());
        return rc;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

// ---- native speak path ----

float ttsSpeed() {
    constexpr float kDefault = 1.3f;
    const char* env = std::getenv("VELMORANYORN_TTS_SPEED");
    if (!env) return kDefault;
    std::string t(strutil::trim(env));
    if (t.empty()) return kDefault;
    float v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return kDefault;
    // Zero, negative and infinite tempos cannot be played back: treated as unset.
    if (!std::isfinite(v) || v <= 0.0f) return kDefault;
    return v;
}

Result<fsutil::TempDir> makeSpeechDir() { return fsutil::TempDir::make("velmoranyorn-tts-"); }

Result<void> play(const std::string& path) {
    const std::vector<std::vector<std::string>> players = {
        {"paplay", path},
        {"aplay", "-q", path},
        {"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", path},
    };
    // A player takes as long as the audio lasts: twice its length (a WAV has at least 16 kB per
    // second of audio) and 30 s to open the device.
    process::Options opts;
    opts.timeout_ms = process::limitMs(30000, process::fileBytes(path), 2000.0 / 16000.0);
    for (const auto& argv : players) {
        auto r = process::run(argv, opts);
        if (r && r->ok()) return {};
        if (!r && r.error() == Error::Cancelled) return fail(Error::Cancelled);
    }
    return fail(Error::OrtFailure);
}

Result<void> speak(const config::Config& cfg, std::string_view text, std::string_view lang) {
    try {
        auto assets = resolveAssets(cfg.tts_assets_dir);
        if (!assets) return fail(Error::AssetsNotFound);
        Engine::Audio audio;
        {
            std::lock_guard<std::mutex> lock(g_engine_mutex);
            auto engine = acquireEngine(*assets);
            if (!engine) return fail(engine.error());
            auto a = (*engine)->generate(text, lang, voiceOf(cfg), cfg.tts_steps);
            g_last_use_ms = nowMs();
            if (!a) return fail(a.error());
            audio = std::move(*a);
        }
        // A private folder: ffmpeg -y and the players only ever write where nobody else can
        // plant a link.
        auto dir = makeSpeechDir();
        if (!dir) return fail(dir.error());
        const std::string raw = dir->file("speech.raw.wav");
        const std::string out = dir->file("speech.wav");
        Result<void> rc = writeWav(raw, audio.samples, audio.sample_rate);
        if (rc) rc = respeed(raw, out, ttsSpeed());
        if (rc) rc = play(out);
        return rc;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace supertonic
