// The wake-word listener: utterance segmentation on scripted audio with a fake clock and
// recognizer, cooldowns, idle unload, failure retries, and the pause / resume / stop handshake
// with the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/fsutil.hpp"
#include "platform/process.hpp"
#include "voice_activation.hpp"

namespace va = voice_activation;
using va::Trigger;

namespace {

// Runs the wake-word listener against a scripted microphone, clock and recognizer, so timing and
// failures are exact. A read takes the next Step and moves the fake clock; with the script used up
// it asks `endless` for audio or, without one, sets the stop flag that ends the run. The first
// tests call threadMain on their own thread through runSync and compare calls, logs and utterance
// sizes. The later ones start a Controller with a real thread and poll shared counters in real
// time, which is why the call list is locked and the read counter is atomic.
std::vector<float> loud(size_t n = 1280, float amp = 0.1f) { return std::vector<float>(n, amp); }
std::vector<float> quiet(size_t n = 1280) { return std::vector<float>(n, 0.0f); }

// A scripted microphone, clock and recognizer behind the listener's seam.
struct Fake {
    // One read: it yields samples, or fails when err is set, and moves the clock in both cases.
    struct Step {
        std::vector<float> samples;
        std::optional<Error> err;
        // 80 ms is the length of the default chunk at 16000 Hz: 1280 / 16000 = 0.08 s.
        int64_t advance_ms = 80;
    };
    // Guards the script, the calls and the recognized sizes inside the callbacks. add() does not
    // take it, so a script is filled before the listener runs.
    std::mutex mu;
    std::deque<Step> script;
    // Threaded tests: what a read brings once the script is used up (default: stop the thread).
    std::function<std::vector<float>()> endless;
    // Needed only when a read finds neither script nor `endless`. runSync sets it before the run,
    // but Running sets it after the thread has started, so threaded tests must supply `endless`.
    va::State* state = nullptr;
    std::atomic<int64_t> now{0};
    // Owns the samples behind the span that readChunk returns; the next read that yields audio
    // replaces them.
    std::vector<float> current;
    std::vector<std::string> calls;
    std::vector<size_t> recognized;  // sizes of the utterances handed to the recognizer
    std::function<Result<std::string>(std::span<const float>)> recognizer =
        [](std::span<const float>) -> Result<std::string> { return std::string(); };
    // The failure counters are used up one per failing call, so 1 means that the first try fails
    // and the next succeeds.
    int open_failures = 0;
    int start_failures = 0;
    // The first load is exempt, so the listener can start and the failure hits a reload after an
    // idle unload.
    int load_failures_after_first = 0;
    std::atomic<int> reads{0};

