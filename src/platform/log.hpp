// Log lines on standard error: "error: ", "warning: " or "info: ", the message, a line feed.
// One process-wide recursive lock; each line leaves in a single write.
// (Namespace "logging" because a namespace "log" would clash with the C math function.)
//
// Messages often carry outside text (a service's reply, a tool's output, a file name), so every
// line is made safe here, in one place: registered secrets (also escaped: percent-encoded, in a
// JSON string, as HTML), the values of any "Authorization" or API key header (X-Api-Key, ...)
// or JSON key (also escaped into a string, or printed with the value on the next line;
// "api_key" fields too) and any "Bearer" token are replaced by "[redacted]", and control
// characters are escaped, so that one event is always one line and nothing reaches a terminal
// raw. Outside text cut short for a line goes through preview(), which redacts before it cuts.
#pragma once
#include <mutex>
#include <string>
#include <string_view>

#include "platform/strutil.hpp"

namespace logging {

// Writes raw bytes to standard error under the log lock, in one write where possible.
void writeRaw(std::string_view bytes);
void line(std::string_view level, std::string_view message);
// The process-wide recursive lock, for callers that must write several pieces together.
std::recursive_mutex& lock();

// Registers a secret (an API key) that no log line may show from now on. Texts shorter than
// 6 bytes are not registered (they would blank out ordinary words).
void addSecret(std::string_view secret);
// Registers an API key as it is sent, and each of its runs of printable ASCII (a service that
// reads a Bearer token stops at a blank; one that writes JSON may spell other bytes as \u00XX),
// and its pieces (addKeyPieces).
void addKeySecret(std::string_view key);
// Registers every run of 8 bytes of a key that does not read like a word (lower-case letters
// and - _ . only): a line that shows the key cut short or masked ("sk-live-9f8e****") shows no
// such run of it either.
void addKeyPieces(std::string_view key);
// The text with registered secrets and credential header values replaced by "[redacted]". A
// secret is found as it is and as the text reads with its escapes decoded, up to four levels
// deep (percent escapes, JSON string escapes such as \u003c or \/, HTML character references):
// the whole escaped spelling is replaced.
std::string redact(std::string_view text);
// The start of outside text for a log line: at most max_bytes of it, cut at a UTF-8 character
// boundary after the whole text was redacted (a key cut in two would no longer be recognised,
// and its first part would stay).
std::string preview(std::string_view text, size_t max_bytes);
// The message as line() writes it: secrets redacted, control characters escaped (\n, \r, \t
// and \xHH for the others; the C1 controls U+0080..U+009F as \u00HH, and a byte 0x80..0x9F that
// is not part of well-formed UTF-8 as \xHH).
std::string sanitize(std::string_view message);

template <typename... Args>
void error(const Args&... args) { line("error", strutil::cat(args...)); }
template <typename... Args>
void warn(const Args&... args) { line("warning", strutil::cat(args...)); }
template <typename... Args>
void info(const Args&... args) { line("info", strutil::cat(args...)); }

}  // namespace logging
