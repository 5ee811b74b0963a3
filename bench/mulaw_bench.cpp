// Mu-law WAV upload of a minute of 16 kHz audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "http_util.hpp"

// Times the in-memory conversion of one synthetic float sine, built before the loop, to a mu-law
// WAV.
static void BM_MuLawWav60s(benchmark::State& state) {
    std::vector<float> samples(16000 * 60);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.8f * std::sin(static_cast<float>(i) * 0.013f);
    std::string_view pcm(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
    for (auto _ : state) {
        auto wav = http_util::pcmF32ToWavMuLaw(pcm);
        benchmark::DoNotOptimize(wav->data());
    }
    // Throughput counts the float input, 960,000 samples x 4 = 3,840,000 bytes per iteration, not
    // the WAV produced.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pcm.size()));
}
BENCHMARK(BM_MuLawWav60s)->Unit(benchmark::kMillisecond);
