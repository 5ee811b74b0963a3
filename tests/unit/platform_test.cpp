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

// A key pasted from a web page, a document or a chat brings any Unicode whitespace along, at
// either end: all of it goes, and what is inside the key stays.
TEST(StrUtil, TrimKeyRemovesEveryUnicodeSpaceAtBothEnds) {
    // The White_Space characters, then the zero-width space, word joiner and byte-order mark.
    const std::string blanks[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
        "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
        "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80", "\xe2\x80\x8b", "\xe2\x81\xa0",
        "\xef\xbb\xbf"};
    const std::string key = "sk-live-9f8e7d6c";
    std::string all;
    for (const std::string& b : blanks) {
        SCOPED_TRACE(testing::PrintToString(b));
        EXPECT_EQ(strutil::trimKey(b + key + b), key);
        EXPECT_EQ(strutil::trimKey(b + b + key), key);
        EXPECT_EQ(strutil::trimKey(key + b + b), key);
        EXPECT_EQ(strutil::trimKey(b), "");
        // Inside the key it stays: it is part of what was saved.
        EXPECT_EQ(strutil::trimKey(b + "sk" + b + "k" + b), "sk" + b + "k");
        all += b;
    }
    EXPECT_EQ(strutil::trimKey(all + key + all), key);
    // Characters that are not blanks stay, and so does a cut or malformed sequence.
    struct Row {
        std::string in, out;
    } rows[] = {
        {"\xc3\xa9key\xc3\xa9", "\xc3\xa9key\xc3\xa9"},
        {"\xe2\x80\x8ckey\xe2\x80\x8d", "\xe2\x80\x8ckey\xe2\x80\x8d"},  // zero-width (non-)joiners are not spaces
        {"key\xc2", "key\xc2"},
        {"\x85key\x85", "\x85key\x85"},                  // a lone byte 0x85 is not NEL
        {"\xe0\x80\xa0key", "\xe0\x80\xa0key"},          // an overlong space is no space
        {"key\x80\xa0", "key\x80\xa0"},
        {" \xe3\x80", "\xe3\x80"},
    };
    for (const auto& r : rows) EXPECT_EQ(strutil::trimKey(r.in), r.out) << testing::PrintToString(r.in);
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
        // The blank before it is part of the key too.
        {"second sk-second-word-4567", "second[redacted]"},
        // Bytes outside ASCII spelled out by a service that writes JSON, each byte as a
        // character of its own: \u00c3 reads as the key's byte C3 after "before-", and \u00a0
        // as its byte A0 before "-after-", so each stands in a piece of the key.
        {R"x({"error": "invalid api key: sk-before-\u00c3\u00a9\u00c2\u00a0-after-9876"})x",
         R"x({"error": "invalid api key: [redacted]\u00a9\u00c2[redacted]"})x"},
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

// A key echoed in whatever spelling the echo chose: percent-encoded as RFC 3986 quoting writes
// it (the `/` left as it is) or as a form writes it, twice over, written into JSON by an encoder
// that escapes `<`, `>` and `&` (at one, two and three levels of JSON inside JSON), with `\/`,
// as HTML, or one inside another. The whole spelled occurrence goes, nothing around it.
TEST(LogLines, AKeyIsFoundThroughTheEscapesOfItsEcho) {
    logging::addKeySecret("sk-live/Ab+Cd/Ef==<Gh>&Ij-7Q");
    logging::addSecret("pw-\xc3\xa4-\xf0\x9f\x98\x80-tail");
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"key=sk-live/Ab%2BCd/Ef%3D%3D%3CGh%3E%26Ij-7Q&n=1", "key=[redacted]&n=1"},
        {"key=sk-live/Ab%2bCd/Ef%3d%3d%3cGh%3e%26Ij-7Q", "key=[redacted]"},
        {"GET /v1?key=sk-live%2FAb%2BCd%2FEf%3D%3D%3CGh%3E%26Ij-7Q HTTP/1.1", "GET /v1?key=[redacted] HTTP/1.1"},
        {"next=%2Fv1%3Fkey%3Dsk-live%252FAb%252BCd%252FEf%253D%253D%253CGh%253E%2526Ij-7Q%26n%3D1",
         "next=%2Fv1%3Fkey%3D[redacted]%26n%3D1"},
        {R"({"error":"bad key \"sk-live/Ab+Cd/Ef==\u003cGh\u003e\u0026Ij-7Q\""})",
         R"({"error":"bad key \"[redacted]\""})"},
        {R"({"error":"bad key sk-live/Ab+Cd/Ef==\u003CGh\u003E\u0026Ij-7Q"})", R"({"error":"bad key [redacted]"})"},
        {R"({"error":"sk-live\/Ab+Cd\/Ef==<Gh>&Ij-7Q"})", R"({"error":"[redacted]"})"},
        {R"({"body": "\"sk-live/Ab+Cd/Ef==\\u003cGh\\u003e\\u0026Ij-7Q\""})", R"({"body": "\"[redacted]\""})"},
        {R"({"log": "{\"body\": \"\\\"sk-live/Ab+Cd/Ef==\\\\u003cGh\\\\u003e\\\\u0026Ij-7Q\\\"\"}"})",
         R"({"log": "{\"body\": \"\\\"[redacted]\\\"\"}"})"},
        {R"(\u0073\u006b\u002d\u006c\u0069\u0076\u0065\u002f\u0041\u0062\u002b\u0043\u0064\u002f)"
         R"(\u0045\u0066\u003d\u003d\u003c\u0047\u0068\u003e\u0026\u0049\u006a\u002d\u0037\u0051 end)",
         "[redacted] end"},
        {"<p>bad key sk-live/Ab+Cd/Ef==&lt;Gh&gt;&amp;Ij-7Q</p>", "<p>bad key [redacted]</p>"},
        {"<a href=\"/v1?key=sk-live&#x2F;Ab&#43;Cd/Ef==&lt;Gh&gt;&amp;Ij-7Q&amp;n=1\">",
         "<a href=\"/v1?key=[redacted]&amp;n=1\">"},
        // A URL inside JSON; a JSON document inside a URL.
        {R"({"url":"https://svc/v1?key=sk-live%2FAb%2BCd%2FEf%3D%3D%3CGh%3E%26Ij-7Q\u0026n=1"})",
         R"({"url":"https://svc/v1?key=[redacted]\u0026n=1"})"},
        {"q=%7B%22key%22%3A%22sk-live%2FAb%2BCd%2FEf%3D%3D%5Cu003cGh%5Cu003e%5Cu0026Ij-7Q%22%7D",
         "q=%7B%22key%22%3A%22[redacted]%22%7D"},
        // A secret outside ASCII, written with \u escapes (a surrogate pair for the emoji) or
        // percent-encoded as UTF-8.
        {R"({"user":"pw-\u00e4-\ud83d\ude00-tail"})", R"({"user":"[redacted]"})"},
        {"u=pw-%C3%A4-%F0%9F%98%80-tail", "u=[redacted]"},
        // Escapes with no secret behind them stay as they are, broken ones too.
        {R"(100%25 %zz %4 \u003c \ud83d \uzzzz \q &amp; &#xZZ; &#1114112; &#55357; tail\)",
         R"(100%25 %zz %4 \u003c \ud83d \uzzzz \q &amp; &#xZZ; &#1114112; &#55357; tail\)"},
    };
    for (auto& c : cases) EXPECT_EQ(logging::sanitize(c.in), c.out) << c.in;
}

