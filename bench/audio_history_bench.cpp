// Listing a large audio history newest first: the recent-captures list, the recent-transcripts
// overlay and the background recovery all read the folder this way.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_history.hpp"
#include "platform/fsutil.hpp"
#include "platform/strutil.hpp"

namespace {

// Converted captures (Opus + transcript), as a long-used history looks.
struct History {
    std::string dir;
    config::Config cfg;
    explicit History(int count) {
        dir = *fsutil::makeTempDir("vy-bench-history-");
        int64_t ns = 1700000000000000000LL;
        for (int i = 0; i < count; ++i) {
            std::string base = strutil::cat(dir, "/", ns + int64_t(i) * 7919, "-", i % 3 ? "transcribe" : "command");
            (void)fsutil::writeFile(base + ".opus", std::string(200, 'o'));
            (void)fsutil::writeFile(base + ".txt", strutil::cat("transcript number ", i, " with a few words"));
        }
        cfg.audio_history_dir = dir;
    }
    ~History() { fsutil::removeTree(dir); }
};

History& history() {
    static History h(10000);
    return h;
}

History& history100k() {
    static History h(100000);
    return h;
}

// The anchor: every name of the folder read and dropped, nothing kept.
size_t bareReaddir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    size_t n = 0;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != 0;
    ::closedir(d);
    return n;
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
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

// The newest N of 100,000 captures (200,000 files), each listing paired with a bare read of
// the same folder just before it: `ratio_to_readdir` is the median of the pairs' ratios, which
// a busy machine moves far less than either time.
void BM_ListHistoryNewestOf100k(benchmark::State& state) {
    auto& h = history100k();
    size_t want = static_cast<size_t>(state.range(0));
    std::vector<double> bare, list_ms, ratio;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(bareReaddir(h.dir));
        double b = msSince(t0);
        t0 = std::chrono::steady_clock::now();
        auto list = audio_history::listEntries(h.cfg, want);
        double l = msSince(t0);
        if (!list || list->size() != want) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(list);
        bare.push_back(b);
        list_ms.push_back(l);
        ratio.push_back(l / b);
    }
    state.counters["readdir_ms"] = median(bare);
    state.counters["list_ms"] = median(list_ms);
    state.counters["ratio_to_readdir"] = median(ratio);
}
BENCHMARK(BM_ListHistoryNewestOf100k)->Arg(8)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
