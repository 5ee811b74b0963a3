// The local speech-synthesis engine.
#pragma once
#include <string>
#include <string_view>

#include "config.hpp"
#include "platform/errors.hpp"

namespace supertonic {
// Synthesises the text into a WAV file at out_path without the process-wide engine cache.
Result<void> generateToFile(const config::Config& cfg, std::string_view text, std::string_view language,
                            const std::string& out_path);
// Releases the cached engine after its idle time; never blocks.
void maybeUnloadIdle();
}  // namespace supertonic
