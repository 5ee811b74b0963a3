// The HTTP client with real curl against the loopback stand-in of the cloud service.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <arpa/inet.h>
#include <atomic>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "http_util.hpp"
#include "http_util_test_support.hpp"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using vytest::StandIn;

namespace {

constexpr const char* kKey = "sk-test-5f2b9c1e77a04d3e";

std::vector<std::pair<std::string, std::string>> headersOf(const json::Value& req) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& h : req["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    return out;
}

// The exact header list curl sends for our requests (small bodies: no Expect).
void expectCloudHeaders(const json::Value& req, const std::string& url, const std::string& type, size_t len,
                        const std::string& key = kKey) {
    auto h = headersOf(req);
    ASSERT_EQ(h.size(), 6u) << req.dump();
    EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Host", url.substr(strlen("http://"))}));
    EXPECT_EQ(h[1].first, "User-Agent");
    EXPECT_TRUE(h[1].second.starts_with("curl/"));
    EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"Accept", "*/*"}));
    EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"Authorization", "Bearer " + key}));
    EXPECT_EQ(h[4], (std::pair<std::string, std::string>{"Content-Type", type}));
    EXPECT_EQ(h[5], (std::pair<std::string, std::string>{"Content-Length", std::to_string(len)}));
}

std::string floatsAsBytes(const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

}  // namespace

TEST(HttpCurl, TranscriptionRequestIsExact) {
    StandIn svc(R"({"/transcribe":{"do":"text","text":"the transcript"}})");
    std::vector<float> samples(1601);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
    std::string pcm = floatsAsBytes(samples);
    CaptureStderr();
    auto text = http_util::cloudTranscribe(svc.url(), kKey, pcm);
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(text) << log;
    EXPECT_EQ(*text, "the transcript");
    auto wav = http_util::pcmF32ToWavMuLaw(pcm).value();
    EXPECT_EQ(log, "info: POST " + svc.url() + "/transcribe (" + std::to_string(wav.size()) +
                       " bytes streamed via curl, timeout=45s)\n");
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/transcribe");
    expectCloudHeaders(reqs[0], svc.url(), "audio/wav", wav.size());
    EXPECT_EQ(vytest::unbase64(reqs[0]["body_b64"].get<std::string>()), wav);
}

TEST(HttpCurl, CommandRequestIsExact) {
    StandIn svc(R"({"/command":{"do":"answer","json":{"result":"Fixed \"text\"\n","x":[1]}}})");
    std::string instr = "make it \"formal\"\tplease\\now";
    std::string sel = std::string("line1\nline2\r\x01 caf\xc3\xa9");
    auto result = http_util::cloudCommand(svc.url(), kKey, instr, sel);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "Fixed \"text\"\n");
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/command");
    std::string want =
        "{\"transcription\":\"make it \\\"formal\\\"\\tplease\\\\now\","
        "\"selected_text\":\"line1\\nline2\\r\\u0001 caf\xc3\xa9\"}";
    EXPECT_EQ(reqs[0]["body"], want);
    expectCloudHeaders(reqs[0], svc.url(), "application/json", want.size());
}

TEST(HttpCurl, ConversationRequestIsExact) {
    StandIn svc(R"({"/conversation/respond":{"do":"answer","json":{"user_text":"what time is it",)"
                R"("assistant_text":"It is noon.","detected_language":"en-GB"}}})");
    config::Config cfg;
    cfg.api_url = svc.url();
    cfg.tts_language = "en";
    cfg.gemini_api_key = "gm-1";
    std::vector<float> samples = {0.0f, -0.5f, 1.0f, 0.25f};
    std::vector<conversation_history::PromptMessage> hist = {{"user", "hello"}, {"assistant", "hi \"you\""}};
    auto reply = http_util::cloudConversation(cfg, kKey, samples, hist);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->user_text, "what time is it");
    EXPECT_EQ(reply->assistant_text, "It is noon.");
    EXPECT_EQ(reply->detected_language, "en-GB");
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/conversation/respond");
    // 00000000 000000bf 0000803f 0000803e in Base64
    std::string want = "{\"mime_type\":\"audio/pcm\",\"language\":\"en\",\"audio_base64\":\"AAAAAAAAAL8AAIA/AACAPg==\","
                       "\"gemini_api_key\":\"gm-1\",\"history\":[{\"role\":\"user\",\"content\":\"hello\"},"
                       "{\"role\":\"assistant\",\"content\":\"hi \\\"you\\\"\"}]}";
    EXPECT_EQ(reqs[0]["body"], want);
    expectCloudHeaders(reqs[0], svc.url(), "application/json", want.size());
}

