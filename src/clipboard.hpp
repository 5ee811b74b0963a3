// The X11 CLIPBOARD selection through xclip, and a plain Control+V through xdotool.
// Every call runs its tool to the end on the calling thread; nothing is kept between calls.
#pragma once
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace clipboard {

// Puts the text on the CLIPBOARD selection (xclip reads it from standard input and leaves a
// background owner that serves it). Start failures unchanged (FileNotFound without xclip);
// any exit but status 0: ClipboardWriteFailed.
Result<void> setText(std::string_view text);
Result<void> pipeWrite(std::string_view text);

// The CLIPBOARD text, unchanged (possibly empty). xclip is stopped after 2 seconds. Run
// failures unchanged (StdoutStreamTooLong past 51200 bytes); any exit but 0 (no owner,
// timeout): ClipboardReadFailed.
Result<std::string> getText();
Result<std::string> execRead();

// Presses Control+V in the focused window. Run failures unchanged; exit not 0: PasteFailed.
Result<void> paste();

}  // namespace clipboard
