// The shared JSON string escaper, the environment-switch rules, and how runtime messages become
// log lines.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/ort.hpp"
#include "platform/strutil.hpp"

namespace {

TEST(JsonEscape, Table) {
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir\\", "C:\\\\dir\\\\"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
        {"\x0b\x0c\x08", "\\u000b\\u000c\\u0008"},
        {"\x7f", "\x7f"},                                  // DEL is not a control byte for JSON
        {"z\xc3\x9f\xe6\xb0\xb4\xf0\x9f\x8e\xa4", "z\xc3\x9f\xe6\xb0\xb4\xf0\x9f\x8e\xa4"},  // UTF-8 copied
        {"/slash/", "/slash/"},
    };
    for (const auto& r : rows) {
        std::string out = "prefix:";
        json::appendEscaped(out, r.in);
        EXPECT_EQ(out, "prefix:" + r.out) << "input: " << r.in;
        // Whatever goes in comes back out of a JSON reader unchanged.
        std::string quoted;
        json::appendString(quoted, r.in);
        auto v = json::parse(quoted);
        ASSERT_TRUE(v.has_value()) << quoted;
        EXPECT_EQ(v->get<std::string>(), r.in);
    }
}

struct EnvGuard {
    const char* name;
    explicit EnvGuard(const char* n) : name(n) {}
    ~EnvGuard() { ::unsetenv(name); }
};

TEST(EnvSwitches, TruthyWords) {
    EnvGuard g("VY_TEST_SWITCH");
    struct Row {
        const char* value;  // nullptr: unset
        bool truthy;
    };
    const Row rows[] = {
        {nullptr, false}, {"", false},     {"1", true},   {"true", true},  {"TRUE", true},
        {"Yes", true},    {" yes\r\n", true}, {"\ttrue ", true}, {"0", false}, {"no", false},
        {"2", false},     {"on", false},   {"truee", false}, {"y", false},
    };
    for (const auto& r : rows) {
        if (r.value)
            ::setenv("VY_TEST_SWITCH", r.value, 1);
        else
            ::unsetenv("VY_TEST_SWITCH");
        EXPECT_EQ(strutil::envTruthy("VY_TEST_SWITCH"), r.truthy) << (r.value ? r.value : "(unset)");
    }
}

TEST(EnvSwitches, Numbers) {
    EnvGuard g("VY_TEST_NUMBER");
    struct Row {
        const char* value;
        int64_t expect;
    };
    const Row rows[] = {
        {nullptr, 180}, {"", 180},      {"42", 42},   {"  42\n", 42}, {"-3", -3}, {"+7", 7},
        {"0", 0},       {"4x", 180},    {"1.5", 180}, {"abc", 180},   {"- 3", 180},
        {"99999999999999999999", 180},
    };
    for (const auto& r : rows) {
        if (r.value)
            ::setenv("VY_TEST_NUMBER", r.value, 1);
        else
            ::unsetenv("VY_TEST_NUMBER");
        EXPECT_EQ(strutil::envInt("VY_TEST_NUMBER", 180), r.expect) << (r.value ? r.value : "(unset)");
    }
}

TEST(StrUtil, TrimRules) {
    EXPECT_EQ(strutil::trim(" \t\r\nx y\n\r\t "), "x y");
    EXPECT_EQ(strutil::trim(" \n "), "");
    // A key copied from a web page: no-break, zero-width and byte-order-mark spaces at its ends too.
    EXPECT_EQ(strutil::trimKey("\xef\xbb\xbf \xc2\xa0sk-key \xe2\x80\x8b\n\xc2\xa0"), "sk-key");
    EXPECT_EQ(strutil::trimKey("\xe2\x80\xafsk k\xc2\xa0ey\xe2\x81\xa0"), "sk k\xc2\xa0ey");
    EXPECT_EQ(strutil::trimKey("\xc2\xa0\t\xc2\xa0"), "");
    EXPECT_EQ(strutil::trimKey("\xc2"), "\xc2");
    // Window ids and tool output keep leading bytes and tabs.
    EXPECT_EQ(strutil::trimRight(" 123 \r\n"), " 123");
    EXPECT_EQ(strutil::trimRight("a\t"), "a\t");
}