TEST(HttpCurl, EmptyKeyIsStillSent) {
    StandIn svc;
    auto r = http_util::httpPost(svc.url() + "/command", "", "application/json", "{}");
    ASSERT_TRUE(r);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    expectCloudHeaders(reqs[0], svc.url(), "application/json", 2, "");
}

// A key saved with whitespace around it (what pasting a key gives: from a web page or a document
// any Unicode space, NEL and the line separator too) is sent as "Bearer <key>" without it, and a
// service that rejects it and echoes the key it received never gets it into the log. A key with
// a control character inside (C0, DEL, or C1 such as NEL) would not be one header line, and one
// with bytes that are not UTF-8 or characters outside ASCII is not a key a service reads: it is
// not sent, and the log says why.
TEST(HttpCurl, KeyIsSentTrimmedAndItsEchoNeverLogged) {
    StandIn svc(R"({"/command":{"do":"echo_key","status":401}})");
    const std::string key = "sk-pasted-7d1c0a9e44b2";
    for (std::string saved : {key + "\n", " " + key + " ", key + "\t", "\r\n\t " + key + "\r\n",
                              "\xc2\x85" + key + "\xc2\x85", "\xe3\x80\x80" + key + "\xe2\x80\x83",
                              "\xe2\x80\xa8" + key + "\xe2\x80\xa9\xc2\xa0\n", "\v\f" + key + "\xe1\x9a\x80"}) {
        SCOPED_TRACE(testing::PrintToString(saved));
        CaptureStderr();
        auto r = http_util::httpPost(svc.url() + "/command", saved, "application/json", "{}");
        std::string log = GetCapturedStderr();
        EXPECT_FALSE(r);
        EXPECT_NE(log.find(R"(response snippet: {"error": "invalid api key: [redacted]"})"), std::string::npos) << log;
        EXPECT_EQ(log.find(key), std::string::npos) << log;
        EXPECT_EQ(log.find("sk-pasted"), std::string::npos) << log;
        auto reqs = svc.requests();
        ASSERT_FALSE(reqs.empty());
        expectCloudHeaders(reqs.back(), svc.url(), "application/json", 2, key);
    }
    size_t sent = svc.requests().size();
    struct Bad {
        std::string key;
        std::string why;
    } bad[] = {
        {"sk-first-half\nX-Injected: 1", "a control character (U+000A)"},
        {std::string("sk-with-nul\0-inside", 19), "a control character (U+0000)"},
        {"sk-with\ttab", "a control character (U+0009)"},
        {"sk-del\x7f-key", "a control character (U+007F)"},
        {"sk-nel\xc2\x85-inside", "a control character (U+0085)"},
        {"sk-csi\xc2\x9b" "31m-inside", "a control character (U+009B)"},
        {"sk-raw\x85-byte", "a byte that is not UTF-8 (0x85)"},
        {"sk-cut\xe2\x80", "a byte that is not UTF-8 (0xE2)"},
        {"sk-em\xe2\x80\x83space", "a character outside ASCII (U+2003), which a request header cannot carry"},
        {"sk-caf\xc3\xa9-key", "a character outside ASCII (U+00E9), which a request header cannot carry"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(testing::PrintToString(b.key));
        CaptureStderr();
        auto r = http_util::httpPost(svc.url() + "/command", b.key, "application/json", "{}");
        std::string log = GetCapturedStderr();
        EXPECT_FALSE(r);
        EXPECT_NE(log.find("error: the API key holds " + b.why + ": not sent\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("sk-"), std::string::npos) << log;
    }
    EXPECT_EQ(svc.requests().size(), sent);
}

// A stand-in that does not end on its SIGTERM (here: stopped, as a hung one) fails the test that
// owns it, naming it, and is killed and reaped, instead of holding the test for ever.
TEST(HttpCurl, StandInThatDoesNotEndFailsTheTestByName) {
    testing::TestPartResultArray failures;
    pid_t pid = 0;
    std::string url, folder;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        StandIn svc;
        pid = svc.pid();
        url = svc.url();
        folder = svc.folder();
        svc.setStopLimitMs(300);
        ::kill(pid, SIGSTOP);
    }
    ASSERT_EQ(failures.size(), 1);
    const std::string message = failures.GetTestPartResult(0).message();
    EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
    for (const std::string& name : {"pid " + std::to_string(pid), url, folder})
        EXPECT_NE(message.find(name), std::string::npos) << name << " not in: " << message;
    EXPECT_NE(message.find("did not end within 300 ms of SIGTERM; killed"), std::string::npos) << message;
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "pid " << pid << " is left";
    EXPECT_TRUE(fsutil::exists(folder + "/requests.jsonl") || fsutil::exists(folder + "/script.json"));
    fsutil::removeTree(folder);
}

// A dropped connection on the first try and an answer on the second: the retry lines, a pause of
// one second, and the reply.
TEST(HttpCurl, SecondTryAfterOneSecond) {
    StandIn svc(R"({"/command":[{"do":"close"},{"do":"answer"}]})");
    std::string url = svc.url() + "/command";
    CaptureStderr();
    int64_t t0 = fsutil::monoMs();
    auto r = http_util::httpPost(url, kKey, "application/json", "{}");
    int64_t elapsed = fsutil::monoMs() - t0;
    auto out = vytest::lines(GetCapturedStderr());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"result": "done"})");
    EXPECT_GE(elapsed, 1000);
    std::vector<std::string> want = {
        "info: POST " + url + " (2 bytes streamed via curl, timeout=30s)",
        "error: curl exit 52: curl: (52) Empty reply from server",
        "warning: attempt 1/2 failed: HttpError",
        "info: retry 2/2 in 1000ms",
        "info: POST " + url + " (2 bytes streamed via curl, timeout=30s)",
    };
    EXPECT_EQ(out, want);
    EXPECT_EQ(svc.requests().size(), 2u);
}

