// One-shot command mode: the clipboard text is the selection, a spoken instruction recorded
// behind the command overlay says what to do with it, the cloud service does it, and the result
// is left on the clipboard for the user to paste.
#include "command.hpp"

#include <optional>
#include <span>
#include <string>

#include "api_client.hpp"
#include "audio.hpp"
#include "audio_history.hpp"
#include "audio_preprocess.hpp"
#include "clipboard.hpp"
#include "http_util.hpp"
#include "overlay.hpp"
#include "platform/log.hpp"
#include "platform/stopsig.hpp"
#include "transcript_guard.hpp"

namespace command {
namespace {

constexpr size_t kReserveSeconds = 60;

// How much of a transcript or a result a log line shows (logging::preview).
constexpr size_t kLogPreviewBytes = 80;

void writeHistoryText(const std::optional<audio_history::CaptureRecord>& rec, std::string_view text) {
    audio_history::writeTranscriptOrWarn(rec, text);
}

// Converted on this thread: the process ends as soon as the mode returns.
void finalize(std::optional<audio_history::CaptureRecord>& rec) {
    if (!rec) return;
    audio_history::finalizeCapture(rec->base_path);
    rec.reset();
}

}  // namespace

Result<void> run(config::Config& cfg) {
    auto selected = clipboard::getText();
    if (!selected) {
        logging::error("clipboard read failed: ", selected.error());
        return fail(Error::ClipboardFailed);
    }
    logging::info("selected text: ", selected->size(), " chars");

    auto capture = audio::CaptureState::init(cfg.sample_rate, cfg.audio_device);
    if (!capture) return fail(capture.error());
    (void)capture->reserveSeconds(kReserveSeconds);
    if (!capture->start()) return fail(Error::AlsaPrepareFailed);

    stopsig::install();
    overlay::initCommand(*selected);
    overlay::RecordResult result = overlay::runCommandRecording(*capture, *selected);
    if (result == overlay::RecordResult::cancelled) {
        logging::info("cancelled");
        overlay::deinit();
        return {};
    }

    audio::AudioBuffer audio_buf = capture->stop();
    logging::info("recorded ", audio_buf.samples.size(), " samples");
    if (result != overlay::RecordResult::done || capture->failure != 0) {
        overlay::deinit();
        return audio_history::keepUnfinished(cfg, "command", *capture, false);
    }
    if (audio_buf.samples.empty()) {
        overlay::deinit();
        return {};
    }
    auto history_record = audio_history::storeRecording(cfg, "command", *capture);
    stopsig::release();

    std::span<float> processed = audio_preprocess::process(std::span<float>(capture->buffer));
    if (processed.empty()) {
        logging::info("silence only, skipping");
        overlay::deinit();
        finalize(history_record);
        return {};
    }
    overlay::deinit();  // the cloud requests run with no window shown

    if (!cfg.api_key || cfg.api_key->empty()) {
        logging::error("no api_key configured");
        finalize(history_record);
        return fail(Error::NoApiKey);
    }

    std::string_view pcm(reinterpret_cast<const char*>(processed.data()), processed.size_bytes());
    auto instruction = api_client::cloudTranscribeUsable(cfg, *cfg.api_key, pcm, transcript_guard::isUsable);
    if (!instruction) {
        logging::error("command transcribe failed: ", instruction.error());
        finalize(history_record);
        return {};
    }
    logging::info("command transcription: ", logging::preview(*instruction, kLogPreviewBytes));

    auto answer = http_util::cloudCommand(cfg.api_url, *cfg.api_key, *instruction, *selected);
    if (!answer) {
        logging::error("command failed: ", answer.error());
        finalize(history_record);
        return {};
    }
    // The capture's transcript file holds what the command produced, not the instruction.
    writeHistoryText(history_record, *answer);
    logging::info("result: ", logging::preview(*answer, kLogPreviewBytes));
    if (auto w = clipboard::setText(*answer); !w) logging::error("clipboard write failed: ", w.error());
    finalize(history_record);
    return {};
}

}  // namespace command
