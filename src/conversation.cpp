#include "conversation.hpp"

#include <new>
#include <span>
#include <vector>

#include "audio_preprocess.hpp"
#include "conversation_history.hpp"
#include "http_util.hpp"
#include "overlay.hpp"
#include "platform/log.hpp"
#include "platform/stopsig.hpp"
#include "toolkit/toolkit.hpp"

namespace conversation {
namespace {

// The stored recording of a turn: on every way out of the turn after it was stored, it is
// handed to the Opus conversion, so it stays in the audio history also when the turn fails.
struct StoredRecording {
    audio_history::CaptureRecord record;
    bool present = false;
    StoredRecording() = default;
    StoredRecording(const StoredRecording&) = delete;
    StoredRecording& operator=(const StoredRecording&) = delete;
    ~StoredRecording() { finish(); }
    void take(std::optional<audio_history::CaptureRecord> r) {
        if (!r) return;
        record = std::move(*r);
        present = true;
    }
    void finish() {
        if (!present) return;
        audio_history::finalizeCaptureAsync(record.base_path);
        record.deinit();
        present = false;
    }
};

// The microphone of a turn, closed on every way out.
struct OpenCapture {
    audio::CaptureState& capture;
    ~OpenCapture() { capture.deinit(); }
};

// The store's errors carry no file name, and a bare "IsDir" leaves the user guessing which
// file is meant: name the active conversation's file (the one the turn reads and extends).
Error namedStoreFailure(std::string_view what, Error e) {
    std::string path = "(no active conversation)";
    auto id = conversation_history::activeConversationId();
    if (id && *id) {
        if (auto p = conversation_history::conversationPath(**id)) path = std::move(*p);
    }
    logging::error("conversation ", what, " failed: ", path, ": ", e);
    return e;
}

// A marker that cannot be read or replaced (a loop, a folder, a link to nothing) fails the
// turn before anything is sent, naming the marker.
Result<void> checkMarker() {
    auto rc = conversation_history::checkActiveMarker();
    if (rc) return {};
    auto path = conversation_history::activePath();
    logging::error("conversation read failed: ", path ? *path : std::string("active-conversation"), ": ",
                   rc.error());
    return fail(rc.error());
}

}  // namespace

Result<void> run(config::Config& cfg) { return run(cfg, Hooks{}); }

Result<void> run(config::Config& cfg, const Hooks& hooks) {
    if (!cfg.api_key || cfg.api_key->empty()) {
        logging::error("no api_key configured for conversation mode");
        return fail(Error::NoApiKey);
    }
    try {
        for (;;) {
            // A stop signal (the daemon being stopped) ends the conversation after the turn it
            // came in, instead of opening the microphone for the next one.
            if (stopsig::pending()) return {};
            auto more = runTurn(cfg, *cfg.api_key, hooks);
            if (!more) return fail(more.error());
            if (!*more) return {};
        }
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<bool> runTurn(config::Config& cfg, std::string_view api_key, const Hooks& hooks) {
    // Before the microphone: the user does not speak into a turn that cannot be saved.
    if (auto m = checkMarker(); !m) return fail(m.error());
    auto opened = audio::CaptureState::init(cfg.sample_rate, cfg.audio_device);
    if (!opened) return fail(opened.error());
    audio::CaptureState capture = std::move(*opened);
    OpenCapture close_capture{capture};
    if (!capture.start()) return fail(Error::AlsaPrepareFailed);

    // A stop signal while the turn records ends the recording as Enter would, keeps it and
    // ends the conversation; once the turn's recording is stored the default action is back.
    stopsig::install();
    overlay::init();
    // Without a window the recording loop reads as cancelled; that is a failure, not the
    // user ending the conversation (overlay::init has logged why).
    if (!toolkit::windowReady()) {
        overlay::deinit();
        return fail(Error::WindowFailed);
    }
    overlay::RecordResult result = overlay::runRecording(capture);
    if (result == overlay::RecordResult::cancelled) {
        overlay::deinit();
        return false;
    }
    audio::AudioBuffer audio_buf = capture.stop();
    if (result != overlay::RecordResult::done || capture.failure != 0) {
        // The conversation ends here; what was said stays in the audio history.
        overlay::deinit();
        if (auto r = audio_history::keepUnfinished(cfg, kHistoryTag, capture, false); !r) return fail(r.error());
        return false;
    }
    if (audio_buf.samples.empty()) {
        overlay::deinit();
        return true;
    }

    StoredRecording stored;
    stored.take(beginHistoryCapture(cfg, audio_buf));
    stopsig::release();  // a signal noted meanwhile ends the process here, before any request
    // Cleaned in place: the buffer is the capture's own, which stays untouched until deinit.
    std::span<float> samples(capture.buffer.data(), audio_buf.samples.size());
    std::span<float> processed = audio_preprocess::process(samples);
    overlay::deinit();
    if (processed.empty()) return true;

    // Again before the request: the marker may have changed while the user spoke.
    if (auto m = checkMarker(); !m) return fail(m.error());
    auto history = conversation_history::promptHistory(conversation_history::kPromptCount);
    if (!history) return fail(namedStoreFailure("read", history.error()));
    auto reply = http_util::cloudConversation(cfg, api_key, processed, *history);
    if (!reply) return fail(reply.error());
    auto id = conversation_history::appendTurn(reply->user_text, reply->assistant_text, reply->detected_language);
    if (!id) return fail(namedStoreFailure("save", id.error()));
    logging::info("conversation saved: ", *id, " (", reply->detected_language, ")");

    if (stored.present) writeHistoryText(stored.record, reply->user_text, reply->assistant_text);
    speakWithOverlay(cfg, reply->user_text, reply->assistant_text, reply->detected_language, hooks);
    return true;
}

std::optional<audio_history::CaptureRecord> beginHistoryCapture(const config::Config& cfg,
                                                                 const audio::AudioBuffer& audio_buf) {
    return audio_history::beginCaptureOrWarn(cfg, kHistoryTag, audio_buf);
}

std::string historyText(std::string_view user_text, std::string_view assistant_text) {
    std::string out;
    out.reserve(24 + user_text.size() + assistant_text.size());
    out += "User:\n";
    out += user_text;
    out += "\n\nAssistant:\n";
    out += assistant_text;
    out += '\n';
    return out;
}

void writeHistoryText(const audio_history::CaptureRecord& record, std::string_view user_text,
                      std::string_view assistant_text) {
    std::string text;
    try {
        text = historyText(user_text, assistant_text);
    } catch (const std::bad_alloc&) {
        return;  // the recording simply stays without its text
    }
    if (auto rc = audio_history::writeTranscript(record, text); !rc) {
        if (rc.error() == Error::CaptureDeleted)
            logging::info("the capture ", record.base_path, " was deleted meanwhile; its conversation text is not kept");
        else
            logging::warn("audio history conversation text save failed: ", rc.error());
    }
}

void speakWorker(SpeakCtx& ctx) {
    // Set last on every way out (the reply window waits for it): the turn may release the
    // record as soon as it sees the flag.
    struct SetDone {
        std::atomic<bool>& done;
        ~SetDone() { done.store(true, std::memory_order_release); }
    } set_done{ctx.done};
    Result<void> rc;
    try {
        rc = ctx.speak(ctx.cfg, ctx.text, ctx.lang);
    } catch (const std::bad_alloc&) {
        rc = fail(Error::OutOfMemory);
    }
    if (!rc) logging::warn("tts failed: ", rc.error());
}

void speakWithOverlay(const config::Config& cfg, std::string_view user_text, std::string_view answer,
                      std::string_view language, const Hooks& hooks) {
    std::atomic<bool> done{false};
    SpeakCtx ctx{cfg, answer, language, done, hooks.speak};
    Result<threads::Thread> thread = fail(Error::SystemResources);
    try {
        thread = hooks.startThread([&ctx] { speakWorker(ctx); });
    } catch (const std::bad_alloc&) {
        thread = fail(Error::OutOfMemory);
    }
    if (!thread) {
        // No thread: speak here, and no window can be drawn meanwhile.
        if (auto rc = hooks.speak(cfg, answer, language); !rc) logging::warn("tts failed: ", rc.error());
        return;
    }
    if (initConversation()) {
        runConversation(user_text, answer, done);
        overlay::deinit();
    }
    thread->join();
}

}  // namespace conversation