// A cut never splits a UTF-8 character (a status line would end in a broken byte); text that is
// not UTF-8 there is cut where asked.
TEST(StrUtil, CutAtACharacterBoundary) {
    struct Row {
        std::string text;
        size_t max;
        std::string expect;
    } rows[] = {
        {"abcdef", 4, "abcd"},
        {"abc", 8, "abc"},
        {"ab\xc3\xa9", 3, "ab"},                       // é would be cut after its lead byte
        {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
        {"a\xe6\xb0\xb4z", 2, "a"},                   // 水 cut after one of its three bytes
        {"a\xe6\xb0\xb4z", 3, "a"},
        {"a\xe6\xb0\xb4z", 4, "a\xe6\xb0\xb4"},
        {"a\xf0\x9f\x98\x80z", 4, "a"},              // a 4-byte emoji cut after three
        {"a\xf0\x9f\x98\x80z", 5, "a\xf0\x9f\x98\x80"},
        {"a\x80\x80\x80\x80\x80", 3, "a\x80\x80"},       // stray continuation bytes: cut where asked
        {"\xc3\xa9", 1, ""},
        {"x", 0, ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(strutil::cutUtf8(r.text, r.max), r.expect) << r.text << " at " << r.max;
    }
}

TEST(OrtMessages, FitOneLogLine) {
    struct Row {
        const char* message;
        const char* line;
    };
    const Row rows[] = {
        {"", ""},
        {"plain", "plain"},
        // The runtime ends some messages with a line feed; the text after them stays on its line.
        {"No such file or directory\n", "No such file or directory"},
        {"ModelProto does not have a graph.\r\n\n", "ModelProto does not have a graph."},
        {"first\nsecond", "first second"},
        {"\n", ""},
        {"  kept spaces  ", "  kept spaces  "},
    };
    for (const auto& r : rows) EXPECT_EQ(ort::oneLine(r.message), r.line) << r.message;
}

TEST(OrtMessages, RuntimeLogLevelsAndFormat) {
    testing::internal::CaptureStderr();
    ort::logLine(nullptr, ORT_LOGGING_LEVEL_VERBOSE, "c", "id", "loc", "verbose");
    ort::logLine(nullptr, ORT_LOGGING_LEVEL_INFO, "c", "id", "loc", "info");
    ort::logLine(nullptr, ORT_LOGGING_LEVEL_WARNING, "c", "id", "loc", "careful\n");
    ort::logLine(nullptr, ORT_LOGGING_LEVEL_ERROR, "c", "id", "loc", "broken");
    ort::logLine(nullptr, ORT_LOGGING_LEVEL_FATAL, "c", "id", "loc", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: onnxruntime: careful\n"
              "error: onnxruntime: broken\n"
              "error: onnxruntime: \n");
}

}  // namespace

// Outside text in a log line: each event stays one line, no control byte reaches the terminal,
// and neither a registered key nor any credential header value is shown.
TEST(LogLines, OutsideTextIsOneSafeLine) {
    logging::addSecret("sk-log-secret-0123456789");
    logging::addSecret("abc");  // too short to register: ordinary words stay
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"reply: a\nerror: forged", "reply: a\\nerror: forged"},
        {"cr\r tab\t nul", std::string("cr\\r tab\\t nul") },
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"esc \x1b[31mred\x1b[0m del\x7f", "esc \\x1b[31mred\\x1b[0m del\\x7f"},
        {"csi \xc2\x9b" "31m caf\xc3\xa9 \xe6\xb0\xb4", "csi \\u009b31m caf\xc3\xa9 \xe6\xb0\xb4"},
        {"key sk-log-secret-0123456789 twice sk-log-secret-0123456789", "key [redacted] twice [redacted]"},
        {R"({"error":"echo Authorization: Bearer other-token-1 end"})", R"({"error":"echo Authorization: [redacted]"})"},
        {"AUTHORIZATION:Basic dXNlcjpwYXNz\nnext", "AUTHORIZATION:[redacted]\\nnext"},
        {"header bearer tok.en_1-2, more", "header bearer [redacted], more"},
        {"abc abcdef unbearer x", "abc abcdef unbearer x"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(logging::sanitize(c.in), c.out) << c.in;
        testing::internal::CaptureStderr();
        logging::warn("got ", c.in);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: got " + c.out + "\n");
    }
}

