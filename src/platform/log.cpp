#include "platform/log.hpp"

#include <cctype>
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
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
bool isQuote(char c) { return c == '"' || c == '\''; }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'z'); }

// A quote as it is written at some depth of escaping: `"`, `\"` (JSON inside a JSON string),
// `\\\"` (one more level), ... len is 0 when there is none at the position.
struct QuoteMark {
    size_t len = 0;          // backslashes and the quote
    size_t backslashes = 0;
    char quote = 0;
};
QuoteMark quoteAt(std::string_view s, size_t at) {
    size_t j = at;
    while (j < s.size() && s[j] == '\\') ++j;
    if (j < s.size() && isQuote(s[j])) return {j + 1 - at, j - at, s[j]};
    return {};
}

// Each level of escaping turns a quote into \" and a backslash into \\: a quote opened at depth d
// has 2^d - 1 backslashes in front of it.
unsigned depthOf(size_t backslashes) {
    unsigned d = 0;
    for (; backslashes % 2 == 1 && d < 24; ++d) backslashes = (backslashes - 1) / 2;
    return d;
}

// Whether a quote with `backslashes` in front ends a value opened at depth d: unescaped level by
// level it is a bare quote at depth d (the value's closing quote) or above it (the end of a
// string that holds the value, which ends the value too); else it is a quote inside the value.
// Returns how many of the backslashes belong to the closing quote (the others are backslashes
// of the value), or -1 for a quote inside the value.
int closingBackslashes(size_t backslashes, unsigned d) {
    for (unsigned k = 0; k <= d; ++k) {
        if (backslashes % 2 == 0) return (1 << k) - 1;
        backslashes = (backslashes - 1) / 2;
    }
    return -1;
}

// The end of a quoted value starting at `start`, opened by `quote` at depth d: where its closing
// quote (with the backslashes in front) starts, a line end or the end of the text (a reply cut
// short still hides the rest of the value).
size_t quotedEnd(std::string_view s, size_t start, char quote, unsigned d) {
    size_t j = start;
    while (j < s.size() && !isLineEnd(s[j])) {
        if (s[j] != '\\' && s[j] != quote) {
            ++j;
            continue;
        }
        size_t k = j;
        while (k < s.size() && s[k] == '\\') ++k;
        if (k < s.size() && s[k] == quote) {
            if (int own = closingBackslashes(k - j, d); own >= 0) return k - size_t(own);
            ++k;  // a quote inside the value
        }
        j = k;
    }
    return j;
}

// Past blanks, and with `lines` past line ends too, raw or escaped (`\n`, `\\r`, ...): a JSON
// text printed with indents puts a value on the line after its key.
size_t skipSpace(std::string_view s, size_t j, bool lines) {
    while (j < s.size()) {
        if (isBlank(s[j]) || (lines && isLineEnd(s[j]))) {
            ++j;
            continue;
        }
        size_t k = j;
        while (lines && k < s.size() && s[k] == '\\') ++k;
        if (k == j || k >= s.size() || (s[k] != 'n' && s[k] != 'r' && s[k] != 't')) break;
        j = k + 1;
    }
    return j;
}

// The end of a header's credentials starting at `start`: the scheme and its token, or its
// parameters (`Digest username="u", realm="r", response="..."`), to the end of the line (of the
// last line of a folded value). A quote
// that does not open a parameter's value ends them (the end of a string that holds the header),
// and so does a backslash that is not part of such a quote (an escaped line end).
size_t credentialsEnd(std::string_view s, size_t start) {
    size_t j = start, end = start;
    char prev = 0;  // the last byte taken that is not a blank
    while (j < s.size()) {
        char c = s[j];
        if (isLineEnd(c)) {
            // A header value folded onto the next line, which starts with a blank, goes on there.
            size_t k = j;
            while (k < s.size() && isLineEnd(s[k])) ++k;
            if (k >= s.size() || !isBlank(s[k])) break;
            j = k;
            continue;
        }
        if (isBlank(c)) {
            ++j;
            continue;
        }
        if (c == '\\' || isQuote(c)) {
            QuoteMark open = quoteAt(s, j);
            if (open.len == 0 || prev != '=') break;
            j = quotedEnd(s, j + open.len, open.quote, depthOf(open.backslashes));
            QuoteMark close = quoteAt(s, j);
            if (close.len == 0 || close.backslashes != open.backslashes) return j;  // cut short
            j += close.len;
            prev = close.quote;
            end = j;
            continue;
        }
        prev = c;
        end = ++j;
    }
    return end;
}

// Names whose values are credentials: the Authorization header (also Proxy-Authorization), API
// key headers (X-Api-Key, X-Goog-Api-Key, ...) and the API key fields of a request's JSON.
// `header`: also written as a header, `Name: value` (our own lines say "api_key: set").
struct CredentialName {
    std::string_view name;
    bool header;
};
constexpr CredentialName kCredentialNames[] = {
    {"authorization", true}, {"api-key", true}, {"api_key", false}, {"apikey", false}};

