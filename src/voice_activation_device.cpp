// The wake-word listener's real microphone and recognizer: an ALSA capture of its own and a
// local recognizer of its own, both owned by the listener thread through the backend context.
#include <new>
#include <vector>

#include "audio.hpp"
#include "audio_preprocess.hpp"
#include "inference.hpp"
#include "voice_activation.hpp"

namespace voice_activation {

namespace {

struct Device {
    audio::CaptureState capture;
    inference::InferenceEngine engine;
    std::vector<float> scratch;  // preprocessing works in place on a copy of the utterance
};

Device& dev(void* ctx) { return *static_cast<Device*>(ctx); }

Result<void> openCapture(void* ctx, uint32_t rate, const std::optional<std::string>& device) {
    auto cap = audio::CaptureState::init(rate, device);
    if (!cap) return fail(cap.error());
    audio::warnIfNotRecognizerRate(*cap);
    dev(ctx).capture = std::move(*cap);
    return {};
}

Result<void> startCapture(void* ctx) { return dev(ctx).capture.start(); }

void stopCapture(void* ctx) {
    auto& c = dev(ctx).capture;
    c.stop();
    c.discardBuffered();
}

Result<std::span<const float>> readChunk(void* ctx, size_t max_samples) {
    auto& c = dev(ctx).capture;
    auto r = c.readChunk(max_samples);
    // The listener keeps its own buffers; the capture must not grow for as long as it listens.
    c.discardBuffered();
    return r;
}

void closeCapture(void* ctx) { dev(ctx).capture.deinit(); }

Result<void> loadRecognizer(void* ctx, const std::string& model_path, bool cuda) {
    auto e = inference::InferenceEngine::initOpts(model_path, cuda);
    if (!e) return fail(e.error());
    dev(ctx).engine = std::move(*e);
    return {};
}

void unloadRecognizer(void* ctx) { dev(ctx).engine.deinit(); }

Result<std::string> recognize(void* ctx, std::span<const float> samples) {
    auto& d = dev(ctx);
    try {
        d.scratch.assign(samples.begin(), samples.end());
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    std::span<float> kept = audio_preprocess::process(d.scratch);
    if (kept.empty()) return fail(Error::EmptyAudio);
    auto r = d.engine.transcribe(kept);
    if (!r) return fail(r.error());
    return std::move(r->text);
}

void destroy(void* ctx) { delete static_cast<Device*>(ctx); }

}  // namespace

Result<Backend> deviceBackend() {
    auto* d = new (std::nothrow) Device();
    if (!d) return fail(Error::OutOfMemory);
    Backend b;
    b.ctx = d;
    b.openCapture = openCapture;
    b.startCapture = startCapture;
    b.stopCapture = stopCapture;
    b.readChunk = readChunk;
    b.closeCapture = closeCapture;
    b.loadRecognizer = loadRecognizer;
    b.unloadRecognizer = unloadRecognizer;
    b.recognize = recognize;
    b.destroy = destroy;
    return b;
}

}  // namespace voice_activation