// Credentials in every form a service, a proxy or a tool echoes them: the Authorization value
// in JSON escaped into a string (at any depth, holding an escaped quote), in JSON printed with
// the value on the next line, as a header of any scheme with all its parameters, folded onto
// the next line, a Bearer token after "token=" or two blanks, API key headers and fields. Our
// own words that merely name them stay.
TEST(LogLines, CredentialsInEveryForm) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        // JSON escaped into a string, the value holding an escaped quote; one level deeper.
        {R"x({"error": "{\"Authorization\": \"Basic dXNl\\\"cjpwYXNz\"}"})x",
         R"x({"error": "{\"Authorization\": \"[redacted]\"}"})x"},
        {R"x({"log": "\"{\\\"Authorization\\\": \\\"Basic ab\\\\\\\"cd\\\\\\\\\\\\\\\\-tail\\\", \\\"n\\\": 1}\""})x",
         R"x({"log": "\"{\\\"Authorization\\\": \\\"[redacted]\\\", \\\"n\\\": 1}\""})x"},
        {R"x("Authorization": "Basic ends-with-backslash\\", "n": 1)x", R"x("Authorization": "[redacted]", "n": 1)x"},
        // Printed with indents: the value on the line after the key (raw, CRLF, escaped), or in a list.
        {"{\n  \"Authorization\":\n    \"Basic dXNlcjpwYXNz\"\n}", "{\\n  \"Authorization\":\\n    \"[redacted]\"\\n}"},
        {"\"authorization\" :\r\n\t\"Token tok-crlf\"", "\"authorization\" :\\r\\n\\t\"[redacted]\""},
        {R"x({"body": "{\n  \"Authorization\":\n    \"Basic esc-pretty\"\n}"})x",
         R"x({"body": "{\n  \"Authorization\":\n    \"[redacted]\"\n}"})x"},
        {R"x({"Authorization": ["Basic in-a-list"]})x", R"x({"Authorization": ["[redacted]"]})x"},
        // Header lists as [name, value] pairs, a hash's `=>`.
        {R"x("headers": [["Host", "h"], ["Authorization", "Basic pair-1"]])x",
         R"x("headers": [["Host", "h"], ["Authorization", "[redacted]"]])x"},
        {R"x([('authorization', 'Basic tuple-1'), ('x-api-key', 'xk-tuple')])x",
         R"x([('authorization', '[redacted]'), ('x-api-key', '[redacted]')])x"},
        {R"x({'Authorization' => 'Basic hash-1'})x", R"x({'Authorization' => '[redacted]'})x"},
        // Headers: every parameter of Digest, any scheme in any case, a value folded onto the next line.
        {R"x(Authorization: Digest username="u", realm="r", nonce="n0", uri="/t", response="6629fae4", opaque="o")x",
         "Authorization: [redacted]"},
        {R"x({"echo": "Authorization: Digest username=\"u\", response=\"6629fae4\"", "n": 1})x",
         R"x({"echo": "Authorization: [redacted]", "n": 1})x"},
        {"authorization: token ghp_lower\nAUTHORIZATION: BASIC UPPER==\nAuthorization: Bearer mixed",
         "authorization: [redacted]\\nAUTHORIZATION: [redacted]\\nAuthorization: [redacted]"},
        {"Authorization:\n Basic folded-onto-next\nHost: x", "Authorization:\\n [redacted]\\nHost: x"},
        {"Authorization: Digest username=\"u\",\r\n\tresponse=\"folded-1\"\r\nHost: x",
         "Authorization: [redacted]\\r\\nHost: x"},
        {"Authorization=Basic assigned", "Authorization=[redacted]"},
        // A Bearer token wherever it stands.
        {"token=Bearer sk-tok-1 rest", "token=Bearer [redacted] rest"},
        {"auth:Bearer\tsk-tab, Bearer  sk-two-blanks;", "auth:Bearer\\t[redacted], Bearer  [redacted];"},
        // API key headers and fields.
        {"x-api-key: sk-xkey-1\nX-API-KEY:sk-xkey-2", "x-api-key: [redacted]\\nX-API-KEY:[redacted]"},
        {R"x({"X-Goog-Api-Key": "gk-1", "gemini_api_key":"gm-1", "apikey" : "ak-1"})x",
         R"x({"X-Goog-Api-Key": "[redacted]", "gemini_api_key":"[redacted]", "apikey" : "[redacted]"})x"},
        {"GET /v1?api_key=sk-query-1", "GET /v1?api_key=[redacted]"},
        // Words that only name them.
        {"  api_key: set (23 chars) OK", "  api_key: set (23 chars) OK"},
        {"error: NoApiKey", "error: NoApiKey"},
        {"Authorization:\nContent-Type: text/plain", "Authorization:\\nContent-Type: text/plain"},
        {R"x(the "Authorization" header, "api_key": null)x", R"x(the "Authorization" header, "api_key": null)x"},
        {"Authorization:", "Authorization:"},
        {"x-api-key", "x-api-key"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(logging::sanitize(c.in), c.out) << c.in;
        testing::internal::CaptureStderr();
        logging::warn("got ", c.in);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: got " + c.out + "\n");
    }
}

