#include "api_client.hpp"

#include <algorithm>

#include "http_util.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace api_client {

Result<std::string> cloudTranscribeUsable(const config::Config& cfg, std::string_view apiKey,
                                          std::string_view pcmBytes, UsableFn usable) {
    constexpr int attempts = kTranscribeAttempts;
    // A service that accepts and never answers would hold every try for its whole time limit:
    // all the tries of one dictation share twice one try's limit, then the caller goes on.
    const int64_t try_ms =
        int64_t{1000} * http_util::calcCurlMaxTimeSeconds("audio/wav", pcmBytes.size() / 4 + http_util::kWavHeaderSize);
    const int64_t start_ms = fsutil::monoMs();
    http_util::BudgetScope budget(start_ms + 2 * try_ms);
    for (int k = 1; k <= attempts; ++k) {
        if (k > 1) {
            int64_t ms = kTranscribePauseStepMs * (k - 1);
            logging::info("cloud transcription retry ", k, "/", attempts, " in ", ms, "ms");
            (void)process::pauseUnlessCancelled(ms);
        }
        if (process::cancelled()) return fail(Error::Cancelled);
        auto text = http_util::cloudTranscribe(cfg.api_url, apiKey, pcmBytes);
        if (!text) {
            logging::warn("cloud transcription attempt ", k, "/", attempts, " failed: ", text.error());
            if (text.error() == Error::Cancelled) return fail(Error::Cancelled);
            // A key that cannot be sent stays so: another attempt would only say it again.
            if (text.error() == Error::NoApiKey) return fail(Error::NoApiKey);
            if (text.error() == Error::Timeout) {
                // The time it took, which a curl that overran its own limit (killed only at
                // the grace limit) stretches past the budget.
                const int64_t tenths = (fsutil::monoMs() - start_ms + 50) / 100;
                logging::warn("cloud transcription gave up after ", tenths / 10, ".", tenths % 10, " s");
                break;
            }
            continue;
        }
        if (usable(*text)) {
            if (k > 1) logging::info("cloud transcription recovered on attempt ", k, "/", attempts);
            return text;
        }
        logging::warn("cloud transcription attempt ", k, "/", attempts, " returned degenerate result: ", *text);
    }
    return fail(Error::TranscriptionUnavailable);
}

}  // namespace api_client
