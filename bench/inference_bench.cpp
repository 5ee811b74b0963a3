// transcribe() on the tone alphabet model: how much of a recognition is spent outside the
// model's own Run (features, tensors, decoding). Models are generated on first use with
// tests/models/tone_model.py; heavy_layers:32 adds 32 dense 512-wide layers (8.4 M weights) so
// Run costs about what a small real encoder costs; the plain tone model runs in a fraction of a
// millisecond, so there the features alone outweigh it. Wall time, the runtime
// using its 4 intra-op threads as in the program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "inference.hpp"
#include "mel_features.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"

namespace {

// Generated models live in temporary folders removed at exit.
struct ModelDirs {
    std::map<int, std::string> dirs;
    ~ModelDirs() {
        for (auto& [_, d] : dirs) fsutil::removeTree(d);
    }
};

std::string modelDir(int heavy) {
    static ModelDirs holder;
    auto& dirs = holder.dirs;
    auto it = dirs.find(heavy);
    if (it != dirs.end()) return it->second;
    auto dir = fsutil::makeTempDir("vy-bench-model-");
    if (!dir) return {};
    auto r = process::run({"/usr/bin/python3", VY_SOURCE_DIR "/tests/models/tone_model.py", "--write-model", *dir,
                           "--heavy", std::to_string(heavy)});
    if (!r || !r->ok()) {
        fsutil::removeTree(*dir);
        return {};
    }
    return dirs[heavy] = *dir;
}

std::vector<float> toneSignal(size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = ((i / 4800) % 2 ? 0.3f : 0.0f) * std::sin(0.4f * static_cast<float>(i) * (1.0f + static_cast<float>((i / 4800) % 7)));
    return x;
}

// Log lines go to standard error on every recognition; keep them out of the figures.
struct QuietStderr {
    int saved = dup(2);
    QuietStderr() {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr() {
        dup2(saved, 2);
        close(saved);
    }
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_TranscribeOverhead(benchmark::State& state) {
    const int heavy = static_cast<int>(state.range(0));
    std::string dir = modelDir(heavy);
    if (dir.empty()) {
        state.SkipWithError("could not generate the tone model");
        return;
    }
    QuietStderr quiet;
    auto engine = inference::InferenceEngine::initOpts(dir + "/model.onnx", false);
    if (!engine) {
        state.SkipWithError("engine init failed");
        return;
    }
    const auto x = toneSignal(5 * 16000);
    // The model's own Run, with the same inputs transcribe builds.
    auto mel = mel_features::compute(x);
    const OrtApi* api = engine->api;
    // The same calls as in transcribe, which already succeeded above; a failing Run ends the run.
    auto ok = [api](OrtStatus* st) {
        if (st) api->ReleaseStatus(st);
        return st == nullptr;
    };
    OrtMemoryInfo* mem = nullptr;
    ok(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem));
    int64_t shape[3] = {1, 80, static_cast<int64_t>(mel->n_frames)}, len_shape[1] = {1};
    int64_t valid = static_cast<int64_t>(mel->valid_frames);
    OrtValue *feat = nullptr, *len = nullptr;
    ok(api->CreateTensorWithDataAsOrtValue(mem, mel->features.data(), mel->features.size() * 4, shape, 3,
                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &feat));
    ok(api->CreateTensorWithDataAsOrtValue(mem, &valid, 8, len_shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &len));
    const char* in_names[2] = {"audio_signal", "length"};
    const char* out_names[1] = {"logprobs"};
    const OrtValue* inputs[2] = {feat, len};

    double total = 0, run = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = engine->transcribe(x);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        OrtValue* out = nullptr;
        auto t2 = std::chrono::steady_clock::now();
        if (!ok(api->Run(engine->session, nullptr, in_names, inputs, 2, out_names, 1, &out))) {
            state.SkipWithError("Run failed");
            break;
        }
        auto t3 = std::chrono::steady_clock::now();
        api->ReleaseValue(out);
        total += seconds(t1 - t0);
        run += seconds(t3 - t2);
        state.ResumeTiming();
    }
    api->ReleaseValue(len);
    api->ReleaseValue(feat);
    api->ReleaseMemoryInfo(mem);
    const double n = static_cast<double>(state.iterations());
    state.counters["total_ms"] = total / n * 1e3;
    state.counters["model_run_ms"] = run / n * 1e3;
    state.counters["outside_run_ms"] = (total - run) / n * 1e3;
    state.counters["outside_run_pct"] = total > 0 ? 100.0 * (total - run) / total : 0;
}
BENCHMARK(BM_TranscribeOverhead)->ArgName("heavy_layers")->Arg(0)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