// A service that shows a refused key masked or cut short shows pieces of it: no run of 8 bytes
// of the key stays, but a run that reads like a word (the key's "sk-proj-") is left to the
// lines that hold it as one.
TEST(LogLines, PiecesOfAKeyAreHiddenButNotTheWordsItHolds) {
    logging::addKeySecret("sk-proj-Q7x9Lm2Rt8Vw4Zp1");
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Incorrect API key provided: sk-proj-Q7x9****Zp1", "Incorrect API key provided: s[redacted]****Zp1"},
        {"key sk-proj-Q7x9Lm2Rt8Vw4Z... refused", "key s[redacted]... refused"},
        {"key=sk-proj-Q7x9Lm2Rt8Vw4Zp&#49; (html)", "key=[redacted] (html)"},
        {"uses sk-proj- keys; Rt8Vw4 is short", "uses sk-proj- keys; Rt8Vw4 is short"},
    };
    for (auto& c : cases) EXPECT_EQ(logging::sanitize(c.in), c.out) << c.in;
}

// The start of outside text in a log line shows no piece of a key, wherever the cut falls in
// it and whichever spelling the text holds it in, and ends on a whole character.
TEST(LogLines, APreviewRedactsBeforeItCuts) {
    const std::string key = "sk-live-9f8e7d6c5b4a/39+2817=06";
    logging::addKeySecret(key);
    const std::string spellings[] = {key, "sk-live-9f8e7d6c5b4a/39%2B2817%3D06",
                                     R"(sk-live-9f8e7d6c5b4a\/39+2817\u003d06)"};
    for (const std::string& spelled : spellings) {
        for (size_t max : {60u, 80u, 200u}) {
            for (size_t at = 0; at <= max + 4; ++at) {
                const std::string text = std::string(at, '.') + spelled + " and the words after it";
                const std::string shown = logging::preview(text, max);
                EXPECT_LE(shown.size(), max);
                std::string line = logging::sanitize("result: " + shown);
                for (size_t k = 0; k + 6 <= key.size(); ++k)
                    ASSERT_EQ(line.find(key.substr(k, 6)), std::string::npos)
                        << spelled << " at " << at << " cut at " << max << ": " << line;
            }
        }
    }
    struct Row {
        std::string text;
        size_t max;
        std::string expect;
    } rows[] = {
        {"ab\xc3\xa9" "cd", 3, "ab"},
        {"ab\xc3\xa9" "cd", 4, "ab\xc3\xa9"},
        {"a\xe6\xb0\xb4z", 3, "a"},
        {"a\xf0\x9f\x98\x80z", 4, "a"},
        {key + " \xe6\xb0\xb4!", 13, "[redacted] "},
        {key + " \xe6\xb0\xb4!", 14, "[redacted] \xe6\xb0\xb4"},
        {"short", 80, "short"},
        {"", 80, ""},
    };
    for (const auto& r : rows) EXPECT_EQ(logging::preview(r.text, r.max), r.expect) << r.text << " at " << r.max;
}
