// The listen daemon's pieces: trigger priority, the trigger files on a real folder, the
// clipboard watcher's repetition rules, the idle-pass counters, the warm microphone's
// recovery when its device stops working, and who holds the daemon lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "app/listen.hpp"
#include "app/listen_lock.hpp"
#include "platform/fsutil.hpp"

namespace {

using app::ListenAction;
using app::TriggerSource;

// ---------------------------------------------------------------- priority

struct FakeSources {
    std::optional<ListenAction> voice, hotkey, file;
    int voice_calls = 0, hotkey_calls = 0, file_calls = 0;
    app::TriggerSources sources() {
        return {this,
                [](void* p) {
                    auto* f = static_cast<FakeSources*>(p);
                    ++f->voice_calls;
                    return std::exchange(f->voice, std::nullopt);
                },
                [](void* p) {
                    auto* f = static_cast<FakeSources*>(p);
                    ++f->hotkey_calls;
                    return std::exchange(f->hotkey, std::nullopt);
                },
                [](void* p) {
                    auto* f = static_cast<FakeSources*>(p);
                    ++f->file_calls;
                    return std::exchange(f->file, std::nullopt);
                }};
    }
};

TEST(ListenPriority, WakeWordThenHotkeyThenFileOnePerPass) {
    FakeSources f;
    f.voice = ListenAction::command;
    f.hotkey = ListenAction::history;
    f.file = ListenAction::snippets;
    auto src = f.sources();
    auto t1 = app::takeTrigger(src);
    ASSERT_TRUE(t1);
    EXPECT_EQ(t1->action, ListenAction::command);
    EXPECT_EQ(t1->source, TriggerSource::voice);
    // The waiting key press was not even looked at: it is taken on the next pass.
    EXPECT_EQ(f.hotkey_calls, 0);
    auto t2 = app::takeTrigger(src);
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->source, TriggerSource::hotkey);
    EXPECT_EQ(t2->action, ListenAction::history);
    EXPECT_EQ(f.file_calls, 0);
    auto t3 = app::takeTrigger(src);
    ASSERT_TRUE(t3);
    EXPECT_EQ(t3->source, TriggerSource::file);
    EXPECT_FALSE(app::takeTrigger(src));
}

TEST(ListenPriority, AbsentSourcesAreSkipped) {
    FakeSources f;
    f.file = ListenAction::research;
    auto src = f.sources();
    src.voice = nullptr;  // no listener
    src.hotkey = nullptr; // no X11
    auto t = app::takeTrigger(src);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->source, TriggerSource::file);
}

TEST(ListenMapping, HotkeyAndVoiceEventsMapToActions) {
    EXPECT_EQ(app::actionFromHotkey(hotkey::Event::conversation), ListenAction::conversation);
    EXPECT_EQ(app::actionFromHotkey(hotkey::Event::snippets), ListenAction::snippets);
    EXPECT_FALSE(app::actionFromHotkey(hotkey::Event::none));
    EXPECT_EQ(app::actionFromVoice(voice_activation::Trigger::research), ListenAction::research);
    EXPECT_EQ(app::actionFromVoice(voice_activation::Trigger::transcribe), ListenAction::transcribe);
    EXPECT_FALSE(app::actionFromVoice(voice_activation::Trigger::none));
    EXPECT_EQ(app::actionName(ListenAction::history), "history");
}

// ---------------------------------------------------------------- trigger files

class TriggerFilesTest : public ::testing::Test {
protected:
    std::string home;
    void SetUp() override {
        home = *fsutil::makeTempDir("vy-listen-test-");
        ASSERT_EQ(::mkdir((home + "/.cache").c_str(), 0700), 0);
    }
    void TearDown() override {
        ::chmod((home + "/.cache").c_str(), 0700);
        fsutil::removeTree(home);
    }
    void touch(const std::string& p) { std::ofstream(p) << "ignored content"; }
};

