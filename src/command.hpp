// One-shot command mode: a spoken instruction applied to the clipboard text.
#pragma once
#include "config.hpp"
#include "platform/errors.hpp"

namespace command {
Result<void> run(config::Config& cfg);
}  // namespace command