// A key is hidden in the forms a service echoes it in: as it was sent, written into JSON (a
// quote, a backslash, a slash escaped or not), or only up to its first blank.
TEST(LogLines, AKeyInEveryFormItIsEchoedIn) {
    logging::addKeySecret(R"x(sk-"q/b\s-0123)x");
    logging::addKeySecret("sk-first-word-0123 sk-second-word-4567");
    logging::addKeySecret("sk-before-\xc3\xa9\xc2\xa0-after-9876");
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {R"x(invalid api key: sk-"q/b\s-0123)x", "invalid api key: [redacted]"},
        {R"x({"error": "invalid api key: sk-\"q/b\\s-0123"})x", R"x({"error": "invalid api key: [redacted]"})x"},
        {R"x({"error": "invalid api key: sk-\"q\/b\\s-0123"})x", R"x({"error": "invalid api key: [redacted]"})x"},
        {"invalid api key: sk-first-word-0123", "invalid api key: [redacted]"},
        {"key sk-first-word-0123 sk-second-word-4567.", "key [redacted]."},
        {"second sk-second-word-4567", "second [redacted]"},
        // Bytes outside ASCII spelled out by a service that writes JSON.
        {R"x({"error": "invalid api key: sk-before-\u00c3\u00a9\u00c2\u00a0-after-9876"})x",
         R"x({"error": "invalid api key: [redacted]\u00c3\u00a9\u00c2\u00a0[redacted]"})x"},
        // Percent-encoded, as a form or a query string carries it, in either case of the digits.
        {R"x(key=sk-%22q%2Fb%5Cs-0123&x=1)x", "key=[redacted]&x=1"},
        {R"x(key=sk-%22q%2fb%5cs-0123)x", "key=[redacted]"},
    };
    for (auto& c : cases) EXPECT_EQ(logging::sanitize(c.in), c.out) << c.in;
}

// A key never shows in part: registered secrets that are prefixes of one another (a key saved
// cut short, then whole; in either order) or that overlap. The quoted value of an
// "Authorization" key in JSON is a credential like the header's. A byte 0x80..0x9F outside
// well-formed UTF-8 is a raw C1 control and is escaped; well-formed UTF-8 stays as it is.
TEST(LogLines, NoPartOfAKeyNoJsonCredentialNoRawC1Byte) {
    logging::addSecret("sk-abcdef");
    logging::addSecret("sk-abcdef123456789");
    logging::addSecret("sk-zyxwvu123456789");
    logging::addSecret("sk-zyxwvu");
    logging::addSecret("olap-111111");
    logging::addSecret("111111-tail");
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"key sk-abcdef123456789 end", "key [redacted] end"},
        {"short sk-abcdef, long sk-abcdef123456789", "short [redacted], long [redacted]"},
        {"key sk-zyxwvu123456789 end", "key [redacted] end"},
        {"both olap-111111-tail end", "both [redacted] end"},
        {R"({"Authorization": "Basic dXNlcjpwYXNz", "x":1})", R"({"Authorization": "[redacted]", "x":1})"},
        {R"({"authorization":"Bearer tok-1"})", R"({"authorization":"[redacted]"})"},
        {R"({"error":"{\"Authorization\": \"Basic abc==\"}"})", R"({"error":"{\"Authorization\": \"[redacted]\"}"})"},
        {R"("Proxy-Authorization" : "Basic a\"b" next)", R"("Proxy-Authorization" : "[redacted]" next)"},
        {"'authorization': 'Token cut-sho", "'authorization': '[redacted]"},
        {R"(Authorization: "Basic dXNlcjpwYXNz" rest)", R"(Authorization: "[redacted]" rest)"},
        {R"("Authorization" header missing, "authorization": null)",
         R"("Authorization" header missing, "authorization": null)"},
        {"raw csi \x9b" "31m red", "raw csi \\x9b31m red"},
        {"nel \x85 and \x80\x9f", "nel \\x85 and \\x80\\x9f"},
        {"cut lead \xe2\x9b" "x", "cut lead \xe2\\x9bx"},
        {"overlong \xc0\x80 surrogate \xed\xa0\x80", "overlong \xc0\\x80 surrogate \xed\xa0\\x80"},
        {"quote \xe2\x80\x9c caf\xc3\xa9 smile \xf0\x9f\x98\x80 high \xa0\xff",
         "quote \xe2\x80\x9c caf\xc3\xa9 smile \xf0\x9f\x98\x80 high \xa0\xff"},
        {"utf-8 c1 \xc2\x85 end \xc2", "utf-8 c1 \\u0085 end \xc2"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(logging::sanitize(c.in), c.out) << c.in;
        testing::internal::CaptureStderr();
        logging::warn("got ", c.in);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: got " + c.out + "\n");
    }
}
