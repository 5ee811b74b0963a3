// The snippets store: line format, escapes, round trips of arbitrary bytes, de-duplication,
// loading the newest lines of a big file, and the overlay's search rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/fsutil.hpp"
#include "platform/json.hpp"
#include "snippets.hpp"

using snippets::Source;

namespace {

// A private HOME for the test (every gtest case runs in a process of its own under ctest).
struct TempHome : ::testing::Test {
    std::string root;
    std::string old_home;
    // Tells an unset HOME from an empty one, so that TearDown can put back exactly the state it
    // found.
    bool had_home = false;
    void SetUp() override {
        auto d = fsutil::makeTempDir("vy-snippets-");
        ASSERT_TRUE(d);
        root = *d;
        if (const char* h = std::getenv("HOME")) {
            had_home = true;
            old_home = h;
        }
        // append and loadAll take no path, so HOME is what steers them into the temporary
        // directory. It must be set before the first call to the store.
        setenv("HOME", root.c_str(), 1);
    }
    void TearDown() override {
        if (had_home) setenv("HOME", old_home.c_str(), 1); else unsetenv("HOME");
        fsutil::removeTree(root);
    }
    std::string file() const { return root + "/.velmoranyorn/snippets.jsonl"; }
    // A failed read gives an empty string, so a missing file and an empty one look alike here.
    // Tests that care about absence ask fsutil::exists instead.
    std::string contents() const { return fsutil::readFile(file()).value_or(""); }
    // Goes around append to plant bytes that append would not write, such as torn lines, blank
    // lines and texts over its length limit. It is called repeatedly within one test, each call
    // replacing the whole file. A failed assertion in here leaves just this helper, not the test
    // that called it.
    void writeRaw(const std::string& bytes) {
        ASSERT_TRUE(fsutil::makeDir(root + "/.velmoranyorn"));
        ASSERT_TRUE(fsutil::writeFile(file(), bytes));
    }
};

std::string lineFor(std::string_view text) { return snippets::composeLine(0, Source::clipboard, text); }

}  // namespace

TEST(SnippetsFormat, LineLayoutAndEscapes) {
    // A negative time stamp is kept. Control characters without a short escape take the four-digit
    // lower-case form, and 0x7f is written raw because JSON does not require escaping it.
    EXPECT_EQ(snippets::composeLine(-12, Source::paste, "a\"b\\c\nd\x01\x1b\b\f\r\t\x7f"),
              "{\"ts\":-12,\"src\":\"paste\",\"text\":\"a\\\"b\\\\c\\nd\\u0001\\u001b\\b\\f\\r\\t\x7f\"}\n");
    EXPECT_EQ(snippets::composeLine(1700000000123, Source::transcribe, "héllo ✓ 😀"),
              "{\"ts\":1700000000123,\"src\":\"transcribe\",\"text\":\"héllo ✓ 😀\"}\n");
}

TEST(SnippetsFormat, InvalidUtf8IsSurrogateEscapedAndStaysStandardJson) {
    struct Case { std::string text; std::string escaped; } cases[] = {
        {"\xff", "\\udcff"},
        {"a\x80z", "a\\udc80z"},
        {"\xc3", "\\udcc3"},                       // truncated sequence
        {"\xc0\xaf", "\\udcc0\\udcaf"},            // overlong
        {"\xed\xa0\x80", "\\udced\\udca0\\udc80"}, // encoded surrogate
        {"\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},  // above U+10FFFF
        {"\xe2\x9c", "\\udce2\\udc9c"},
    };
    for (auto& c : cases) {
        std::string out;
        snippets::writeJsonString(out, c.text);
        EXPECT_EQ(out, c.escaped);
        std::string line = lineFor(c.text);
        line.pop_back();
        // Still syntactically JSON that a standard reader tokenises (nlohmann refuses lone
        // surrogates on principle, so check the structure with the escapes made valid).
        std::string probe = line;
        for (size_t p; (p = probe.find("\\udc")) != std::string::npos;) probe.replace(p, 4, "\\u00");
        EXPECT_TRUE(json::parse(probe)) << probe;
        auto back = snippets::parseLine(line);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->text, c.text);
    }
}

