// The media player's state and headless re-indexing.
#pragma once
#include "platform/errors.hpp"

namespace player_tab {
struct State {
    bool initialised = false;
};
Result<void> reindexHeadless(State& state);
void deinit(State& state);
}  // namespace player_tab
