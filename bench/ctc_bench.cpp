// Greedy CTC decoding of a 750-frame x 1,025-token score matrix (a 60 s utterance at 8x
// subsampling with a 1,024-piece vocabulary plus blank), mostly blanks as real output is.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "inference.hpp"

namespace {

void BM_CtcDecode(benchmark::State& state) {
    const size_t frames = 750, v = 1025;
    std::vector<std::string> vocab(v);
    for (size_t i = 0; i < v; ++i) vocab[i] = "\xE2\x96\x81w" + std::to_string(i);
    std::vector<float> s(frames * v);
    uint32_t r = 7;
    for (float& x : s) {
        r = r * 1664525u + 1013904223u;
        x = -10.0f - static_cast<float>(r >> 8) / 1677721.6f;
    }
    for (size_t t = 0; t < frames; ++t) s[t * v + (t % 3 == 0 ? (t * 7) % (v - 1) : v - 1)] = -0.01f;
    for (auto _ : state) {
        auto text = inference::ctcDecode(s, frames, v, vocab);
        benchmark::DoNotOptimize(text->data());
    }
}
BENCHMARK(BM_CtcDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