TEST(SnippetsFormat, EveryByteRoundTrips) {
    std::string all;
    // In ascending order no lead byte is followed by a continuation byte, so all 128 bytes from
    // 0x80 up take the surrogate escape. Byte 0 is included, which is why the string is built with
    // push_back and not from a literal.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    all += "\xe2\x9c\x93\xf0\x9f\x98\x80";  // valid multi-byte sequences stay raw
    std::string line = lineFor(all);
    // The round trip alone would not prove this, since escaped sequences would come back unchanged
    // too.
    EXPECT_NE(line.find("\xe2\x9c\x93\xf0\x9f\x98\x80"), std::string::npos);
    line.pop_back();
    auto back = snippets::parseLine(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text, all);
}

TEST(SnippetsParse, FieldsAndBadLines) {
    auto a = snippets::parseLine("{\"text\":\"x\"}");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ts, 0);
    EXPECT_EQ(a->source, Source::clipboard);
    EXPECT_EQ(a->text, "x");

    // The text decides whether a line counts. A fractional time falls back to 0, and source names
    // are matched with their case, so "Paste" falls back to clipboard.
    auto b = snippets::parseLine("{\"ts\":1.5,\"src\":\"Paste\",\"text\":\"y\"}");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ts, 0);
    EXPECT_EQ(b->source, Source::clipboard);

    struct Case { const char* line; int64_t ts; Source src; const char* text; } good[] = {
        {"{\"src\":\"research\",\"text\":\"\",\"ts\":-5}", -5, Source::research, ""},
        {"{\"ts\":9223372036854775807,\"src\":\"command\",\"text\":\"t\"}", INT64_MAX, Source::command, "t"},
        {"{\"ts\":9223372036854775808,\"src\":\"paste\",\"text\":\"t\"}", 0, Source::paste, "t"},
        {"{\"ts\":\"12\",\"src\":3,\"text\":\"t\"}", 0, Source::clipboard, "t"},
        {"{\"ts\":1e3,\"src\":\"transcribe\",\"text\":\"t\"}", 0, Source::transcribe, "t"},
        {" {\"x\":[1,{\"y\":null}],\"text\":\"a\\u00e9\\ud83d\\ude00\\/\"} ", 0, Source::clipboard, "a\xc3\xa9\xf0\x9f\x98\x80/"},
        {"{\"text\":\"first\",\"text\":\"second\"}", 0, Source::clipboard, "second"},
    };
    for (auto& c : good) {
        auto s = snippets::parseLine(c.line);
        ASSERT_TRUE(s) << c.line;
        EXPECT_EQ(s->ts, c.ts) << c.line;
        EXPECT_EQ(s->source, c.src) << c.line;
        EXPECT_EQ(s->text, c.text) << c.line;
    }

    // Broken syntax refuses the whole line, even in a field whose bad value would be forgiven: a
    // ts of 01 is not valid JSON, whereas a ts of "12" merely reads as 0.
    const char* bad[] = {"[1,2]", "\"text\"", "42", "{\"ts\":1}", "{\"text\":5}", "{\"text\":null}",
                         "{\"text\":\"unterminated", "{\"text\":\"x\"} trailing", "{\"text\":\"a\x01\"}",
                         "{\"text\":\"x\",}", "{\"text\":\"\\q\"}", "{'text':'x'}", "", "{\"ts\":01,\"text\":\"x\"}"};
    for (const char* l : bad) EXPECT_FALSE(snippets::parseLine(l)) << l;
    EXPECT_EQ(snippets::parseLine("{\"ts\":1}").error(), Error::MissingText);
    EXPECT_EQ(snippets::parseLine("{\"text\":[]}").error(), Error::InvalidText);

    std::string deep(100000, '[');
    EXPECT_FALSE(snippets::parseLine("{\"a\":" + deep + ",\"text\":\"x\"}"));  // no stack overflow
}

TEST(SnippetsSearch, FuzzyMatch) {
    // The query's characters must occur in the text in the same order, with gaps allowed: "HLD"
    // finds H, l and d, but "olh" finds nothing after the final o. Case is ignored for ASCII
    // letters and not for the bytes of É and é.
    struct Case { const char* text; const char* query; bool want; } cases[] = {
        {"Hello World", "hw", true},  {"Hello World", "HLD", true}, {"Hello", "olh", false},
        {"", "", true},               {"abc", "", true},           {"", "a", false},
        {"caf\xc3\xa9", "\xc3\xa9", true}, {"CAF\xc3\x89", "caf\xc3\xa9", false},
    };
    for (auto& c : cases) EXPECT_EQ(snippets::fuzzyMatch(c.text, c.query), c.want) << c.text << " / " << c.query;
}

