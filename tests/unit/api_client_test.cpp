// Cloud transcription with its attempts, pauses and usability check, against the stand-in.
#include <gtest/gtest.h>

#include <regex>

#include "api_client.hpp"
#include "http_util_test_support.hpp"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Stands in for the transcript check: a transcript needs a letter.
bool hasLetter(std::string_view t) {
    for (char c : t)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return false;
}

// The log lines without the per-request "info: POST" lines.
std::vector<std::string> withoutPostLines(const std::string& log) {
    std::vector<std::string> out;
    for (auto& l : vytest::lines(log))
        if (!l.starts_with("info: POST ")) out.push_back(l);
    return out;
}

}  // namespace

TEST(CloudTranscribe, RecoversOnThirdAttempt) {
    vytest::StandIn svc(R"({"/transcribe":[{"do":"error","status":500,"message":"model busy"},)"
                        R"({"do":"text","text":"..."},{"do":"text","text":"turn on the lights"}]})");
    config::Config cfg;
    cfg.api_url = svc.url();
    std::vector<float> samples(800, 0.25f);
    std::string pcm(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
    CaptureStderr();
    int64_t t0 = fsutil::monoMs();
    auto text = api_client::cloudTranscribeUsable(cfg, "key", pcm, hasLetter);
    int64_t elapsed = fsutil::monoMs() - t0;
    auto out = withoutPostLines(GetCapturedStderr());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "turn on the lights");
    EXPECT_GE(elapsed, 2250);
    std::vector<std::string> want = {
        "error: HTTP status 500 from " + svc.url() + "/transcribe",
        "error: response snippet: {\"error\": \"model busy\"}",
        "warning: attempt 1/2 failed: HttpError",
        "warning: cloud transcription attempt 1/4 failed: HttpError",
        "info: cloud transcription retry 2/4 in 750ms",
        "warning: cloud transcription attempt 2/4 returned degenerate result: ...",
        "info: cloud transcription retry 3/4 in 1500ms",
        "info: cloud transcription recovered on attempt 3/4",
    };
    EXPECT_EQ(out, want);
    // Every attempt sends the whole request again.
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["body_b64"], reqs[2]["body_b64"]);
    EXPECT_EQ(reqs[0]["body_len"], 58 + 800);
}

TEST(CloudTranscribe, FourDegenerateAnswersAreUnavailable) {
    vytest::StandIn svc(R"({"/transcribe":{"do":"text","text":""}})");
    config::Config cfg;
    cfg.api_url = svc.url();
    CaptureStderr();
    int64_t t0 = fsutil::monoMs();
    auto text = api_client::cloudTranscribeUsable(cfg, "key", "", hasLetter);
    int64_t elapsed = fsutil::monoMs() - t0;
    auto out = withoutPostLines(GetCapturedStderr());
    EXPECT_EQ(text, fail(Error::TranscriptionUnavailable));
    EXPECT_GE(elapsed, 4500);
    std::vector<std::string> want = {
        "warning: cloud transcription attempt 1/4 returned degenerate result: ",
        "info: cloud transcription retry 2/4 in 750ms",
        "warning: cloud transcription attempt 2/4 returned degenerate result: ",
        "info: cloud transcription retry 3/4 in 1500ms",
        "warning: cloud transcription attempt 3/4 returned degenerate result: ",
        "info: cloud transcription retry 4/4 in 2250ms",
        "warning: cloud transcription attempt 4/4 returned degenerate result: ",
    };
    EXPECT_EQ(out, want);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0]["body_len"], 58);  // an empty recording is still sent
}

// A garbage answer is a failed attempt; an api_url with a trailing slash is used as it is.
TEST(CloudTranscribe, GarbageIsAFailedAttemptAndUrlIsKeptAsGiven) {
    vytest::StandIn svc(R"({"//transcribe":[{"do":"raw","body_b64":"AP9nYXJiYWdl"},{"do":"answer"}]})");
    config::Config cfg;
    cfg.api_url = svc.url() + "/";
    CaptureStderr();
    auto text = api_client::cloudTranscribeUsable(cfg, "key", "", hasLetter);
    auto out = withoutPostLines(GetCapturedStderr());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "hello world");
    std::vector<std::string> want = {
        "error: invalid json response",
        "error: response snippet: ..garbage",
        "warning: cloud transcription attempt 1/4 failed: InvalidJson",
        "info: cloud transcription retry 2/4 in 750ms",
        "info: cloud transcription recovered on attempt 2/4",
    };
    EXPECT_EQ(out, want);
}

// A curl that overruns its own time limit (one that ignores its stop is killed only at the
// grace limit, 15 s later) stretches the transcription past its budget: the line that says it
// gave up gives the time it took, not the budget (2 s here).
TEST(CloudTranscribe, GaveUpLineGivesTheTimeItTook) {
    vytest::ScopedEnv limit("VY_TEST_CURL_MAX_TIME_S", "1");  // one try 1 s: the budget 2 s
    const std::string timedOut = "curl: (28) Operation timed out after 1000 milliseconds with 0 bytes received";
    vytest::ScriptedCurl curl("sleep 3\necho '" + timedOut + "' >&2\nexit 28\n");
    config::Config cfg;
    cfg.api_url = "http://127.0.0.1:1";  // only the stand-in curl sees it
    CaptureStderr();
    const int64_t t0 = fsutil::monoMs();
    auto text = api_client::cloudTranscribeUsable(cfg, "key", "", hasLetter);
    const int64_t elapsed = fsutil::monoMs() - t0;
    auto out = withoutPostLines(GetCapturedStderr());
    EXPECT_EQ(text, fail(Error::TranscriptionUnavailable));
    ASSERT_EQ(out.size(), 6u) << testing::PrintToString(out);
    std::vector<std::string> want = {
        "error: curl exit 28: " + timedOut,
        "warning: attempt 1/2 failed: HttpError",
        "info: retry 2/2 in 1000ms",
        "warning: attempt 2/2 failed: Timeout",
        "warning: cloud transcription attempt 1/4 failed: Timeout",
    };
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end() - 1), want);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out.back(), m, std::regex(R"(warning: cloud transcription gave up after (\d+)(?:\.(\d))? s)")))
        << out.back();
    const int64_t tenths = std::stoll(m[1]) * 10 + (m[2].matched ? std::stoll(m[2]) : 0);
    // At least the 3 s the stand-in held the first try and the 1 s pause before the second; at
    // most what the whole call took (the tenth rounded to the nearest).
    EXPECT_GE(tenths, 40) << out.back();
    EXPECT_LE(tenths * 100, elapsed + 50) << out.back() << " of a call that took " << elapsed << " ms";
}
