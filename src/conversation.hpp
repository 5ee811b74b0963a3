// Spoken conversation turns with a spoken reply.
#pragma once
#include "config.hpp"
#include "platform/errors.hpp"

namespace conversation {
Result<void> run(config::Config& cfg);
}  // namespace conversation
