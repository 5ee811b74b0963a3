// Listing a large audio history newest first: the recent-captures list, the recent-transcripts
// overlay and the background recovery all read the folder this way.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "audio_history.hpp"
#include "platform/fsutil.hpp"
#include "platform/strutil.hpp"

namespace {

// 10,000 converted captures (Opus + transcript), as a long-used history looks.
struct History {
    std::string dir;
    config::Config cfg;
    History() {
        dir = *fsutil::makeTempDir("vy-bench-history-");
        int64_t ns = 1700000000000000000LL;
        for (int i = 0; i < 10000; ++i) {
            std::string base = strutil::cat(dir, "/", ns + int64_t(i) * 7919, "-", i % 3 ? "transcribe" : "command");
            (void)fsutil::writeFile(base + ".opus", std::string(200, 'o'));
            (void)fsutil::writeFile(base + ".txt", strutil::cat("transcript number ", i, " with a few words"));
        }
        cfg.audio_history_dir = dir;
    }
    ~History() { fsutil::removeTree(dir); }
};

History& history() {
    static History h;
    return h;
}

void BM_ListHistory10k(benchmark::State& state) {
    auto& h = history();
    size_t want = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        auto list = audio_history::listEntries(h.cfg, want);
        if (!list || list->size() != want) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ListHistory10k)->Arg(8)->Arg(24)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
