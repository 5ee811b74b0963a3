// The listen daemon's actions: dictation into the focused window on the warm microphone, a
// spoken command applied to the clipboard text, a spoken research request, and the hand-off to
// the conversation loop and the two pick-list overlays. Each action owns what it opens and
// releases it on every path; the warm capture and the trigger-time window are only borrowed.
#include <new>
#include <utility>

#include "api_client.hpp"
#include "app/app.hpp"
#include "app/listen.hpp"
#include "app/paste.hpp"
#include "app/research.hpp"
#include "app/transcription.hpp"
#include "audio_history.hpp"
#include "audio_preprocess.hpp"
#include "clipboard.hpp"
#include "conversation.hpp"
#include "http_util.hpp"
#include "overlay.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/stopsig.hpp"
#include "snippets.hpp"
#include "transcript_guard.hpp"

namespace app {

namespace {

constexpr int64_t kVoiceReleaseMs = 2500;

void logLatency(std::string_view what, int64_t from_ns) {
    logging::info(what, ": ", latencyUs(from_ns, fsutil::wallNs()), " us");
}

void finalizeHistory(std::optional<audio_history::CaptureRecord>& record) {
    if (!record) return;
    // After a stop signal the daemon ends as soon as the action has: the WAV stays as it is,
    // rather than a conversion that the end would cut short.
    if (!stopsig::pending()) audio_history::finalizeCaptureAsync(record->base_path);
    record.reset();
}

// A request that a stop signal cancelled is no failure to report: the capture stays in the
// history without a transcript, for the background recovery.
void logRequestFailure(std::string_view what, Error e) {
    if (e == Error::Cancelled && stopsig::pending())
        logging::info(what, " stopped by signal ", stopsig::pending(), "; the capture has no transcript");
    else
        logging::error(what, " failed: ", e);
}

std::optional<std::string_view> viewOf(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// The history file that holds a text, when it was written.
std::optional<std::string> keptIn(const std::optional<audio_history::CaptureRecord>& record, bool written) {
    if (!record || !written) return std::nullopt;
    return audio_history::transcriptPath(*record);
}

// A text that came as a stop signal did (a local recognition is not cut short) is stored but
// not typed: nothing lands in the user's window once the daemon was asked to end.
bool stoppedBeforePaste() {
    const int signo = stopsig::pending();
    if (signo) logging::info("not pasting: stopped by signal ", signo, "; the text stays in the history");
    return signo != 0;
}

void pasteDictation(std::string_view text, std::optional<std::string_view> win,
                    const std::optional<std::string>& kept_in) {
    logging::info("typing: ", logging::preview(text, kLogPreviewBytes));
    bool offered = false;
    if (auto p = pasteText(text, win, &offered); !p) {
        if (p.error() == Error::Cancelled && stopsig::pending())
            logging::info("paste stopped by signal ", stopsig::pending());
        else if (offered)
            logging::warn("paste failed: ", p.error(), "; the text is on the clipboard");
        else
            logging::warn("paste failed: ", p.error(), ", falling back to clipboard only");
        copyAfterFailedPaste(text, kept_in, offered);
    } else {
        logging::info("paste complete");
    }
}

Result<audio::CaptureState> openDevice(uint32_t rate, const std::optional<std::string>& device) {
    return audio::CaptureState::init(rate, device);
}
Result<void> startDevice(audio::CaptureState& cap) { return cap.start(); }
Result<std::span<const float>> readDevice(audio::CaptureState& cap, size_t max) { return cap.readChunk(max); }

}  // namespace

MicOps MicOps::device() { return {openDevice, startDevice, readDevice}; }

// ---------------------------------------------------------------- microphone

Result<audio::CaptureState*> startDictationCapture(const config::Config& cfg,
                                                   std::optional<audio::CaptureState>* warm,
                                                   std::optional<audio::CaptureState>& owned, const MicOps& ops) {
    if (warm && *warm) {
        if (ops.start(**warm)) return &**warm;
        // The device went away under the open stream (unplugged, sound server restarted):
        // a stream opened now may work where the old one cannot.
        logging::warn("warm microphone failed to start, reopening it");
        warm->reset();
        auto fresh = ops.open(cfg.sample_rate, cfg.audio_device);
        if (!fresh) return fail(fresh.error());
        audio::warnIfNotRecognizerRate(*fresh);
        if (auto r = fresh->reserveSeconds(60); !r) logging::warn("microphone buffer preallocation skipped: ", r.error());
        if (auto r = ops.start(*fresh); !r) return fail(r.error());
        *warm = std::move(*fresh);
        return &**warm;
    }
    auto cap = ops.open(cfg.sample_rate, cfg.audio_device);
    if (!cap) return fail(cap.error());
    audio::warnIfNotRecognizerRate(*cap);
    owned = std::move(*cap);
    if (auto r = ops.start(*owned); !r) {
        owned.reset();
        return fail(r.error());
    }
    return &*owned;
}

Result<std::span<const float>> StallGuard::read(size_t max_samples) {
    auto r = ops->read(**cap, max_samples);
    if (!r) return r;
    int64_t now = now_ms();
    if (!r->empty() || last_data_ms < 0) {
        last_data_ms = now;
        return r;
    }
    if (now - last_data_ms < limit_ms) return r;
    last_data_ms = now;  // the next attempt comes after another full stall
    logging::warn("microphone delivered nothing for ", limit_ms, " ms, reopening it");
    auto fresh = ops->open(cfg->sample_rate, cfg->audio_device);
    if (!fresh) {
        logging::warn("microphone reopen failed: ", fresh.error());
        return r;
    }
    if (auto s = ops->start(*fresh); !s) {
        logging::warn("microphone reopen failed: ", s.error());
        return r;
    }
    audio::warnIfNotRecognizerRate(*fresh);
    try {
        // What was recorded before the stall stays part of this recording.
        const auto& old = (*cap)->buffer;
        fresh->buffer.insert(fresh->buffer.begin(), old.begin(), old.end());
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    replacement = std::move(*fresh);
    *cap = &replacement;
    replaced = true;
    return r;
}

// ---------------------------------------------------------------- dictation

Result<void> doTranscribe(const config::Config& cfg, int64_t triggered_ns, std::optional<std::string_view> window,
                          bool window_asked, std::optional<audio::CaptureState>* warm) {
    std::optional<audio::CaptureState> owned;
    const MicOps ops = MicOps::device();
    auto started = startDictationCapture(cfg, warm, owned, ops);
    if (!started) return fail(started.error());
    audio::CaptureState* cap = *started;
    const bool using_warm = warm && *warm && cap == &**warm;
    logLatency("trigger-to-mic-ready", triggered_ns);

    // The daemon asked its own connection at the trigger: no window there means none to go back
    // to, and asking again through a child process would only cost time before the overlay.
    std::optional<std::string> discovered;
    if (!window && !window_asked) discovered = getActiveWindow();
    std::optional<std::string_view> win = window ? window : viewOf(discovered);

    overlay::init();
    logLatency("trigger-to-ui-ready", triggered_ns);

    StallGuard guard;
    guard.cap = &cap;
    guard.cfg = &cfg;
    guard.ops = &ops;
    guard.now_ms = fsutil::monoMs;
    overlay::ChunkSource src{&guard,
                             [](void* g, size_t max) { return static_cast<StallGuard*>(g)->read(max); },
                             cap->sample_rate,
                             [](void* g) { return (**static_cast<StallGuard*>(g)->cap).lostFrames(); }};
    overlay::RecordResult result = overlay::runRecording(src);
    if (guard.replaced) {
        // The reopened stream becomes the one this action (and, for the warm one, the daemon) keeps.
        if (using_warm) {
            *warm = std::move(guard.replacement);
            cap = &**warm;
        } else {
            owned = std::move(guard.replacement);
            cap = &*owned;
        }
    }
    audio::AudioBuffer recorded = cap->stop();

    auto endWithoutStore = [&] {
        overlay::deinit();
        restoreWindow(win);
    };
    if (result == overlay::RecordResult::cancelled) {
        logging::info("recording cancelled");
        endWithoutStore();
        return {};
    }
    logging::info("captured ", recorded.samples.size(), " samples");
    if (result != overlay::RecordResult::done || cap->failure != 0) {
        endWithoutStore();
        auto kept = audio_history::keepUnfinished(cfg, "transcribe", *cap, true);
        // A failed device is opened afresh by the next action.
        if (cap->failure != 0 && using_warm) warm->reset();
        return kept;
    }
    if (recorded.samples.empty()) {
        endWithoutStore();
        return {};
    }

    auto record = audio_history::storeRecording(cfg, "transcribe", *cap);
    std::span<float> processed = audio_preprocess::process(std::span<float>(cap->buffer));
    logging::info("preprocessed: ", processed.size(), " samples");
    if (processed.empty()) {
        overlay::deinit();
        restoreWindow(win);
        logging::info("silence only, skipping");
        finalizeHistory(record);
        return {};
    }

    // The window stays up over a cloud request, as the spinner that Escape can stop; the
    // capture is already stored, so a stopped request leaves it for the background recovery.
    const bool spinner = cloudConfigured(cfg);
    if (!spinner) {
        overlay::deinit();
        restoreWindow(win);
    }
    int64_t transcribe_started_ns = fsutil::wallNs();
    bool cancelled = false;
    auto text = spinner ? getTranscriptionBehindSpinner(cfg, processed, &cancelled) : getTranscription(cfg, processed);
    if (spinner) {
        overlay::deinit();
        restoreWindow(win);
    }
    if (!text) {
        finalizeHistory(record);
        return {};
    }
    logLatency("stop-to-transcript-ready", transcribe_started_ns);
    const bool kept = audio_history::writeTranscriptOrWarn(record, *text);
    if (!stoppedBeforePaste()) pasteDictation(*text, win, keptIn(record, kept));
    if (auto s = snippets::append(snippets::Source::transcribe, *text); !s)
        logging::warn("snippet save failed: ", s.error());
    finalizeHistory(record);
    return {};
}

// ---------------------------------------------------------------- command

Result<void> doCommand(const config::Config& cfg) {
    std::optional<std::string> orig_window = getActiveWindow();
    auto selected = clipboard::getText();
    if (!selected && selected.error() == Error::Cancelled) {
        logging::info("command stopped by signal ", stopsig::pending(), " before recording");
        return {};
    }
    if (!selected) return fail(Error::ClipboardFailed);

    auto opened = audio::CaptureState::init(cfg.sample_rate, cfg.audio_device);
    if (!opened) return fail(opened.error());
    audio::CaptureState cap = std::move(*opened);
    audio::warnIfNotRecognizerRate(cap);
    if (auto r = cap.start(); !r) return fail(r.error());

    overlay::initCommand(*selected);
    overlay::RecordResult result = overlay::runCommandRecording(cap, *selected);
    if (result == overlay::RecordResult::cancelled) {
        overlay::deinit();
        return {};
    }
    audio::AudioBuffer recorded = cap.stop();
    if (result != overlay::RecordResult::done || cap.failure != 0) {
        overlay::deinit();
        return audio_history::keepUnfinished(cfg, "command", cap, true);
    }
    if (recorded.samples.empty()) {
        overlay::deinit();
        return {};
    }
    auto record = audio_history::storeRecording(cfg, "command", cap);
    std::span<float> processed = audio_preprocess::process(std::span<float>(cap.buffer));
    overlay::deinit();
    if (processed.empty()) {
        finalizeHistory(record);
        return {};
    }
    restoreWindow(viewOf(orig_window));
    if (!cfg.api_key || cfg.api_key->empty()) {
        finalizeHistory(record);
        return fail(Error::NoApiKey);
    }
    auto instruction = api_client::cloudTranscribeUsable(cfg, *cfg.api_key, asBytes(processed),
                                                         transcript_guard::isUsable);
    if (!instruction) {
        logRequestFailure("command transcribe", instruction.error());
        finalizeHistory(record);
        return {};
    }
    logging::info("command transcription: ", logging::preview(*instruction, kLogPreviewBytes));
    auto applied = http_util::cloudCommand(cfg.api_url, *cfg.api_key, *instruction, *selected);
    if (!applied) {
        logRequestFailure("command", applied.error());
        finalizeHistory(record);
        return {};
    }
    // The stored transcript of a command capture is what the command produced.
    const bool kept = audio_history::writeTranscriptOrWarn(record, *applied);
    logging::info("command result: ", logging::preview(*applied, kLogPreviewBytes));
    if (!stoppedBeforePaste()) {
        bool offered = false;
        if (auto p = pasteText(*applied, viewOf(orig_window), &offered); !p)
            copyAfterFailedPaste(*applied, keptIn(record, kept), offered);
    }
    if (auto s = snippets::append(snippets::Source::command, *applied); !s)
        logging::warn("snippet save failed: ", s.error());
    finalizeHistory(record);
    return {};
}

// ---------------------------------------------------------------- research

Result<void> recordResearch(const config::Config& cfg, bool wait_for_job) {
    std::optional<std::string> window = getActiveWindow();
    if (stopsig::pending()) return {};  // asked to stop before anything was recorded
    auto opened = audio::CaptureState::init(cfg.sample_rate, cfg.audio_device);
    if (!opened) return fail(opened.error());
    audio::CaptureState cap = std::move(*opened);
    audio::warnIfNotRecognizerRate(cap);
    (void)cap.reserveSeconds(60);  // the recording loop then never grows the buffer
    if (auto r = cap.start(); !r) return fail(r.error());

    overlay::init();
    const overlay::RecordResult result = overlay::runRecording(cap);
    if (result == overlay::RecordResult::cancelled) {
        logging::info("research cancelled");
        overlay::deinit();
        return {};
    }
    audio::AudioBuffer recorded = cap.stop();
    if (result != overlay::RecordResult::done || cap.failure != 0) {
        overlay::deinit();
        return audio_history::keepUnfinished(cfg, "research", cap, !wait_for_job);
    }
    if (recorded.samples.empty()) {
        overlay::deinit();
        return {};
    }
    auto record = audio_history::storeRecording(cfg, "research", cap);
    if (wait_for_job) stopsig::release();  // the daemon keeps its own handling
    // From the command line the process ends soon after, so the capture is converted on this
    // thread; the daemon converts it in the background.
    auto finalizeResearch = [wait_for_job](std::optional<audio_history::CaptureRecord>& rec) {
        if (rec && wait_for_job) {
            audio_history::finalizeCapture(rec->base_path);
            rec.reset();
        }
        finalizeHistory(rec);
    };
    std::span<float> processed = audio_preprocess::process(std::span<float>(cap.buffer));
    overlay::deinit();
    if (processed.empty()) {
        finalizeResearch(record);
        return {};
    }
    restoreWindow(viewOf(window));
    auto text = getTranscription(cfg, processed);
    if (!text) {
        finalizeResearch(record);
        return {};
    }
    audio_history::writeTranscriptOrWarn(record, *text);
    auto ticket = queueResearch(cfg, *text);
    finalizeResearch(record);
    if (!ticket) return fail(ticket.error());
    if (wait_for_job) ticket->wait();
    return {};
}

// From the command line the process would end right after queuing and cut the job short, so
// the mode waits for its job to finish.
Result<void> doResearch(config::Config& cfg) {
    stopsig::install();
    try {
        return recordResearch(cfg, true);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

// ---------------------------------------------------------------- dispatch

void executeListenAction(config::Config& cfg, voice_activation::Controller* voice, ListenAction action,
                         int64_t triggered_ns, std::optional<std::string_view> window, bool window_asked,
                         std::optional<audio::CaptureState>* warm) {
    if (voice) {
        voice->setPaused(true);
        if (!voice->waitUntilIdle(kVoiceReleaseMs) && !stopsig::pending())
            logging::warn("voice activation did not release capture in time");
        logLatency("trigger-to-wake-capture-release", triggered_ns);
        // The listener keeps listening during the action; what it hears is taken afterwards.
        voice->setPaused(false);
    }
    // A stop that came with the trigger: the daemon ends without opening anything.
    if (const int signo = stopsig::pending()) {
        logging::info("action not started: ", actionName(action), ": stopped by signal ", signo);
        return;
    }
    logging::info("action start: ", actionName(action));
    try {
        switch (action) {
            case ListenAction::transcribe:
                if (auto r = doTranscribe(cfg, triggered_ns, window, window_asked, warm); !r)
                    logging::error("transcribe failed: ", r.error());
                break;
            case ListenAction::command:
                if (auto r = doCommand(cfg); !r) logging::error("command failed: ", r.error());
                break;
            case ListenAction::conversation:
                if (auto r = conversation::run(cfg); !r) logRequestFailure("conversation", r.error());
                break;
            case ListenAction::research:
                if (auto r = recordResearch(cfg, false); !r) logging::error("research failed: ", r.error());
                break;
            case ListenAction::history:
                if (auto r = doHistory(cfg); !r) logging::error("history failed: ", r.error());
                break;
            case ListenAction::snippets:
                if (auto r = doSnippets(); !r) logging::error("snippets failed: ", r.error());
                break;
        }
    } catch (const std::bad_alloc&) {
        logging::error(actionName(action), " failed: ", Error::OutOfMemory);
    }
    logging::info("action done: ", actionName(action));
}

}  // namespace app
