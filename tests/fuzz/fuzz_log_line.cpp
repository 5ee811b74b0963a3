// Outside text on its way into a log line: the redaction reads percent escapes, JSON string
// escapes and HTML character references up to four levels deep, with a map back to the text as
// given. Whatever the bytes, a registered key never shows as it is, a key spelled under escapes
// inside them is hidden, and a preview is the redacted text cut at a character boundary.
#include "fuzz_target.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"

namespace {

constexpr std::string_view kKey = "sk-fuzz/Ab+Cd=<Ef>&0123";
// The key as RFC 3986 quoting writes it, and as a JSON encoder that escapes < > & writes it.
constexpr std::string_view kPercent = "sk-fuzz/Ab%2BCd%3D%3CEf%3E%260123";
constexpr std::string_view kJson = "sk-fuzz\\/Ab+Cd=\\u003cEf\\u003e\\u00260123";

}  // namespace

void fuzzOne(std::string_view data) {
    static const bool registered = [] {
        logging::addKeySecret(kKey);
        return true;
    }();
    (void)registered;

    const std::string safe = logging::sanitize(data);
    if (safe.find(kKey) != std::string::npos) fuzz::broken("a registered key shows as it is");

    const size_t max = data.empty() ? 0 : static_cast<unsigned char>(data[0]);
    const std::string shown = logging::preview(data, max);
    const std::string whole = logging::redact(data);
    if (shown.size() > max) fuzz::broken("a preview is longer than asked");
    if (shown != strutil::cutUtf8(whole, max)) fuzz::broken("a preview is not the redacted text cut short");

    // The key spelled under escapes in the middle of the bytes: hidden, whatever surrounds it
    // (its first byte cannot end an escape that starts before it, so it always decodes whole).
    const size_t half = data.size() / 2;
    for (std::string_view spelled : {kKey, kPercent, kJson}) {
        std::string text(data.substr(0, half));
        text.append(spelled);
        text.append(data.substr(half));
        const std::string out = logging::redact(text);
        if (out.find(kKey) != std::string::npos || out.find(spelled) != std::string::npos)
            fuzz::broken("a key spelled under escapes shows");
    }
}
