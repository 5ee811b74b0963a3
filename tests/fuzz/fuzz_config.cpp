// The settings file, read through the legacy fallback (the same reader serves both files): any
// bytes load or fail cleanly, and what loads saves and reads back as the same record.
#include <unistd.h>

#include "config.hpp"
#include "fuzz_target.hpp"

void fuzzOne(std::string_view data) {
    const std::string main_path = fuzz::workDir() + "/.velmoranyorn/config.json";
    const std::string legacy_path = fuzz::workDir() + "/.murrelant/config.json";
    ::unlink(main_path.c_str());
    fuzz::put(legacy_path, data);
    auto cfg = config::load();
    if (!cfg) return;
    // A save refuses what the reader could not read back (too long, not UTF-8); anything it
    // writes must come back unchanged.
    if (!config::save(*cfg)) return;
    auto back = config::loadFromPath(main_path);
    if (!back) fuzz::broken("a saved configuration does not load");
    if (!(*back == *cfg)) fuzz::broken("a saved configuration loads as another record");
}