// Each kind of failed try gives its own line, both tries fail, and the call ends with HttpError.
TEST(HttpCurl, FailedTriesNameTheirCause) {
    struct Case {
        const char* script;
        const char* line;  // the cause line of each try (prefix)
    } cases[] = {
        {R"({"*":{"do":"raw","status":200,"body":""}})", "error: curl empty response"},
        {R"({"*":{"do":"big","size":300000}})", "error: curl output failed: StdoutStreamTooLong"},
        {R"({"*":{"do":"reset"}})", "error: curl exit 56: curl: (56) Recv failure: Connection reset by peer"},
    };
    for (auto& c : cases) {
        StandIn svc(c.script);
        std::string url = svc.url() + "/transcribe";
        CaptureStderr();
        auto r = http_util::httpPost(url, kKey, "audio/wav", std::string(100, 'w'));
        auto out = vytest::lines(GetCapturedStderr());
        EXPECT_EQ(r, fail(Error::HttpError));
        ASSERT_EQ(out.size(), 8u) << c.script;
        EXPECT_EQ(out[1], c.line);
        EXPECT_EQ(out[2], "warning: attempt 1/2 failed: HttpError");
        EXPECT_EQ(out[3], "info: retry 2/2 in 1000ms");
        EXPECT_EQ(out[5], c.line);
        EXPECT_EQ(out[6], "warning: attempt 2/2 failed: HttpError");
        EXPECT_EQ(out[7], "error: all 2 attempts failed for " + url);
        EXPECT_EQ(svc.requests().size(), 2u);
    }
}

