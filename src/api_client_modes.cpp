// What the program does with cloud transcription besides single requests: the one-shot cloud
// dictation mode, retranscription of a stored capture, and the background recovery thread that
// gives recent captures without a transcript one more try.
#include <new>
#include <optional>
#include <string>

#include "api_client.hpp"
#include "app/paste.hpp"
#include "audio.hpp"
#include "audio_history.hpp"
#include "clipboard.hpp"
#include "overlay.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/stopsig.hpp"
#include "platform/strutil.hpp"
#include "platform/threads.hpp"
#include "transcript_guard.hpp"

namespace api_client {
namespace {

constexpr size_t kReserveSeconds = 60;

bool hasKey(const config::Config& cfg) { return cfg.api_key && !cfg.api_key->empty(); }

void writeHistoryText(const std::optional<audio_history::CaptureRecord>& rec, std::string_view text) {
    audio_history::writeTranscriptOrWarn(rec, text);
}

Result<Retranscription> retranscribeImpl(const config::Config& cfg, std::string_view base_name) {
    if (!hasKey(cfg)) return fail(Error::NoApiKey);
    auto pcm = audio_history::readAudioPcm(cfg, base_name);
    if (!pcm) return fail(pcm.error());
    logging::info("retranscribing ", base_name, " (", pcm->size(), " bytes)");
    auto text = cloudTranscribeUsable(cfg, *cfg.api_key, *pcm, transcript_guard::isUsable);
    if (!text && text.error() == Error::Cancelled) {
        logging::info("retranscribe of ", base_name, " stopped");
        return fail(text.error());
    }
    if (!text) {
        logging::error("retranscribe failed: ", text.error());
        return fail(text.error());
    }
    Retranscription out{std::move(*text), {}};
    auto dir = audio_history::resolveHistoryDir(cfg);
    if (!dir) {
        out.stored = fail(dir.error());
        logging::warn("retranscribed transcript not saved: ", base_name, ": ", dir.error());
        return out;
    }
    audio_history::CaptureRecord record{strutil::cat(*dir, "/", base_name), {}};
    out.stored = audio_history::writeTranscript(record, out.text);
    if (!out.stored && out.stored.error() == Error::CaptureDeleted)
        logging::info("the capture ", base_name, " was deleted while it was transcribed again; the new transcript is not kept");
    else if (!out.stored)
        logging::warn("retranscribed transcript not saved: ", audio_history::transcriptPath(record), ": ",
                      out.stored.error());
    return out;
}

}  // namespace

Result<void> transcribeCloud(config::Config& cfg) {
    if (!hasKey(cfg)) {
        logging::error("no api_key configured. set api_key in config or use --gui");
        return fail(Error::NoApiKey);
    }
    logging::info("opening audio (rate=", cfg.sample_rate, ")");
    auto capture = audio::CaptureState::init(cfg.sample_rate, cfg.audio_device);
    if (!capture) return fail(capture.error());
    (void)capture->reserveSeconds(kReserveSeconds);
    if (!capture->start()) return fail(Error::AlsaPrepareFailed);

    // The window the words are for: the overlay takes the focus from it.
    const unsigned long window = app::windowId(app::getActiveWindow());
    stopsig::install();
    overlay::init();
    const overlay::RecordResult result = overlay::runRecording(*capture);
    if (result == overlay::RecordResult::cancelled) {
        logging::info("cancelled");
        overlay::deinit();
        return {};
    }
    audio::AudioBuffer audio_buf = capture->stop();
    if (result != overlay::RecordResult::done || capture->failure != 0) {
        overlay::deinit();
        return audio_history::keepUnfinished(cfg, "cloud", *capture, false);
    }
    logging::info("recorded ", audio_buf.samples.size(), " samples, transcribing via cloud...");
    auto record = audio_history::storeRecording(cfg, "cloud", *capture);
    stopsig::release();
    overlay::deinit();
    // The capture is compressed during the request (the process ends when the mode returns,
    // which would cut a detached conversion short: it is waited for at the end).
    std::optional<threads::Thread> converting;
    if (record) {
        auto started = threads::start([base = record->base_path] { audio_history::finalizeCapture(base); });
        if (started) converting = std::move(*started);
    }

    // The samples go as recorded: the service does its own cleaning.
    std::string_view pcm(reinterpret_cast<const char*>(audio_buf.samples.data()), audio_buf.samples.size_bytes());
    auto text = cloudTranscribeUsable(cfg, *cfg.api_key, pcm, transcript_guard::isUsable);
    capture->deinit();  // the samples are sent: the microphone is done with
    if (!text) {
        logging::error("cloud transcription failed after retries: ", text.error());
    } else {
        writeHistoryText(record, *text);
        logging::info("result: ", *text);
        // The overlay has closed: the focus goes back to the window it was taken from (or,
        // without one, wherever the window manager puts it), and the key waits for that. The
        // text stays on the clipboard, and the paste is done once a window fetched it.
        const int64_t asked_ms = fsutil::monoMs();
        (void)app::activateWindow(window);
        auto offer = clipboard::Offer::start(*text, clipboard::After::words);
        if (!offer) {
            // The text could not be offered (no X server): it goes on the clipboard as a copy.
            if (auto w = clipboard::setText(*text); !w) logging::error("clipboard write failed: ", w.error());
        } else {
            auto p = app::awaitFocus(window, asked_ms);
            if (p) {
                offer->keysComing(app::keyWindows(window));
                p = clipboard::paste();
                // A window manager may have moved the focus while the key went out.
                if (p) offer->keysComing(app::keyWindows(window));
            }
            if (p) p = app::awaitTaken(*offer);
            else offer->keepWords();
            if (!p) logging::warn("auto-paste failed: ", p.error());
        }
    }
    if (converting) converting->join();
    else if (record) audio_history::finalizeCapture(record->base_path);
    return {};
}

Result<Retranscription> retranscribeAndStore(const config::Config& cfg, std::string_view base_name) {
    try {
        return retranscribeImpl(cfg, base_name);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> retranscribeEntry(const config::Config& cfg, std::string_view base_name) {
    auto r = retranscribeAndStore(cfg, base_name);
    if (!r) return fail(r.error());
    // Not stored is not done: the capture still lists without a transcript.
    if (!r->stored) return fail(r->stored.error());
    return std::move(r->text);
}

std::optional<config::Config> recoverySnapshot(const config::Config& cfg) {
    if (cfg.mode != config::TranscribeMode::cloud || !hasKey(cfg)) return std::nullopt;
    config::Config snap = config::Config::defaults();
    snap.mode = config::TranscribeMode::cloud;
    snap.api_url = cfg.api_url;
    snap.api_key = cfg.api_key;
    if (cfg.audio_history_dir && !cfg.audio_history_dir->empty()) snap.audio_history_dir = cfg.audio_history_dir;
    return snap;
}

size_t recoverWorker(const config::Config& snap, const RecoveryOps& ops) {
    auto list = ops.list ? ops.list : &audio_history::listEntries;
    auto retranscribe = ops.retranscribe ? ops.retranscribe : &retranscribeEntry;
    auto entries = list(snap, kRecoveryMaxEntries);
    if (!entries) {
        logging::warn("background recovery: list failed: ", entries.error());
        return 0;
    }
    size_t restored = 0;
    for (const auto& e : *entries) {
        if (!e.has_audio || !e.text.empty()) continue;
        auto text = retranscribe(snap, e.base_name);
        if (!text && text.error() == Error::Cancelled) {
            // The program is stopping (process::cancelled): the rest waits for the next start.
            logging::info("background recovery stopped");
            break;
        }
        // The user deleted the capture while it waited or was being transcribed: nothing to
        // restore, and nothing failed (retranscribeAndStore has said so when it had the text).
        if (!text && text.error() == Error::CaptureDeleted) continue;
        if (!text && text.error() == Error::NoAudioFile) {
            logging::info("background recovery: ", e.base_name, " was deleted meanwhile");
            continue;
        }
        if (!text) {
            logging::warn("background recovery: ", e.base_name, " failed: ", text.error());
            continue;
        }
        logging::info("background recovery: restored transcript for ", e.base_name);
        ++restored;
    }
    if (restored > 0) logging::info("background recovery: ", restored, " transcript(s) restored");
    return restored;
}

void startBackgroundRecovery(const config::Config& cfg) {
    try {
        auto snap = recoverySnapshot(cfg);
        if (!snap) return;
        // The thread owns its snapshot; nothing of the caller's is borrowed.
        (void)threads::startDetached([snap = std::move(*snap)] { (void)recoverWorker(snap); });
    } catch (const std::bad_alloc&) {
        // No recovery this time; the settings window opens all the same.
    }
}

}  // namespace api_client
