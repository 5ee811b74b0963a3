// The speech-synthesis JSON assets: the model configuration ("tts.json"), the token table
// ("unicode_indexer.json") and a voice style; each reader takes any bytes without harm, and a
// token table read from them maps any text to ids or a clean error.
#include "fuzz_target.hpp"
#include "platform/json.hpp"
#include "supertonic.hpp"

void fuzzOne(std::string_view data) {
    const std::string path = fuzz::workDir() + "/assets/onnx/tts.json";
    fuzz::put(path, data);
    (void)supertonic::loadCfgs(path);
    if (auto indexer = supertonic::parseIndexer(data)) {
        supertonic::Engine engine;
        engine.indexer = std::move(*indexer);
        (void)engine.textToIds(data);
        (void)engine.textToIds("<en>Hello, w\xc3\xb6rld \xf0\x9f\x98\x80.</en>");
    }
    auto doc = json::parse(data);
    if (!doc) return;
    (void)supertonic::cfgsFromJson(*doc);
    for (const char* key : {"style_ttl", "style_dp"}) (void)supertonic::styleFromJson(*doc, key);
}
