// What a transcript asks for: command words, configured wake phrases, the built-in aliases and
// the fuzzy matcher for the spoken product word.
#include <gtest/gtest.h>

#include <string>

#include "voice_activation.hpp"

namespace va = voice_activation;
using va::Trigger;

namespace {

// Runs normalizeText over a scratch buffer of cap bytes. A smaller cap lets a test force the cut
// without a long input.
std::string norm(std::string_view text, size_t cap = va::kTranscriptNormCap) {
    std::string buf(cap, '\0');
    // The result is copied into a string of its own because buf dies on return.
    return std::string(va::normalizeText(text, buf));
}

}  // namespace

// Letters here means ASCII ones: the bytes of é act as a separator and merge with the space after
// it, so "café au lait" gives one space after "caf". Separators at either end leave nothing, so "5
// 4" comes out empty.
TEST(WakeNormalize, LettersLowercasedEverythingElseOneSpace) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"Hey, Yorn! 42", "hey yorn"},
        {"café au lait", "caf au lait"},
        {"  ...leading and trailing...  ", "leading and trailing"},
        {"5 4", ""},
        {"", ""},
        {"a\tb\r\nc", "a b c"},
        {"HELLO", "hello"},
    };
    for (auto& c : cases) EXPECT_EQ(norm(c.in), c.out) << c.in;
}

TEST(WakeNormalize, CutAtBufferSizeWithoutTrailingSpace) {
    EXPECT_EQ(norm("abc def", 4), "abc");  // the space fits but is trimmed
    // The cut may fall inside a word: the first three letters stay, with no search for a word
    // boundary.
    EXPECT_EQ(norm("abcdef", 3), "abc");
    std::string longText(300, 'a');
    longText += " research";
    // Judged on the first 256 bytes: the word past them is not seen.
    EXPECT_EQ(va::matchWakeTrigger(longText, "yorn, hey"), Trigger::none);
    // 240 letters, a space and the 8 of "research" make 249 bytes, so here the whole word is
    // inside the limit.
    std::string shortText(240, 'a');
    EXPECT_EQ(va::matchWakeTrigger(shortText + " research", "yorn, hey"), Trigger::research);
}

// Research wins over command wherever the two stand, and both win over a wake phrase. Commas and
// line breaks separate phrases, so "Hey, Velmoran!" is two and either one is enough, while
// "x\rgood morning" still offers "good morning". Blank entries match nothing. The fuzzy matcher
// works on single words and also serves a longer phrase that holds the product word, as "h yorr"
// shows. Length alone does not decide it: "yorning" is turned down, "yornings" is taken.
TEST(WakeMatch, TranscriptTable) {
    struct Case { const char* transcript; const char* wake_words; Trigger want; } cases[] = {
        {"Command.", "yorn, hey", Trigger::command},
        {"I want to research this", "yorn, hey", Trigger::research},
        {"research the command", "yorn, hey", Trigger::research},
        {"recommend", "yorn, hey", Trigger::none},
        {"commands", "yorn, hey", Trigger::none},
        {"hey there", "yorn, hey", Trigger::transcribe},
        {"they", "yorn, hey", Trigger::none},
        {"Yorn!", "yorn, hey", Trigger::transcribe},
        {"yorr", "yorn, hey", Trigger::transcribe},
        {"yorning", "yorn, hey", Trigger::none},
        {"yornings", "yorn, hey", Trigger::transcribe},
        {"yo", "yorn, hey", Trigger::none},
        {"yor", "yorn, hey", Trigger::transcribe},
        {"yorkshire", "yorn, hey", Trigger::none},  // nine letters
        {"yorkshir", "yorn, hey", Trigger::transcribe},  // eight letters
        {"five four", "yorn, hey", Trigger::transcribe},
        {"5 4", "yorn, hey", Trigger::none},
        {"I yorr today", "yorn", Trigger::transcribe},
        {"h yorr", "hey yorn", Trigger::transcribe},
        {"velmoran", "Hey, Velmoran!", Trigger::transcribe},
        {"hey velmoran", "Hey, Velmoran!", Trigger::transcribe},
        {"velmoran", "yorn, hey", Trigger::none},
        {"good morning everyone", "good morning", Trigger::transcribe},
        {"good mornings", "good morning", Trigger::none},
        {"yorn", "  , ,yorn\n", Trigger::transcribe},
        {"hello", "  , ,yorn\n", Trigger::none},
        {"anything", "", Trigger::none},
        {"anything", " , \t,\r\n", Trigger::none},
        {"anything", "!!!", Trigger::none},  // a phrase that normalises to nothing
        {"", "yorn, hey", Trigger::none},
        {"...", "yorn, hey", Trigger::none},
        {"Please, GOOD morning.", "x\rgood morning", Trigger::transcribe},
    };
    for (auto& c : cases)
        EXPECT_EQ(va::matchWakeTrigger(c.transcript, c.wake_words), c.want)
            << '"' << c.transcript << "\" with \"" << c.wake_words << '"';
}

// The inputs are already in normalised form. Both ends of the phrase must fall on word edges, so
// "ohey yornx" fails for "hey yorn", and an empty phrase is never found.
TEST(WakeMatch, ContainsPhraseNeedsWholeWords) {
    struct Case { const char* text; const char* phrase; bool want; } cases[] = {
        {"", "a", false},
        {"hey", "hey", true},
        {"they hey", "hey", true},  // first occurrence inside a word, second counts
        {"heyhey", "hey", false},
        {"a hey b", "hey", true},
        {"hey yorn", "hey yorn", true},
        {"ohey yornx", "hey yorn", false},
        {"abc", "", false},
    };
    for (auto& c : cases) EXPECT_EQ(va::containsPhrase(c.text, c.phrase), c.want) << c.text << " / " << c.phrase;
    // The same whole-word rule for a single word: the s in "commands" is enough to refuse it.
    EXPECT_TRUE(va::containsToken("a command b", "command"));
    EXPECT_FALSE(va::containsToken("a commands b", "command"));
    EXPECT_FALSE(va::containsToken("", "command"));
}

// An alias counts only when the configured phrase holds the word it stands for: "yorner" passes
// for "hey yorn" but not for "hey".
TEST(WakeMatch, AliasesOnlyForTheirPhrases) {
    EXPECT_TRUE(va::wakeAliasMatches("yoror", "yorn"));
    EXPECT_TRUE(va::wakeAliasMatches("yorner", "hey yorn"));
    EXPECT_FALSE(va::wakeAliasMatches("yorner", "hey"));
    // The "hey" of the phrase need not be spoken, but the alias must still be a whole word.
    EXPECT_TRUE(va::wakeAliasMatches("it is velmoran", "hey velmoran"));
    EXPECT_FALSE(va::wakeAliasMatches("velmorans", "hey velmoran"));
}
