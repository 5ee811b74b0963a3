// One-shot local dictation: load the recognizer, remember the focused window, record behind the
// overlay, store the capture, recognize it on a worker thread behind the spinner and paste the
// transcript into the remembered window.
#include "transcribe.hpp"

#include <atomic>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "audio.hpp"
#include "audio_history.hpp"
#include "audio_preprocess.hpp"
#include "app/paste.hpp"
#include "inference.hpp"
#include "overlay.hpp"
#include "platform/log.hpp"
#include "platform/stopsig.hpp"
#include "platform/threads.hpp"
#include "transcribe_paste.hpp"
#include "transcript_guard.hpp"

namespace transcribe {
namespace {

constexpr size_t kLabelBytes = 63;
// Room reserved ahead of the recording so the frame loop's reads never grow the buffer.
constexpr size_t kReserveSeconds = 60;

bool isSet(const std::optional<std::string>& s) { return s && !s->empty(); }

std::optional<audio_history::CaptureRecord> beginHistoryCapture(const config::Config& cfg,
                                                                const audio::CaptureState& capture) {
    return audio_history::storeRecording(cfg, "local", capture);
}

bool writeHistoryText(const std::optional<audio_history::CaptureRecord>& rec, std::string_view text) {
    return audio_history::writeTranscriptOrWarn(rec, text);
}

// The capture's compression (an encoder that takes a few hundred milliseconds, most of it its
// start) begins once the paste's keys are out, so that it takes no processor time from the
// recognition or the paste, and runs while the window fetches the text. The process ends right
// after the mode returns, which would cut a detached conversion short, so the mode waits for
// it at its end (and runs it itself when it was not started).
struct Compression {
    std::optional<threads::Thread> thread;

    void start(const std::optional<audio_history::CaptureRecord>& rec) {
        if (!rec || thread) return;
        auto started = threads::start([base = rec->base_path] { audio_history::finalizeCapture(base); });
        if (started) thread = std::move(*started);
    }
};

void finalize(std::optional<audio_history::CaptureRecord>& rec, Compression& compression) {
    if (!rec) return;
    if (compression.thread) {
        compression.thread->join();
        compression.thread.reset();
    } else {
        audio_history::finalizeCapture(rec->base_path);
    }
    rec->deinit();
    rec.reset();
}

// What the recognition worker reads and writes. The main thread joins the worker before it
// reads `transcribed` or `thread_err`; `done` is stored last (release) for the spinner.
struct Handover {
    inference::InferenceEngine* engine = nullptr;
    std::span<const float> processed;
    std::atomic<bool> done{false};
    std::optional<std::string> transcribed;
    bool thread_err = false;
};

void recognitionWorker(Handover* h) {
    try {
        auto r = h->engine->transcribe(h->processed);
        if (r)
            h->transcribed = std::move(r->text);
        else
            h->thread_err = true;
    } catch (...) {
        // Whatever happens, the spinner must learn that the worker is done.
        h->transcribed.reset();
        h->thread_err = true;
    }
    h->done.store(true, std::memory_order_release);
}

Error threadStartError(Error e) {
    return (e == Error::SystemResources || e == Error::OutOfMemory) ? e : Error::Unexpected;
}

}  // namespace

Result<void> run(config::Config& cfg) {
    if (!isSet(cfg.model_path)) {
        logging::error("no model_path in config. download parakeet model and set model_path");
        return fail(Error::NoModelPath);
    }
    logging::info("loading model: ", *cfg.model_path);
    auto engine = inference::InferenceEngine::init(*cfg.model_path);
    if (!engine) return fail(engine.error());

    std::optional<std::string> orig_window = getActiveWindow();

    logging::info("opening audio (rate=", cfg.sample_rate, ")");
    auto capture = audio::CaptureState::init(cfg.sample_rate, cfg.audio_device);
    if (!capture) return fail(capture.error());
    audio::warnIfNotRecognizerRate(*capture);
    (void)capture->reserveSeconds(kReserveSeconds);  // without it, reads grow the buffer as needed
    if (!capture->start()) return fail(Error::AlsaPrepareFailed);

    std::string_view label;
    if (isSet(cfg.audio_device)) label = std::string_view(*cfg.audio_device).substr(0, kLabelBytes);

    stopsig::install();
    overlay::init();
    overlay::RecordResult result = overlay::runRecording(*capture, label);
    if (result == overlay::RecordResult::cancelled) {
        logging::info("cancelled");
        overlay::deinit();
        return {};
    }

    audio::AudioBuffer audio_buf = capture->stop();
    logging::info("recorded ", audio_buf.samples.size(), " samples");
    if (result != overlay::RecordResult::done || capture->failure != 0) {
        overlay::deinit();
        return audio_history::keepUnfinished(cfg, "local", *capture, false);
    }
    auto history_record = beginHistoryCapture(cfg, *capture);
    Compression compression;
    stopsig::release();

    std::span<float> processed = audio_preprocess::process(std::span<float>(capture->buffer));
    logging::info("preprocessed: ", processed.size(), " samples");
    if (processed.empty()) {
        logging::info("silence only, skipping");
        overlay::deinit();
        finalize(history_record, compression);
        return {};
    }

    Handover handover;
    handover.engine = &*engine;
    handover.processed = processed;
    auto worker = threads::start([h = &handover] { recognitionWorker(h); });
    if (!worker) {
        overlay::deinit();
        finalize(history_record, compression);
        return fail(threadStartError(worker.error()));
    }
    // Closing the spinner window does not cancel recognition: the join waits in any case.
    overlay::runSpinner(handover.done);
    worker->join();

    if (handover.thread_err || !handover.transcribed) {
        logging::error("transcription failed");
        overlay::deinit();
        finalize(history_record, compression);
        return {};
    }
    const std::string& text = *handover.transcribed;
    if (!transcript_guard::isUsable(text)) {
        logging::warn("transcription returned degenerate result: ", text);
        overlay::deinit();
        finalize(history_record, compression);
        return {};
    }
    logging::info("result: ", text);
    const bool kept = writeHistoryText(history_record, text);
    overlay::deinit();
    // The recognizer and the microphone are done with: released now, not after the paste, so
    // that the program ends as soon as the window has fetched the text.
    engine->deinit();
    capture->deinit();

    std::optional<std::string_view> window;
    if (orig_window) window = *orig_window;
    bool offered = false;
    auto keys_out = [&] { compression.start(history_record); };
    if (auto pasted = pasteText(text, window, &offered, keys_out); !pasted) {
        if (offered)
            logging::warn("paste failed: ", pasted.error(), "; the text is on the clipboard");
        else
            logging::warn("paste failed: ", pasted.error(), ", copying to clipboard");
        std::optional<std::string> file;
        if (kept) file = audio_history::transcriptPath(*history_record);
        app::copyAfterFailedPaste(text, file, offered);
    }
    finalize(history_record, compression);
    return {};
}

}  // namespace transcribe