TEST_F(TriggerFilesTest, FieldOrderOnePerPollAndDeleted) {
    auto t = app::TriggerFiles::forHome(home);
    EXPECT_EQ(t.paths[1], home + "/.cache/velmoranyorn-cmd-trigger");
    EXPECT_FALSE(t.poll());
    touch(t.paths[5]);
    touch(t.paths[2]);
    touch(t.paths[0]);
    EXPECT_EQ(t.poll(), ListenAction::transcribe);
    EXPECT_FALSE(fsutil::exists(t.paths[0]));
    EXPECT_EQ(t.poll(), ListenAction::conversation);
    EXPECT_EQ(t.poll(), ListenAction::snippets);
    EXPECT_FALSE(t.poll());
}

// A link whose target appeared elsewhere fired only at the periodic look, minutes later for a
// sleeping daemon.
TEST_F(TriggerFilesTest, LinkIsTakenOnThePassAfterItsTargetAppears) {
    auto t = app::TriggerFiles::forHome(home);
    ASSERT_GE(t.watch_fd, 0);
    ASSERT_EQ(::mkdir((home + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((home + "/elsewhere/later").c_str(), t.paths[3].c_str()), 0);
    EXPECT_FALSE(t.poll());  // a dangling link is no request
    EXPECT_EQ(t.passesUntilLook(), app::TriggerFiles::kLinkLookPasses);  // a sleeping loop wakes for it
    EXPECT_GE(t.waitFd(), 0);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(t.poll());
    touch(home + "/elsewhere/later");  // nothing changes in the watched folder itself
    EXPECT_EQ(t.poll(), ListenAction::research);
    EXPECT_TRUE(fsutil::exists(home + "/elsewhere/later"));  // the link went, not its target
    EXPECT_FALSE(t.poll());
    EXPECT_EQ(t.passesUntilLook(), UINT32_MAX);
    // A link to a link to a missing file waits the same way.
    ASSERT_EQ(::symlink((home + "/elsewhere/chain").c_str(), t.paths[0].c_str()), 0);
    ASSERT_EQ(::symlink((home + "/elsewhere/end").c_str(), (home + "/elsewhere/chain").c_str()), 0);
    EXPECT_FALSE(t.poll());
    touch(home + "/elsewhere/end");
    EXPECT_EQ(t.poll(), ListenAction::transcribe);
}

TEST_F(TriggerFilesTest, PeriodicLookCountsPassesASleepingLoopLetGoBy) {
    auto t = app::TriggerFiles::forHome(home);
    ASSERT_GE(t.watch_fd, 0);
    EXPECT_FALSE(t.poll());
    // What the watch cannot report (a folder mounted over, a network home) is found by the
    // periodic look; here the watch's report is drained unseen.
    touch(t.paths[2]);
    char buf[4096];
    while (::read(t.watch_fd, buf, sizeof buf) > 0) {
    }
    EXPECT_FALSE(t.poll());
    for (uint32_t i = 0; i + 2 < app::TriggerFiles::kRecheckPasses; ++i) t.countPass();
    EXPECT_EQ(t.poll(), ListenAction::conversation);
}

TEST_F(TriggerFilesTest, QuietPassesDoNotLookButNewFilesAreSeenAtOnce) {
    auto t = app::TriggerFiles::forHome(home);
    ASSERT_GE(t.watch_fd, 0);
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(t.poll());
    EXPECT_FALSE(t.dirty);
    touch(t.paths[1]);
    EXPECT_EQ(t.poll(), ListenAction::command);
    // A folder made after the start is watched from then on.
    std::string other = home + "/later";
    auto u = app::TriggerFiles::forHome(other);
    EXPECT_LT(u.watch_fd, 0);
    EXPECT_FALSE(u.poll());
    ASSERT_EQ(::mkdir((other).c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((other + "/.cache").c_str(), 0700), 0);
    touch(u.paths[5]);
    EXPECT_EQ(u.poll(), ListenAction::snippets);  // looked at every pass while unwatched
    for (uint32_t i = 0; i <= app::TriggerFiles::kRecheckPasses; ++i) u.poll();
    EXPECT_GE(u.watch_fd, 0);
    touch(u.paths[2]);
    EXPECT_EQ(u.poll(), ListenAction::conversation);
}

// Without $HOME/.cache the daemon looked at the six paths every 5 ms pass, about 0.5% of a
// core for nothing: no request can exist until the folder does.
TEST_F(TriggerFilesTest, MissingFolderIsAwaitedOnItsParent) {
    std::string other = home + "/other";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    auto t = app::TriggerFiles::forHome(other);
    ASSERT_GE(t.watch_fd, 0);
    EXPECT_TRUE(t.watching_parent);
    EXPECT_FALSE(t.poll());
    EXPECT_GE(t.waitFd(), 0);  // a loop may sleep
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(t.poll());
    touch(other + "/unrelated");
    EXPECT_FALSE(t.poll());
    EXPECT_TRUE(t.watching_parent);
    // The folder and a request in it, both made between two passes.
    ASSERT_EQ(::mkdir((other + "/.cache").c_str(), 0700), 0);
    touch(t.paths[3]);
    EXPECT_EQ(t.poll(), ListenAction::research);
    EXPECT_FALSE(t.watching_parent);
    EXPECT_FALSE(t.poll());
    touch(t.paths[1]);
    EXPECT_EQ(t.poll(), ListenAction::command);
    // The folder goes away again: looked for every pass until the parent is watched again.
    ASSERT_EQ(::rmdir((other + "/.cache").c_str()), 0);
    EXPECT_FALSE(t.poll());
    for (uint32_t i = 0; i <= app::TriggerFiles::kRecheckPasses; ++i) EXPECT_FALSE(t.poll());
    EXPECT_TRUE(t.watching_parent);
    ASSERT_EQ(::mkdir((other + "/.cache").c_str(), 0700), 0);
    touch(t.paths[5]);
    EXPECT_EQ(t.poll(), ListenAction::snippets);
}

TEST_F(TriggerFilesTest, UndeletablePathRunsOnceUntilGone) {
    auto t = app::TriggerFiles::forHome(home);
    ASSERT_EQ(::mkdir(t.paths[4].c_str(), 0700), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(t.poll(), ListenAction::history);
    EXPECT_FALSE(t.poll());
    EXPECT_FALSE(t.poll());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot be deleted"), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot be deleted"), err.rfind("cannot be deleted"));  // warned once
    // Other requests are not held up by it.
    touch(t.paths[5]);
    EXPECT_EQ(t.poll(), ListenAction::snippets);
    // It does not keep a sleeping loop awake.
    EXPECT_FALSE(t.poll());
    EXPECT_GE(t.waitFd(), 0);
    // Gone and created again as a file: an ordinary request.
    ASSERT_EQ(::rmdir(t.paths[4].c_str()), 0);
    EXPECT_FALSE(t.poll());
    touch(t.paths[4]);
    EXPECT_EQ(t.poll(), ListenAction::history);
    EXPECT_FALSE(fsutil::exists(t.paths[4]));
}

// A folder at a trigger path, replaced by a file while its action ran (no pass in between),
// was passed over as the same undeletable entry and never taken.
TEST_F(TriggerFilesTest, UndeletablePathReplacedBetweenPassesIsTakenAndDeleted) {
    auto t = app::TriggerFiles::forHome(home);
    ASSERT_EQ(::mkdir(t.paths[1].c_str(), 0700), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(t.poll(), ListenAction::command);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(::rmdir(t.paths[1].c_str()), 0);
    touch(t.paths[1]);
    EXPECT_EQ(t.poll(), ListenAction::command);
    EXPECT_FALSE(fsutil::exists(t.paths[1]));
    EXPECT_FALSE(t.poll());
}

TEST_F(TriggerFilesTest, InitDropsWaitingRequestsAndNeedsHome) {
    auto t = app::TriggerFiles::forHome(home);
    touch(t.paths[0]);
    touch(t.paths[3]);
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", home.c_str(), 1);
    auto fresh = app::TriggerFiles::init();
    ::unsetenv("HOME");
    auto none = app::TriggerFiles::init();
    if (old) ::setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fsutil::exists(t.paths[0]));
    EXPECT_FALSE(fsutil::exists(t.paths[3]));
    EXPECT_FALSE(fresh->poll());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), Error::NoHomeDir);
}