// The span of the value of a credential named at `at` (length `len`), when one follows:
// `"Name": "value"` in JSON (also escaped into a string, at any depth, and with the value on a
// later line), `Name: value` as a header (the value on the line, quoted, or on a folded line),
// `Name=value`. start is npos otherwise.
struct Span {
    size_t start = std::string::npos;
    size_t end = 0;
};
Span credentialValue(std::string_view s, size_t at, const CredentialName& name) {
    size_t j = at + name.name.size();
    QuoteMark key_quote = quoteAt(s, j);
    j = skipSpace(s, j + key_quote.len, false);
    if (j >= s.size()) return {};
    size_t sep = 1;
    if (key_quote.len > 0) {
        // JSON's colon, a hash's `=>`, or the comma of a [name, value] pair ([["Authorization",
        // "Basic ..."]], [('Authorization', 'Basic ...')]).
        if (s.substr(j, 2) == "=>")
            sep = 2;
        else if (s[j] != ':' && s[j] != ',')
            return {};
    } else if (s[j] != '=' && !(s[j] == ':' && name.header)) {
        return {};
    }
    size_t v = skipSpace(s, j + sep, false);
    bool next_line = v >= s.size() || isLineEnd(s[v]) || s[v] == '\\';
    if (key_quote.len > 0 || next_line) {
        size_t w = skipSpace(s, v, true);
        if (key_quote.len > 0 && w < s.size() && s[w] == '[') w = skipSpace(s, w + 1, true);
        if (QuoteMark q = quoteAt(s, w); q.len > 0) {
            size_t start = w + q.len;
            return {start, quotedEnd(s, start, q.quote, depthOf(q.backslashes))};
        }
        // A header folded onto the next line, which starts with a blank.
        if (key_quote.len > 0 || w == v || w >= s.size() || !isBlank(s[w - 1])) return {};
        v = w;
    }
    if (QuoteMark q = quoteAt(s, v); q.len > 0) {
        size_t start = v + q.len;
        return {start, quotedEnd(s, start, q.quote, depthOf(q.backslashes))};
    }
    return {v, credentialsEnd(s, v)};
}

// Credentials whoever sent them (a proxy that echoes a request echoes them too): the values of
// the names above, and the token after "Bearer" wherever it stands (`token=Bearer ...`).
void redactHeaders(std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        Span value;
        for (const CredentialName& name : kCredentialNames) {
            if (!startsWithNoCase(text, i, name.name)) continue;
            value = credentialValue(text, i, name);
            if (value.start != std::string::npos) break;
        }
        if (value.start != std::string::npos) {
            out.append(text, i, value.start - i);
            if (value.end > value.start) out.append(kRedacted);
            i = std::max(value.end, value.start);
        } else if (startsWithNoCase(text, i, "bearer") && (i == 0 || !isAlnum(text[i - 1])) && i + 6 < text.size() &&
                   isBlank(text[i + 6])) {
            size_t start = skipSpace(text, i + 6, false);
            size_t end = start;
            while (end < text.size() && isTokenByte(text[end])) ++end;
            out.append(text, i, start - i);
            if (end > start) out.append(kRedacted);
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

void addKeySecret(std::string_view key) {
    addSecret(key);
    std::string json, json_slash;
    for (char c : key) {
        if (c == '"' || c == '\\') json.push_back('\\');
        json.push_back(c);
    }
    for (char c : json) {
        if (c == '/') json_slash.push_back('\\');
        json_slash.push_back(c);
    }
    addSecret(json);
    addSecret(json_slash);
    // As a form or a query string carries it (a service that echoes "key=..."), in either case
    // of the hex digits.
    std::string pct_upper, pct_lower;
    for (char c : key) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
            pct_upper.push_back(c);
            pct_lower.push_back(c);
            continue;
        }
        static constexpr char kUpper[] = "0123456789ABCDEF", kLower[] = "0123456789abcdef";
        pct_upper += {'%', kUpper[b >> 4], kUpper[b & 15]};
        pct_lower += {'%', kLower[b >> 4], kLower[b & 15]};
    }
    addSecret(pct_upper);
    addSecret(pct_lower);
    // Its runs of printable ASCII: a blank ends a Bearer token, and a service that writes JSON
    // may spell any other byte as \u00XX.
    auto printable = [](char c) { return c > 0x20 && c < 0x7F; };
    for (size_t i = 0; i < key.size();) {
        while (i < key.size() && !printable(key[i])) ++i;
        size_t start = i;
        while (i < key.size() && printable(key[i])) ++i;
        if (i > start && i - start < key.size()) addSecret(key.substr(start, i - start));
    }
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