    void note(std::string c) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(c));
    }
    // Takes the same mutex as note(), which is not recursive, so code already holding mu must walk
    // `calls` directly.
    int count(const std::string& c) {
        std::lock_guard lk(mu);
        return static_cast<int>(std::count(calls.begin(), calls.end(), c));
    }
    void add(std::vector<float> s, int times = 1, int64_t advance = 80) {
        for (int i = 0; i < times; ++i) script.push_back({s, std::nullopt, advance});
    }

    static Fake& of(void* ctx) { return *static_cast<Fake*>(ctx); }
    // The callbacks capture nothing and find this object through ctx, so the Fake must stay in
    // place and outlive the listener that uses the backend.
    va::Backend backend() {
        va::Backend b;
        b.ctx = this;
        b.openCapture = [](void* c, uint32_t, const std::optional<std::string>&) -> Result<void> {
            auto& f = of(c);
            // The call is noted before the failure is decided, so failed attempts show up in
            // `calls` too.
            f.note("open");
            if (f.open_failures > 0) {
                --f.open_failures;
                return fail(Error::AlsaOpenFailed);
            }
            return {};
        };
        b.startCapture = [](void* c) -> Result<void> {
            auto& f = of(c);
            f.note("start");
            if (f.start_failures > 0) {
                --f.start_failures;
                return fail(Error::AlsaPrepareFailed);
            }
            return {};
        };
        b.stopCapture = [](void* c) { of(c).note("stop"); };
        b.closeCapture = [](void* c) { of(c).note("close"); };
        b.readChunk = [](void* c, size_t max) -> Result<std::span<const float>> {
            auto& f = of(c);
            f.reads++;
            Step st;
            bool scripted = false;
            {
                // The lock covers just the removal of the step. `endless` runs outside it, because
                // it may sleep or block while the test thread calls count().
                std::lock_guard lk(f.mu);
                if (!f.script.empty()) {
                    st = std::move(f.script.front());
                    f.script.pop_front();
                    scripted = true;
                }
            }
            if (!scripted) {
                if (!f.endless) {
                    // The empty span that follows carries no audio and the clock stays put, so
                    // ending the run cannot complete an utterance.
                    f.state->stop.store(true);  // script done: end the thread
                    return std::span<const float>();
                }
                st.samples = f.endless();
            }
            // Comes before the error check, so a failing read takes its scripted time as well.
            f.now += st.advance_ms;
            if (st.err) return fail(*st.err);
            // A step must fit the chunk the listener asked for; at 44100 Hz, for instance, that
            // allows 3528 samples.
            EXPECT_LE(st.samples.size(), max);
            f.current = std::move(st.samples);
            return std::span<const float>(f.current);
        };
        b.loadRecognizer = [](void* c, const std::string& path, bool) -> Result<void> {
            auto& f = of(c);
            f.note("load");
            EXPECT_EQ(path, "model.onnx");
            // note() has already counted this load, so the first one sees a count of 1 and cannot
            // fail here.
            if (f.count("load") > 1 && f.load_failures_after_first > 0) {
                --f.load_failures_after_first;
                return fail(Error::OrtFailure);
            }
            return {};
        };
        b.unloadRecognizer = [](void* c) { of(c).note("unload"); };
        b.recognize = [](void* c, std::span<const float> s) -> Result<std::string> {
            auto& f = of(c);
            {
                // The size is stored before the recognizer runs, so failed recognitions count as
                // well. The lock is released first, since a test's recognizer may block for a
                // while.
                std::lock_guard lk(f.mu);
                f.recognized.push_back(s.size());
            }
            return f.recognizer(s);
        };
        b.nowMs = [](void* c) -> int64_t { return of(c).now.load(); };
        // Records the wait without waiting or moving the clock, so retries run at once and their
        // delays appear in `calls`.
        b.sleepMs = [](void* c, int64_t ms) { of(c).note("sleep" + std::to_string(ms)); };
        b.destroy = [](void* c) { of(c).note("destroy"); };
        return b;
    }
};

// The switch and the model path are both needed for the listener to run; later tests take away one
// at a time.
config::Config enabledConfig() {
    config::Config c;
    c.voice_activation_enabled = true;
    c.model_path = "model.onnx";
    return c;
}

// Runs the listener on this thread until the script is used up.
std::string runSync(Fake& f, const config::Config& cfg = enabledConfig()) {
    // The State lives on this stack, so f.state is valid for this run only; another call with the
    // same Fake sets it anew.
    va::State s;
    f.state = &s;
    va::Backend b = f.backend();
    testing::internal::CaptureStderr();
    va::threadMain(s, cfg, b);
    std::string log = testing::internal::GetCapturedStderr();
    // However the listener ends, it must report the microphone as free.
    EXPECT_TRUE(s.idle.load());
    return log;
}

// Polls in real time and returns as soon as p holds, so the limit costs time only on failure. The
// last call to p() catches a condition that came true during the final sleep.
template <typename Pred>
bool eventually(Pred p, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return p();
}

}  // namespace

TEST(WakeListener, CountsFollowTheSampleRate) {
    // The counts are 80, 180, 220 and 2200 ms of samples, rounded down: 44100 Hz gives 3528, 7938,
    // 9702 and 97020. Tiny rates still give at least one sample, so 10 Hz has a chunk of 1 and not
    // 0. At 4000000000 Hz the results no longer fit 32 bits.
    struct Case { uint32_t rate; size_t chunk, lookback, min, max; } cases[] = {
        {16000, 1280, 2880, 3520, 35200},
        {44100, 3528, 7938, 9702, 97020},
        {10, 1, 1, 2, 22},
        {0, 1, 1, 1, 4},
        {4000000000u, 320000000, 720000000, 880000000, 8800000000},
    };
    for (auto& c : cases) {
        auto n = va::countsFor(c.rate);
        EXPECT_EQ(n.chunk, c.chunk) << c.rate;
        EXPECT_EQ(n.lookback, c.lookback) << c.rate;
        EXPECT_EQ(n.min_utterance, c.min) << c.rate;
        EXPECT_EQ(n.max_utterance, c.max) << c.rate;
    }
}

