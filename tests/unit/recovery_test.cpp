// Background recovery: which captures it retranscribes and in what order (through its seam),
// when it starts at all, and one real run against the loopback cloud service that shows it
// works beside its caller without blocking it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "small_disk.hpp"
#include "api_client.hpp"
#include "audio_history.hpp"
#include "history_lock.hpp"
#include "http_util_test_support.hpp"
#include "platform/fsutil.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// What the fake list returns and what the fake retranscription saw.
struct Fake {
    std::vector<audio_history::HistoryEntry> entries;
    size_t asked_max = 0;
    std::vector<std::string> calls;
    std::vector<std::string> failing;
    std::vector<std::pair<std::string, Error>> deleted;  // captures deleted meanwhile, and how it showed
    bool list_fails = false;
    std::string seen_key, seen_url;
    bool seen_cloud = false;
};
Fake* g = nullptr;

Result<std::vector<audio_history::HistoryEntry>> fakeList(const config::Config&, size_t max) {
    g->asked_max = max;
    if (g->list_fails) return fail(Error::NoHomeDir);
    // Like listEntries: at most `max`, in the order given (newest first).
    std::vector<audio_history::HistoryEntry> out(g->entries.begin(),
                                                 g->entries.begin() + std::min(max, g->entries.size()));
    return out;
}

Result<std::string> fakeRetranscribe(const config::Config& snap, std::string_view base) {
    g->calls.emplace_back(base);
    g->seen_key = snap.api_key.value_or("");
    g->seen_url = snap.api_url;
    g->seen_cloud = snap.mode == config::TranscribeMode::cloud;
    for (const auto& f : g->failing)
        if (f == base) return fail(Error::TranscriptionUnavailable);
    for (const auto& [name, how] : g->deleted)
        if (name == base) return fail(how);
    return std::string("text");
}

audio_history::HistoryEntry entry(std::string name, std::string text, bool audio) {
    audio_history::HistoryEntry e;
    e.base_name = std::move(name);
    e.text = std::move(text);
    e.has_audio = audio;
    return e;
}

class Recovery : public ::testing::Test {
protected:
    Fake fake;
    config::Config snap;
    api_client::RecoveryOps ops{&fakeList, &fakeRetranscribe};
    void SetUp() override {
        g = &fake;
        snap = *api_client::recoverySnapshot([] {
            config::Config c;
            c.mode = config::TranscribeMode::cloud;
            c.api_key = "k";
            return c;
        }());
    }
};

TEST_F(Recovery, OnlyCapturesWithAudioAndNoTranscriptNewestFirst) {
    fake.entries = {entry("3-local", "has text", true), entry("2-cloud", "", true), entry("1-local", "x", false),
                    entry("0-local", "", false)};
    CaptureStderr();
    EXPECT_EQ(api_client::recoverWorker(snap, ops), 1u);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(fake.asked_max, 50u);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"2-cloud"}));
    EXPECT_EQ(err,
              "info: background recovery: restored transcript for 2-cloud\n"
              "info: background recovery: 1 transcript(s) restored\n");
}

