// Small string helpers shared by every module: concatenation of mixed values (the program's one
// way of formatting messages), trimming, and the environment-switch rules.
#pragma once
#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/errors.hpp"

namespace strutil {

inline void appendOne(std::string& out, std::string_view s) { out.append(s); }
inline void appendOne(std::string& out, const char* s) { out.append(s ? s : ""); }
inline void appendOne(std::string& out, const std::string& s) { out.append(s); }
inline void appendOne(std::string& out, char c) { out.push_back(c); }
inline void appendOne(std::string& out, Error e) { out.append(errors::name(e)); }
template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void appendOne(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
inline void appendOne(std::string& out, bool b) { out.append(b ? "true" : "false"); }
void appendOne(std::string& out, double v);  // fixed, up to 3 decimals

// Concatenates strings, numbers (decimal) and error codes (by name).
template <typename... Args>
std::string cat(const Args&... args) {
    std::string out;
    (appendOne(out, args), ...);
    return out;
}

// Removes spaces, tabs, carriage returns and line feeds at both ends.
std::string_view trim(std::string_view s);
// An API key as pasted: every Unicode whitespace character (the White_Space property: the ASCII
// blanks and line ends, NEL, the no-break, em, ideographic and other wide spaces, the line and
// paragraph separators) and the zero-width and byte-order-mark spaces that a copy from a web
// page or a document brings along, removed at both ends.
std::string_view trimKey(std::string_view s);
// Removes trailing spaces, carriage returns and line feeds (window ids and tool output).
std::string_view trimRight(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
// At most max bytes of s, cut before a UTF-8 sequence that would not fit whole (a text that is
// not UTF-8 there is cut at max).
std::string_view cutUtf8(std::string_view s, size_t max);
bool endsWith(std::string_view s, std::string_view suffix);

// A character read from UTF-8: its code point and how many bytes it took (0 when the bytes at
// that place are not a well-formed sequence: shortest form only, no surrogates, nothing past
// U+10FFFF).
struct CodePoint {
    char32_t value = 0;
    size_t length = 0;
};
CodePoint utf8At(std::string_view s, size_t at);

// Parses a whole decimal integer (optional sign); nullopt when the text is not exactly a number.
std::optional<int64_t> parseInt(std::string_view s);

// Environment switches: trimmed; truthy words are 1, true, yes in any letter case.
bool envTruthy(const char* name);
// A number that does not parse (or an unset variable) gives the default.
int64_t envInt(const char* name, int64_t def);

}  // namespace strutil
