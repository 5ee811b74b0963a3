/*
 * Runs a listener thread that cuts microphone audio into utterances by loudness, has a backend
 * recognize them, and turns matched words into a pending trigger for another thread to take.
 * Controller owns the thread and the State both sides share: paused and stop steer the listener,
 * idle tells that the microphone is free, and pending holds one trigger. Each sleep rests on a
 * sequence counter used as a futex word, which is raised after its flag is stored. A match pauses
 * the listener, which then stays silent until setPaused(false).
 */
#include "voice_activation.hpp"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <new>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"

namespace voice_activation {

std::string_view triggerName(Trigger t) {
    switch (t) {
        case Trigger::transcribe: return "transcribe";
        case Trigger::command: return "command";
        case Trigger::research: return "research";
        case Trigger::none: break;
    }
    return "none";
}

// ---------------------------------------------------------------- matcher

namespace {

// ASCII only, whatever the locale. The bytes of accented letters count as separators in
// normalizeText.
bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Calls fn(word) for each space-separated word; stops early when fn returns true.
template <typename Fn>
bool anyWord(std::string_view text, Fn fn) {
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(' ', i);
        if (j == std::string_view::npos) j = text.size();
        // Two spaces in a row give an empty piece, which is skipped.
        if (j > i && fn(text.substr(i, j - i))) return true;
        i = j + 1;
    }
    return false;
}

}  // namespace

// Lowers ASCII letters and turns each run of other bytes, digits included, into one space: "Hey,
// Yorn 2!" becomes "hey yorn". The result is a view into buf, so it lives no longer than buf, and
// text that does not fit is cut off.
std::string_view normalizeText(std::string_view text, std::span<char> buf) {
    size_t n = 0;
    bool last_space = true;  // so that nothing starts with a space
    for (unsigned char c : text) {
        if (isLetter(c)) {
            if (n == buf.size()) break;
            // Setting bit 0x20 lowers an ASCII letter ('Y' 0x59 becomes 'y' 0x79) and leaves a
            // lower-case one alone. It holds for letters only, hence the test before.
            buf[n++] = static_cast<char>(c | 0x20);
            last_space = false;
        } else if (!last_space && n < buf.size()) {
            buf[n++] = ' ';
            last_space = true;
        }
    }
    while (n > 0 && buf[n - 1] == ' ') --n;
    return {buf.data(), n};
}

// Whole words only: "commander" does not contain the token "command".
bool containsToken(std::string_view norm, std::string_view word) {
    return anyWord(norm, [&](std::string_view w) { return w == word; });
}

// Finds the phrase only at word boundaries. Both arguments must come from normalizeText or be
// written in its form, since a space is the only boundary known here.
bool containsPhrase(std::string_view norm, std::string_view phrase) {
    if (norm.empty()) return false;
    if (norm == phrase) return true;
    size_t from = 0;
    while (from <= norm.size()) {
        size_t pos = norm.find(phrase, from);
        if (pos == std::string_view::npos) return false;
        size_t end = pos + phrase.size();
        bool starts = pos == 0 || norm[pos - 1] == ' ';
        bool ends = end == norm.size() || norm[end] == ' ';
        if (starts && ends) return true;
        // A hit inside a longer word does not end the search: for "hey" in "they hey" the hit at 1
        // is refused and the one at 5 accepted.
        from = pos + 1;
    }
    return false;
}

// Accepts the word loosely, to allow for what a recognizer may write: words of 3 to 8 letters
// starting with "yor" pass, so "york" does and "yorkshire" (9) does not. The fixed phrases below
// pass too.
bool containsYornLike(std::string_view norm) {
    bool word = anyWord(norm, [](std::string_view w) {
        if (w == "yorn" || w == "yorr" || w == "yoror" || w == "yorner") return true;
        return w.size() >= 3 && w.size() <= 8 && w.starts_with("yor") && w != "yorning";
    });
    if (word) return true;
    return containsPhrase(norm, "five four") || containsPhrase(norm, "i yorr") ||
           containsPhrase(norm, "h yorr");
}