TEST_F(Recovery, SixtyMissingTranscriptsOnlyTheFiftyNewestInOrder) {
    for (int i = 59; i >= 0; --i) fake.entries.push_back(entry(std::to_string(1000 + i) + "-local", "", true));
    fake.failing = {"1058-local"};
    CaptureStderr();
    EXPECT_EQ(api_client::recoverWorker(snap, ops), 49u);
    std::string err = GetCapturedStderr();
    ASSERT_EQ(fake.calls.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(fake.calls[i], std::to_string(1059 - i) + "-local");
    EXPECT_NE(err.find("warning: background recovery: 1058-local failed: TranscriptionUnavailable\n"),
              std::string::npos);
    EXPECT_TRUE(err.ends_with("info: background recovery: 49 transcript(s) restored\n")) << err;
}

TEST_F(Recovery, AllFailingOrListFailing) {
    fake.entries = {entry("2-a", "", true), entry("1-b", "", true)};
    fake.failing = {"2-a", "1-b"};
    CaptureStderr();
    EXPECT_EQ(api_client::recoverWorker(snap, ops), 0u);
    EXPECT_EQ(GetCapturedStderr(),
              "warning: background recovery: 2-a failed: TranscriptionUnavailable\n"
              "warning: background recovery: 1-b failed: TranscriptionUnavailable\n");

    fake.list_fails = true;
    fake.calls.clear();
    CaptureStderr();
    EXPECT_EQ(api_client::recoverWorker(snap, ops), 0u);
    EXPECT_EQ(GetCapturedStderr(), "warning: background recovery: list failed: NoHomeDir\n");
    EXPECT_TRUE(fake.calls.empty());
}

// The user deleted captures while the recovery worked: one before its audio was read (no audio
// file), one while its transcript was on its way (the transcript found it gone). Neither counts
// as restored, neither is a failure worth a warning.
TEST_F(Recovery, CapturesDeletedMeanwhileAreNeitherRestoredNorFailures) {
    fake.entries = {entry("3-a", "", true), entry("2-b", "", true), entry("1-c", "", true)};
    fake.deleted = {{"3-a", Error::CaptureDeleted}, {"2-b", Error::NoAudioFile}};
    CaptureStderr();
    EXPECT_EQ(api_client::recoverWorker(snap, ops), 1u);
    EXPECT_EQ(GetCapturedStderr(),
              "info: background recovery: 2-b was deleted meanwhile\n"
              "info: background recovery: restored transcript for 1-c\n"
              "info: background recovery: 1 transcript(s) restored\n");
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"3-a", "2-b", "1-c"}));
}

TEST(RecoverySnapshot, StartsOnlyInCloudModeWithAKeyAndCopiesWhatItNeeds) {
    config::Config c;
    c.api_key = "key";
    EXPECT_FALSE(api_client::recoverySnapshot(c)) << "mode local";
    c.mode = config::TranscribeMode::cloud;
    c.api_key = "";
    EXPECT_FALSE(api_client::recoverySnapshot(c)) << "empty key";
    c.api_key.reset();
    EXPECT_FALSE(api_client::recoverySnapshot(c)) << "no key";

    c.api_key = "key";
    c.api_url = "http://127.0.0.1:1";
    c.model_path = "/m.onnx";
    c.language = "de";
    c.audio_history_dir = "";
    auto s = api_client::recoverySnapshot(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->api_key, c.api_key);
    EXPECT_EQ(s->api_url, c.api_url);
    EXPECT_EQ(s->mode, config::TranscribeMode::cloud);
    EXPECT_FALSE(s->audio_history_dir) << "an empty folder means the default one";
    EXPECT_FALSE(s->model_path);
    EXPECT_EQ(s->language, config::Config::defaults().language);
    c.audio_history_dir = "/some/dir";
    EXPECT_EQ(api_client::recoverySnapshot(c)->audio_history_dir, c.audio_history_dir);
}

// A real history folder, the real listing and decoding, real curl to the stand-in.
class RecoveryRun : public ::testing::Test {
protected:
    std::string dir;
    config::Config cfg;
    void SetUp() override {
        dir = fsutil::makeTempDir("vy-recovery-").value();
        cfg.audio_history_dir = dir;
        cfg.mode = config::TranscribeMode::cloud;
        cfg.api_key = "secret-key";
    }
    void TearDown() override { fsutil::removeTree(dir); }
    std::string store(std::string_view tag) {
        std::vector<float> s(1600, 0.25f);
        auto rec = audio_history::beginCapture(cfg, tag, {s, 16000, 1});
        EXPECT_TRUE(rec);
        return rec ? rec->base_path : std::string();
    }
};