TEST(WakeListener, EnvironmentSwitches) {
    // Case and surrounding white space do not matter, but the accepted words are few: "on" and "2"
    // count as false.
    struct Flag { const char* v; bool want; } flags[] = {
        {"TRUE", true}, {" yes\n", true}, {"1", true}, {"on", false}, {"", false}, {"2", false}};
    for (auto& f : flags) {
        setenv("VY_TEST_WAKE_FLAG", f.v, 1);
        EXPECT_EQ(va::envFlag("VY_TEST_WAKE_FLAG"), f.want) << '"' << f.v << '"';
    }
    // An unset variable is a case of its own beside the empty string in the table.
    unsetenv("VY_TEST_WAKE_FLAG");
    EXPECT_FALSE(va::envFlag("VY_TEST_WAKE_FLAG"));

    // After trimming, the whole text must be an integer that fits 64 bits; "1.5" and the
    // twenty-digit number give the default of 300. Negative values pass through, and idleLimitMs
    // later turns them into 0.
    struct Secs { const char* v; int64_t want; } secs[] = {
        {"60", 60}, {" 0 ", 0}, {"-5", -5}, {"abc", 300}, {"", 300}, {"+7", 7}, {"1.5", 300},
        {"99999999999999999999", 300}};
    for (auto& s : secs) {
        setenv("VY_TEST_WAKE_SECS", s.v, 1);
        EXPECT_EQ(va::envSecs("VY_TEST_WAKE_SECS", 300), s.want) << '"' << s.v << '"';
    }
    unsetenv("VY_TEST_WAKE_SECS");
    EXPECT_EQ(va::envSecs("VY_TEST_WAKE_SECS", 300), 300);

    EXPECT_EQ(va::idleLimitMs(60), 60000);
    EXPECT_EQ(va::idleLimitMs(0), 0);
    EXPECT_EQ(va::idleLimitMs(-5), 0);
    EXPECT_EQ(va::idleLimitMs(INT64_MAX), INT64_MAX);  // saturates instead of wrapping negative
    // The largest number of seconds that still converts exactly; anything above it would overflow
    // when multiplied by 1000.
    EXPECT_EQ(va::idleLimitMs(INT64_MAX / 1000), INT64_MAX / 1000 * 1000);
}

TEST(WakeListener, LoudnessAndLookback) {
    // 0.015 is the loudness threshold. A steady signal exactly at it must not be rounded below it,
    // or it would count as quiet.
    EXPECT_GE(va::windowRms(std::vector<float>(1280, 0.015f)), 0.015f);
    EXPECT_LT(va::windowRms(std::vector<float>(1280, 0.0149f)), 0.015f);
    // The mean of the squares is (9 + 16) / 2 = 12.5.
    EXPECT_FLOAT_EQ(va::windowRms(std::vector<float>{3.0f, -4.0f}), std::sqrt(12.5f));
    // An empty window gives 0 instead of a division by zero.
    EXPECT_EQ(va::windowRms({}), 0.0f);

    std::vector<float> lb;
    va::pushLookback(lb, std::vector<float>{1, 2}, 5);
    va::pushLookback(lb, std::vector<float>{3, 4}, 5);
    va::pushLookback(lb, std::vector<float>{5, 6}, 5);
    // Six samples went into room for five, so the oldest, 1, dropped out.
    EXPECT_EQ(lb, (std::vector<float>{2, 3, 4, 5, 6}));
    // One push larger than the limit replaces everything and itself loses its first sample, 7.
    va::pushLookback(lb, std::vector<float>{7, 8, 9, 10, 11, 12}, 5);
    EXPECT_EQ(lb, (std::vector<float>{8, 9, 10, 11, 12}));
}