TEST_F(TempHome, AppendTrimsSkipsBlankAndOverlongAndCreatesPrivateFile) {
    ASSERT_TRUE(snippets::append(Source::transcribe, " \t\r\n "));
    EXPECT_FALSE(fsutil::exists(file()));
    // One character above the longest accepted text, 16384, which is stored further down. Skipping
    // still reports success, so a caller cannot tell from the result that nothing was written.
    ASSERT_TRUE(snippets::append(Source::transcribe, std::string(16385, 'x')));
    EXPECT_FALSE(fsutil::exists(file()));

    // Trimming from the end removes the tab and the line feed and stops at \x01, which does not
    // count as blank. The inner line feed stays and is escaped.
    ASSERT_TRUE(snippets::append(Source::transcribe, "  say \"hi\"\nnow\x01\n\t"));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string c = contents();
    EXPECT_NE(c.find(",\"src\":\"transcribe\",\"text\":\"say \\\"hi\\\"\\nnow\\u0001\"}\n"), std::string::npos) << c;
    auto all = snippets::loadAll();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].text, "say \"hi\"\nnow\x01");
    // The bound shows that the clock is stored in milliseconds; a value in seconds would be about
    // a thousand times smaller.
    EXPECT_GT((*all)[0].ts, 1600000000000);

    ASSERT_TRUE(snippets::append(Source::clipboard, std::string(16384, 'y')));
    EXPECT_EQ(snippets::loadAll()->size(), 2u);
}

TEST_F(TempHome, DuplicatesOfTheNewestTextAreSkipped) {
    ASSERT_TRUE(snippets::append(Source::transcribe, "alpha"));
    // The comparison comes after trimming and ignores the source, so the line already stored keeps
    // its own source, as the last check of the list shows.
    ASSERT_TRUE(snippets::append(Source::clipboard, "alpha\n"));  // same text, other source
    ASSERT_TRUE(snippets::append(Source::clipboard, "beta"));
    // Stored again because just the newest text is compared, and that is "beta" by now. This makes
    // three entries, listed newest first.
    ASSERT_TRUE(snippets::append(Source::paste, "alpha"));
    auto all = snippets::loadAll();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].text, "alpha");
    EXPECT_EQ((*all)[0].source, Source::paste);
    EXPECT_EQ((*all)[1].text, "beta");
    EXPECT_EQ((*all)[2].source, Source::transcribe);

    // Invalid UTF-8 is compared byte for byte too.
    ASSERT_TRUE(snippets::append(Source::clipboard, "\xff\xfe"));
    ASSERT_TRUE(snippets::append(Source::clipboard, "\xff\xfe"));
    EXPECT_EQ(snippets::loadAll()->size(), 4u);
    EXPECT_EQ(snippets::loadAll()->front().text, "\xff\xfe");
}

TEST_F(TempHome, NewestTextUnknownWhenFileEndsWithEmptyLineOrLongLine) {
    // The extra line feed makes the last line empty. The store does not search further back for
    // the newest text, so the equal text is appended a second time.
    writeRaw(lineFor("same") + "\n");
    ASSERT_TRUE(snippets::append(Source::clipboard, "same"));
    EXPECT_EQ(snippets::loadAll()->size(), 2u);

    std::string big(70000, 'z');
    writeRaw(lineFor(big));
    EXPECT_FALSE(snippets::lastTextOf(file()));
    // appendToPath takes the 70000 characters that append would skip, so the length limit belongs
    // to append. With the newest text unknown, the duplicate goes in as well.
    ASSERT_TRUE(snippets::appendToPath(file(), Source::clipboard, big));
    EXPECT_EQ(snippets::loadAll()->size(), 2u);
}

TEST_F(TempHome, CutOffLastLineDoesNotSwallowTheNextAppend) {
    writeRaw(lineFor("whole") + "{\"ts\":1,\"src\":\"paste\",\"te");
    // The torn line has no line feed, so append has to end it first. Otherwise the new object
    // would be glued to the fragment and both would be unreadable.
    ASSERT_TRUE(snippets::append(Source::paste, "after"));
    auto all = snippets::loadAll();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].text, "after");
    EXPECT_EQ((*all)[1].text, "whole");
}

TEST_F(TempHome, LoadSkipsBadLinesAndKeepsNewest4096) {
    EXPECT_TRUE(snippets::loadAll()->empty());  // missing file
    writeRaw("");
    EXPECT_TRUE(snippets::loadAll()->empty());

    std::string data = "[1,2]\n\"text\"\n42\n{\"ts\":3}\n{\"text\":7}\n\r\n   \n";
    for (int i = 0; i < 5000; ++i) data += snippets::composeLine(i, Source::clipboard, "n" + std::to_string(i));
    data += " \t{\"text\":\"crlf\"}\r\n";
    writeRaw(data);
    auto all = snippets::loadAll();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 4096u);
    EXPECT_EQ((*all)[0].text, "crlf");
    EXPECT_EQ((*all)[1].text, "n4999");
    // The file holds 5001 good lines and the bad ones do not use up the limit. After "crlf" there
    // is room for 4095 more, n4999 down to n905.
    EXPECT_EQ((*all)[4095].text, "n905");
}

TEST_F(TempHome, BigFileLoadsItsLast16MiB) {
    // Old lines fill the front; the newest lines sit past the first 16 MiB.
    std::string filler(1000, 'f');
    std::string data;
    while (data.size() < snippets::kLoadWindowBytes + 100000) data += lineFor(filler);
    for (int i = 0; i < 10; ++i) data += lineFor("new" + std::to_string(i));
    writeRaw(data);
    auto all = snippets::loadAll();
    ASSERT_TRUE(all);
    ASSERT_FALSE(all->empty());
    EXPECT_EQ((*all)[0].text, "new9");
    for (auto& s : *all) EXPECT_TRUE(s.text == filler || s.text.starts_with("new"));

    // The window is exactly `body`: its first line is whole when a line feed precedes it,
    // and dropped as cut when the byte before the window belongs to the same line.
    std::string body = lineFor("start");
    // Line feeds pad the gap between the first and the last line so that the size matches the
    // window to the byte. The blank lines this creates are skipped on loading.
    body += std::string(snippets::kLoadWindowBytes - body.size() - lineFor("x").size(), '\n') + lineFor("x");
    ASSERT_EQ(body.size(), snippets::kLoadWindowBytes);
    writeRaw(lineFor("cut away") + body);
    auto w = snippets::loadAll();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->size(), 2u);
    EXPECT_EQ(w->front().text, "x");
    EXPECT_EQ(w->back().text, "start");

    // Without a line feed after "y", that object and "start" form one broken line. The part inside
    // the window looks like a whole object, so the loader can tell only from the byte before the
    // window.
    writeRaw(lineFor("cut away") + "{\"text\":\"y\"}" + body);
    w = snippets::loadAll();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->size(), 1u);
    EXPECT_EQ(w->front().text, "x");
}

TEST_F(TempHome, NoHomeAndUnwritableDirectory) {
    unsetenv("HOME");
    EXPECT_EQ(snippets::append(Source::paste, "x").error(), Error::NoHomeDir);
    EXPECT_EQ(snippets::loadAll().error(), Error::NoHomeDir);
    // append creates its own directory but not the missing parents of HOME, so writing fails.
    // Loading treats the same missing path as an empty store.
    setenv("HOME", (root + "/missing/home").c_str(), 1);
    EXPECT_EQ(snippets::append(Source::paste, "x").error(), Error::FileNotFound);
    EXPECT_TRUE(snippets::loadAll()->empty());
}

TEST_F(TempHome, ConcurrentWritersNeverInterleaveLines) {
    // Two processes append long distinct lines at once; every line must read back whole.
    constexpr int kPerWriter = 300;
    pid_t kids[2];
    for (int w = 0; w < 2; ++w) {
        kids[w] = fork();
        ASSERT_GE(kids[w], 0);
        if (kids[w] == 0) {
            for (int i = 0; i < kPerWriter; ++i) {
                // The writer and the counter make every text different, so de-duplication cannot
                // lower the count. The repeated letter shows whose bytes a mixed line would hold.
                std::string text = std::to_string(w) + ":" + std::to_string(i) + ":" + std::string(3000, 'a' + w);
                // _exit ends the child without returning into the test framework, whose TearDown
                // would delete the directory the other processes still use.
                if (!snippets::append(Source::clipboard, text)) _exit(1);
            }
            _exit(0);
        }
    }
    for (pid_t k : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(k, &st, 0), k);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    auto all = snippets::loadAll();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u * kPerWriter);
    // Every non-empty line is one whole snippet (a writer that catches another's line half
    // visible may add a harmless empty line before its own).
    size_t lines = 0;
    std::string c = contents();
    // A line feed counts when the byte before it is not one, which leaves out empty lines. loadAll
    // skips broken lines silently, so this count of the raw file would reveal fragments it hides.
    for (size_t i = 0; i < c.size(); ++i) lines += c[i] == '\n' && i > 0 && c[i - 1] != '\n';
    EXPECT_EQ(lines, 2u * kPerWriter);
}