TEST_F(RecoveryRun, RetranscribesInTheBackgroundWithoutBlockingTheCaller) {
    // Standard error goes to a file for the whole test: the recovery thread logs at any moment,
    // and a capture that is stopped and restarted to peek at it would lose lines in between.
    std::string log_path = dir + "/stderr.log";
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    int saved_fd = ::dup(2);
    ::dup2(log_fd, 2);
    ::close(log_fd);
    auto readLog = [&] { return fsutil::readFile(log_path).value_or(""); };
    std::string older = store("local");
    std::string newer = store("cloud");
    std::string done = store("local");
    ASSERT_TRUE(fsutil::writeFile(done + ".txt", "already here"));
    // Every request waits two seconds: a caller that waited for the recovery could not see
    // the folder without transcripts right after the call.
    vytest::StandIn svc(R"({"/transcribe": {"do": "stall", "seconds": 2, "then": {"do": "text", "text": "restored"}}})");
    cfg.api_url = svc.url();
    api_client::startBackgroundRecovery(cfg);
    EXPECT_FALSE(fsutil::exists(newer + ".txt"));
    EXPECT_FALSE(fsutil::exists(older + ".txt"));

    // The thread's last line says it is done; read the log until it shows.
    int64_t deadline = fsutil::monoMs() + 60000;
    std::string err = readLog();
    while (err.find("info: background recovery: 2 transcript(s) restored\n") == std::string::npos &&
           fsutil::monoMs() < deadline) {
        fsutil::sleepMs(20);
        err = readLog();
    }
    ::dup2(saved_fd, 2);
    ::close(saved_fd);
    EXPECT_NE(err.find("info: background recovery: 2 transcript(s) restored\n"), std::string::npos) << err;
    EXPECT_EQ(fsutil::readFile(newer + ".txt").value_or(""), "restored");
    EXPECT_EQ(fsutil::readFile(older + ".txt").value_or(""), "restored");
    EXPECT_EQ(fsutil::readFile(done + ".txt").value_or(""), "already here");
    // One request at a time, newest first.
    EXPECT_EQ(svc.requests().size(), 2u);
    auto name = [](const std::string& base) { return base.substr(base.rfind('/') + 1); };
    auto first = err.find("info: background recovery: restored transcript for " + name(newer) + "\n");
    auto second = err.find("info: background recovery: restored transcript for " + name(older) + "\n");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_NE(second, std::string::npos) << err;
    EXPECT_LT(first, second);
    EXPECT_EQ(err.find("secret-key"), std::string::npos);
}

TEST_F(RecoveryRun, RetranscribeEntryErrorsAndFile) {
    CaptureStderr();
    cfg.api_url = "http://127.0.0.1:9";
    cfg.api_key.reset();
    EXPECT_EQ(api_client::retranscribeEntry(cfg, "123-local").error(), Error::NoApiKey);
    cfg.api_key = "k";
    EXPECT_EQ(api_client::retranscribeEntry(cfg, "123-local").error(), Error::NoAudioFile);
    EXPECT_EQ(GetCapturedStderr(), "") << "neither logs a line";
}

}  // namespace

namespace {


}  // namespace