TEST(WakeListener, UtteranceSegmentation) {
    // Each row scripts some reads and lists the expected utterance sizes in samples. The first has
    // three quiet chunks, 3840 samples, of which the look-back keeps 2880; ten loud and five quiet
    // chunks follow, making 22080.
    struct Case {
        const char* name;
        std::function<void(Fake&)> script;
        // In the second row, quiet starts to count when the utterance reaches 3520 samples. One
        // loud and two quiet chunks make 3840, so the second quiet chunk is the first of the five,
        // and the total is seven chunks.
        std::vector<size_t> want;
    } cases[] = {
        {"look-back + speech + five quiet chunks",
         [](Fake& f) { f.add(quiet(), 3); f.add(loud(), 10); f.add(quiet(), 5); },
         {2880 + 10 * 1280 + 5 * 1280}},
        {"short speech waits for 220 ms before quiet counts",
         [](Fake& f) { f.add(loud()); f.add(quiet(), 8); },
         {7 * 1280}},
        {"a gap of four quiet chunks does not end speech",
         [](Fake& f) { f.add(quiet(), 3); f.add(loud(), 3); f.add(quiet(), 4); f.add(loud(), 2); f.add(quiet(), 5); },
         {2880 + 14 * 1280}},
        {"exactly the threshold is loud",
         [](Fake& f) { f.add(loud(1280, 0.015f), 3); f.add(quiet(), 5); },
         {8 * 1280}},
        {"continuous sound ends at the maximum, the next chunk starts afresh",
         [](Fake& f) { f.add(quiet(), 3); f.add(loud(), 26 + 28); },
         {2880 + 26 * 1280, 28 * 1280}},
        {"quiet only: nothing", [](Fake& f) { f.add(quiet(), 40); }, {}},
        {"empty reads are not audio",
         [](Fake& f) { f.add(loud()); f.add({}, 3); f.add(quiet(), 6); },
         {7 * 1280}},
    };
    // For the continuous sound the maximum is 35200: 2880 + 25 * 1280 = 34880 is still below it,
    // and the 26th chunk passes it. The next utterance has no look-back and needs 28 chunks, 2240
    // ms, which also outlasts the cooldown of the first.
    for (auto& c : cases) {
        Fake f;
        c.script(f);
        runSync(f);
        EXPECT_EQ(f.recognized, c.want) << c.name;
    }
}

// A recognition is followed by 1800 ms of cooldown even without a wake match, a failed one by 1200
// ms. Dropped utterances do not extend it: if the one ending at 2400 did, the one at 3120 would be
// dropped as well.
TEST(WakeListener, CooldownsAfterRecognitionAndFailure) {
    Fake f;
    int n = 0;
    f.recognizer = [&](std::span<const float>) -> Result<std::string> {
        // The second recognition is the fourth utterance, as two were dropped in between.
        if (++n == 2) return fail(Error::OrtFailure);
        return std::string("nothing here");
    };
    auto utterance = [&] { f.add(loud(), 3); f.add(quiet(), 5); };  // 8 reads = 640 ms
    utterance();             // ends at 640: recognized, cooldown to 2440
    utterance();             // ends at 1280: dropped
    f.add(quiet(), 6);       // 1760
    utterance();             // ends at 2400: dropped (just inside the cooldown)
    f.add(quiet(), 1);       // 2480
    utterance();             // ends at 3120: recognized, fails -> cooldown to 4320
    utterance();             // ends at 3760: dropped
    f.add(quiet(), 6);       // 4240
    utterance();             // ends at 4880: recognized
    std::string log = runSync(f);
    // Three of the six utterances reach the recognizer, the failing one included.
    EXPECT_EQ(f.recognized.size(), 3u);
    EXPECT_NE(log.find("info: voice activation heard \"nothing here\" (no wake match)\n"), std::string::npos) << log;
    // The stream stops for each recognition and the microphone is reported free.
    EXPECT_EQ(f.count("stop"), 3);
    // One start at the beginning and one after each of the three recognitions, all on a device
    // that was opened once.
    EXPECT_EQ(f.count("start"), 4);
    EXPECT_EQ(f.count("open"), 1);
    EXPECT_EQ(f.count("close"), 1);
}

