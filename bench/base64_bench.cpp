// Base64 of a minute of 16 kHz float audio (3.84 MB), as the conversation request sends it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "http_util.hpp"

static void BM_Base64Float60s(benchmark::State& state) {
    std::vector<float> samples(16000 * 60);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.8f * std::sin(static_cast<float>(i) * 0.013f);
    std::string_view bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
    for (auto _ : state) {
        auto b64 = http_util::base64Encode(bytes);
        benchmark::DoNotOptimize(b64.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Base64Float60s)->Unit(benchmark::kMillisecond);
