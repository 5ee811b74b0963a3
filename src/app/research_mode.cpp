// The front half of a deep-research request: record the spoken request behind the overlay,
// store and recognise it, and queue the research job (src/app/research.cpp runs it).
#include <optional>
#include <span>
#include <string>

#include "app/app.hpp"
#include "app/paste.hpp"
#include "app/research.hpp"
#include "app/transcription.hpp"
#include "audio.hpp"
#include "audio_history.hpp"
#include "audio_preprocess.hpp"
#include "overlay.hpp"
#include "platform/log.hpp"

namespace app {
namespace {

constexpr size_t kReserveSeconds = 60;

// The queued job, when one was queued; every other normal end is nullopt.
Result<std::optional<ResearchTicket>> recordAndQueue(config::Config& cfg) {
    std::optional<std::string> window = getActiveWindow();

    auto capture = audio::CaptureState::init(cfg.sample_rate, cfg.audio_device);
    if (!capture) return fail(capture.error());
    audio::warnIfNotRecognizerRate(*capture);  // the local model may do the recognition
    (void)capture->reserveSeconds(kReserveSeconds);
    if (!capture->start()) return fail(Error::AlsaPrepareFailed);

    overlay::init();
    if (overlay::runRecording(*capture) == overlay::RecordResult::cancelled) {
        logging::info("research cancelled");
        overlay::deinit();
        return std::nullopt;
    }
    audio::AudioBuffer audio_buf = capture->stop();
    if (audio_buf.samples.empty()) {
        overlay::deinit();
        return std::nullopt;
    }

    std::optional<audio_history::CaptureRecord> record;
    if (auto rec = audio_history::beginCapture(cfg, "research", audio_buf))
        record = std::move(*rec);
    else
        logging::warn("audio history save failed: ", rec.error());
    // Converted on this thread (the command line ends soon after); after the job is queued.
    auto finalize = [&record] {
        if (record) audio_history::finalizeCapture(record->base_path);
        record.reset();
    };

    std::span<float> processed = audio_preprocess::process(std::span<float>(capture->buffer));
    overlay::deinit();
    if (processed.empty()) {
        finalize();
        return std::nullopt;
    }

    std::optional<std::string_view> win;
    if (window) win = *window;
    restoreWindow(win);

    auto text = getTranscription(cfg, processed);
    if (!text) {
        finalize();
        return std::nullopt;
    }
    if (record) {
        if (auto w = audio_history::writeTranscript(*record, *text); !w)
            logging::warn("audio history transcript save failed: ", w.error());
    }

    auto ticket = queueResearch(cfg, *text);
    finalize();
    if (!ticket) return fail(ticket.error());
    return std::optional<ResearchTicket>(std::move(*ticket));
}

}  // namespace

Result<void> doResearch(config::Config& cfg) {
    auto queued = recordAndQueue(cfg);
    if (!queued) return fail(queued.error());
    // Run as its own mode, the process would end with this return and cut the job short, so
    // the command line waits for it; the listen daemon, which keeps running, does not.
    if (*queued && parseArgs() == Mode::research) (*queued)->wait();
    return {};
}

}  // namespace app