// ---------------------------------------------------------------- clipboard watcher

struct FakeClipboard {
    static inline std::deque<Result<std::string>> reads;
    static inline std::vector<std::string> stored;
    static inline bool append_fails = false;
    static app::ClipWatcher::Ops ops() {
        return {[]() -> Result<std::string> {
                    if (reads.empty()) return fail(Error::ClipboardReadFailed);
                    auto r = reads.front();
                    reads.pop_front();
                    return r;
                },
                [](snippets::Source s, std::string_view t) -> Result<void> {
                    EXPECT_EQ(s, snippets::Source::clipboard);
                    if (append_fails) return fail(Error::NoSpaceLeft);
                    stored.emplace_back(t);
                    return {};
                }};
    }
};

TEST(ClipWatcher, StoresNewTrimmedTextsAndComparesWithTheLastOnly) {
    FakeClipboard::reads = {std::string("\n\n  first \r\n"), std::string("first"), fail(Error::ClipboardReadFailed),
                            std::string("second"), std::string("first"), std::string(" \t\n"),
                            std::string(16384, 'a'), std::string(16385, 'b'), std::string("  ") + std::string(16384, 'c') + "\n"};
    FakeClipboard::stored.clear();
    FakeClipboard::append_fails = false;
    app::ClipWatcher w;
    w.ops = FakeClipboard::ops();
    for (size_t i = 0; i < 9; ++i) w.tick();
    ASSERT_EQ(FakeClipboard::stored.size(), 5u);
    EXPECT_EQ(FakeClipboard::stored[0], "first");
    EXPECT_EQ(FakeClipboard::stored[1], "second");
    EXPECT_EQ(FakeClipboard::stored[2], "first");
    EXPECT_EQ(FakeClipboard::stored[3], std::string(16384, 'a'));   // exactly the limit
    EXPECT_EQ(FakeClipboard::stored[4], std::string(16384, 'c'));   // the limit after trimming
}