// The looser matches apply only when the configured phrase is exactly one of these three. "hey
// velmoran" is then met by "velmoran" alone; other phrases must appear as configured.
bool wakeAliasMatches(std::string_view norm, std::string_view norm_phrase) {
    if (norm_phrase == "yorn" || norm_phrase == "hey yorn") return containsYornLike(norm);
    if (norm_phrase == "hey velmoran") return containsPhrase(norm, "velmoran");
    return false;
}

// Tries each entry of a list separated by commas or line breaks. A comma therefore cannot be part
// of a phrase: "Hey, Yorn" is two entries, and "hey" alone would then match.
bool matchesConfiguredWakeWord(std::string_view norm, std::string_view wake_words) {
    size_t i = 0;
    while (i <= wake_words.size()) {
        size_t j = wake_words.find_first_of(",\r\n", i);
        if (j == std::string_view::npos) j = wake_words.size();
        std::string_view piece = wake_words.substr(i, j - i);
        i = j + 1;
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (piece.empty()) continue;
        char buf[kPhraseNormCap];
        // Brought to the same form as the transcript, so case and punctuation in the setting do
        // not matter.
        std::string_view phrase = normalizeText(piece, buf);
        // An entry without ASCII letters, such as "123", leaves nothing to match.
        if (phrase.empty()) continue;
        if (containsPhrase(norm, phrase) || wakeAliasMatches(norm, phrase)) return true;
    }
    return false;
}

// The order decides when several match: "hey yorn research this" gives research, not transcribe.
// "research" and "command" work without a wake word and whatever the configured list holds.
Trigger matchWakeTrigger(std::string_view transcript, std::string_view wake_words) {
    char buf[kTranscriptNormCap];
    std::string_view norm = normalizeText(transcript, buf);
    if (containsToken(norm, "research")) return Trigger::research;
    if (containsToken(norm, "command")) return Trigger::command;
    if (matchesConfiguredWakeWord(norm, wake_words)) return Trigger::transcribe;
    return Trigger::none;
}

// A recognition error and a transcript without a match are different results: the listener gives
// them different cooldowns.
Result<Trigger> detectTrigger(const Backend& b, std::span<const float> samples, std::string_view wake_words) {
    if (samples.empty()) return fail(Error::EmptyAudio);
    auto text = b.recognize(b.ctx, samples);
    if (!text) return fail(text.error());
    Trigger t = matchWakeTrigger(*text, wake_words);
    if (t != Trigger::none) {
        logging::info("voice activation matched ", triggerName(t), " from \"", *text, "\"");
    } else if (!strutil::trim(*text).empty()) {
        logging::info("voice activation heard \"", *text, "\" (no wake match)");
    }
    return t;
}

// Monotonic time, so cooldowns and idle limits measured with it do not jump when the wall clock is
// set. The unused pointer fits the way the listener calls nowMs and sleepMs.
int64_t systemNowMs(void*) { return fsutil::monoMs(); }
void systemSleepMs(void*, int64_t ms) { fsutil::sleepMs(ms); }

// ---------------------------------------------------------------- settings

Counts countsFor(uint32_t sample_rate) {
    // Widened to 64 bits because r * 2200 would overflow 32 bits for large rates. At 16000 Hz the
    // counts are 1280, 2880, 3520 and 35200 samples; the lower bounds keep them usable at tiny
    // rates (rate 0 gives 1, 1, 1 and 4).
    const uint64_t r = sample_rate;
    Counts c{};
    c.chunk = std::max<uint64_t>(1, r * 80 / 1000);
    c.lookback = std::max<uint64_t>(c.chunk, r * 180 / 1000);
    c.min_utterance = std::max<uint64_t>(c.chunk, r * 220 / 1000);
    c.max_utterance = std::max<uint64_t>(4 * c.chunk, r * 2200 / 1000);
    return c;
}

bool envFlag(const char* name) { return strutil::envTruthy(name); }

int64_t envSecs(const char* name, int64_t def) { return strutil::envInt(name, def); }

