// Speech synthesis outside the models' own work: text preparation, the noise latent (normal
// samples), WAV assembly, and a whole synthesis and engine creation on the generated tone models
// (tests/models/tts_assets.py), whose runs cost next to nothing, so those two figures are the
// program's own overhead plus the runtime's per-run cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/fsutil.hpp"
#include "platform/process.hpp"
#include "supertonic.hpp"

namespace {

struct Assets {
    std::string dir;
    Assets() {
        auto d = fsutil::makeTempDir("vy-bench-tts-");
        if (!d) return;
        auto r = process::run({"/usr/bin/python3", VY_SOURCE_DIR "/tests/models/tts_assets.py", *d + "/a"});
        if (r && r->ok()) dir = *d + "/a";
        base = *d;
    }
    ~Assets() {
        if (!base.empty()) fsutil::removeTree(base);
    }
    std::string base;
};

const std::string& assets() {
    static Assets a;
    return a.dir;
}

std::string sampleText(size_t sentences) {
    std::string s;
    for (size_t i = 0; i < sentences; ++i)
        s += "Well \xE2\x80\x94 the \xE2\x80\x9Cquick\xE2\x80\x9D brown fox , e.g., jumps over   the lazy dog @ noon ! ";
    return s;
}

void BM_PreprocessText(benchmark::State& state) {
    const std::string text = sampleText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(supertonic::preprocessText(text, "en"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PreprocessText)->Arg(1)->Arg(40);

// The default model constants give C = 144 channels; 5 s of speech at 44.1 kHz is 72 frames.
void BM_NoiseLatent(benchmark::State& state) {
    const size_t n = 144 * static_cast<size_t>(state.range(0));
    std::vector<float> latent(n);
    for (auto _ : state) {
        supertonic::Rng rng(42);
        for (auto& x : latent) x = static_cast<float>(rng.normal());
        benchmark::DoNotOptimize(latent.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_NoiseLatent)->Arg(72);

void BM_WavBytes(benchmark::State& state) {
    std::vector<float> samples(44100 * 5);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
    for (auto _ : state) benchmark::DoNotOptimize(supertonic::wavBytes(samples, 44100));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_WavBytes);

void BM_EngineInit(benchmark::State& state) {
    if (assets().empty()) {
        state.SkipWithError("could not generate the assets");
        return;
    }
    for (auto _ : state) {
        auto e = supertonic::Engine::init(assets(), false);
        if (!e) state.SkipWithError("engine init failed");
    }
}
BENCHMARK(BM_EngineInit)->Unit(benchmark::kMillisecond);

void BM_GenerateToneModels(benchmark::State& state) {
    if (assets().empty()) {
        state.SkipWithError("could not generate the assets");
        return;
    }
    auto e = supertonic::Engine::init(assets(), false);
    if (!e) {
        state.SkipWithError("engine init failed");
        return;
    }
    const std::string text = sampleText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto a = e->generate(text, "en", "F1", 4);
        if (!a) state.SkipWithError("synthesis failed");
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_GenerateToneModels)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
