#include "platform/strutil.hpp"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace strutil {

void appendOne(std::string& out, double v) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.3f", v);
    if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

static bool isTrimByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isTrimByte(s.front())) s.remove_prefix(1);
    while (!s.empty() && isTrimByte(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trimKey(std::string_view s) {
    // U+00A0, U+200B, U+202F, U+2060, U+FEFF in UTF-8.
    constexpr std::string_view kWide[] = {"\xc2\xa0", "\xe2\x80\x8b", "\xe2\x80\xaf", "\xe2\x81\xa0", "\xef\xbb\xbf"};
    while (true) {
        std::string_view t = trim(s);
        for (std::string_view w : kWide) {
            if (t.starts_with(w)) t.remove_prefix(w.size());
            if (t.ends_with(w)) t.remove_suffix(w.size());
        }
        if (t.size() == s.size()) return t;
        s = t;
    }
}

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view cutUtf8(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    // A sequence is at most 4 bytes: the cut moves back over at most 3 continuation bytes to
    // the lead byte of the sequence it would split.
    size_t end = max;
    while (end > 0 && max - end < 3 && continuation(end)) --end;
    if (continuation(end)) return s.substr(0, max);  // no lead byte within reach: not UTF-8
    if (end < max) {
        auto lead = static_cast<unsigned char>(s[end]);
        size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (end + len <= max) end = max;  // the sequence before the cut is whole after all
    }
    return s.substr(0, end);
}
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::optional<int64_t> parseInt(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

bool envTruthy(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return false;
    auto t = trim(v);
    return t == "1" || (t.size() == 4 && strncasecmp(t.data(), "true", 4) == 0) ||
           (t.size() == 3 && strncasecmp(t.data(), "yes", 3) == 0);
}

int64_t envInt(const char* name, int64_t def) {
    const char* v = std::getenv(name);
    if (!v) return def;
    auto n = parseInt(trim(v));
    return n ? *n : def;
}

}  // namespace strutil
