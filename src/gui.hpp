// The settings window (the default mode).
#pragma once
#include "config.hpp"
#include "platform/errors.hpp"

namespace gui {
void runInternal(config::Config& cfg);
}  // namespace gui
