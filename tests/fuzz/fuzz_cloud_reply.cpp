// A reply of the cloud service. The first byte picks the request kind (transcription, command,
// conversation), the rest is the reply body: each reader returns its field or a clean error.
#include "fuzz_target.hpp"
#include "http_util.hpp"

void fuzzOne(std::string_view data) {
    if (data.empty()) return;
    std::string_view body = data.substr(1);
    switch (static_cast<unsigned char>(data[0]) % 3) {
        case 0:
            (void)http_util::extractJsonField(body, "text");
            break;
        case 1:
            (void)http_util::extractJsonField(body, "result");
            break;
        default:
            if (auto r = http_util::parseConversationReply(body); r && r->detected_language.empty() &&
                                                                  body.find("detected_language") == std::string_view::npos)
                fuzz::broken("a reply without a language has no default language");
            break;
    }
}