TEST(ClipWatcher, TextWhoseStoringFailedIsNotRetried) {
    FakeClipboard::reads = {std::string("keep"), std::string("keep"), std::string("keep")};
    FakeClipboard::stored.clear();
    FakeClipboard::append_fails = true;
    app::ClipWatcher w;
    w.ops = FakeClipboard::ops();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) w.tick();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "warning: snippet clipboard save failed: NoSpaceLeft\n");
    EXPECT_EQ(w.last, "keep");
}

// ---------------------------------------------------------------- idle counters

TEST(IdleWork, ClipboardEvery160thAndSpeechEngineEvery1000thIdlePass) {
    app::IdleWork w;
    std::vector<int> clip, tts;
    for (int pass = 1; pass <= 2000; ++pass) {
        auto d = w.step();
        if (d.clip) clip.push_back(pass);
        if (d.tts) tts.push_back(pass);
    }
    ASSERT_GE(clip.size(), 2u);
    EXPECT_EQ(clip[0], 160);
    EXPECT_EQ(clip[1], 320);
    EXPECT_EQ(tts, (std::vector<int>{1000, 2000}));
}

TEST(IdleWork, PassesUntilDueCountsToTheNextJob) {
    // Skipping passesUntilDue() - 1 quiet passes, the next step has a job due, never earlier.
    app::IdleWork w;
    for (int round = 0; round < 50; ++round) {
        uint32_t n = w.passesUntilDue();
        ASSERT_GE(n, 1u);
        for (uint32_t i = 0; i + 1 < n; ++i) {
            auto d = w.step();
            ASSERT_FALSE(d.clip || d.tts) << round;
        }
        auto d = w.step();
        ASSERT_TRUE(d.clip || d.tts) << round;
    }
    app::IdleWork fresh;
    EXPECT_EQ(fresh.passesUntilDue(), 160u);
}