TEST(WakeListener, IdleUnloadAndReload) {
    // Set before the run so that the listener finds it; it is removed afterwards so that later
    // tests get the default limit.
    setenv("VELMORANYORN_WAKEWORD_IDLE_UNLOAD_SECS", "60", 1);
    Fake f;
    // Two reads of 30000 ms bring the clock to 60000, the limit itself. The model is unloaded, and
    // the speech below makes the listener load it again before it can recognize.
    f.add(quiet(), 2, 30000);  // 60 s without a recognition
    f.add(quiet(), 1);
    f.add(loud(), 3);
    f.add(quiet(), 5);
    std::string log = runSync(f);
    unsetenv("VELMORANYORN_WAKEWORD_IDLE_UNLOAD_SECS");
    EXPECT_NE(log.find("info: voice activation: model unloaded after idle\n"), std::string::npos) << log;
    std::lock_guard lk(f.mu);
    // The calls are filtered by hand because the lock is held here and count() would try to take
    // it again.
    std::vector<std::string> model;
    for (auto& c : f.calls)
        if (c == "load" || c == "unload") model.push_back(c);
    EXPECT_EQ(model, (std::vector<std::string>{"load", "unload", "load", "unload"}));  // last: at the end
    EXPECT_EQ(f.recognized.size(), 1u);
}

TEST(WakeListener, IdleUnloadNeverForZeroNegativeOrHugeLimits) {
    for (const char* v : {"0", "-5", "9223372036854775807"}) {
        setenv("VELMORANYORN_WAKEWORD_IDLE_UNLOAD_SECS", v, 1);
        Fake f;
        // Four steps of an eighth of the range bring the clock to about half of INT64_MAX. It
        // cannot overflow, and the saturated huge limit stays out of reach.
        f.add(quiet(), 4, INT64_MAX / 8);
        runSync(f);
        EXPECT_EQ(f.count("unload"), 1) << v;  // only the release at the end
    }
    unsetenv("VELMORANYORN_WAKEWORD_IDLE_UNLOAD_SECS");
}

TEST(WakeListener, ReloadFailureDropsTheUtteranceWithCooldown) {
    setenv("VELMORANYORN_WAKEWORD_IDLE_UNLOAD_SECS", "1", 1);
    Fake f;
    f.load_failures_after_first = 1;
    // One read of 2000 ms passes the limit of one second, so the model is gone before the first
    // speech.
    f.add(quiet(), 1, 2000);
    f.add(loud(), 3);
    f.add(quiet(), 5);        // ends: reload fails, cooldown 1200
    f.add(loud(), 3);
    f.add(quiet(), 5);        // 640 ms later: inside the cooldown, dropped
    // The failed reload at 2640 holds the cooldown until 3840. These ten reads move the clock from
    // 3280 to 4080, so the last utterance, ending at 4720, is heard.
    f.add(quiet(), 10);
    f.add(loud(), 3);
    f.add(quiet(), 5);        // reloads and recognizes
    std::string log = runSync(f);
    unsetenv("VELMORANYORN_WAKEWORD_IDLE_UNLOAD_SECS");
    EXPECT_NE(log.find("warning: voice activation model reload failed: OrtFailure\n"), std::string::npos) << log;
    EXPECT_EQ(f.recognized.size(), 1u);
}

TEST(WakeListener, CaptureFailuresRetry) {
    Fake f;
    f.open_failures = 1;
    f.start_failures = 1;
    // A successful empty read comes before the failing one, so the error strikes a capture that
    // was already running.
    f.add({}, 1, 0);
    // Pushed directly, because add() has no way to script an error.
    f.script.push_back({{}, Error::AlsaReadFailed, 0});
    f.add(quiet(), 2);
    std::string log = runSync(f);
    EXPECT_NE(log.find("warning: voice activation capture init failed: AlsaOpenFailed\n"), std::string::npos) << log;
    EXPECT_NE(log.find("warning: voice activation capture start failed: AlsaPrepareFailed\n"), std::string::npos);
    EXPECT_NE(log.find("warning: voice activation read failed: AlsaReadFailed\n"), std::string::npos);
    std::lock_guard lk(f.mu);
    // The order shows the recovery. A failed open has nothing to close and waits 500 ms; a failed
    // start closes the device first and waits as long; a failed read closes it and waits 150 ms.
    // The model is loaded once and survives all three.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"load", "open", "sleep500", "open", "start", "close", "sleep500",
                                                 "open", "start", "close", "sleep150", "open", "start", "close",
                                                 "unload"}));
}