TEST(HttpCurl, RefusedConnectionAndMissingCurl) {
    // A port on which nothing listens.
    std::string refused;
    {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t l = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
        refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/command";
        ::close(s);
    }
    CaptureStderr();
    auto r = http_util::httpPost(refused, kKey, "application/json", "{}");
    auto out = vytest::lines(GetCapturedStderr());
    EXPECT_EQ(r, fail(Error::HttpError));
    ASSERT_EQ(out.size(), 8u);
    EXPECT_TRUE(out[1].starts_with("error: curl exit 7: curl: (7) Failed to connect to 127.0.0.1 port")) << out[1];

    auto emptyDir = fsutil::makeTempDir("vy-nopath-").value();
    {
        vytest::ScopedEnv path("PATH", emptyDir.c_str());
        CaptureStderr();
        int64_t t0 = fsutil::monoMs();
        r = http_util::httpPost(refused, kKey, "application/json", "{}");
        int64_t elapsed = fsutil::monoMs() - t0;
        out = vytest::lines(GetCapturedStderr());
        EXPECT_GE(elapsed, 1000);
    }
    fsutil::removeTree(emptyDir);
    EXPECT_EQ(r, fail(Error::HttpError));
    // The missing tool is named once, with what to do.
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(out[1], "error: curl not found on PATH: install the curl package");
    EXPECT_EQ(out[2], "error: curl exec failed: FileNotFound");
    EXPECT_EQ(out[6], "error: curl exec failed: FileNotFound");
    EXPECT_EQ(out[8], "error: all 2 attempts failed for " + refused);
}

// A status outside 200-299 fails the request whatever the body holds (a JSON text field
// included): the status and a snippet of the body are logged, redirects are not followed, the
// key never shows, and the reply is the service's answer, so it is not asked again at once.
TEST(HttpCurl, StatusOutsideSuccessFailsTheRequest) {
    struct Case {
        std::string action;
        std::string statusLine;  // after "error: HTTP status "
        std::string snippet;     // after "error: response snippet: "
    } cases[] = {
        {R"({"do":"raw","status":503,"content_type":"application/json","body":"{\"text\":\"Service Unavailable\"}"})",
         "503", R"({"text":"Service Unavailable"})"},
        {R"({"do":"raw","status":429,"content_type":"application/json","body":"{\"text\":\"rate limited\"}"})",
         "429", R"({"text":"rate limited"})"},
        {R"({"do":"raw","status":302,"content_type":"application/json","body":"{\"text\":\"moved\"}"})",
         "302 (redirects are not followed)", R"({"text":"moved"})"},
        {std::string(R"({"do":"error","status":401,"message":"rejected Authorization: Bearer )") + kKey + R"("})",
         "401", R"({"error": "rejected Authorization: [redacted]"})"},
        {std::string(R"({"do":"raw","status":403,"body":"unknown key )") + kKey + R"(\nforged\u001b[31m"})",
         "403", "unknown key [redacted] forged.[31m"},
        {R"({"do":"status","status":503})", "503", ""},
        {R"({"do":"error","status":401,"message":"invalid api key"})", "401", R"({"error": "invalid api key"})"},
    };
    for (auto& c : cases) {
        StandIn svc(R"({"*":)" + c.action + "}");
        std::string url = svc.url() + "/transcribe";
        CaptureStderr();
        auto r = http_util::httpPost(url, kKey, "audio/wav", std::string(100, 'w'));
        std::string log = GetCapturedStderr();
        auto out = vytest::lines(log);
        EXPECT_EQ(r, fail(Error::HttpError)) << c.action;
        std::vector<std::string> want = {
            "info: POST " + url + " (100 bytes streamed via curl, timeout=45s)",
            "error: HTTP status " + c.statusLine + " from " + url,
            "error: response snippet: " + c.snippet,
            "warning: attempt 1/2 failed: HttpError",
        };
        EXPECT_EQ(out, want) << c.action;
        EXPECT_EQ(log.find(kKey), std::string::npos) << log;
        EXPECT_EQ(svc.requests().size(), 1u) << c.action;
    }
    // The three cloud requests go the same way: no text comes out of an error reply.
    StandIn svc(R"({"*":{"do":"raw","status":503,"content_type":"application/json",)"
                R"("body":"{\"text\":\"x\",\"result\":\"x\",\"assistant_text\":\"x\"}"}})");
    CaptureStderr();
    EXPECT_EQ(http_util::cloudTranscribe(svc.url(), kKey, floatsAsBytes({0.1f})), fail(Error::HttpError));
    EXPECT_EQ(http_util::cloudCommand(svc.url(), kKey, "x", "y"), fail(Error::HttpError));
    config::Config cfg;
    cfg.api_url = svc.url();
    std::vector<float> samples = {0.0f};
    EXPECT_EQ(http_util::cloudConversation(cfg, kKey, samples, {}).error(), Error::HttpError);
    (void)GetCapturedStderr();
}

