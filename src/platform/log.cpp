#include "platform/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <unistd.h>
#include <vector>

namespace logging {

std::recursive_mutex& lock() {
    static std::recursive_mutex m;
    return m;
}

namespace {

constexpr std::string_view kRedacted = "[redacted]";

std::vector<std::string>& secrets() {
    static auto* s = new std::vector<std::string>;  // never destroyed: logging runs to the very end
    return *s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view s, size_t at, std::string_view word) {
    if (s.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(s[at + i]) != word[i]) return false;
    return true;
}

bool isTokenByte(char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != '"' && b != '\'' && b != ',' && b != ';' && b != '\\' && b != 0x7F;
}

// Replaces every occurrence of the registered secrets. The spans of all of them are marked in
// the text as given before anything is replaced, so a secret that is a prefix of another (a key
// saved cut short, then whole) or that overlaps another leaves no part of either behind; a run
// of marked bytes becomes one "[redacted]".
void redactSecrets(std::string& text) {
    std::vector<bool> marked;
    for (const std::string& s : secrets()) {
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
            if (marked.empty()) marked.assign(text.size(), false);
            std::fill(marked.begin() + static_cast<std::ptrdiff_t>(at),
                      marked.begin() + static_cast<std::ptrdiff_t>(at + s.size()), true);
        }
    }
    if (marked.empty()) return;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (!marked[i]) {
            out.push_back(text[i++]);
            continue;
        }
        out.append(kRedacted);
        while (i < text.size() && marked[i]) ++i;
    }
    text.swap(out);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Where the quoted value of an "Authorization" key starts, as JSON (or a printed dictionary)
// writes it: `"Authorization": "Basic ..."`, also inside a JSON text that was itself escaped into
// a string (`\"authorization\":\"...\"`), and a header whose value is quoted
// (`Authorization: "Basic ..."`). `at` is just past the word. start is npos otherwise.
struct QuotedValue {
    size_t start = std::string::npos;
    bool escaped = false;  // the quotes are written as backslash + quote
    char quote = '"';
};
QuotedValue quotedValueAfterKey(std::string_view s, size_t at) {
    auto isQuote = [](char c) { return c == '"' || c == '\''; };
    size_t j = at;
    if (j + 1 < s.size() && s[j] == '\\' && isQuote(s[j + 1])) ++j;
    if (j < s.size() && isQuote(s[j])) ++j;  // the key's closing quote
    while (j < s.size() && isBlank(s[j])) ++j;
    if (j >= s.size() || s[j] != ':') return {};
    ++j;
    while (j < s.size() && isBlank(s[j])) ++j;
    QuotedValue v;
    if (j + 1 < s.size() && s[j] == '\\' && isQuote(s[j + 1])) {
        v.escaped = true;
        ++j;
    }
    if (j >= s.size() || !isQuote(s[j])) return {};
    v.quote = s[j];
    v.start = j + 1;
    return v;
}

// The end of a quoted value that starts at v.start: its closing quote, a line end or the end of
// the text (a reply cut short still hides the rest of the value).
size_t quotedValueEnd(std::string_view s, const QuotedValue& v) {
    size_t j = v.start;
    while (j < s.size() && s[j] != '\n' && s[j] != '\r') {
        if (s[j] == '\\') {
            if (j + 1 < s.size() && s[j + 1] == v.quote && v.escaped) return j;
            if (!v.escaped && j + 1 < s.size() && s[j + 1] != '\n' && s[j + 1] != '\r') ++j;  // an escaped byte
        } else if (s[j] == v.quote && !v.escaped) {
            return j;
        }
        ++j;
    }
    return j;
}

// The quoted value of an "Authorization" key (JSON, or a header with a quoted value), the value
// after "Authorization:" (to the end of the line or a quote) and the token after "Bearer " are
// credentials whoever sent them: a
// proxy that echoes a request echoes them too.
void redactHeaders(std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (QuotedValue v; startsWithNoCase(text, i, "authorization") &&
                           (v = quotedValueAfterKey(text, i + 13)).start != std::string::npos) {
            size_t end = quotedValueEnd(text, v);
            out.append(text, i, v.start - i);
            if (end > v.start) out.append(kRedacted);
            i = end;
        } else if (startsWithNoCase(text, i, "authorization:")) {
            out.append(text, i, 14);
            i += 14;
            while (i < text.size() && text[i] == ' ') out.push_back(text[i++]);
            size_t end = i;
            while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '"' &&
                   text[end] != '\\')
                ++end;
            if (end > i) out.append(kRedacted);
            i = end;
        } else if (startsWithNoCase(text, i, "bearer ") && (i == 0 || !isTokenByte(text[i - 1]))) {
            out.append(text, i, 7);
            i += 7;
            size_t end = i;
            while (end < text.size() && isTokenByte(text[end])) ++end;
            if (end > i) out.append(kRedacted);
            i = end;
        } else {
            out.push_back(text[i++]);
        }
    }
    text.swap(out);
}

void appendHex(std::string& out, unsigned v) {
    constexpr char kHex[] = "0123456789abcdef";
    out.push_back(kHex[(v >> 4) & 15]);
    out.push_back(kHex[v & 15]);
}

// The length of the well-formed UTF-8 sequence at text[i] (lead byte 0x80 or above), or 0:
// shortest form only, no surrogates, nothing past U+10FFFF.
size_t utf8Length(std::string_view text, size_t i) {
    auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
    unsigned b = at(0);
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b >= 0xE1 && b <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Control bytes as \n, \r, \t or \xHH; a C1 control written in UTF-8 (U+0080..U+009F, which
// some terminals act on: CSI is U+009B) as \u00HH; a byte 0x80..0x9F outside a well-formed
// UTF-8 sequence is a raw C1 control to an 8-bit terminal and becomes \xHH like the C0 ones.
// Well-formed UTF-8 and the other bytes stay as they are.
std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n') {
            out.append("\\n");
        } else if (b == '\r') {
            out.append("\\r");
        } else if (b == '\t') {
            out.append("\\t");
        } else if (b < 0x20 || b == 0x7F) {
            out.append("\\x");
            appendHex(out, b);
        } else if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if (size_t n = utf8Length(text, i); n > 0) {
            auto second = static_cast<unsigned char>(text[i + 1]);
            if (b == 0xC2 && second <= 0x9F) {
                out.append("\\u00");
                appendHex(out, second);
            } else {
                out.append(text, i, n);
            }
            i += n - 1;
        } else if (b <= 0x9F) {
            out.append("\\x");
            appendHex(out, b);
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

}  // namespace

void addSecret(std::string_view secret) {
    if (secret.size() < 6) return;
    std::lock_guard<std::recursive_mutex> g(lock());
    for (const std::string& s : secrets())
        if (s == secret) return;
    secrets().emplace_back(secret);
}

std::string redact(std::string_view text) {
    std::string out(text);
    {
        std::lock_guard<std::recursive_mutex> g(lock());
        redactSecrets(out);
    }
    redactHeaders(out);
    return out;
}

std::string sanitize(std::string_view message) { return escapeControls(redact(message)); }

void writeRaw(std::string_view bytes) {
    std::lock_guard<std::recursive_mutex> g(lock());
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void line(std::string_view level, std::string_view message) {
    std::string safe = sanitize(message);
    std::string buf;
    buf.reserve(level.size() + safe.size() + 3);
    buf.append(level).append(": ").append(safe).push_back('\n');
    writeRaw(buf);
}

}  // namespace logging
