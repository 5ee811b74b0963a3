// The player's state file in both forms (the current sectioned text and the legacy plain path
// list): any bytes load or fail cleanly, and a loaded state saves into a text that loads back
// into the same text.
#include "fuzz_target.hpp"
#include "player_tab.hpp"

namespace {

std::string loadAndCompose(const player_tab::Discovery& discovery, bool& ok) {
    player_tab::State state;
    state.discovery = &discovery;
    ok = bool(player_tab::loadState(state));
    std::string text = ok ? player_tab::composeStateFile(state) : std::string();
    player_tab::deinit(state);
    return text;
}

}  // namespace

void fuzzOne(std::string_view data) {
    player_tab::Discovery discovery;
    discovery.home = fuzz::workDir();
    const std::string path = fuzz::workDir() + "/.velmoranyorn/" + std::string(player_tab::kStateFileName);
    fuzz::put(path, data);
    bool ok = false;
    std::string first = loadAndCompose(discovery, ok);
    if (!ok) return;
    fuzz::put(path, first);
    std::string second = loadAndCompose(discovery, ok);
    if (!ok) fuzz::broken("a saved state file does not load");
    if (second != first) {
        std::fprintf(stderr, "first save:\n%s\nsecond save:\n%s\n", first.c_str(), second.c_str());
        fuzz::broken("a saved state file loads into another state");
    }
}
