// The HTTP client's pure parts: time limits, escaping, temporary paths and reply decoding.
#include <gtest/gtest.h>

#include "http_util.hpp"
#include "http_util_test_support.hpp"
#include "platform/log.hpp"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(HttpUtil, CurlTimeLimitFollowsUploadSize) {
    struct Case {
        const char* type;
        size_t len;
        uint32_t secs;
    } cases[] = {
        {"audio/wav", 58 + 160000, 45},    // 10 s of audio
        {"audio/wav", 58 + 960000, 91},    // 60 s
        {"audio/wav", 58 + 4320000, 300},  // 270 s: the ceiling
        {"audio/wav", 58 + 9000000, 300},
        {"audio/wav", 44, 45},  // not reduced by the header size
        {"audio/wav", 0, 45},
        {"audio/wav", 44 + 480000, 60},  // exactly 60 s: no rounding up past it
        {"audio/wav", 44 + 480001, 61},
        {"application/json", 5000000, 30},
        {"Audio/WAV", 58 + 960000, 30},  // compared byte for byte
    };
    for (auto& c : cases) EXPECT_EQ(http_util::calcCurlMaxTimeSeconds(c.type, c.len), c.secs) << c.type << " " << c.len;
}

TEST(HttpUtil, JsonEscapeWritesShortAndUnicodeEscapes) {
    EXPECT_EQ(http_util::jsonEscape(std::string_view("A\x01" "B\t\"", 5)), "A\\u0001B\\t\\\"");
    EXPECT_EQ(http_util::jsonEscape("a\\b\nc\rd\x1f\x7f \xc3\xbc"), "a\\\\b\\nc\\rd\\u001f\x7f \xc3\xbc");
    EXPECT_EQ(http_util::jsonEscape("plain text"), "plain text");
}

// A value in curl's config stays one quoted value on one line whatever it holds: the curl here
// reads a line end inside quotes into the value, a curl that ended the line there would read
// the rest as an option of its own. A NUL ends the value, as it ends an argument.
TEST(HttpUtil, CurlConfigLineQuotesEveryByteThatCouldEndIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://u:p@h:1/a", R"(url = "http://u:p@h:1/a")" "\n"},
        {"a\"b\\c", R"(url = "a\"b\\c")" "\n"},
        {"x\nheader = \"X-Injected: 1\"", R"(url = "x\nheader = \"X-Injected: 1\"")" "\n"},
        {"t\tr\rv\vend\\", R"(url = "t\tr\rv\vend\\")" "\n"},
        {std::string("cut") + '\0' + "\nheader = 1", R"(url = "cut")" "\n"},
        {"\x01\x7f caf\xc3\xa9 #", "url = \"\x01\x7f caf\xc3\xa9 #\"\n"},
        {"", "url = \"\"\n"},
    };
    for (const auto& [value, line] : cases) EXPECT_EQ(http_util::curlConfigLine("url", value), line) << value;
    // Pieces join into one value; a NUL in one ends the whole value.
    std::string out = "kept\n";
    http_util::appendCurlConfigLine(out, "header", {"Authorization: Bearer ", "k\"ey\\"});
    http_util::appendCurlConfigLine(out, "url", {"http://h/a", std::string("\0b", 2), "/c"});
    EXPECT_EQ(out, "kept\n" R"(header = "Authorization: Bearer k\"ey\\")" "\n" R"(url = "http://h/a")" "\n");
}

TEST(HttpUtil, TempPathUsesTmpdirWithoutTrailingSlashes) {
    struct Case {
        const char* tmpdir;  // nullptr: unset
        const char* dir;
    } cases[] = {{"/some/dir///", "/some/dir/"}, {nullptr, "/tmp/"}, {"", "/tmp/"}, {"/", "/"}};
    for (auto& c : cases) {
        vytest::ScopedEnv env("TMPDIR", c.tmpdir);
        int64_t before = fsutil::wallNs();
        std::string p = http_util::tempPath("velmoranyorn-ruxa-query", "json");
        int64_t after = fsutil::wallNs();
        std::string head = std::string(c.dir) + "velmoranyorn-ruxa-query-";
        ASSERT_TRUE(p.starts_with(head)) << p;
        ASSERT_TRUE(p.ends_with(".json")) << p;
        auto ns = strutil::parseInt(std::string_view(p).substr(head.size(), p.size() - head.size() - 5));
        ASSERT_TRUE(ns) << p;
        EXPECT_GE(*ns, before);
        EXPECT_LE(*ns, after);
    }
}