TEST(Latency, MicrosecondsTruncatedTowardsZero) {
    EXPECT_EQ(app::latencyUs(1'000'000, 1'002'999), 2);
    EXPECT_EQ(app::latencyUs(1'002'999, 1'000'000), -2);
    EXPECT_EQ(app::latencyUs(0, 5'000), 5);  // an unknown trigger time counts as 0
}

// ---------------------------------------------------------------- warm microphone

struct FakeMic {
    static inline std::deque<Result<void>> starts;
    static inline std::deque<Result<void>> opens;
    static inline int open_calls = 0, start_calls = 0;
    static inline std::deque<size_t> reads;  // samples delivered per read
    static inline std::vector<float> chunk;
    static inline int64_t now = 0;
    static void reset() {
        starts.clear();
        opens.clear();
        reads.clear();
        open_calls = start_calls = 0;
        now = 0;
    }
    static app::MicOps ops() {
        return {[](uint32_t rate, const std::optional<std::string>&) -> Result<audio::CaptureState> {
                    ++open_calls;
                    if (!opens.empty()) {
                        auto r = opens.front();
                        opens.pop_front();
                        if (!r) return fail(r.error());
                    }
                    audio::CaptureState c;  // no device behind it
                    c.sample_rate = rate;
                    return c;
                },
                [](audio::CaptureState& c) -> Result<void> {
                    ++start_calls;
                    c.buffer.clear();
                    if (starts.empty()) return {};
                    auto r = starts.front();
                    starts.pop_front();
                    return r;
                },
                [](audio::CaptureState& c, size_t) -> Result<std::span<const float>> {
                    size_t n = 0;
                    if (!reads.empty()) {
                        n = reads.front();
                        reads.pop_front();
                    }
                    chunk.assign(n, 0.25f);
                    c.buffer.insert(c.buffer.end(), chunk.begin(), chunk.end());
                    return std::span<const float>(chunk);
                }};
    }
};

TEST(WarmMic, WarmCaptureIsStartedWithoutOpening) {
    FakeMic::reset();
    config::Config cfg;
    auto ops = FakeMic::ops();
    std::optional<audio::CaptureState> warm = *ops.open(16000, std::nullopt);
    FakeMic::open_calls = 0;
    std::optional<audio::CaptureState> owned;
    auto r = app::startDictationCapture(cfg, &warm, owned, ops);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, &*warm);
    EXPECT_EQ(FakeMic::open_calls, 0);
    EXPECT_FALSE(owned);
}

TEST(WarmMic, WarmCaptureThatFailsToStartIsReplacedAndKept) {
    FakeMic::reset();
    config::Config cfg;
    auto ops = FakeMic::ops();
    std::optional<audio::CaptureState> warm = *ops.open(16000, std::nullopt);
    warm->buffer.reserve(7);  // marks the old capture
    FakeMic::open_calls = 0;
    FakeMic::starts = {fail(Error::AlsaPrepareFailed)};
    std::optional<audio::CaptureState> owned;
    ::testing::internal::CaptureStderr();
    auto r = app::startDictationCapture(cfg, &warm, owned, ops);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(FakeMic::open_calls, 1);
    ASSERT_TRUE(warm);
    EXPECT_EQ(*r, &*warm);
    EXPECT_GE(warm->buffer.capacity(), 16000u * 60);  // the new one has its 60 s again
    EXPECT_FALSE(owned);
    EXPECT_NE(err.find("warm microphone failed to start, reopening it"), std::string::npos);
}

TEST(WarmMic, NoWarmCaptureOpensOneForTheActionAndReportsFailures) {
    FakeMic::reset();
    config::Config cfg;
    auto ops = FakeMic::ops();
    std::optional<audio::CaptureState> owned;
    auto r = app::startDictationCapture(cfg, nullptr, owned, ops);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, &*owned);

    FakeMic::opens = {fail(Error::AlsaOpenFailed)};
    std::optional<audio::CaptureState> owned2;
    std::optional<audio::CaptureState> none;
    auto r2 = app::startDictationCapture(cfg, &none, owned2, ops);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), Error::AlsaOpenFailed);

    FakeMic::starts = {fail(Error::AlsaPrepareFailed)};
    std::optional<audio::CaptureState> owned3;
    auto r3 = app::startDictationCapture(cfg, nullptr, owned3, ops);
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error(), Error::AlsaPrepareFailed);
    EXPECT_FALSE(owned3);  // closed again
}