namespace {

// Every process's argument vector and environment, as readable from /proc.
bool anyProcessExposes(std::string_view secret, std::string* where) {
    DIR* d = ::opendir("/proc");
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        for (const char* f : {"cmdline", "environ"}) {
            std::string p = std::string("/proc/") + e->d_name + "/" + f;
            auto text = fsutil::readFile(p, 1 << 20);
            if (text && text->find(secret) != std::string::npos) {
                found = true;
                *where = p;
            }
        }
    }
    ::closedir(d);
    return found;
}

// Our curl child, once it runs: its pid.
pid_t findCurlChild() {
    DIR* d = ::opendir("/proc");
    pid_t found = 0;
    while (dirent* e = ::readdir(d)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        auto stat = fsutil::readFile(std::string("/proc/") + e->d_name + "/stat");
        if (!stat) continue;
        auto close = stat->rfind(')');
        auto open = stat->find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::string comm = stat->substr(open + 1, close - open - 1);
        int ppid = std::atoi(stat->c_str() + close + 4);
        if (comm == "curl" && ppid == ::getpid()) found = std::atoi(e->d_name);
    }
    ::closedir(d);
    return found;
}

}  // namespace

// While curl waits on a stalled service, neither the key nor the password of the service's
// address is in any process's argv or environment; curl reads them from a pipe; nothing holding
// them lies in TMPDIR; no log line carries the key.
TEST(HttpCurl, KeyNeverInArgvEnvironmentFilesOrLog) {
    StandIn svc(R"({"/command":{"do":"stall","seconds":2,"then":{"do":"answer"}}})");
    const std::string password = "Sunshine-Kitchen2024";
    const std::string apiUrl = "http://alice:" + password + "@" + svc.url().substr(strlen("http://"));
    auto tmp = fsutil::makeTempDir("vy-keytmp-").value();
    vytest::ScopedEnv env("TMPDIR", tmp.c_str());
    std::atomic<bool> done{false};
    Result<std::string> result = fail(Error::Unexpected);
    CaptureStderr();
    std::thread worker([&] {
        result = http_util::cloudCommand(apiUrl, kKey, "instruction", "text");
        done.store(true, std::memory_order_release);
    });
    pid_t curl = 0;
    int64_t deadline = fsutil::monoMs() + 10000;
    while (!curl && fsutil::monoMs() < deadline) {
        curl = findCurlChild();
        if (!curl) fsutil::sleepMs(5);
    }
    ASSERT_NE(curl, 0);
    fsutil::sleepMs(300);  // curl has sent the request and waits for the reply
    EXPECT_FALSE(done.load(std::memory_order_acquire));
    for (const std::string& secret : {std::string(kKey), password, std::string("alice:")}) {
        std::string where;
        EXPECT_FALSE(anyProcessExposes(secret, &where)) << secret << " in " << where;
    }
    auto cmdline = fsutil::readFile("/proc/" + std::to_string(curl) + "/cmdline").value();
    const std::string nul(1, '\0');
    EXPECT_NE(cmdline.find(nul + "-K" + nul + "/dev/fd/3" + nul), std::string::npos);
    char link[64] = {};
    ssize_t n = ::readlink(("/proc/" + std::to_string(curl) + "/fd/3").c_str(), link, sizeof link - 1);
    // curl has read its header file and may already have closed it.
    if (n > 0) {
        EXPECT_TRUE(std::string_view(link, n).starts_with("pipe:")) << link;
    }
    DIR* d = ::opendir(tmp.c_str());
    int entries = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++entries;
    ::closedir(d);
    EXPECT_EQ(entries, 0);
    worker.join();
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(result) << log;
    EXPECT_EQ(log.find(kKey), std::string::npos);
    fsutil::removeTree(tmp);
    // The service did get it.
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    expectCloudHeaders(reqs[0], svc.url(), "application/json", http_util::commandBody("instruction", "text").size());
}

// The service's address goes to curl in its private config, never in argv (its "user:password@"
// is as secret as the key, and argv is open to every local user under /proc): the argument
// vector is the same for every address. Quotes, backslashes and line ends in the address stay
// part of it, and none of them starts an option of its own (an injected header would reach the
// service); like an argument, the address ends at a NUL byte.
TEST(HttpCurl, AddressReachesCurlOnlyThroughItsPrivateConfig) {
    StandIn svc(R"({"*":{"do":"answer","json":{"result":"ok"}}})");
    vytest::RecordingCurl curl;
    const std::string host = svc.url().substr(strlen("http://"));
    const std::string creds = "alice:Sunshine-Kitchen2024@";
    struct Case {
        std::string url;
        const char* path;  // as the service receives it; nullptr: curl refuses the address
    } cases[] = {
        {"http://" + creds + host + "/command", "/command"},
        {"http://al\"ice:Sun\\shine\"-Kitchen2024@" + host + "/a\"b\\c", "/a\"b\\c"},
        {"http://" + creds + host + "/ends\\", "/ends\\"},
        {"http://" + creds + host + "/x\nheader = \"X-Injected: 1\"", nullptr},
        {"http://" + creds + host + "/x\"\nheader = \"X-Injected: 1", nullptr},
        {"http://" + creds + host + "/x\\\nheader = \"X-Injected: 1\"", nullptr},
        {"http://" + creds + host + "/x\r\nheader = \"X-Injected: 1\"", nullptr},
        {"http://" + creds + host + "/nul" + std::string(1, '\0') + "\nheader = \"X-Injected: 1\"", "/nul"},
    };
    const std::vector<std::string> argv = {"-s", "-S", "--max-time", "30", "-X", "POST", "-K", "/dev/fd/3",
                                           "-H", "Content-Type: application/json", "--data-binary", "@-",
                                           "-w", "\n%{http_code}"};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.url));
        const size_t before = svc.requests().size();
        CaptureStderr();
        auto r = http_util::httpPostOnce(c.url, kKey, "application/json", "{}");
        std::string log = GetCapturedStderr();
        EXPECT_EQ(curl.takeRuns(), std::vector<std::vector<std::string>>{argv});
        auto reqs = svc.requests();
        if (!c.path) {
            EXPECT_EQ(r, fail(Error::HttpError));
            EXPECT_NE(log.find("curl exit 3: "), std::string::npos) << log;
            EXPECT_EQ(reqs.size(), before);
            continue;
        }
        ASSERT_TRUE(r) << log;
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back()["path"], c.path);
        expectCloudHeaders(reqs.back(), svc.url(), "application/json", 2);
    }
}

