// Transcript usability check.
#include <gtest/gtest.h>

#include "transcript_guard.hpp"

// Feeds isUsable a table of texts to refuse and one to accept, then checks isFiller alone. Fillers
// are refused in either case and with punctuation around them.
TEST(TranscriptGuard, Refused) {
    for (const char* t : {"", " \t\r\n ", "um.", "UM", "Hmm?", "<unk>", "<BLK>", " uh ", "...!?", "--", "x", "Q.",
                          "7", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "(mhm)", "\"ahh\""})
        EXPECT_FALSE(transcript_guard::isUsable(t)) << t;
}

TEST(TranscriptGuard, Accepted) {
    // Of the single letters, "a" and "I" pass while "x" and "Q." are refused above.
    for (const char* t : {"a", "I", "I.", " a ", "ok", "42", "hello world", "umbrella", "no.", "um, yes",
                          "\xC3\xA9t\xC3\xA9 ok"})
        EXPECT_TRUE(transcript_guard::isUsable(t)) << t;
}

TEST(TranscriptGuard, FillerComparisonFoldsAsciiOnlyAndNeedsEqualLength) {
    EXPECT_TRUE(transcript_guard::isFiller("MhM"));
    EXPECT_FALSE(transcript_guard::isFiller("mhmm"));
    EXPECT_FALSE(transcript_guard::isFiller(""));
}
