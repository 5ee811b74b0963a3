// Test probe for the speech front end, driven by the process tests (tests/proc): runs one piece
// of it on files and prints what the test compares. Not part of the program.
//   speech_probe mel IN.f32 OUT.f32 raw|norm|ref   -> "n_frames valid_frames"; OUT = features
//   speech_probe transcribe MODEL IN.f32 [--preprocess] [--cuda] -> the text
//   speech_probe capture DEVICE RATE N OUT.f32 [CHUNK] -> "granted_rate"; OUT = the first N samples
//   speech_probe ring DEVICE RATE -> "granted_rate buffer_frames" of the opened capture stream
// Failures log "error: {Name}" and exit 1.
#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "audio.hpp"
#include "audio_preprocess.hpp"
#include "inference.hpp"
#include "mel_features.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"

namespace {

// A file that cannot be read gives the same empty vector as an empty file, so callers go on with
// zero samples. Bytes past the last whole float are dropped: 10 bytes give 10 / 4 = 2 floats.
std::vector<float> readF32(const std::string& path) {
    auto bytes = fsutil::readFile(path);
    std::vector<float> v;
    if (!bytes) return v;
    v.resize(bytes->size() / sizeof(float));
    if (!v.empty()) std::memcpy(v.data(), bytes->data(), v.size() * sizeof(float));
    return v;
}

bool writeF32(const std::string& path, std::span<const float> v) {
    return fsutil::writeFile(path, std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)),
                             0644)
        .has_value();
}

// The 1 goes back through the subcommand and main unchanged and becomes the exit status.
int failWith(Error e) {
    logging::error(e);
    return 1;
}

int mel(char** argv) {
    std::vector<float> in = readF32(argv[2]);
    std::string_view kind = argv[4];
    // Any word other than norm or ref, a misspelt one included, takes the raw path.
    auto r = kind == "norm" ? mel_features::compute(in)
             : kind == "ref" ? mel_features::computeLogMelReference(in)
                             : mel_features::computeLogMel(in);
    if (!r) return failWith(r.error());
    if (!writeF32(argv[3], r->features)) return failWith(Error::WriteFailed);
    std::printf("%zu %zu\n", r->n_frames, r->valid_frames);
    return 0;
}

int transcribe(int argc, char** argv) {
    std::vector<float> in = readF32(argv[3]);
    bool pre = false, cuda = false;
    // Options start after MODEL and IN, may come in either order, and unknown ones are ignored.
    for (int i = 4; i < argc; ++i) {
        pre |= std::string_view(argv[i]) == "--preprocess";
        cuda |= std::string_view(argv[i]) == "--cuda";
    }
    // Only a view: without --preprocess it points into in, which must stay alive and unresized
    // until transcribe returns.
    std::span<const float> samples = in;
    if (pre) samples = audio_preprocess::process(in);
    auto engine = inference::InferenceEngine::initOpts(argv[2], cuda);
    if (!engine) return failWith(engine.error());
    auto res = engine->transcribe(samples);
    if (!res) return failWith(res.error());
    std::printf("%s\n", res->text.c_str());
    return 0;
}

int capture(int argc, char** argv) {
    std::optional<std::string> device;
    // An empty DEVICE argument leaves device unset instead of passing on an empty name.
    if (argv[2][0]) device = argv[2];
    uint32_t rate = static_cast<uint32_t>(std::stoul(argv[3]));
    size_t want = std::stoul(argv[4]);
    size_t chunk = argc > 6 ? std::stoul(argv[6]) : SIZE_MAX;
    auto cap = audio::CaptureState::init(rate, device);
    if (!cap) return failWith(cap.error());
    audio::warnIfNotRecognizerRate(*cap);
    if (auto r = cap->start(); !r) return failWith(r.error());
    int64_t deadline = fsutil::monoMs() + 20000;
    // Progress is measured on cap->buffer; the returned chunk only tells of an error or that
    // nothing has arrived yet. The 20 s limit is checked between reads, so a silent device ends
    // the loop too.
    while (cap->buffer.size() < want && fsutil::monoMs() < deadline) {
        auto c = cap->readChunk(chunk);
        if (!c) return failWith(c.error());
        // Gives the device a moment instead of spinning on empty reads.
        if (c->empty()) fsutil::sleepMs(1);
    }
    audio::AudioBuffer buf = cap->stop();
    // The loop may have ended on the deadline, and first(want) below needs at least want samples.
    // Extra ones are cut: with N = 16000 and 16400 captured, 16000 are written.
    if (buf.samples.size() < want) return failWith(Error::Timeout);
    if (!writeF32(argv[5], buf.samples.first(want))) return failWith(Error::WriteFailed);
    std::printf("%u\n", buf.sample_rate);
    return 0;
}

int ring(char** argv) {
    std::optional<std::string> device;
    if (argv[2][0]) device = argv[2];
    auto cap = audio::CaptureState::init(static_cast<uint32_t>(std::stoul(argv[3])), device);
    if (!cap) return failWith(cap.error());
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_uframes_t frames = 0;
    if (snd_pcm_hw_params_malloc(&params) < 0) return failWith(Error::OutOfMemory);
    // Reads the setup in force on the already open stream. The outcome is kept in ok so that
    // params is freed on failure as well.
    const bool ok = snd_pcm_hw_params_current(static_cast<snd_pcm_t*>(cap->handle), params) >= 0 &&
                    snd_pcm_hw_params_get_buffer_size(params, &frames) >= 0;
    snd_pcm_hw_params_free(params);
    if (!ok) return failWith(Error::AlsaParamsFailed);
    std::printf("%u %lu\n", cap->sample_rate, static_cast<unsigned long>(frames));
    return 0;
}

}  // namespace

// The subcommands index argv unchecked, so these argument counts are their precondition; a wrong
// count falls through to the usage message and status 2, distinct from a failed run's 1.
int main(int argc, char** argv) {
    std::string_view cmd = argc > 1 ? argv[1] : "";
    if (cmd == "mel" && argc == 5) return mel(argv);
    if (cmd == "transcribe" && argc >= 4) return transcribe(argc, argv);
    if (cmd == "capture" && argc >= 6) return capture(argc, argv);
    if (cmd == "ring" && argc == 4) return ring(argv);
    logging::error("usage: speech_probe mel|transcribe|capture|ring ...");
    return 2;
}