TEST(WarmMic, DeviceThatStopsDeliveringIsReopenedKeepingTheRecording) {
    FakeMic::reset();
    config::Config cfg;
    auto ops = FakeMic::ops();
    audio::CaptureState first = *ops.open(16000, std::nullopt);
    audio::CaptureState* cap = &first;
    app::StallGuard g;
    g.cap = &cap;
    g.cfg = &cfg;
    g.ops = &ops;
    g.now_ms = [] { return FakeMic::now; };
    FakeMic::reads = {100, 100, 0, 0, 0, 0, 50};
    ::testing::internal::CaptureStderr();
    for (int64_t t : {0, 33, 66, 500, 1565, 1566}) {  // silence for 1500 ms after the last data
        FakeMic::now = t;
        ASSERT_TRUE(g.read(1000));
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(FakeMic::open_calls, 2);
    ASSERT_TRUE(g.replaced) << err;
    EXPECT_EQ(cap, &g.replacement);
    EXPECT_EQ(cap->buffer.size(), 200u);  // what came before the stall moved over
    FakeMic::now = 1600;
    ASSERT_TRUE(g.read(1000));  // the new device's samples follow
    EXPECT_EQ(cap->buffer.size(), 250u);
    EXPECT_NE(err.find("microphone delivered nothing for 1500 ms, reopening it"), std::string::npos);
}

TEST(WarmMic, SteadyDeviceIsNeverReopened) {
    FakeMic::reset();
    config::Config cfg;
    auto ops = FakeMic::ops();
    audio::CaptureState first = *ops.open(16000, std::nullopt);
    audio::CaptureState* cap = &first;
    app::StallGuard g;
    g.cap = &cap;
    g.cfg = &cfg;
    g.ops = &ops;
    g.now_ms = [] { return FakeMic::now; };
    for (int i = 0; i < 200; ++i) {
        FakeMic::reads = {i % 3 == 0 ? 0u : 1066u};  // an empty read now and then is normal
        FakeMic::now = i * 33;
        ASSERT_TRUE(g.read(1066));
    }
    EXPECT_FALSE(g.replaced);
    EXPECT_EQ(FakeMic::open_calls, 1);
}

}  // namespace

// ---------------------------------------------------------------- the daemon lock's holder

// A refused daemon names the daemon that holds the data folder's lock: the holder of an
// exclusive flock on that folder, never a process waiting for it or one holding another kind
// of lock on it.
TEST(ListenLockHolder, TheExclusiveFlockOnTheFolderNamesItsHolder) {
    struct Case {
        const char* locks;
        std::optional<long long> pid;
    };
    const Case cases[] = {
        {"1: FLOCK  ADVISORY  WRITE 1234 fe:00:99 0 EOF\n", 1234},
        {"1: POSIX  ADVISORY  WRITE 7 fe:00:99 0 EOF\n2: FLOCK  ADVISORY  WRITE 1234 fe:00:99 0 EOF\n", 1234},
        {"1: FLOCK  ADVISORY  WRITE 1234 fe:00:99 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 55 fe:00:99 0 EOF\n", 1234},
        {"1: -> FLOCK  ADVISORY  WRITE 55 fe:00:99 0 EOF\n", std::nullopt},
        {"1: FLOCK  ADVISORY  READ  1234 fe:00:99 0 EOF\n", std::nullopt},
        {"1: POSIX  ADVISORY  WRITE 1234 fe:00:99 0 EOF\n", std::nullopt},
        {"1: FLOCK  ADVISORY  WRITE 1234 fe:00:98 0 EOF\n", std::nullopt},
        // A subvolume's stat reports another device than the lock list: a lone match of the inode.
        {"1: FLOCK  ADVISORY  WRITE 1234 00:2f:99 0 EOF\n", 1234},
        {"1: FLOCK  ADVISORY  WRITE 1234 00:2f:99 0 EOF\n2: FLOCK  ADVISORY  WRITE 5 00:30:99 0 EOF\n", std::nullopt},
        {"", std::nullopt},
        {"garbage\n1:\n1: FLOCK\n1: FLOCK ADVISORY WRITE x fe:00:99\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::flockHolder(c.locks, 0xfe, 0, 99), c.pid) << c.locks;

    // The kernel's own list.
    auto dir = fsutil::makeTempDir("vy-lock-");
    ASSERT_TRUE(dir);
    int fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    auto locks = fsutil::readFile("/proc/locks");
    ASSERT_TRUE(locks);
    EXPECT_EQ(app::flockHolder(*locks, major(st.st_dev), minor(st.st_dev), st.st_ino), ::getpid());
    ::close(fd);
    fsutil::removeTree(*dir);
}
