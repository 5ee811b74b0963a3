// One-shot local dictation: record behind the overlay, recognize locally, paste.
#pragma once
#include "config.hpp"
#include "platform/errors.hpp"

namespace transcribe {
Result<void> run(config::Config& cfg);
}  // namespace transcribe
