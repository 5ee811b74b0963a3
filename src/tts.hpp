// Speech output: text cleaned for speaking and spoken aloud.
#pragma once
#include <string>
#include <string_view>

#include "config.hpp"
#include "platform/errors.hpp"

namespace tts {
// The text made fit for speaking (markup bytes dropped, spaces and line breaks tidied).
std::string sanitizeForSpeech(std::string_view text);
// Speaks the text and returns once playback has ended.
Result<void> speak(const config::Config& cfg, std::string_view text, std::string_view language_hint);
}  // namespace tts
