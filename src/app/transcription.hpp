// Samples to text for callers that must not fail: the cloud service first when configured,
// the local recognizer otherwise or after a cloud failure.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config.hpp"

namespace app {

// Cloud first when `mode` is cloud and an API key is set, else (or on failure) the local
// model. Every failure is logged; absent means no usable transcript.
std::optional<std::string> getTranscription(const config::Config& cfg, std::span<const float> samples);
// Whether getTranscription asks the cloud service first.
bool cloudConfigured(const config::Config& cfg);
// getTranscription for a caller whose overlay window is still open: a cloud request runs on a
// worker thread behind the transcribing spinner, and Escape on the spinner or a stop signal
// ends it at once (curl killed, no local fallback; *cancelled is set). A window lost with its
// X server cancels nothing: the transcript is waited for. Without a window, or for the local
// model, it is getTranscription on this thread.
std::optional<std::string> getTranscriptionBehindSpinner(const config::Config& cfg, std::span<const float> samples,
                                                         bool* cancelled);
// A recognizer created and released for this one call.
std::optional<std::string> localFallback(const config::Config& cfg, std::span<const float> samples);

// How much of a transcript a log line shows (logging::preview).
inline constexpr size_t kLogPreviewBytes = 80;
// Float samples as the bytes of a request body.
inline std::string_view asBytes(std::span<const float> samples) {
    return {reinterpret_cast<const char*>(samples.data()), samples.size_bytes()};
}

}  // namespace app