// On a full disk a retranscription cut the 35-byte transcript down to the bytes that fitted and
// still reported success; the recovery counted it as restored.
TEST_F(RecoveryRun, AFullDiskKeepsTheOldTranscriptAndIsNoSuccess) {
    SmallDisk disk(dir);
    if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string with_text = store("local");
    std::string without = store("cloud");
    const std::string old_text = "thirty-five bytes of old transcript";
    ASSERT_TRUE(audio_history::writeTranscript({with_text, "local"}, old_text));
    disk.fill();
    vytest::StandIn svc(R"({"/transcribe": {"do": "text", "text": "the new transcript, longer than what fits"}})");
    cfg.api_url = svc.url();
    auto name = [](const std::string& base) { return base.substr(base.rfind('/') + 1); };

    CaptureStderr();
    auto r = api_client::retranscribeAndStore(cfg, name(with_text));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "the new transcript, longer than what fits");
    ASSERT_FALSE(r->stored);
    EXPECT_EQ(r->stored.error(), Error::NoSpaceLeft);
    auto entry = api_client::retranscribeEntry(cfg, name(with_text));
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), Error::NoSpaceLeft);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("warning: retranscribed transcript not saved: " + with_text + ".txt: NoSpaceLeft\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(fsutil::readFile(with_text + ".txt").value_or(""), old_text);

    CaptureStderr();
    EXPECT_EQ(api_client::recoverWorker(cfg), 0u);
    err = GetCapturedStderr();
    EXPECT_NE(err.find("warning: background recovery: " + name(without) + " failed: NoSpaceLeft\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("restored"), std::string::npos) << err;
    EXPECT_FALSE(fsutil::exists(without + ".txt"));
    std::vector<std::string> temps;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string_view(e->d_name).find(".tmp-") != std::string_view::npos) temps.push_back(e->d_name);
        ::closedir(d);
    }
    EXPECT_TRUE(temps.empty()) << temps.front();
}

// A capture whose WAV became Opus takes a new transcript; one deleted while its new transcript
// was on its way (held at the folder's lock while the delete of another process holds it) takes
// none, and the log says so: retranscribeEntry, and so the recovery and the settings window's R,
// report CaptureDeleted rather than a transcript.
TEST_F(RecoveryRun, RetranscriptionLandsBesideTheOpusButNotForADeletedCapture) {
    vytest::StandIn svc(R"({"/transcribe": {"do": "text", "text": "said again"}})");
    cfg.api_url = svc.url();
    auto name = [](const std::string& base) { return base.substr(base.rfind('/') + 1); };
    std::string converted = store("local");
    CaptureStderr();
    audio_history::finalizeCapture(converted);  // real ffmpeg
    GetCapturedStderr();
    ASSERT_TRUE(fsutil::exists(converted + ".opus"));
    ASSERT_FALSE(fsutil::exists(converted + ".wav"));
    CaptureStderr();
    auto r = api_client::retranscribeAndStore(cfg, name(converted));
    GetCapturedStderr();
    ASSERT_TRUE(r) << errors::name(r.error());
    EXPECT_TRUE(r->stored);
    EXPECT_EQ(fsutil::readFile(converted + ".txt").value_or(""), "said again");

    std::string deleted = store("cloud");
    for (bool entry : {false, true}) {
        SCOPED_TRACE(entry ? "retranscribeEntry" : "retranscribeAndStore");
        vytest::HeldHistoryLock held(dir);
        Result<api_client::Retranscription> again = fail(Error::Unexpected);
        Result<std::string> text = fail(Error::Unexpected);
        CaptureStderr();
        vytest::TestWorker w([&] {
            if (entry)
                text = api_client::retranscribeEntry(cfg, name(deleted));
            else
                again = api_client::retranscribeAndStore(cfg, name(deleted));
        });
        const bool waits = vytest::heldAtHistoryLock(w, dir);
        std::string wav_copy = fsutil::readFile(deleted + ".wav").value_or("");
        ::unlink((deleted + ".wav").c_str());
        held.release();
        w.join();
        const std::string err = GetCapturedStderr();
        ASSERT_TRUE(waits) << err;
        EXPECT_NE(err.find("info: the capture " + name(deleted) +
                           " was deleted while it was transcribed again; the new transcript is not kept\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("warning"), std::string::npos) << err;
        EXPECT_FALSE(fsutil::exists(deleted + ".txt"));
        if (entry) {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error(), Error::CaptureDeleted);
        } else {
            ASSERT_TRUE(again);
            EXPECT_EQ(again->text, "said again");
            ASSERT_FALSE(again->stored);
            EXPECT_EQ(again->stored.error(), Error::CaptureDeleted);
            ASSERT_TRUE(fsutil::writeFile(deleted + ".wav", wav_copy));  // back for the next round
        }
    }
}
