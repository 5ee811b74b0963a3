// One whole process::run of `true` (start, exec, capture both streams, wait) from a process
// that holds about 90 MB resident, as the listen daemon does with its model loaded; this is
// what every xdotool / xclip call of the daemon pays. Wall time per run; the repetitions give
// the median and the range (min/max):
//   ./build/vybench --benchmark_filter=BM_ProcessRunTrue --benchmark_repetitions=15
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/process.hpp"

namespace {

// 90 MB touched page by page, so it is resident (and copied into page tables by a fork).
const std::vector<char>& residentBallast() {
    static std::vector<char> ballast = [] {
        std::vector<char> b(90u * 1024u * 1024u);
        for (size_t i = 0; i < b.size(); i += 4096) b[i] = static_cast<char>(i >> 12);
        return b;
    }();
    return ballast;
}

void BM_ProcessRunTrueAt90MBResident(benchmark::State& state) {
    benchmark::DoNotOptimize(residentBallast().data());
    for (auto _ : state) {
        auto r = process::run({"true"});
        if (!r || !r->ok()) {
            state.SkipWithError("run of true failed");
            break;
        }
    }
}
BENCHMARK(BM_ProcessRunTrueAt90MBResident)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace
