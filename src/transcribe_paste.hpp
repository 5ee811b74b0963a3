// The short paste of one-shot local dictation: clipboard, refocus, one Control+V, previous
// clipboard back. Logs nothing; the caller reports a failure.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace transcribe {

// Same as app::getActiveWindow.
std::optional<std::string> getActiveWindow();

// Clipboard write failures and key-run failures are returned unchanged; a key press that does
// not exit with 0 is PasteFailed. On every failure after the write the text stays on the
// clipboard and the previous content is not put back.
Result<void> pasteText(std::string_view text, std::optional<std::string_view> window_id);

}  // namespace transcribe
