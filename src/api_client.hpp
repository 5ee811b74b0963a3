// Cloud requests: transcription, command and conversation; the one-shot cloud dictation mode;
// retranscription and the background recovery thread.
#pragma once
#include "config.hpp"
#include "platform/errors.hpp"

namespace api_client {
Result<void> transcribeCloud(config::Config& cfg);
// Starts the background recovery thread when the configuration asks for it.
void startBackgroundRecovery(const config::Config& cfg);
}  // namespace api_client