// Zero or less means the model is never unloaded for idleness. Values too large for milliseconds
// are capped instead of overflowing.
int64_t idleLimitMs(int64_t secs) {
    if (secs <= 0) return 0;
    if (secs > INT64_MAX / 1000) return INT64_MAX;
    return secs * 1000;
}

// ---------------------------------------------------------------- shared state

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "futex words must be plain 32-bit integers");

uint32_t* futexAddr(std::atomic<uint32_t>& w) { return reinterpret_cast<uint32_t*>(&w); }

// Waits while the word still holds `seen`, at most `timeout_ms` (negative: no limit). Wake-ups
// may be spurious; callers check their condition again.
void futexWait(std::atomic<uint32_t>& w, uint32_t seen, int64_t timeout_ms) {
    timespec ts{};
    timespec* tp = nullptr;
    if (timeout_ms >= 0) {
        // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part must stay below one second.
        ts.tv_sec = static_cast<time_t>(timeout_ms / 1000);
        ts.tv_nsec = static_cast<long>((timeout_ms % 1000) * 1000000);
        tp = &ts;
    }
    // The kernel compares the word with `seen` before it sleeps, so a change made just before this
    // call returns at once and is not missed. The result is ignored because callers look at their
    // flags again.
    syscall(SYS_futex, futexAddr(w), FUTEX_WAIT_PRIVATE, seen, tp, nullptr, 0);
}

// The timeout is relative and must not be negative; waitUntilIdle calls this only with time left.
void futexWaitNs(std::atomic<uint32_t>& w, uint32_t seen, int64_t timeout_ns) {
    timespec ts{static_cast<time_t>(timeout_ns / 1000000000), static_cast<long>(timeout_ns % 1000000000)};
    syscall(SYS_futex, futexAddr(w), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

// Wakes at most one waiter. That is enough for wake_seq, on which only the listener thread sleeps.
void futexWakeOne(std::atomic<uint32_t>& w) {
    syscall(SYS_futex, futexAddr(w), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void signalIdle(State& s) {
    // The flag goes first: a waiter that sees the new sequence number must also find idle set, or
    // it could go back to sleep on it.
    s.idle.store(true, std::memory_order_release);
    s.idle_seq.fetch_add(1, std::memory_order_acq_rel);
    futexWakeOne(s.idle_seq);
}

bool pausedOrStopped(const State& s) {
    return s.paused.load(std::memory_order_acquire) || s.stop.load(std::memory_order_acquire);
}

// Sleeps without a time limit while paused. It may return with the pause still on, so the caller
// goes through its loop again.
void waitForStateChange(State& s) {
    auto paused_not_stopped = [&] {
        return s.paused.load(std::memory_order_acquire) && !s.stop.load(std::memory_order_acquire);
    };
    if (!paused_not_stopped()) return;
    // Read before the second look at the flags. A resume or stop that comes after that look
    // changes the word, and futexWait then returns at once.
    uint32_t seen = s.wake_seq.load(std::memory_order_acquire);
    if (!paused_not_stopped()) return;
    futexWait(s.wake_seq, seen, -1);
}

// Like waitForStateChange but for the opposite state and with a limit: a pause or stop cuts the
// sleep short.
void interruptibleIdleSleep(State& s, int64_t ms) {
    if (pausedOrStopped(s)) return;
    uint32_t seen = s.wake_seq.load(std::memory_order_acquire);
    if (pausedOrStopped(s)) return;
    futexWait(s.wake_seq, seen, ms);
}

// To be called after paused or stop has been stored; raising the counter first could let the
// listener look, see the old flag and sleep.
void announceToListener(State& s) {
    s.wake_seq.fetch_add(1, std::memory_order_acq_rel);
    futexWakeOne(s.wake_seq);
}

}  // namespace

void queue(State& s, Trigger t) {
    // Pause before offering the trigger: the main thread can only take it after this store,
    // so the resume at the start of the action it runs always lands after our pause. The other
    // order (offer, then pause) lets a fast action resume first and leaves the listener paused
    // with nobody to wake it.
    s.paused.store(true, std::memory_order_seq_cst);
    uint8_t expected = 0;
    // Succeeds only on an empty slot (0): a trigger not yet taken stays, and the newer one is
    // dropped.
    s.pending.compare_exchange_strong(expected, static_cast<uint8_t>(t), std::memory_order_seq_cst);
}

// Keeps the newest `keep` samples, oldest first. With 2880 kept and chunks of 1280, the third
// chunk makes 3840, so the oldest 960 go.
void pushLookback(std::vector<float>& lookback, std::span<const float> chunk, size_t keep) {
    if (chunk.size() >= keep) {
        lookback.assign(chunk.end() - static_cast<ptrdiff_t>(keep), chunk.end());
        return;
    }
    size_t total = lookback.size() + chunk.size();
    // total - keep is less than the lookback size here, because the chunk alone is shorter than
    // keep.
    if (total > keep) lookback.erase(lookback.begin(), lookback.begin() + static_cast<ptrdiff_t>(total - keep));
    lookback.insert(lookback.end(), chunk.begin(), chunk.end());
}

float windowRms(std::span<const float> chunk) {
    // Avoids dividing by zero; an empty window counts as silent.
    if (chunk.empty()) return 0.0f;
    double sum = 0.0;
    for (float x : chunk) sum += static_cast<double>(x) * static_cast<double>(x);
    return static_cast<float>(std::sqrt(sum / static_cast<double>(chunk.size())));
}

// ---------------------------------------------------------------- listener thread

namespace {

// Root mean square at which a chunk counts as loud; a chunk exactly at the limit does too.
constexpr float kLoudRms = 0.015f;
// With chunks of 80 ms this is about 400 ms of quiet.
constexpr int kQuietChunksToEnd = 5;
constexpr int64_t kCooldownAfterRecognitionMs = 1800;
constexpr int64_t kCooldownAfterFailureMs = 1200;
constexpr int64_t kRetryOpenMs = 500;
constexpr int64_t kRetryReadMs = 150;
constexpr int64_t kEmptyReadWaitMs = 80;

// The listening state machine, touched only by the listener thread apart from the shared State. It
// is either gathering lookback or, with in_speech set, an utterance. running implies open, and
// both flags must follow the backend calls for a later pass to know what to redo.
struct Listener {
    State& s;
    const config::Config& cfg;
    Backend& b;
    Counts c;
    bool cuda = false;
    int64_t idle_limit_ms = 0;

    bool loaded = false;
    bool open = false;
    bool running = false;
    std::vector<float> lookback;
    std::vector<float> utterance;
    bool in_speech = false;
    int silence = 0;
    // An utterance that ends before this time is dropped unrecognized.
    int64_t cooldown_end = 0;
    // Start of the idle period after which the model is unloaded; threadMain sets it once the
    // model is first loaded.
    int64_t last_recognition = 0;

    Listener(State& st, const config::Config& cf, Backend& be) : s(st), cfg(cf), b(be), c(countsFor(cf.sample_rate)) {}

    int64_t now() { return b.nowMs(b.ctx); }

    // Leaves the device open, so the next pass only has to start it again.
    void stopStream() {
        if (open && running) b.stopCapture(b.ctx);
        running = false;
    }
    // Clears running too, so that the next pass opens and starts from the beginning.
    void closeCapture() {
        if (open) b.closeCapture(b.ctx);
        open = false;
        running = false;
    }
    void dropUtterance() {
        lookback.clear();
        utterance.clear();
        in_speech = false;
        silence = 0;
    }

    // Ends the utterance in `utterance`; false when the pass is to end here.
    bool endUtterance() {
        // Taken before recognition, so the cooldowns below run from the end of the speech. A
        // recognition that takes 2000 ms has already used up its 1800 ms.
        int64_t t = now();
        // The stream keeps running during a cooldown: only the utterance is thrown away.
        if (t < cooldown_end) {
            dropUtterance();
            return true;
        }
        // Must precede signalIdle, since idle promises waiters that the microphone is free. The
        // next unpaused pass starts the stream again.
        stopStream();
        signalIdle(s);  // the microphone is free while we recognize
        // A pause may have come while the utterance was gathered; ending the pass lets the next
        // one handle it before any recognition.
        if (s.paused.load(std::memory_order_acquire)) {
            dropUtterance();
            return false;
        }
        // The model may have been unloaded for idleness. The utterance is already held in memory,
        // so the speech that brings the model back is still recognized.
        if (!loaded) {
            auto r = b.loadRecognizer(b.ctx, *cfg.model_path, cuda);
            if (!r) {
                logging::warn("voice activation model reload failed: ", r.error());
                // Without this pause, a model that cannot load would be tried again at each burst
                // of sound.
                cooldown_end = t + kCooldownAfterFailureMs;
                dropUtterance();
                return true;
            }
            loaded = true;
        }
        auto trig = detectTrigger(b, utterance, cfg.wake_words);
        if (!trig) {
            cooldown_end = t + kCooldownAfterFailureMs;
        } else {
            // Looked at again because recognition takes time: if another thread paused the
            // listener meanwhile, the match is dropped.
            if (*trig != Trigger::none && !s.paused.load(std::memory_order_acquire)) queue(s, *trig);
            cooldown_end = t + kCooldownAfterRecognitionMs;
        }
        // Read afresh, so the idle time counts from the end of the recognition and not from its
        // start.
        last_recognition = now();
        lookback.clear();
        utterance.clear();
        in_speech = false;
        return true;
    }

    // One step of the loop, handling at most one chunk. Every early return leads back to the stop
    // check in threadMain, so steps that fail just leave the flags for the next pass to retry.
    void pass() {
        if (s.stop.load(std::memory_order_acquire)) return;

        // Never in the middle of an utterance, which is about to need the model. endUtterance
        // loads it again when speech returns.
        if (idle_limit_ms > 0 && loaded && !in_speech && now() - last_recognition >= idle_limit_ms) {
            b.unloadRecognizer(b.ctx);
            loaded = false;
            logging::info("voice activation: model unloaded after idle");
        }

        if (s.paused.load(std::memory_order_acquire)) {
            // The stream stops before idle is signalled and before the sleep, so a thread that
            // paused us can take the microphone. Collected audio is cleared so that sound from
            // before the pause is not joined to sound after it.
            stopStream();
            lookback.clear();
            utterance.clear();
            signalIdle(s);
            waitForStateChange(s);
            in_speech = false;
            silence = 0;
            return;
        }

        if (!open) {
            auto r = b.openCapture(b.ctx, cfg.sample_rate, cfg.audio_device);
            if (!r) {
                logging::warn("voice activation capture init failed: ", r.error());
                // No stream is running, so a waiter need not sit through the retry delay.
                signalIdle(s);
                b.sleepMs(b.ctx, kRetryOpenMs);
                return;
            }
            open = true;
            running = false;
        }
        if (!running) {
            auto r = b.startCapture(b.ctx);
            if (!r) {
                logging::warn("voice activation capture start failed: ", r.error());
                closeCapture();
                signalIdle(s);
                b.sleepMs(b.ctx, kRetryOpenMs);
                return;
            }
            running = true;
            // Set only after a successful start: from here the microphone is in use until the next
            // signalIdle.
            s.idle.store(false, std::memory_order_release);
        }

        auto read = b.readChunk(b.ctx, c.chunk);
        if (!read) {
            logging::warn("voice activation read failed: ", read.error());
            closeCapture();
            signalIdle(s);
            b.sleepMs(b.ctx, kRetryReadMs);
            return;
        }
        // A pause that came during the read makes this chunk worthless; the next pass stops the
        // stream.
        if (s.paused.load(std::memory_order_acquire)) return;
        std::span<const float> chunk = *read;
        if (chunk.empty()) {
            // Nothing to read yet: waiting here keeps the loop from spinning, and a pause or stop
            // still gets through at once.
            interruptibleIdleSleep(s, kEmptyReadWaitMs);
            return;
        }

        bool loud = windowRms(chunk) >= kLoudRms;
        if (in_speech) {
            // Quiet chunks are kept as well, so gaps between words stay in the audio given to the
            // recognizer.
            utterance.insert(utterance.end(), chunk.begin(), chunk.end());
            silence = loud ? 0 : silence + 1;
            // The length is checked after adding, so it may overshoot by less than a chunk: with a
            // full lookback at 16000 Hz an utterance of 4160 samples grows in steps of 1280 and
            // ends at 36160, not 35200.
            if (silence >= kQuietChunksToEnd || utterance.size() >= c.max_utterance) {
                if (!endUtterance()) return;
            }
        } else if (loud) {
            // The audio kept from before the first loud chunk goes in front, so a soft start of
            // the first word is not lost.
            utterance.assign(lookback.begin(), lookback.end());
            utterance.insert(utterance.end(), chunk.begin(), chunk.end());
            lookback.clear();
            in_speech = true;
            silence = 0;
        } else {
            pushLookback(lookback, chunk, c.lookback);
        }
        // Quiet chunks count only once the utterance holds the minimum length.
        if (in_speech && utterance.size() < c.min_utterance) silence = 0;
    }
};

}  // namespace

// Body of the listener thread: checks the settings, loads the model, then runs passes until stop.
// The first signalIdle comes before the early returns, so a listener that never starts does not
// hold up waitUntilIdle.
void threadMain(State& s, const config::Config& cfg, Backend& b) {
    signalIdle(s);
    if (!cfg.voice_activation_enabled) return;
    if (!cfg.model_path || cfg.model_path->empty()) {
        logging::warn("voice activation disabled: no local model configured");
        return;
    }
    // Only a warning: the chunk and utterance lengths are worked out from the actual rate.
    if (cfg.sample_rate != 16000) {
        logging::warn("voice activation expects 16000 Hz audio, got ", cfg.sample_rate);
    }
    Listener L(s, cfg, b);
    L.cuda = envFlag("VELMORANYORN_WAKEWORD_CUDA");
    L.idle_limit_ms = idleLimitMs(envSecs("VELMORANYORN_WAKEWORD_IDLE_UNLOAD_SECS", 300));
    // Loaded before listening starts, so an unusable model disables the feature here instead of
    // failing at the first utterance.
    if (auto r = b.loadRecognizer(b.ctx, *cfg.model_path, L.cuda); !r) {
        logging::warn("voice activation disabled: model init failed: ", r.error());
        return;
    }
    L.loaded = true;
    L.last_recognition = L.now();
    logging::info("voice activation listening for transcribe wake words \"", cfg.wake_words,
                  "\" plus command/research");
    while (!s.stop.load(std::memory_order_acquire)) L.pass();
    signalIdle(s);
    L.closeCapture();
    // An idle unload may have released it already.
    if (L.loaded) b.unloadRecognizer(b.ctx);
}

// ---------------------------------------------------------------- controller

Controller::Controller(Controller&& o) noexcept : state(o.state), thread(std::move(o.thread)) { o.state = nullptr; }

Controller& Controller::operator=(Controller&& o) noexcept {
    if (this != &o) {
        // Ends and joins the listener this object already had before its state pointer is
        // overwritten. The moved State keeps its address, so the other thread's reference to it
        // stays valid.
        deinit();
        state = o.state;
        thread = std::move(o.thread);
        o.state = nullptr;
    }
    return *this;
}

Controller::~Controller() { deinit(); }

// Takes over the backend: its destroy callback, if set, is called here on failure or by the thread
// when it ends, so the caller must not call it. cfg is kept by pointer and has to outlive the
// thread.
Result<Controller> Controller::start(const config::Config& cfg, Backend backend) {
    auto destroyBackend = [&] {
        if (backend.destroy) backend.destroy(backend.ctx);
    };
    long page = sysconf(_SC_PAGESIZE);
    // One private page, so State has to fit into it; deinit unmaps the same size.
    void* mem = mmap(nullptr, static_cast<size_t>(page > 0 ? page : 4096), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        destroyBackend();
        return fail(Error::OutOfMemory);
    }
    Controller ctl;
    ctl.state = new (mem) State();
    State* st = ctl.state;
    const config::Config* cp = &cfg;
    auto t = threads::start([st, cp, backend]() mutable {
        try {
            threadMain(*st, *cp, backend);
        } catch (const std::bad_alloc&) {
            logging::warn("voice activation stopped: ", Error::OutOfMemory);
            // The listener is gone after this, so nobody should wait for it to let go of the
            // microphone.
            signalIdle(*st);
        }
        if (backend.destroy) backend.destroy(backend.ctx);
    });
    if (!t) {
        destroyBackend();
        // Only the two resource errors are passed on as they are; others become Unexpected.
        return fail(t.error() == Error::OutOfMemory || t.error() == Error::SystemResources ? t.error()
                                                                                              : Error::Unexpected);
    }
    ctl.thread = std::move(*t);
    return ctl;
}

// Returns without waiting for the listener. To use the microphone after pausing, follow it with
// waitUntilIdle.
void Controller::setPaused(bool p) {
    if (!state) return;
    state->paused.store(p, std::memory_order_seq_cst);
    announceToListener(*state);
}

// True once the listener reports idle, false when the time is up or a stop signal came. Without a
// state there is no listener, so nothing holds the microphone.
bool Controller::waitUntilIdle(int64_t timeout_ms) {
    if (!state) return true;
    State& s = *state;
    const int64_t deadline = fsutil::monoNs() + std::max<int64_t>(timeout_ms, 0) * 1000000;
    for (;;) {
        if (s.idle.load(std::memory_order_acquire)) return true;
        // Read between two looks at idle, so a signalIdle that falls between the second look and
        // the wait is not slept through.
        uint32_t seen = s.idle_seq.load(std::memory_order_acquire);
        if (s.idle.load(std::memory_order_acquire)) return true;
        // A stop signal ends the wait too (it may reach another thread than this one, so the
        // futex is not woken by it: the wait looks in slices).
        if (process::cancelled()) return false;
        int64_t left = deadline - fsutil::monoNs();
        // A last look, in case idle was set just as the time ran out.
        if (left <= 0) return s.idle.load(std::memory_order_acquire);
        futexWaitNs(s.idle_seq, seen, std::min<int64_t>(left, process::kCancelLookMs * 1000000));
    }
}

Trigger Controller::takePending() {
    if (!state) return Trigger::none;
    // Reading and emptying the slot in one step hands each trigger out once.
    uint8_t v = state->pending.exchange(0, std::memory_order_seq_cst);
    return v <= static_cast<uint8_t>(Trigger::research) ? static_cast<Trigger>(v) : Trigger::none;
}

// The order matters: stop is stored before the wake-up, and the join comes before State is
// destroyed and unmapped, as the thread uses it to its end. The join lasts until the current pass
// is over, which may include a recognition. A second call does nothing.
void Controller::deinit() {
    if (!state) return;
    state->stop.store(true, std::memory_order_seq_cst);
    announceToListener(*state);
    thread.join();
    state->~State();
    long page = sysconf(_SC_PAGESIZE);
    munmap(state, static_cast<size_t>(page > 0 ? page : 4096));
    state = nullptr;
}

// Disabled and failed to start look the same to the caller: no controller, and the program goes on
// without voice activation. The backend is used up either way.
std::optional<Controller> maybeStart(const config::Config& cfg, Backend backend) {
    if (!cfg.voice_activation_enabled) {
        if (backend.destroy) backend.destroy(backend.ctx);
        return std::nullopt;
    }
    auto c = Controller::start(cfg, backend);
    if (!c) {
        logging::warn("voice activation start failed: ", c.error());
        return std::nullopt;
    }
    return std::move(*c);
}

}  // namespace voice_activation
