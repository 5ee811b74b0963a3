// Whether a transcript is worth pasting: empty text, filler sounds and texts without real words
// are refused. Pure, no allocation.
#pragma once
#include <string>
#include <string_view>

namespace transcript_guard {

// True when the text (trimmed) has a real word in it.
bool isUsable(std::string_view text);
// True when s equals one of the filler words, ASCII letters compared without regard to case.
bool isFiller(std::string_view s);
// The text as it may be pasted or typed: control characters other than tab and line feed (the
// C0 ones, DEL, and the C1 ones U+0080..U+009F) removed. An escape sequence pasted into a
// terminal could otherwise end its bracketed paste and run what follows.
std::string withoutControls(std::string_view text);

}  // namespace transcript_guard