TEST(HttpUtil, ResponseSnippetIsFirst200BytesMadePrintable) {
    std::string reply(250, 'a');
    reply[10] = '\n';
    reply[20] = '\xc3';
    reply[30] = '\x7f';
    reply[40] = '\x01';
    reply[50] = '\t';
    CaptureStderr();
    http_util::logResponseSnippet(reply);
    http_util::logResponseSnippet("");
    auto out = vytest::lines(GetCapturedStderr());
    ASSERT_EQ(out.size(), 2u);
    std::string expect(200, 'a');
    expect[10] = ' ';
    expect[20] = '.';
    expect[30] = '.';
    expect[40] = '.';
    expect[50] = ' ';
    EXPECT_EQ(out[0], "error: response snippet: " + expect);
    EXPECT_EQ(out[1], "error: response snippet: ");
}

// The snippet's cut falls on a character boundary (a character cut after its lead byte would
// show as a stray byte), and it comes after the redaction: a key that straddles byte 200 is
// hidden whole.
TEST(HttpUtil, ResponseSnippetCutsAtACharacterAfterRedacting) {
    const std::string key = "sk-snippet-3c9a1f0e7b52d846";
    logging::addKeySecret(key);
    struct Case {
        std::string reply;
        std::string snippet;
    } cases[] = {
        {std::string(199, 'a') + "\xc3\xa9" + "zz", std::string(199, 'a')},
        {std::string(198, 'a') + "\xe6\xb0\xb4" + "zz", std::string(198, 'a')},
        {std::string(197, 'a') + "\xe6\xb0\xb4" + "zz", std::string(197, 'a') + "..."},
        {std::string(190, 'a') + key + " tail", std::string(190, 'a') + "[redacted]"},
        {std::string(190, 'a') + R"(sk-snippet-3c9a1f0e7b52d846 tail)", std::string(190, 'a') + "[redacted]"},
    };
    for (auto& c : cases) {
        CaptureStderr();
        http_util::logResponseSnippet(c.reply);
        EXPECT_EQ(GetCapturedStderr(), "error: response snippet: " + c.snippet + "\n") << c.reply;
    }
}

TEST(HttpUtil, ExtractJsonFieldNamesEachBadReply) {
    struct Case {
        const char* reply;
        Result<std::string> want;
        const char* log;
    } cases[] = {
        {R"({"text":"hello","x":1})", "hello", ""},
        {R"({"text":""})", "", ""},
        {R"({"text":null})", fail(Error::MissingField), ""},
        {R"({"text":42})", fail(Error::MissingField), ""},
        {R"({"text":["a"]})", fail(Error::MissingField), ""},
        {R"({"error":"quota exceeded"})", fail(Error::MissingField), "error: API error: quota exceeded\n"},
        {R"({"error":{"code":1}})", fail(Error::MissingField), ""},
        {R"({})", fail(Error::MissingField), ""},
        {"<html>oops</html>", fail(Error::InvalidJson),
         "error: invalid json response\nerror: response snippet: <html>oops</html>\n"},
        {"", fail(Error::InvalidJson), "error: invalid json response\nerror: response snippet: \n"},
        {R"(["text"])", fail(Error::InvalidJson),
         "error: invalid json response\nerror: response snippet: [\"text\"]\n"},
        {R"("text")", fail(Error::InvalidJson), "error: invalid json response\nerror: response snippet: \"text\"\n"},
        {"null", fail(Error::InvalidJson), "error: invalid json response\nerror: response snippet: null\n"},
        {"{\"text\":\"a\xff\"}", fail(Error::InvalidJson),
         "error: invalid json response\nerror: response snippet: {\"text\":\"a.\"}\n"},
    };
    for (auto& c : cases) {
        CaptureStderr();
        auto got = http_util::extractJsonField(c.reply, "text");
        EXPECT_EQ(GetCapturedStderr(), c.log) << c.reply;
        EXPECT_EQ(got, c.want) << c.reply;
    }
}

TEST(HttpUtil, ConversationReplyFieldsAndDefaults) {
    using R = http_util::ConversationReply;
    struct Case {
        const char* body;
        Result<R> want;
        const char* log;
    } cases[] = {
        {R"({"user_text":"hi","assistant_text":"hello","detected_language":"de","other":1})", R{"hi", "hello", "de"}, ""},
        {R"({"assistant_text":"only"})", R{"", "only", "en"}, ""},
        {R"({"user_text":5,"assistant_text":"","detected_language":null})", R{"", "", "en"}, ""},
        {R"({"user_text":"hi","assistant_text":null})", fail(Error::MissingField), ""},
        {R"({"user_text":"hi","error":"nope"})", fail(Error::MissingField), ""},
        {"not json", fail(Error::InvalidJson),
         "error: invalid conversation json response\nerror: response snippet: not json\n"},
        {"[1,2]", fail(Error::InvalidJson), "error: invalid conversation json response\nerror: response snippet: [1,2]\n"},
    };
    for (auto& c : cases) {
        CaptureStderr();
        auto got = http_util::parseConversationReply(c.body);
        EXPECT_EQ(GetCapturedStderr(), c.log) << c.body;
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
        if (got) {
            EXPECT_EQ(got->user_text, c.want->user_text);
            EXPECT_EQ(got->assistant_text, c.want->assistant_text);
            EXPECT_EQ(got->detected_language, c.want->detected_language);
        } else {
            EXPECT_EQ(got.error(), c.want.error()) << c.body;
        }
    }
}

TEST(HttpUtil, ConversationBodyKeysInOrder) {
    config::Config cfg;
    EXPECT_EQ(http_util::conversationBody(cfg, {}, {}),
              R"({"mime_type":"audio/pcm","language":"auto","audio_base64":"","history":[]})");
    cfg.gemini_api_key = "";  // empty counts as not set
    EXPECT_EQ(http_util::conversationBody(cfg, {}, {}),
              R"({"mime_type":"audio/pcm","language":"auto","audio_base64":"","history":[]})");
    cfg.gemini_api_key = "g\"k";
    cfg.tts_language = "de\n";
    float samples[] = {1.0f};  // 00 00 80 3f
    std::vector<conversation_history::PromptMessage> hist = {{"user", "a \"quote\""}, {"assistant", "line\nbreak"}};
    EXPECT_EQ(http_util::conversationBody(cfg, samples, hist),
              R"({"mime_type":"audio/pcm","language":"de\n","audio_base64":"AACAPw==","gemini_api_key":"g\"k",)"
              R"("history":[{"role":"user","content":"a \"quote\""},{"role":"assistant","content":"line\nbreak"}]})");
}

// The Gemini key goes in the body as the API key goes in its header: without the whitespace a
// paste brings around it (a key that is nothing else is not sent), and what is sent is a secret
// of the log from then on, however a service echoes it.
TEST(HttpUtil, GeminiKeyIsSentTrimmedAndIsASecret) {
    config::Config cfg;
    cfg.gemini_api_key = "\xe3\x80\x80\xc2\x85gm-pasted/7e2b+41d9\xe2\x80\xa8\n";
    EXPECT_EQ(http_util::conversationBody(cfg, {}, {}),
              R"({"mime_type":"audio/pcm","language":"auto","audio_base64":"","gemini_api_key":"gm-pasted/7e2b+41d9",)"
              R"("history":[]})");
    EXPECT_EQ(logging::redact("bad gemini key gm-pasted%2F7e2b%2B41d9."), "bad gemini key [redacted].");
    cfg.gemini_api_key = "\xc2\xa0\xe2\x80\x83";
    EXPECT_EQ(http_util::conversationBody(cfg, {}, {}),
              R"({"mime_type":"audio/pcm","language":"auto","audio_base64":"","history":[]})");
}
