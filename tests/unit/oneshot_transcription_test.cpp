// Cloud-then-local transcription with the real parts: the tone recognizer model (generated
// once) and the loopback cloud stand-in through real curl.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/transcription.hpp"
#include "http_util_test_support.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Holds the folder with the generated model and the samples of a synthesised "hello". If either
// script run fails, hello stays empty, which is why tests that need the model first assert that it
// is not.
struct ToneModel {
    std::string dir;
    std::vector<float> hello;
    ToneModel() {
        dir = fsutil::makeTempDir("vy-tone-").value();
        auto tool = std::string(VY_SOURCE_DIR) + "/tests/models/tone_model.py";
        auto m = process::run({"/usr/bin/python3", tool, "--write-model", dir});
        auto s = process::run({"/usr/bin/python3", tool, "--synth", "hello", dir + "/hello.raw"});
        if (!m || !m->ok() || !s || !s->ok()) return;
        auto bytes = fsutil::readFile(dir + "/hello.raw").value_or("");
        // The script's output is read as raw 32-bit floats, four bytes per sample.
        hello.resize(bytes.size() / 4);
        std::memcpy(hello.data(), bytes.data(), hello.size() * 4);
    }
    ~ToneModel() { fsutil::removeTree(dir); }
};

ToneModel& tone() {
    // Built on first use and shared by the tests in this process, so the scripts run once. The
    // destructor removes the folder at exit.
    static ToneModel t;
    return t;
}

std::vector<std::string> infoAndUp(const std::string& err) {
    std::vector<std::string> out;
    // Drops lines about loading and the runtime, which vary by machine, and keeps those about the
    // outcome. Matching is by text, not by log level: rfind with position 0 tests only the start
    // of a line, find looks anywhere in it.
    for (auto& l : vytest::lines(err))
        if (!l.empty() && l.find("CUDA") == std::string::npos && l.find("onnxruntime") == std::string::npos &&
            l.rfind("info: loaded", 0) != 0 && l.rfind("info: inference engine", 0) != 0 &&
            l.rfind("info: preprocessor", 0) != 0 && l.rfind("info: model output", 0) != 0 &&
            l.rfind("info: POST", 0) != 0 && l.find("[m") == std::string::npos)
            out.push_back(l);
    return out;
}

TEST(GetTranscription, LocalModeWithoutModelIsAbsent) {
    config::Config cfg;
    cfg.api_key = "key";  // mode local: the key does not matter
    CaptureStderr();
    EXPECT_FALSE(app::getTranscription(cfg, tone().hello));
    // The whole output is compared, so a line from a cloud attempt would fail the test. The
    // message names the cloud even though local mode did not ask it.
    EXPECT_EQ(GetCapturedStderr(), "error: no transcription: cloud failed, no local model\n");
}

TEST(GetTranscription, LocalModeUsesTheModel) {
    ASSERT_FALSE(tone().hello.empty());
    config::Config cfg;
    cfg.model_path = tone().dir + "/model.onnx";
    CaptureStderr();
    // The fallback text turns an absent result into a readable mismatch instead of an exception.
    EXPECT_EQ(app::getTranscription(cfg, tone().hello).value_or("<none>"), "hello");
    EXPECT_EQ(infoAndUp(GetCapturedStderr()), std::vector<std::string>{"info: local inference fallback"});
}

TEST(GetTranscription, CloudFirstThenLocalAfterAFailure) {
    ASSERT_FALSE(tone().hello.empty());
    vytest::StandIn svc(R"({"/transcribe": {"do": "text", "text": "from the cloud"}})");
    config::Config cfg;
    cfg.mode = config::TranscribeMode::cloud;
    cfg.api_key = "key";
    cfg.api_url = svc.url();
    cfg.model_path = tone().dir + "/model.onnx";
    CaptureStderr();
    EXPECT_EQ(app::getTranscription(cfg, tone().hello).value_or("<none>"), "from the cloud");
    // "from the cloud" is 14 bytes long. As this is the only line left, the local model was not
    // consulted.
    EXPECT_EQ(infoAndUp(GetCapturedStderr()),
              std::vector<std::string>{"info: cloud returned 14 bytes: from the cloud"});

    // Degenerate answers on every attempt count as a failure: the local model answers.
    svc.setScript(R"({"/transcribe": {"do": "text", "text": "um"}})");
    CaptureStderr();
    EXPECT_EQ(app::getTranscription(cfg, tone().hello).value_or("<none>"), "hello");
    auto lines = infoAndUp(GetCapturedStderr());
    // With fewer than two lines, size() - 2 would wrap around and index far outside the vector.
    ASSERT_GE(lines.size(), 2u);
    // Only the last two lines are compared, so failed attempts may log lines of their own before
    // them.
    EXPECT_EQ(lines[lines.size() - 2], "warning: cloud transcribe failed: TranscriptionUnavailable");
    EXPECT_EQ(lines.back(), "info: local inference fallback");
    // The count is exact, so changing how often a cloud call is tried breaks this check.
    EXPECT_EQ(svc.requests().size(), 5u);
}

// One config is taken through three stages in turn: the model cannot be opened, it opens but the
// audio is empty, and it answers with a word that is refused. Each stage must log its own message
// and return nothing.
TEST(LocalFallback, FailuresAreLoggedAndAbsent) {
    ASSERT_FALSE(tone().hello.empty());
    config::Config cfg;
    cfg.model_path = tone().dir + "/missing.onnx";
    CaptureStderr();
    EXPECT_FALSE(app::localFallback(cfg, tone().hello));
    // Searched for and not compared whole, since the runtime may add lines of its own.
    auto err = GetCapturedStderr();
    EXPECT_NE(err.find("error: local model init failed: OrtFailure\n"), std::string::npos) << err;

    cfg.model_path = tone().dir + "/model.onnx";
    CaptureStderr();
    // The model path is valid now, so loading succeeds and the empty audio is what fails.
    EXPECT_FALSE(app::localFallback(cfg, std::vector<float>{}));
    err = GetCapturedStderr();
    EXPECT_NE(err.find("error: local transcribe failed: AudioTooShort\n"), std::string::npos) << err;

    // A usable-looking model answer that the transcript check refuses.
    auto um = process::run({"/usr/bin/python3", std::string(VY_SOURCE_DIR) + "/tests/models/tone_model.py", "--synth",
                            "um", tone().dir + "/um.raw"});
    ASSERT_TRUE(um && um->ok());
    // If the file cannot be read, x is empty and the last check fails for want of the "um"
    // warning, so a missing recording does not pass unnoticed.
    auto bytes = fsutil::readFile(tone().dir + "/um.raw").value_or("");
    std::vector<float> x(bytes.size() / 4);
    std::memcpy(x.data(), bytes.data(), x.size() * 4);
    CaptureStderr();
    EXPECT_FALSE(app::localFallback(cfg, x));
    err = GetCapturedStderr();
    EXPECT_NE(err.find("warning: local fallback returned degenerate transcript: um\n"), std::string::npos) << err;
}

}  // namespace
