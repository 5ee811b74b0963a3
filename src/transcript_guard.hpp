// Whether a transcript is worth pasting: empty text, filler sounds and texts without real words
// are refused. Pure, no allocation.
#pragma once
#include <string_view>

namespace transcript_guard {

// True when the text (trimmed) has a real word in it.
bool isUsable(std::string_view text);
// True when s equals one of the filler words, ASCII letters compared without regard to case.
bool isFiller(std::string_view s);

}  // namespace transcript_guard