TEST(WakeListener, DisabledOrWithoutModelEndsAtOnce) {
    Fake f;
    config::Config off = enabledConfig();
    off.voice_activation_enabled = false;
    EXPECT_EQ(runSync(f, off), "");
    config::Config nomodel = enabledConfig();
    nomodel.model_path.reset();
    EXPECT_EQ(runSync(f, nomodel), "warning: voice activation disabled: no local model configured\n");
    // Neither run got as far as loading the model or opening the microphone.
    EXPECT_TRUE(f.calls.empty());

    Fake g;
    config::Config rate = enabledConfig();
    rate.sample_rate = 44100;
    // At 44100 Hz a chunk has 3528 samples. Three loud ones make 10584, above the minimum of 9702,
    // so five quiet chunks end the utterance at eight.
    g.add(loud(3528), 3);
    g.add(quiet(3528), 5);
    std::string log = runSync(g, rate);
    EXPECT_NE(log.find("warning: voice activation expects 16000 Hz audio, got 44100\n"), std::string::npos);
    EXPECT_NE(log.find("info: voice activation listening for transcribe wake words \"yorn, hey\" plus command/research\n"),
              std::string::npos);
    EXPECT_EQ(g.recognized, (std::vector<size_t>{8 * 3528}));
}

TEST(WakeListener, MatchLogsAndDetectTrigger) {
    Fake f;
    va::Backend b = f.backend();
    // The default recognizer would return an empty string and no error, so this error comes from
    // the check for empty audio.
    EXPECT_EQ(va::detectTrigger(b, {}, "yorn").error(), Error::EmptyAudio);
    // Text with visible characters is logged even when it matches nothing, like "42 !"; text of
    // nothing but white space leaves no line.
    struct Case { const char* heard; Trigger want; const char* log; } cases[] = {
        {"Hey, Yorn!", Trigger::transcribe, "info: voice activation matched transcribe from \"Hey, Yorn!\"\n"},
        {"research it", Trigger::research, "info: voice activation matched research from \"research it\"\n"},
        {"hello", Trigger::none, "info: voice activation heard \"hello\" (no wake match)\n"},
        {"42 !", Trigger::none, "info: voice activation heard \"42 !\" (no wake match)\n"},
        {" \r\n", Trigger::none, ""},
        {"", Trigger::none, ""},
    };
    std::vector<float> s(100, 0.5f);
    for (auto& c : cases) {
        std::string heard = c.heard;
        f.recognizer = [&](std::span<const float>) -> Result<std::string> { return heard; };
        testing::internal::CaptureStderr();
        auto t = va::detectTrigger(b, s, "yorn, hey");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, c.want);
    }
    // An error from the recognizer is handed on to the caller and not turned into Trigger::none.
    f.recognizer = [](std::span<const float>) -> Result<std::string> { return fail(Error::EmptyAudio); };
    EXPECT_EQ(va::detectTrigger(b, s, "yorn").error(), Error::EmptyAudio);
}

// ---------------------------------------------------------------- with the real thread

namespace {

// Holds a listener on a real thread together with its Fake. f is declared before ctl and so
// outlives it. In the tests, variables captured by `endless` are declared before the Running
// object, because the listener may use them until it is torn down.
struct Running {
    Fake f;
    std::optional<va::Controller> ctl;
    config::Config cfg = enabledConfig();
    explicit Running(std::function<std::vector<float>()> endless) {
        // Set before the start, since the new thread may read at once while f.state is still null.
        f.endless = std::move(endless);
        auto c = va::Controller::start(cfg, f.backend());
        EXPECT_TRUE(c);
        ctl = std::move(*c);
        f.state = ctl->state;
    }
    ~Running() { ctl.reset(); }
};

// Quiet audio, paced like a real device so that the thread does not spin.
std::vector<float> pacedQuiet() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return quiet();
}

}  // namespace

TEST(WakeController, PauseWaitsForTheMicrophoneAndResumeListensAgain) {
    Running r(pacedQuiet);
    ASSERT_TRUE(eventually([&] { return r.f.reads > 5; }));
    EXPECT_FALSE(r.ctl->state->idle.load());
    r.ctl->setPaused(true);
    // setPaused only asks for the pause; this waits until the listener has let go of the
    // microphone.
    EXPECT_TRUE(r.ctl->waitUntilIdle(2500));
    ASSERT_TRUE(eventually([&] { return r.f.count("stop") == 1; }));
    int before = r.f.reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(r.f.reads - before, 1);  // at most the read that was in flight
    r.ctl->setPaused(false);
    ASSERT_TRUE(eventually([&] { return r.f.reads > before + 5; }));
    EXPECT_EQ(r.f.count("open"), 1);  // the device stayed open
    EXPECT_EQ(r.f.count("start"), 2);
    // Ends the thread, so the counts below are final and need no polling.
    r.ctl->deinit();
    EXPECT_EQ(r.f.count("close"), 1);
    EXPECT_EQ(r.f.count("unload"), 1);
    EXPECT_EQ(r.f.count("destroy"), 1);
}

TEST(WakeController, WaitUntilIdleTimesOutWhileTheCaptureIsBusy) {
    std::atomic<bool> block{false}, in_read{false};
    Running r([&] {
        if (block) {
            in_read = true;
            while (block) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pacedQuiet();
    });
    ASSERT_TRUE(eventually([&] { return r.f.reads > 2; }));
    block = true;
    // The pause must not come before the listener is stuck inside a read; otherwise it could turn
    // idle at once and the wait would not time out.
    ASSERT_TRUE(eventually([&] { return in_read.load(); }));
    r.ctl->setPaused(true);
    auto t0 = fsutil::monoMs();
    EXPECT_FALSE(r.ctl->waitUntilIdle(50));
    // A false result must come from the full wait, not from giving up early.
    EXPECT_GE(fsutil::monoMs() - t0, 50);
    block = false;
    EXPECT_TRUE(r.ctl->waitUntilIdle(2500));
}

// The daemon's pause before an action waited up to 2.5 s for a capture that did not let go
// whatever else happened; a cancelled wait (a stop signal, through process::cancelled) now
// ends at once. A limit far past the test's own shows it: the wait used to sit it out.
TEST(WakeController, WaitUntilIdleEndsWhenTheWaitsAreCancelled) {
    std::atomic<bool> block{false}, in_read{false};
    Running r([&] {
        if (block) {
            in_read = true;
            while (block) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pacedQuiet();
    });
    ASSERT_TRUE(eventually([&] { return r.f.reads > 2; }));
    block = true;
    ASSERT_TRUE(eventually([&] { return in_read.load(); }));
    r.ctl->setPaused(true);
    std::atomic<bool> stop{false};
    std::thread setter([&stop] {
        // The delay lets the wait below begin first, so the cancellation meets a wait in progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    {
        // The scope ends with this block. `stop` stays true, so the final wait would be cut short
        // as well if the scope still covered it.
        process::CancelScope scope(&stop);
        EXPECT_FALSE(r.ctl->waitUntilIdle(3600 * 1000));
    }
    setter.join();
    block = false;
    EXPECT_TRUE(r.ctl->waitUntilIdle(2500));
}

TEST(WakeController, PostedTriggerPausesUntilResumed) {
    int n = 0;
    Running r([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A cycle of three loud and nine quiet chunks: the loud ones make 3840 samples, above the
        // minimum, and the next five quiet ones end the utterance within the cycle.
        return (n++ % 12) < 3 ? loud() : quiet();
    });
    r.f.recognizer = [](std::span<const float>) -> Result<std::string> { return std::string("command please"); };
    ASSERT_TRUE(eventually([&] { return r.ctl->state->pending.load() != 0; }));
    // Nobody has called setPaused here: the listener paused itself when it posted the trigger.
    EXPECT_TRUE(r.ctl->state->paused.load());
    EXPECT_TRUE(r.ctl->waitUntilIdle(2500));
    int reads = r.f.reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(r.f.reads - reads, 1);
    EXPECT_EQ(r.ctl->takePending(), Trigger::command);
    // Taking a trigger clears it, so it cannot start the same action twice. Taking it does not
    // resume listening; that needs setPaused(false).
    EXPECT_EQ(r.ctl->takePending(), Trigger::none);
    r.ctl->setPaused(false);
    ASSERT_TRUE(eventually([&] { return r.f.reads > reads + 5; }));
}

TEST(WakeController, TriggerHeardWhilePausedIsNotPosted) {
    std::atomic<bool> in_recognition{false}, release{false};
    int n = 0;
    Running r([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return (n++ % 12) < 3 ? loud() : quiet();
    });
    r.f.recognizer = [&](std::span<const float>) -> Result<std::string> {
        // Tells the test that recognition has begun, then holds it there so that the pause arrives
        // in the middle.
        in_recognition = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::string("yorn");
    };
    ASSERT_TRUE(eventually([&] { return in_recognition.load(); }));
    r.ctl->setPaused(true);
    EXPECT_TRUE(r.ctl->waitUntilIdle(10));  // the stream is already stopped for recognition
    release = true;
    // Gives the listener time to finish the recognition; "yorn" would match, so an early check
    // would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.ctl->takePending(), Trigger::none);
}

TEST(WakeController, DeinitEndsPausedWaitsAndIdleSleeps) {
    {
        Running r(pacedQuiet);
        ASSERT_TRUE(eventually([&] { return r.f.reads > 2; }));
        r.ctl->setPaused(true);
        ASSERT_TRUE(r.ctl->waitUntilIdle(2500));
        auto t0 = fsutil::monoMs();
        r.ctl->deinit();
        EXPECT_LT(fsutil::monoMs() - t0, 1000);
        // deinit drops the state, so ctl->state must not be used after it.
        EXPECT_EQ(r.ctl->state, nullptr);
        r.ctl->deinit();  // twice is harmless
    }
    {
        Running r([] { return std::vector<float>(); });  // empty reads: 80 ms waits
        ASSERT_TRUE(eventually([&] { return r.f.reads > 2; }));
        auto t0 = fsutil::monoMs();
        r.ctl->deinit();
        EXPECT_LT(fsutil::monoMs() - t0, 1000);
    }
}

TEST(WakeController, TriggersNeverLeaveTheListenerPausedForGood) {
    // The main thread's side of every action races the listener posting the next trigger;
    // however they interleave, the listener must come back after each resume.
    int n = 0;
    // No pacing here, so that many rounds fit into the time limit. Two loud chunks, 2560 samples,
    // are below the minimum; the first quiet one lifts them to 3840 and is the first of the five
    // that end the utterance, seven chunks out of nine.
    Running r([&] { return (n++ % 9) < 2 ? loud() : quiet(); });
    r.f.recognizer = [](std::span<const float>) -> Result<std::string> {
        std::this_thread::yield();
        return std::string("research");
    };
    int taken = 0;
    int posted_unpaused = 0;
    // Bounds the loop in real time, so a listener that stays paused makes the count of 300 fail
    // instead of hanging the test.
    auto deadline = fsutil::monoMs() + 20000;
    while (taken < 300 && fsutil::monoMs() < deadline) {
        // A visible trigger must come with the listener's own pause already in place.
        if (r.ctl->state->pending.load() == 0) continue;
        // The listener has to pause itself before the trigger becomes visible. In the other order,
        // this thread could take it and resume first, and the late pause would then stay.
        if (!r.ctl->state->paused.load()) ++posted_unpaused;
        if (r.ctl->takePending() == Trigger::none) continue;
        ++taken;
        r.ctl->setPaused(true);
        r.ctl->waitUntilIdle(2500);
        r.ctl->setPaused(false);
    }
    EXPECT_EQ(taken, 300);
    EXPECT_EQ(posted_unpaused, 0);
    // Either listening again, or paused with a fresh trigger whose action will resume it.
    int reads = r.f.reads;
    EXPECT_TRUE(eventually([&] { return r.f.reads > reads + 3 || r.ctl->state->pending.load() != 0; }));
}

TEST(WakeController, StartWithoutVoiceActivation) {
    Fake f;
    config::Config cfg;  // disabled
    EXPECT_FALSE(va::maybeStart(cfg, f.backend()));
    // The backend is destroyed even though no controller was made, so the caller hands it over in
    // either case.
    EXPECT_EQ(f.count("destroy"), 1);
    // Enabled without a model: the thread ends, the controller stays usable.
    config::Config nomodel = enabledConfig();
    nomodel.model_path.reset();
    testing::internal::CaptureStderr();
    auto c = va::maybeStart(nomodel, f.backend());
    ASSERT_TRUE(c);
    // The thread has ended by itself, but idle must still be reported, or a pause before an action
    // would sit out its limit.
    EXPECT_TRUE(c->waitUntilIdle(2500));
    c->setPaused(true);
    c->setPaused(false);
    EXPECT_EQ(c->takePending(), Trigger::none);
    c->deinit();
    // Read after deinit, because the thread may print its warning at any time until it has been
    // ended.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.count("destroy"), 2);
}
