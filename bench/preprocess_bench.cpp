// Preprocessing of a recording: gate, trim, normalise, in place. The worst case for the scans is
// a long quiet lead-in; the input is restored from a copy outside the timing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio_preprocess.hpp"

namespace {

void BM_Preprocess(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0)) * 16000;
    std::vector<float> original(n, 0.002f);  // quiet (gated) except the last second
    for (size_t i = n - 16000; i < n; ++i) original[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    std::vector<float> work(n);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), original.data(), n * sizeof(float));
        state.ResumeTiming();
        auto kept = audio_preprocess::process(work);
        benchmark::DoNotOptimize(kept.data());
    }
    state.counters["audio_s_per_cpu_s"] =
        benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Preprocess)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace
