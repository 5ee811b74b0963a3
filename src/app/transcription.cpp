#include "app/transcription.hpp"

#include "api_client.hpp"
#include "inference.hpp"
#include "platform/log.hpp"
#include "transcript_guard.hpp"

namespace app {
namespace {

std::string_view first80(std::string_view s) { return s.substr(0, 80); }

std::string_view asBytes(std::span<const float> samples) {
    return {reinterpret_cast<const char*>(samples.data()), samples.size_bytes()};
}

}  // namespace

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
        logging::info("cloud returned ", text->size(), " bytes: ", first80(*text));
        return std::move(*text);
    }
    logging::warn("cloud transcribe failed: ", text.error());
    return localFallback(cfg, samples);
}

}  // namespace app
