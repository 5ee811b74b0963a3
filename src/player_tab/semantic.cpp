// Semantic search through the local media-search service: one blocking POST of the query, and
// the reply's texts mapped onto library entries, best similarity first, in the same result list
// as the local ranking.
#include <cmath>
#include <limits>
#include <new>

#include "http_util.hpp"
#include "platform/json.hpp"
#include "platform/strutil.hpp"
#include "player_tab.hpp"

namespace player_tab {
namespace {

std::optional<size_t> matchLibrary(const State& s, std::string_view text) {
    for (size_t i = 0; i < s.library.size(); ++i) {
        std::string_view path = s.library[i];
        if (path.find(text) != std::string_view::npos || text.find(path) != std::string_view::npos) return i;
    }
    return std::nullopt;
}

// Similarity x 1000 truncated toward zero; 500 when it is not a floating-point number.
// Values beyond the 32-bit range are clamped to it.
int32_t similarityScore(const json::Value& el) {
    auto it = el.find("Similarity");
    if (it == el.end() || !it->is_number_float()) return 500;
    double v = std::trunc(it->get<double>() * 1000.0);
    if (!(v == v)) return 500;
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace

std::string ruxaRequestBody(std::string_view query) {
    std::string body = "{\"query\":\"";
    json::appendEscaped(body, query);
    body += "\",\"k\":30}";
    return body;
}

void applyRuxaReply(State& s, std::string_view reply) {
    auto doc = json::parse(reply);
    if (!doc) {
        setStatus(s, "ruxa: invalid json");
        return;
    }
    if (!doc->is_object()) return;
    auto results = doc->find("results");
    if (results == doc->end() || !results->is_array()) return;
    clearSearchResults(s);
    s.selected_library_row = 0;
    s.library_scroll = 0;
    for (const auto& el : *results) {
        if (!el.is_object()) continue;
        const std::string* text = json::getString(el, "Text");
        if (!text) continue;
        auto idx = matchLibrary(s, *text);
        if (!idx) continue;
        (void)insertSearchResult(s, {*idx, similarityScore(el)});
    }
    s.search_pending = false;
    setStatusIfFits(s, strutil::cat("ruxa: ", s.search_results.size(), " results"));
}

void searchRuxa(State& s) {
    auto query = strutil::trim(s.query.view());
    if (query.empty()) return;
    std::string url, body;
    try {
        url = strutil::cat(s.ruxa_url.view(), "/search");
        body = ruxaRequestBody(query);
    } catch (const std::bad_alloc&) {
        return;
    }
    auto reply = http_util::httpPostJson(url, body);
    if (!reply) {
        setStatus(s, "ruxa search failed");
        return;
    }
    try {
        applyRuxaReply(s, *reply);
    } catch (const std::bad_alloc&) {
        setStatus(s, "ruxa: invalid json");
    }
}

}  // namespace player_tab
