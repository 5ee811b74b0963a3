#include "platform/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <unordered_set>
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

// Every run of kPieceBytes bytes of the keys, packed into an integer: a service that shows a
// key cut short or masked ("sk-live-9f8e****06==") shows pieces of it, and no piece of that
// length may stand in a line. A run that reads like a word (lower-case letters and - _ .,
// such as a key's "sk-proj-") is no piece: it would hide ordinary words of other lines.
constexpr size_t kPieceBytes = 8;
constexpr uint64_t kPieceMask = kPieceBytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * kPieceBytes)) - 1;
std::unordered_set<uint64_t>& keyPieces() {
    static auto* s = new std::unordered_set<uint64_t>;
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

// Where a byte of a decoded view came from: the span [start, end) of the text as given.
struct Origin {
    uint32_t start;
    uint32_t end;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (lower(c) >= 'a' && lower(c) <= 'f') return lower(c) - 'a' + 10;
    return -1;
}

// The value of the n hex digits at s[at], or -1 when they are not all there.
long hexAt(std::string_view s, size_t at, size_t n) {
    if (s.size() < at + n) return -1;
    long v = 0;
    for (size_t i = 0; i < n; ++i) {
        int d = hexDigit(s[at + i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// An escape at s[at]: how many bytes it takes (0 when there is none) and the code point it
// stands for (`byte`: a raw byte, from a percent escape).
struct Escape {
    size_t len = 0;
    uint32_t value = 0;
    bool byte = false;
};

// JSON's \uXXXX, a surrogate pair as two of them. A lone surrogate stands for no character:
// it is left as it is.
Escape jsonUnicodeAt(std::string_view s, size_t at) {
    long hi = hexAt(s, at + 2, 4);
    if (hi < 0) return {};
    if (hi < 0xD800 || hi > 0xDFFF) return {6, static_cast<uint32_t>(hi)};
    if (hi > 0xDBFF || s.substr(at + 6, 2) != "\\u") return {};
    long lo = hexAt(s, at + 8, 4);
    if (lo < 0xDC00 || lo > 0xDFFF) return {};
    return {12, static_cast<uint32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00))};
}

// An HTML character reference: the named ones that stand for URL and JSON bytes, or a number.
Escape htmlReferenceAt(std::string_view s, size_t at) {
    // The named references of ASCII characters (an encoder that names every character it can,
    // as HTML5 allows, writes "/" as &sol; and "=" as &equals;).
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&amp;", '&'},     {"&AMP;", '&'},    {"&lt;", '<'},      {"&LT;", '<'},         {"&gt;", '>'},
        {"&GT;", '>'},      {"&quot;", '"'},   {"&QUOT;", '"'},    {"&apos;", '\''},      {"&Tab;", '\t'},
        {"&NewLine;", '\n'}, {"&excl;", '!'},   {"&num;", '#'},     {"&dollar;", '$'},     {"&percnt;", '%'},
        {"&lpar;", '('},    {"&rpar;", ')'},   {"&ast;", '*'},     {"&midast;", '*'},     {"&plus;", '+'},
        {"&comma;", ','},   {"&period;", '.'}, {"&sol;", '/'},     {"&colon;", ':'},      {"&semi;", ';'},
        {"&equals;", '='},  {"&quest;", '?'},  {"&commat;", '@'},  {"&lsqb;", '['},       {"&lbrack;", '['},
        {"&bsol;", '\\'},   {"&rsqb;", ']'},   {"&rbrack;", ']'},  {"&Hat;", '^'},        {"&lowbar;", '_'},
        {"&UnderBar;", '_'}, {"&grave;", '`'},  {"&lcub;", '{'},    {"&lbrace;", '{'},     {"&verbar;", '|'},
        {"&vert;", '|'},    {"&VerticalLine;", '|'}, {"&rcub;", '}'}, {"&rbrace;", '}'}};
    for (auto [name, c] : kNamed)
        if (s.compare(at, name.size(), name) == 0) return {name.size(), static_cast<unsigned char>(c)};
    if (s.substr(at, 2) != "&#") return {};
    size_t j = at + 2;
    const bool hex = j < s.size() && lower(s[j]) == 'x';
    if (hex) ++j;
    uint32_t v = 0;
    size_t digits = 0;
    for (; j < s.size() && digits < 8; ++j, ++digits) {
        int d = hex ? hexDigit(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
        if (d < 0) break;
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (digits == 0 || j >= s.size() || s[j] != ';' || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {};
    return {j + 1 - at, v};
}

// The escapes a service, a proxy or a tool may echo a key in: a percent escape (%2B, as a URL
// or a form carries it), a JSON string escape (\", \\, \/, \n, \u003c, ...) or an HTML
// character reference (&amp;, &#43;, &#x2B;).
Escape escapeAt(std::string_view s, size_t at) {
    const char c = s[at];
    if (c == '%') {
        long v = hexAt(s, at + 1, 2);
        return v < 0 ? Escape{} : Escape{3, static_cast<uint32_t>(v), true};
    }
    if (c == '&') return htmlReferenceAt(s, at);
    if (c != '\\' || at + 1 >= s.size()) return {};
    switch (s[at + 1]) {
        case '"': case '\\': case '/': case '\'': return {2, static_cast<unsigned char>(s[at + 1])};
        case 'b': return {2, '\b'};
        case 'f': return {2, '\f'};
        case 'n': return {2, '\n'};
        case 'r': return {2, '\r'};
        case 't': return {2, '\t'};
        case 'u': return jsonUnicodeAt(s, at);
        default: return {};
    }
}

// Decodes one level of escapes of `in` into `out`, and with `out_from` where each decoded byte
// came from: `in_from` tells where the bytes of `in` came from (null: `in` is the text as
// given). False when there was no escape to decode.
bool decodeOnce(std::string_view in, const std::vector<Origin>* in_from, std::string& out,
                std::vector<Origin>* out_from) {
    auto origin = [&](size_t i) {
        return in_from ? (*in_from)[i] : Origin{static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)};
    };
    out.clear();
    out.reserve(in.size());
    if (out_from) {
        out_from->clear();
        out_from->reserve(in.size());
    }
    bool decoded = false;
    for (size_t i = 0; i < in.size();) {
        // The bytes up to the next place an escape may start are copied as they are.
        size_t run = i;
        while (run < in.size() && in[run] != '%' && in[run] != '\\' && in[run] != '&') ++run;
        if (run > i) {
            out.append(in, i, run - i);
            if (out_from)
                for (size_t k = i; k < run; ++k) out_from->push_back(origin(k));
            i = run;
            continue;
        }
        Escape e = escapeAt(in, i);
        if (e.len == 0) {
            out.push_back(in[i]);
            if (out_from) out_from->push_back(origin(i));
            ++i;
            continue;
        }
        if (e.byte)
            out.push_back(static_cast<char>(e.value));
        else
            appendUtf8(out, e.value);
        if (out_from) out_from->resize(out.size(), Origin{origin(i).start, origin(i + e.len - 1).end});
        decoded = true;
        i += e.len;
    }
    return decoded;
}

// How many levels of escaping are looked through: JSON inside a JSON string inside another
// spells `<` as \\\\u003c, and a URL's query may be percent-encoded twice.
constexpr int kDecodeLevels = 4;

// Calls found(at) for each place of `view` where a piece of a key starts.
template <typename Found>
void forEachKeyPiece(std::string_view view, Found found) {
    const auto& pieces = keyPieces();
    if (pieces.empty() || view.size() < kPieceBytes) return;
    uint64_t window = 0;
    for (size_t i = 0; i < view.size(); ++i) {
        window = ((window << 8) | static_cast<unsigned char>(view[i])) & kPieceMask;
        if (i + 1 >= kPieceBytes && pieces.count(window) && !found(i + 1 - kPieceBytes)) return;
    }
}

bool holdsSecret(std::string_view view) {
    for (const std::string& s : secrets())
        if (view.find(s) != std::string_view::npos) return true;
    bool piece = false;
    forEachKeyPiece(view, [&](size_t) { return !(piece = true); });
    return piece;
}

// Marks in `marked` (sized to the text as given) the spans that every occurrence of a
// registered secret in `view` came from (`from`; null when `view` is the text as given).
void markSecrets(std::string_view view, const std::vector<Origin>* from, size_t text_size,
                 std::vector<bool>& marked) {
    // Marks where the `len` bytes of the view at `at` came from.
    auto mark = [&](size_t at, size_t len) {
        const size_t start = from ? (*from)[at].start : at;
        const size_t end = from ? (*from)[at + len - 1].end : at + len;
        if (marked.empty()) marked.assign(text_size, false);
        std::fill(marked.begin() + static_cast<std::ptrdiff_t>(start), marked.begin() + static_cast<std::ptrdiff_t>(end),
                  true);
    };
    for (const std::string& s : secrets())
        for (size_t at = view.find(s); at != std::string::npos; at = view.find(s, at + 1)) mark(at, s.size());
    forEachKeyPiece(view, [&](size_t at) {
        mark(at, kPieceBytes);
        return true;
    });
}

// The deepest level of escapes under which the text holds a secret, 0 for none. Only the decoded
// texts are made here, which is all that most lines need: the map back to the text as given
// costs eight bytes a byte, and is made only for a line that holds a secret.
int deepestSecretLevel(std::string_view text) {
    if (text.find_first_of("%\\&") == std::string_view::npos || text.size() >= UINT32_MAX) return 0;
    int deepest = 0;
    std::string views[2];
    std::string_view prev = text;
    for (int level = 1; level <= kDecodeLevels; ++level) {
        std::string& next = views[level % 2];
        if (!decodeOnce(prev, nullptr, next, nullptr)) break;
        if (holdsSecret(next)) deepest = level;
        prev = next;
    }
    return deepest;
}

// Replaces every occurrence of the registered secrets, as they are and as they read once the
// text's escapes are decoded (up to kDecodeLevels levels): a key echoed percent-encoded, with
// `<` as \u003c or `/` as \/ is hidden whole, whichever spelling the echo chose. The spans of
// all of them are marked in the text as given before anything is replaced, so a secret that is
// a prefix of another (a key saved cut short, then whole) or that overlaps another leaves no
// part of either behind; a run of marked bytes becomes one "[redacted]".
void redactSecrets(std::string& text) {
    if (secrets().empty()) return;
    std::vector<bool> marked;
    markSecrets(text, nullptr, text.size(), marked);
    if (const int deepest = deepestSecretLevel(text); deepest > 0) {
        struct View {
            std::string text;
            std::vector<Origin> from;
        } views[2];
        const View* prev = nullptr;
        for (int level = 1; level <= deepest; ++level) {
            View& next = views[level % 2];
            (void)decodeOnce(prev ? std::string_view(prev->text) : std::string_view(text), prev ? &prev->from : nullptr,
                             next.text, &next.from);
            markSecrets(next.text, &next.from, text.size(), marked);
            prev = &next;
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

void addKeyPieces(std::string_view key) {
    if (key.size() < kPieceBytes) return;
    auto wordlike = [](char c) { return (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.'; };
    std::lock_guard<std::recursive_mutex> g(lock());
    uint64_t window = 0;
    size_t words = 0;  // word-like bytes among the last kPieceBytes
    for (size_t i = 0; i < key.size(); ++i) {
        window = ((window << 8) | static_cast<unsigned char>(key[i])) & kPieceMask;
        words += wordlike(key[i]);
        if (i >= kPieceBytes) words -= wordlike(key[i - kPieceBytes]);
        if (i + 1 >= kPieceBytes && words < kPieceBytes) keyPieces().insert(window);
    }
}

void addKeySecret(std::string_view key) {
    addKeyPieces(key);
    // Echoes in JSON, in a URL or a form, or in HTML are found by reading the text's escapes
    // (redactSecrets); what is left are the spellings that drop part of the key: its runs of
    // printable ASCII (a blank ends a Bearer token, and a service that writes JSON may spell a
    // byte outside ASCII as \u00XX, the byte read as a character of its own).
    addSecret(key);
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

std::string preview(std::string_view text, size_t max_bytes) {
    std::string out = redact(text);
    out.resize(strutil::cutUtf8(out, max_bytes).size());
    return out;
}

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
