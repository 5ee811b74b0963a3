// The one-shot modes' own costs.
//  * BM_TestLocalModelLoad / BM_TestLocalStages: the --test-local path on a 5 s tone recording
//    read from a file, split into model load, file read + sample copy, log-mel features, the
//    model's Run, CTC decoding, and the program's own share (everything but load and Run).
//    Budget for that share: 10 ms.
//  * BM_RecordingLoopRead: one frame's worth of the recording loop's work on a real ALSA file
//    device, the device itself read by the capture thread during the untimed frame interval:
//    take at most a fifteenth of a second of what the thread read, level, push; after the
//    one-shot modes' 60 s reservation. Reports the samples taken per frame, the device time a
//    frame covers at 30 fps, and allocations per frame (none expected).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/test_modes.hpp"
#include "audio.hpp"
#include "inference.hpp"
#include "mel_features.hpp"
#include "overlay.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"

extern std::atomic<size_t> g_vy_bench_allocs;
bool vyBenchCountsAllocations();

namespace {

struct Fixture {
    std::string dir, model, pcm;
    Fixture() {
        auto d = fsutil::makeTempDir("vy-bench-oneshot-");
        if (!d) return;
        auto m = process::run({"/usr/bin/python3", VY_SOURCE_DIR "/tests/models/tone_model.py", "--write-model", *d});
        auto s = process::run({"/usr/bin/python3", VY_SOURCE_DIR "/tests/models/tone_model.py", "--synth",
                               "hello world", *d + "/speech.raw"});
        if (!m || !m->ok() || !s || !s->ok()) return;
        // Pad to exactly five seconds.
        auto bytes = fsutil::readFile(*d + "/speech.raw").value_or("");
        bytes.resize(5 * 16000 * 4, '\0');
        if (!fsutil::writeFile(*d + "/five.f32", bytes)) return;
        dir = *d;
        model = dir + "/model.onnx";
        pcm = dir + "/five.f32";
    }
    ~Fixture() {
        if (!dir.empty()) fsutil::removeTree(dir);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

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

using Clock = std::chrono::steady_clock;

// True when the runtime call succeeded; a failure's status is released.
bool ortOk(const OrtApi* api, OrtStatus* status) {
    if (!status) return true;
    api->ReleaseStatus(status);
    return false;
}
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_TestLocalModelLoad(benchmark::State& state) {
    auto& f = fixture();
    if (f.dir.empty()) return state.SkipWithError("could not generate the tone model");
    QuietStderr quiet;
    for (auto _ : state) {
        auto engine = inference::InferenceEngine::init(f.model);
        if (!engine) return state.SkipWithError("engine init failed");
        benchmark::DoNotOptimize(engine->session);
    }
}
BENCHMARK(BM_TestLocalModelLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TestLocalStages(benchmark::State& state) {
    auto& f = fixture();
    if (f.dir.empty()) return state.SkipWithError("could not generate the tone model");
    QuietStderr quiet;
    auto engine = inference::InferenceEngine::init(f.model);
    if (!engine) return state.SkipWithError("engine init failed");
    const OrtApi* api = engine->api;
    OrtMemoryInfo* mem = nullptr;
    if (!ortOk(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem)))
        return state.SkipWithError("CreateCpuMemoryInfo failed");
    double read = 0, feats = 0, run = 0, decode = 0, whole = 0;
    for (auto _ : state) {
        // What --test-local does after the model is loaded: read, copy, transcribe.
        auto t0 = Clock::now();
        auto samples = app::readF32Pcm(f.pcm);
        auto t1 = Clock::now();
        auto r = engine->transcribe(*samples);
        auto t2 = Clock::now();
        if (!r || r->text != "hello world") return state.SkipWithError("wrong transcript");
        state.PauseTiming();
        // The stages inside transcribe, timed one by one on the same input.
        auto f0 = Clock::now();
        auto mel = mel_features::compute(*samples);
        auto f1 = Clock::now();
        int64_t shape[3] = {1, 80, static_cast<int64_t>(mel->n_frames)}, len_shape[1] = {1};
        int64_t valid = static_cast<int64_t>(mel->valid_frames);
        OrtValue *feat = nullptr, *len = nullptr, *out = nullptr;
        if (!ortOk(api, api->CreateTensorWithDataAsOrtValue(mem, mel->features.data(), mel->features.size() * 4, shape,
                                                            3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &feat)) ||
            !ortOk(api, api->CreateTensorWithDataAsOrtValue(mem, &valid, 8, len_shape, 1,
                                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &len)))
            return state.SkipWithError("CreateTensorWithDataAsOrtValue failed");
        const char* in_names[2] = {"audio_signal", "length"};
        const char* out_names[1] = {"logprobs"};
        const OrtValue* inputs[2] = {feat, len};
        auto r0 = Clock::now();
        OrtStatus* st = api->Run(engine->session, nullptr, in_names, inputs, 2, out_names, 1, &out);
        auto r1 = Clock::now();
        if (st) {
            api->ReleaseStatus(st);
            return state.SkipWithError("Run failed");
        }
        OrtTensorTypeAndShapeInfo* info = nullptr;
        int64_t dims[3];
        float* data = nullptr;
        if (!ortOk(api, api->GetTensorTypeAndShape(out, &info)) || !ortOk(api, api->GetDimensions(info, dims, 3)) ||
            !ortOk(api, api->GetTensorMutableData(out, reinterpret_cast<void**>(&data))))
            return state.SkipWithError("reading the output tensor failed");
        auto d0 = Clock::now();
        auto text = inference::ctcDecode(std::span<const float>(data, size_t(dims[1] * dims[2])), size_t(dims[1]),
                                         size_t(dims[2]), engine->vocab);
        auto d1 = Clock::now();
        benchmark::DoNotOptimize(text);
        api->ReleaseTensorTypeAndShapeInfo(info);
        api->ReleaseValue(out);
        api->ReleaseValue(len);
        api->ReleaseValue(feat);
        read += ms(t1 - t0);
        whole += ms(t2 - t0);
        feats += ms(f1 - f0);
        run += ms(r1 - r0);
        decode += ms(d1 - d0);
        state.ResumeTiming();
    }
    api->ReleaseMemoryInfo(mem);
    const double n = static_cast<double>(state.iterations());
    state.counters["read_copy_ms"] = read / n;
    state.counters["features_ms"] = feats / n;
    state.counters["model_run_ms"] = run / n;
    state.counters["decode_ms"] = decode / n;
    state.counters["own_share_ms"] = (whole - run) / n;  // read, copy, features, tensors, decoding, logging
}
BENCHMARK(BM_TestLocalStages)->Unit(benchmark::kMillisecond)->UseRealTime();

// ALSA reads its configuration once per process, so the device folder is made once too.
struct MicHome {
    std::string dir;
    MicHome() {
        auto d = fsutil::makeTempDir("vy-bench-mic-");
        if (!d) return;
        std::string raw = *d + "/in.raw";
        std::vector<float> tone(16000 * 120);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = (i % 64) < 32 ? 0.1f : -0.1f;
        (void)fsutil::writeFile(raw, std::string_view(reinterpret_cast<const char*>(tone.data()), tone.size() * 4));
        (void)fsutil::writeFile(*d + "/.asoundrc", "pcm.benchmic { type file slave.pcm \"null\" file \"/dev/null\" "
                                                   "infile \"" + raw + "\" format \"raw\" }\n");
        dir = *d;
    }
    ~MicHome() {
        if (!dir.empty()) fsutil::removeTree(dir);
    }
};

void BM_RecordingLoopRead(benchmark::State& state) {
    static MicHome mic;
    if (mic.dir.empty()) return state.SkipWithError("no temp dir");
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", mic.dir.c_str(), 1);
    auto cap = audio::CaptureState::init(16000, std::string("benchmic"));
    ::setenv("HOME", saved.c_str(), 1);
    if (!cap || !cap->reserveSeconds(60) || !cap->start()) return state.SkipWithError("no capture");
    overlay::Levels levels{};
    const size_t bound = cap->sample_rate / 15;
    size_t samples = 0, frames = 0;
    size_t before = g_vy_bench_allocs.load();
    for (auto _ : state) {
        // A frame's interval passes untimed while the capture thread reads the device, so that
        // each timed take has a frame's samples waiting, as in the recording loop.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        state.ResumeTiming();
        auto chunk = cap->readChunk(bound);
        float level = chunk ? overlay::chunkLevel(*chunk) : 0.0f;
        overlay::pushLevel(levels, level);
        samples += chunk ? chunk->size() : 0;
        ++frames;
    }
    size_t allocs = g_vy_bench_allocs.load() - before;
    state.counters["samples_per_frame"] = double(samples) / double(frames);
    state.counters["device_ms_per_frame_at_30fps"] = 1000.0 / 30.0;
    state.counters["read_capacity_x_realtime"] = double(bound) * 30.0 / double(cap->sample_rate);
    if (vyBenchCountsAllocations()) state.counters["allocs_per_frame"] = double(allocs) / double(frames);
    cap->deinit();
}
// 400 frames (about 13 s of recording) stay inside the 60 s reserved.
BENCHMARK(BM_RecordingLoopRead)->Unit(benchmark::kMicrosecond)->Iterations(400);

}  // namespace
