// Microphone capture through ALSA: one non-blocking mono float stream per CaptureState, read by
// a capture thread of its own while recording. The public operations keep the buffer
// bookkeeping; the *Alsa steps and the capture loop are the only device code.
#include "audio.hpp"

#include <alsa/asoundlib.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>

#include "config.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"

namespace audio {

namespace detail {

// The capture thread's state. The thread writes the hold and `written`; the reader takes from
// the hold and advances `taken`. Everything else the thread alone touches until it has been
// joined (gaps, failure), or is an atomic.
struct Live {
    void* handle = nullptr;
    uint32_t rate = 0;
    std::string device;
    std::vector<float> hold;       // ring of kHoldSeconds at the granted rate
    std::vector<float> block;      // the thread's read buffer
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<int> failure{0};   // stored before `written`'s last update is seen as final
    std::atomic<bool> finished{false};  // the thread has ended (release after failure)
    std::atomic<bool> quit{false};
    std::vector<Gap> gaps;
};

void LiveDelete::operator()(Live* l) const { delete l; }

}  // namespace detail

namespace {

using detail::Live;

snd_pcm_t* pcm(void* h) { return static_cast<snd_pcm_t*>(h); }

// The device's ring, in seconds at the granted rate: long enough that a stall of the whole
// process (stopped, swapped out) loses nothing for half a minute. Bounded, because ALSA would
// otherwise pick the largest ring a plugin device allows (hundreds of megabytes, every
// recording touching more of it until all of it is resident).
constexpr snd_pcm_uframes_t kRingSeconds = 32;
// What the capture thread holds for a reader that does not come (a frozen X server, a stalled
// frame loop): a minute and a little more.
constexpr size_t kHoldSeconds = 64;
// The thread reads in blocks of a twentieth of a second, and at most twice as fast as the wall
// clock: a real device never delivers ahead of time, so this only paces a device that delivers
// as fast as it is read (a file device), about as fast as a frame loop used to read it.
constexpr uint32_t kBlocksPerSecond = 20;
constexpr uint64_t kPaceFactor = 2;

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

uint64_t framesIn(int64_t ns, uint32_t rate) {
    return ns <= 0 ? 0 : static_cast<uint64_t>(static_cast<__int128>(ns) * rate / 1000000000LL);
}

std::string quoted(const char* name) { return strutil::cat("\"", name, "\""); }

// Where the user picks another device: the "audio_device" key of the file the settings are read
// from (the settings window has no field for it).
std::string pickAnother() {
    auto file = config::sourcePath();
    return strutil::cat("set \"audio_device\" in ", file ? std::string_view(*file) : "$HOME/.velmoranyorn/config.json",
                        " to another device");
}

// What the user can do about a device that cannot be opened.
std::string openHint(int err) {
    switch (-err) {
        case EBUSY:
            return strutil::cat("; another program holds it: close that program or ", pickAnother());
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return strutil::cat("; no such device here: ", pickAnother());
        case EACCES:
        case EPERM:
            return strutil::cat("; no permission: add your user to the audio group or ", pickAnother());
        default:
            return strutil::cat("; ", pickAnother());
    }
}

// Opens and configures the stream; on success *handle is open and *rate is the granted rate.
// Every failure is logged with the device's name, ALSA's reason and what to do.
Result<void> openAlsa(const char* name, uint32_t* rate, void** handle) {
    snd_pcm_t* h = nullptr;
    if (int rc = snd_pcm_open(&h, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); rc < 0) {
        logging::error("microphone ", quoted(name), " cannot be opened: ", snd_strerror(rc), openHint(rc));
        return fail(Error::AlsaOpenFailed);
    }
    snd_pcm_hw_params_t* params = nullptr;
    if (snd_pcm_hw_params_malloc(&params) < 0 || !params) {
        snd_pcm_close(h);
        return fail(Error::OutOfMemory);
    }
    unsigned int granted = *rate;
    snd_pcm_uframes_t period = 512;
    // A device that refuses mono interleaved float is refused: the read buffer holds exactly that.
    int rc = snd_pcm_hw_params_any(h, params);
    std::string_view step = "has no capture settings";
    if (rc >= 0) {
        step = "does not offer interleaved access";
        rc = snd_pcm_hw_params_set_access(h, params, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    if (rc >= 0) {
        step = "does not offer 32-bit float samples";
        rc = snd_pcm_hw_params_set_format(h, params, SND_PCM_FORMAT_FLOAT_LE);
    }
    if (rc >= 0) {
        step = "does not offer one channel (mono)";
        rc = snd_pcm_hw_params_set_channels(h, params, 1);
    }
    if (rc >= 0) {
        snd_pcm_hw_params_set_rate_near(h, params, &granted, nullptr);
        snd_pcm_hw_params_set_period_size_near(h, params, &period, nullptr);
        snd_pcm_uframes_t most = static_cast<snd_pcm_uframes_t>(granted) * kRingSeconds;
        snd_pcm_hw_params_set_buffer_size_max(h, params, &most);
        // As much of that as the device allows (a hardware ring may be far smaller).
        snd_pcm_uframes_t want = most;
        snd_pcm_hw_params_set_buffer_size_near(h, params, &want);
        step = "refused the settings";
        rc = snd_pcm_hw_params(h, params);
    }
    snd_pcm_hw_params_free(params);
    if (rc < 0) {
        logging::error("microphone ", quoted(name), " ", step, ": ", snd_strerror(rc),
                       "; ", pickAnother(), " (\"default\" or a \"plug:\" device converts)");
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

void closeAlsa(void* h) { snd_pcm_close(pcm(h)); }

// A gap of `frames` at the recording's current end: counted, kept for the note, logged.
void noteLoss(Live& L, uint64_t frames, std::string_view why) {
    if (frames == 0) return;
    uint64_t at = L.written.load(std::memory_order_relaxed) + L.lost.load(std::memory_order_relaxed);
    L.lost.fetch_add(frames, std::memory_order_relaxed);
    try {
        L.gaps.push_back({at, frames});
    } catch (const std::bad_alloc&) {
    }
    logging::warn("microphone ", quoted(L.device.c_str()), ": ", seconds(frames, L.rate), " of audio lost at ",
                  seconds(at, L.rate), " (", why, ")");
}

// Into the hold; what finds no room is lost (the reader has not come for a minute).
void push(Live& L, const float* src, size_t n, uint64_t& overflow) {
    const size_t cap = L.hold.size();
    const uint64_t w = L.written.load(std::memory_order_relaxed);
    const uint64_t room = cap - (w - L.taken.load(std::memory_order_acquire));
    size_t take = static_cast<size_t>(std::min<uint64_t>(room, n));
    if (take < n) {
        overflow += n - take;
    } else if (overflow > 0) {
        // The reader is back: the gap ends here.
        noteLoss(L, overflow, "the recording was not taken from the microphone in time");
        overflow = 0;
    }
    for (size_t i = 0; i < take; ++i) L.hold[(w + i) % cap] = src[i];
    L.written.store(w + take, std::memory_order_release);
}

void captureLoop(Live* Lp) {
    Live& L = *Lp;
    // Termination signals belong to the main thread (its loops look for them).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const size_t block = L.block.size();
    int64_t epoch = nowNs();  // the device's timeline starts again after each recovery
    uint64_t got = 0;         // frames read since epoch
    uint64_t overflow = 0;    // frames that found the hold full, not yet reported
    while (!L.quit.load(std::memory_order_acquire)) {
        const int64_t now = nowNs();
        const uint64_t due = kPaceFactor * framesIn(now - epoch, L.rate) + block;
        if (got >= due) {
            fsutil::sleepNs(1000000000LL / kBlocksPerSecond);
            continue;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block, due - got));
        snd_pcm_sframes_t n = snd_pcm_readi(pcm(L.handle), L.block.data(), want);
        if (n > 0) {
            got += static_cast<uint64_t>(n);
            push(L, L.block.data(), static_cast<size_t>(n), overflow);
            continue;
        }
        if (n == 0 || n == -EAGAIN) {
            snd_pcm_wait(pcm(L.handle), 1000 / kBlocksPerSecond);
            continue;
        }
        if (n == -EPIPE || n == -ESTRPIPE || n == -EINTR) {
            if (int r = snd_pcm_recover(pcm(L.handle), static_cast<int>(n), 1); r < 0) {
                n = r;
            } else {
                // The ring's content went with the recovery: all the device made since the
                // epoch that was not read is missing.
                const int64_t t = nowNs();
                const uint64_t made = framesIn(t - epoch, L.rate);
                if (n != -EINTR) noteLoss(L, made > got ? made - got : 0, "the microphone's buffer overran");
                epoch = t;
                got = 0;
                continue;
            }
        }
        logging::error("microphone ", quoted(L.device.c_str()), " failed: ", snd_strerror(static_cast<int>(n)),
                       "; the recording ends here");
        L.failure.store(static_cast<int>(n), std::memory_order_relaxed);
        break;
    }
    if (overflow > 0) noteLoss(L, overflow, "the recording was not taken from the microphone in time");
    L.finished.store(true, std::memory_order_release);
}

// Moves what the thread has read (at most max) into dst; returns the count.
size_t take(Live& L, float* dst, size_t max) {
    const size_t cap = L.hold.size();
    const uint64_t t = L.taken.load(std::memory_order_relaxed);
    const uint64_t avail = L.written.load(std::memory_order_acquire) - t;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(avail, max));
    for (size_t i = 0; i < n; ++i) dst[i] = L.hold[(t + i) % cap];
    L.taken.store(t + n, std::memory_order_release);
    return n;
}

void endThread(CaptureState& c) {
    if (!c.reader.running) return;
    c.live->quit.store(true, std::memory_order_release);
    c.reader.join();
}

}  // namespace

std::string seconds(uint64_t frames, uint32_t rate) {
    if (rate == 0) return "0.00 s";
    const uint64_t cs = (frames * 100 + rate / 2) / rate;
    return strutil::cat(cs / 100, ".", cs % 100 < 10 ? "0" : "", cs % 100, " s");
}

CaptureState::CaptureState(CaptureState&& o) noexcept
    : buffer(std::move(o.buffer)),
      handle(std::exchange(o.handle, nullptr)),
      read_buf(std::move(o.read_buf)),
      sample_rate(o.sample_rate),
      recording(std::exchange(o.recording, false)),
      rate_warned(o.rate_warned),
      device(std::move(o.device)),
      live(std::move(o.live)),
      reader(std::move(o.reader)),
      gaps(std::move(o.gaps)),
      failure(o.failure) {}

CaptureState& CaptureState::operator=(CaptureState&& o) noexcept {
    if (this != &o) {
        deinit();
        buffer = std::move(o.buffer);
        handle = std::exchange(o.handle, nullptr);
        read_buf = std::move(o.read_buf);
        sample_rate = o.sample_rate;
        recording = std::exchange(o.recording, false);
        rate_warned = o.rate_warned;
        device = std::move(o.device);
        live = std::move(o.live);
        reader = std::move(o.reader);
        gaps = std::move(o.gaps);
        failure = o.failure;
    }
    return *this;
}

CaptureState::~CaptureState() { deinit(); }

Result<CaptureState> CaptureState::init(uint32_t sample_rate, const std::optional<std::string>& device) {
    CaptureState c;
    try {
        c.device = device ? *device : std::string("default");  // NUL-terminated copy
        uint32_t rate = sample_rate;
        if (auto r = openAlsa(c.device.c_str(), &rate, &c.handle); !r) return fail(r.error());
        c.sample_rate = rate;
        c.read_buf.assign(rate / 10, 0.0f);  // one tenth of a second; none below 10 Hz
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);  // c's destructor closes the stream
    }
    return c;
}

Result<void> CaptureState::start() {
    endThread(*this);
    buffer.clear();
    gaps.clear();
    failure = 0;
    recording = true;
    if (auto r = startAlsa(handle); !r) return r;
    if (read_buf.empty()) return {};  // below 10 Hz nothing is ever read
    try {
        if (!live) {
            live.reset(new Live());
            live->hold.assign(static_cast<size_t>(sample_rate) * kHoldSeconds, 0.0f);
            live->block.assign(std::max<size_t>(1, sample_rate / kBlocksPerSecond), 0.0f);
        }
        live->handle = handle;
        live->rate = sample_rate;
        live->device = device;
        live->gaps.clear();
    } catch (const std::bad_alloc&) {
        live.reset();
        return fail(Error::OutOfMemory);
    }
    live->written.store(0, std::memory_order_relaxed);
    live->taken.store(0, std::memory_order_relaxed);
    live->lost.store(0, std::memory_order_relaxed);
    live->failure.store(0, std::memory_order_relaxed);
    live->finished.store(false, std::memory_order_relaxed);
    live->quit.store(false, std::memory_order_relaxed);
    auto t = threads::start([l = live.get()] { captureLoop(l); });
    if (!t) return fail(t.error());
    reader = std::move(*t);
    return {};
}

Result<std::span<const float>> CaptureState::readChunk(size_t max_samples) {
    if (!live || !reader.running) return std::span<const float>();
    // Seen before taking, so that a failure is reported only after everything read before it.
    const bool ended = live->finished.load(std::memory_order_acquire);
    size_t want = max_samples < read_buf.size() ? max_samples : read_buf.size();
    size_t got = take(*live, read_buf.data(), want);
    if (got == 0) {
        if (ended && live->failure.load(std::memory_order_relaxed) != 0) return fail(Error::AlsaReadFailed);
        return std::span<const float>();
    }
    try {
        buffer.insert(buffer.end(), read_buf.begin(), read_buf.begin() + static_cast<ptrdiff_t>(got));
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return std::span<const float>(read_buf.data(), got);
}

AudioBuffer CaptureState::stop() {
    recording = false;
    const bool was_running = reader.running;
    endThread(*this);
    if (handle) stopAlsa(handle);
    if (was_running && live) {
        try {
            // What the thread read and nobody took yet is part of the recording.
            const uint64_t left = live->written.load(std::memory_order_acquire) -
                                  live->taken.load(std::memory_order_relaxed);
            const size_t old = buffer.size();
            buffer.resize(old + static_cast<size_t>(left));
            take(*live, buffer.data() + old, static_cast<size_t>(left));
        } catch (const std::bad_alloc&) {
            logging::warn("microphone: the end of the recording was dropped: ", Error::OutOfMemory);
        }
        gaps.swap(live->gaps);
        failure = live->failure.load(std::memory_order_relaxed);
    }
    return AudioBuffer{std::span<const float>(buffer), sample_rate, 1};
}

uint64_t CaptureState::lostFrames() const { return live ? live->lost.load(std::memory_order_relaxed) : 0; }

int CaptureState::deviceError() const {
    if (!reader.running) return failure;
    return live->finished.load(std::memory_order_acquire) ? live->failure.load(std::memory_order_relaxed) : 0;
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
    endThread(*this);
    if (handle) closeAlsa(handle);
    handle = nullptr;
    recording = false;
    live.reset();
    std::vector<float>().swap(buffer);
    std::vector<float>().swap(read_buf);
}

std::string lossNote(const CaptureState& c) {
    std::string note;
    for (const Gap& g : c.gaps)
        note += strutil::cat(seconds(g.frames, c.sample_rate), " of audio lost at ", seconds(g.at, c.sample_rate),
                             " (the microphone was not read in time)\n");
    if (c.failure != 0)
        note += strutil::cat("the recording ended early: microphone \"", c.device, "\" failed: ",
                             snd_strerror(c.failure), "\n");
    return note;
}

namespace {

// libasound's error hook. Its own default prefixes "ALSA lib {file}:{line}:({function}) " and
// appends ": {description}" for a non-zero err; the log keeps the message and the description.
// The message names devices and configuration values, outside text: it is formatted whole and
// redacted before it is cut to 1023 bytes.
void onLibraryMessage(const char*, int, const char*, int err, const char* fmt, ...) {
    constexpr size_t kMessageMax = 1023;
    char text[kMessageMax + 1];
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    const int n = std::vsnprintf(text, sizeof text, fmt ? fmt : "", args);
    va_end(args);
    std::string whole;
    std::string_view msg;
    try {
        if (n > 0 && static_cast<size_t>(n) >= sizeof text) {
            whole.resize(static_cast<size_t>(n) + 1);
            const int m = std::vsnprintf(whole.data(), whole.size(), fmt, again);
            whole.resize(m < 0 ? 0 : std::min(static_cast<size_t>(m), static_cast<size_t>(n)));
        } else {
            whole.assign(text, n < 0 ? 0 : static_cast<size_t>(n));
        }
        whole = logging::preview(whole, kMessageMax);
        msg = whole;
    } catch (const std::bad_alloc&) {
        msg = "(a message longer than the memory left)";
    }
    va_end(again);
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
