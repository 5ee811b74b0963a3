/*
 * Works on text byte by byte: the trimming and cutting functions return a part of the caller's own
 * bytes, copying nothing, so a result is valid only as long as its input. UTF-8 is decoded in
 * utf8At alone; trimKey calls it for the front and reaches it through lastUtf8 for the back. The
 * environment readers trim the variable first, and envInt then hands it to parseInt.
 */
#include "platform/strutil.hpp"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace strutil {

void appendOne(std::string& out, double v) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.3f", v);
    // snprintf returns the length it wanted, not what it wrote: 1e300 asks for 305 characters, of
    // which the 63 before the terminator are kept.
    if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

static bool isTrimByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isTrimByte(s.front())) s.remove_prefix(1);
    while (!s.empty() && isTrimByte(s.back())) s.remove_suffix(1);
    return s;
}

namespace {

// White_Space characters, and the zero-width space, word joiner and byte-order mark, which are
// not White_Space but are invisible and come along with a copied key all the same.
bool isKeyBlank(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

// The well-formed sequence that ends s, or length 0.
CodePoint lastUtf8(std::string_view s) {
    // Tries ever longer tails: for a key ending in C2 A0, the single A0 decodes to nothing, then
    // two bytes give U+00A0 with length 2, which reaches the end exactly.
    for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        CodePoint c = utf8At(s, s.size() - len);
        if (c.length == len) return c;
        if ((static_cast<unsigned char>(s[s.size() - len]) & 0xC0) != 0x80) break;  // a lead byte: no longer sequence
    }
    return {};
}

}  // namespace

CodePoint utf8At(std::string_view s, size_t at) {
    // A byte past the end reads as 0, which no continuation range accepts, so a truncated sequence
    // comes out with length 0.
    auto byte = [&](size_t k) { return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u; };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(k) >= lo && byte(k) <= hi; };
    if (at >= s.size()) return {};
    const unsigned b = byte(0);
    if (b < 0x80) return {b, 1};
    if (b >= 0xC2 && b <= 0xDF && cont(1)) return {((b & 0x1Fu) << 6) | (byte(1) & 0x3Fu), 2};
    // The narrowed second byte does the rejecting: E0 from A0 bars overlong forms, ED up to 9F
    // bars surrogates. E2 80 8B passes and gives U+200B.
    bool three = (b == 0xE0 && cont(1, 0xA0)) || (b == 0xED && cont(1, 0x80, 0x9F)) ||
                 (b >= 0xE1 && b <= 0xEF && b != 0xED && cont(1));
    if (three && cont(2)) return {((b & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu), 3};
    bool four = (b == 0xF0 && cont(1, 0x90)) || (b >= 0xF1 && b <= 0xF3 && cont(1)) || (b == 0xF4 && cont(1, 0x80, 0x8F));
    if (four && cont(2) && cont(3))
        return {((b & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu), 4};
    return {};
}

std::string_view trimKey(std::string_view s) {
    while (!s.empty()) {
        CodePoint c = utf8At(s, 0);
        if (c.length == 0 || !isKeyBlank(c.value)) break;
        s.remove_prefix(c.length);
    }
    while (!s.empty()) {
        CodePoint c = lastUtf8(s);
        if (c.length == 0 || !isKeyBlank(c.value)) break;
        s.remove_suffix(c.length);
    }
    return s;
}

// Unlike trim, this leaves a trailing tab in place.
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
    // In C3 A9 E2 82 AC with max 4, the cut moves back to 2 and stays, since 2 + 3 exceeds 4. In
    // C3 A9 80 with max 2, it finds C3 at 0, whose two bytes fit, and returns to 2.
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
    // An overflowing number fails on ec, trailing text as in "12a" on ptr.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

bool envTruthy(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return false;
    auto t = trim(v);
    // Lengths are compared first because strncasecmp alone would accept "trueish".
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
