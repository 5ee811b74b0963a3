// Samples to text for callers that must not fail: the cloud service first when configured,
// the local recognizer otherwise or after a cloud failure.
#pragma once
#include <optional>
#include <span>
#include <string>

#include "config.hpp"

namespace app {

// Cloud first when `mode` is cloud and an API key is set, else (or on failure) the local
// model. Every failure is logged; absent means no usable transcript.
std::optional<std::string> getTranscription(const config::Config& cfg, std::span<const float> samples);
// A recognizer created and released for this one call.
std::optional<std::string> localFallback(const config::Config& cfg, std::span<const float> samples);

}  // namespace app