// The media-search POST: one try, no key, the body through a private file that is gone afterwards.
TEST(HttpCurl, MediaSearchPostThroughPrivateFile) {
    StandIn svc(R"({"/search":{"do":"stall","seconds":1,"then":{"do":"answer","json":{"results":[]}}}})");
    auto tmp = fsutil::makeTempDir("vy-searchtmp-").value();
    vytest::ScopedEnv env("TMPDIR", (tmp + "///").c_str());
    std::string body = R"({"query":"quiet piano","top_k":30})";
    std::optional<std::string> reply;
    std::thread worker([&] { reply = http_util::httpPostJson(svc.url() + "/search", body); });
    // While curl runs, the query file exists, directly in TMPDIR, private to us.
    std::string seen;
    unsigned mode = 0;
    int64_t deadline = fsutil::monoMs() + 5000;
    while (seen.empty() && fsutil::monoMs() < deadline) {
        DIR* d = ::opendir(tmp.c_str());
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            seen = e->d_name;
            struct stat st;
            if (::stat((tmp + "/" + seen).c_str(), &st) == 0) mode = st.st_mode & 07777;
        }
        ::closedir(d);
        if (seen.empty()) fsutil::sleepMs(2);
    }
    worker.join();
    EXPECT_TRUE(seen.starts_with("velmoranyorn-ruxa-query-")) << seen;
    EXPECT_TRUE(seen.ends_with(".json")) << seen;
    EXPECT_EQ(mode, 0600u);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"results": []})");
    EXPECT_FALSE(fsutil::exists(tmp + "/" + seen));
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["body"], body);
    auto h = headersOf(reqs[0]);
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(h[4], (std::pair<std::string, std::string>{"Content-Length", std::to_string(body.size())}));

    // A reply cut short still counts, whatever curl's exit status (here 18, partial transfer).
    svc.setScript(R"({"/search":{"do":"partial","body":"{\"results\":[{\"te"}})");
    CaptureStderr();
    reply = http_util::httpPostJson(svc.url() + "/search", body);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"results":[{"te)");

    // A refused connection: nothing comes back, no log line, no file left.
    std::string refusedUrl = "http://127.0.0.1:1/search";
    CaptureStderr();
    EXPECT_FALSE(http_util::httpPostJson(refusedUrl, body));
    EXPECT_EQ(GetCapturedStderr(), "");
    // Without a usable TMPDIR the request fails before curl runs.
    {
        vytest::ScopedEnv bad("TMPDIR", (tmp + "/missing").c_str());
        EXPECT_FALSE(http_util::httpPostJson(svc.url() + "/search", body));
    }
    DIR* d = ::opendir(tmp.c_str());
    int entries = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++entries;
    ::closedir(d);
    EXPECT_EQ(entries, 0);
    EXPECT_EQ(svc.requests().size(), 2u);
    fsutil::removeTree(tmp);
}

// A minute of conversation audio is a 5 MB JSON body: curl asks "Expect: 100-continue" first,
// and the body still arrives whole within the fixed JSON time limit.
TEST(HttpCurl, MinuteOfConversationAudioArrivesWhole) {
    StandIn svc;
    config::Config cfg;
    cfg.api_url = svc.url();
    std::vector<float> samples(16000 * 60);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f);
    CaptureStderr();
    auto reply = http_util::cloudConversation(cfg, kKey, samples, {});
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(reply) << log;
    EXPECT_EQ(reply->assistant_text, "hello there");
    std::string body = http_util::conversationBody(cfg, samples, {});
    EXPECT_NE(log.find("(" + std::to_string(body.size()) + " bytes streamed via curl, timeout=30s)"), std::string::npos);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["body_len"], body.size());
    EXPECT_TRUE(reqs[0]["body"] == body);
}
