// The short paste of one-shot local dictation: refocus, the text offered on the clipboard, one
// Control+V, and the previous clipboard back once the window fetched the text. The caller
// reports a failure.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace transcribe {

// Same as app::getActiveWindow.
std::optional<std::string> getActiveWindow();

// Clipboard offer failures and key-run failures are returned unchanged; a key press that does
// not exit with 0 is PasteFailed, and so is a text that no window fetched within the bound
// (app::awaitTaken). `offered` as in app::pasteText: once set, the text stays on the clipboard
// on every failure (unless another program took the clipboard since).
// `keys_out`, when given, is called once the key has been pressed (or its press failed): what
// the caller does there runs while the window fetches the text.
Result<void> pasteText(std::string_view text, std::optional<std::string_view> window_id, bool* offered = nullptr,
                       const std::function<void()>& keys_out = {});

}  // namespace transcribe
