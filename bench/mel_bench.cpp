// Log-mel features: audio seconds per CPU second for 1, 10 and 60 s of noise-like input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "mel_features.hpp"

namespace {

// Times feature extraction on repeatable pseudo-random audio, built once before the timed loop
// from a fixed seed.
std::vector<float> noise(size_t n) {
    std::vector<float> x(n);
    uint32_t s = 1;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly; centred and scaled, samples span about -0.3 to
        // 0.3.
        v = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 0.6f;
    }
    return x;
}

void BM_MelFeatures(benchmark::State& state) {
    const auto x = noise(static_cast<size_t>(state.range(0)) * 16000);
    for (auto _ : state) {
        auto r = mel_features::compute(x);
        benchmark::DoNotOptimize(r->features.data());
    }
    // Multiplied by the iterations and divided by CPU time: 10 s handled in 5 ms reads 2000.
    state.counters["audio_s_per_cpu_s"] =
        benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MelFeatures)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
