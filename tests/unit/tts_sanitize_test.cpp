// The text clean-up before speech synthesis: markup bytes dropped, blanks folded, line breaks
// kept as single line feeds without trailing blanks.
#include <gtest/gtest.h>

#include "tts.hpp"

namespace {

struct SanitizeCase {
    const char* in;
    const char* out;
};

TEST(SanitizeForSpeech, Table) {
    const SanitizeCase cases[] = {
        {"", ""},
        {"plain text.", "plain text."},
        // The ten markup bytes go, everything else stays.
        {"# Title *bold* <b>[link]_x_`code`|a~b", "Title bold blinkxcodeab"},
        {"a * b", "a b"},
        // Blank runs fold to one space, none at the start of a line or of the text.
        {"  a \t\t b", "a b"},
        {"a\n   b", "a\nb"},
        // Blanks before a line break are removed; CR LF gives two line feeds.
        {"a   \nb", "a\nb"},
        {"a\r\nb", "a\n\nb"},
        {"a \r b", "a\nb"},
        // Trailing spaces and line feeds go; a text of nothing but markup is empty.
        {"end  \n\n  \n", "end"},
        {"**__~~", ""},
        {"\n\nx", "\n\nx"},
        // Bytes of UTF-8 characters and other punctuation pass unchanged.
        {"Caf\xc3\xa9, 42!", "Caf\xc3\xa9, 42!"},
    };
    for (const auto& c : cases) EXPECT_EQ(tts::sanitizeForSpeech(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace
