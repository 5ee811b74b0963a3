// Cloud requests: transcription, command and conversation; the one-shot cloud dictation mode;
// retranscription and the background recovery thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "config.hpp"
#include "platform/errors.hpp"

namespace api_client {
Result<void> transcribeCloud(config::Config& cfg);
// Starts the background recovery thread when the configuration asks for it.
void startBackgroundRecovery(const config::Config& cfg);

inline constexpr int kTranscribeAttempts = 4;
inline constexpr int64_t kTranscribePauseStepMs = 750;

// The transcript check that decides whether a cloud answer is worth keeping; callers pass
// transcript_guard::isUsable.
using UsableFn = bool (*)(std::string_view transcript);

// Cloud transcription of raw little-endian 32-bit float samples (16 kHz mono), repeated up to
// four times (pausing 750 ms times the attempts made) until `usable` accepts the transcript.
// Only error: TranscriptionUnavailable.
Result<std::string> cloudTranscribeUsable(const config::Config& cfg, std::string_view apiKey,
                                          std::string_view pcmBytes, UsableFn usable);
}  // namespace api_client
