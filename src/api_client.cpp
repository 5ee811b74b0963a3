#include "api_client.hpp"

#include "http_util.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"

namespace api_client {

Result<std::string> cloudTranscribeUsable(const config::Config& cfg, std::string_view apiKey,
                                          std::string_view pcmBytes, UsableFn usable) {
    constexpr int attempts = kTranscribeAttempts;
    for (int k = 1; k <= attempts; ++k) {
        if (k > 1) {
            int64_t ms = kTranscribePauseStepMs * (k - 1);
            logging::info("cloud transcription retry ", k, "/", attempts, " in ", ms, "ms");
            fsutil::sleepMs(ms);
        }
        auto text = http_util::cloudTranscribe(cfg.api_url, apiKey, pcmBytes);
        if (!text) {
            logging::warn("cloud transcription attempt ", k, "/", attempts, " failed: ", text.error());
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
