// The standalone media-player window.
#pragma once
#include "config.hpp"
#include "platform/errors.hpp"

namespace player {
void run();
}  // namespace player
