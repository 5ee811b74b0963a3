#include "app/transcription.hpp"

#include <poll.h>

#include <atomic>
#include <new>

#include "api_client.hpp"
#include "overlay.hpp"
#include "platform/threads.hpp"
#include "toolkit/toolkit.hpp"
#include "inference.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/stopsig.hpp"
#include "platform/xconn.hpp"
#include "transcript_guard.hpp"

namespace app {

std::optional<std::string> localFallback(const config::Config& cfg, std::span<const float> samples) {
    if (!cfg.model_path || cfg.model_path->empty()) {
        logging::error("no transcription: cloud failed, no local model");
        return std::nullopt;
    }
    logging::info("local inference fallback");
    auto engine = inference::InferenceEngine::init(*cfg.model_path);
    if (!engine) {
        logging::error("local model init failed: ", engine.error());
        return std::nullopt;
    }
    auto result = engine->transcribe(samples);
    if (!result) {
        logging::error("local transcribe failed: ", result.error());
        return std::nullopt;
    }
    if (!transcript_guard::isUsable(result->text)) {
        logging::warn("local fallback returned degenerate transcript: ", result->text);
        return std::nullopt;
    }
    return std::move(result->text);
}

std::optional<std::string> getTranscription(const config::Config& cfg, std::span<const float> samples) {
    if (cfg.mode != config::TranscribeMode::cloud || !cfg.api_key || cfg.api_key->empty())
        return localFallback(cfg, samples);
    auto text = api_client::cloudTranscribeUsable(cfg, *cfg.api_key, asBytes(samples), transcript_guard::isUsable);
    if (text) {
        logging::info("cloud returned ", text->size(), " bytes: ", logging::preview(*text, kLogPreviewBytes));
        return std::move(*text);
    }
    logging::warn("cloud transcribe failed: ", text.error());
    if (text.error() == Error::Cancelled) return std::nullopt;  // the user stopped waiting
    return localFallback(cfg, samples);
}

namespace {

// Until `done` reads true or a stop signal comes.
void waitUnlessStopped(const std::atomic<bool>& done) {
    while (!done.load(std::memory_order_acquire) && !stopsig::pending()) {
        // The signal's descriptor wakes the wait at once; without one it is a short sleep.
        pollfd p{stopsig::waitFd(), POLLIN, 0};
        (void)::poll(&p, 1, 50);
    }
}

}  // namespace

bool cloudConfigured(const config::Config& cfg) {
    return cfg.mode == config::TranscribeMode::cloud && cfg.api_key && !cfg.api_key->empty();
}

std::optional<std::string> getTranscriptionBehindSpinner(const config::Config& cfg, std::span<const float> samples,
                                                         bool* cancelled) {
    *cancelled = false;
    const bool cloud = cloudConfigured(cfg);
    // Without a window the spinner would return at once, which is no request to stop.
    if (!cloud || toolkit::shouldClose()) return getTranscription(cfg, samples);
    struct Shared {
        std::atomic<bool> cancel{false};
        std::atomic<bool> done{false};
        std::optional<std::string> text;
    } shared;
    auto worker = threads::start([&shared, &cfg, samples] {
        // Escape on the spinner ends the request (a stop signal ends it anyway).
        process::CancelScope scope(&shared.cancel);
        try {
            shared.text = getTranscription(cfg, samples);
        } catch (const std::bad_alloc&) {
            logging::error("transcription: ", Error::OutOfMemory);
        }
        shared.done.store(true, std::memory_order_release);
    });
    if (!worker) return getTranscription(cfg, samples);
    overlay::runSpinner(shared.done);
    if (!shared.done.load(std::memory_order_acquire) && !stopsig::pending() &&
        (toolkit::connectionLost() || xconn::lost())) {
        // The window went with its X server: nobody asked to stop. The dictation is recognized
        // as it would be without a window (the cloud's answer or the local fallback), and only
        // a stop signal still ends the wait.
        logging::info("X11 connection lost while transcribing; waiting for the transcript");
        waitUnlessStopped(shared.done);
    }
    if (!shared.done.load(std::memory_order_acquire)) {
        if (const int signo = stopsig::pending())
            logging::info("transcription stopped by signal ", signo, "; the capture has no transcript");
        else
            logging::info("transcription cancelled; the capture has no transcript");
        shared.cancel.store(true, std::memory_order_release);
        *cancelled = true;
    }
    worker->join();
    if (*cancelled) return std::nullopt;
    // A stop ends the request on the worker by itself (process::cancelled), often before the
    // spinner has looked: said the same way. A text that came first is kept.
    if (!shared.text) {
        if (const int signo = stopsig::pending()) {
            logging::info("transcription stopped by signal ", signo, "; the capture has no transcript");
            *cancelled = true;
        }
    }
    return std::move(shared.text);
}

}  // namespace app
