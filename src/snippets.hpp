// The snippets store: short texts the user dictated, got back from a command, copied or pasted,
// kept one JSON object a line in $HOME/.velmoranyorn/snippets.jsonl, oldest first. No state
// between calls: each call opens the file, reads or appends, and closes it again. Several
// processes may append at once; each line leaves in one write on an O_APPEND descriptor.
//
// Texts are byte strings and need not be valid UTF-8 (clipboard contents can be anything).
// A JSON file must be UTF-8, so a byte that is not part of a well-formed UTF-8 sequence is
// written as the escape \udcXX (XX = the byte, 80..ff): the "surrogate escape" convention, a
// lone low surrogate that no valid text can produce. The line stays valid JSON for other
// tools, and our reader turns each such escape back into its byte, so every text reads back
// byte for byte. Our reader also accepts raw invalid bytes inside strings (lines written by
// writers that copy bytes unchanged) and keeps them as they are.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace snippets {

enum class Source : uint8_t { transcribe = 0, command = 1, research = 2, clipboard = 3, paste = 4 };

std::string_view sourceName(Source s);
// "transcribe", "command", "research", "paste"; anything else (also "clipboard") is clipboard.
Source sourceFromName(std::string_view name);

struct Snippet {
    int64_t ts = 0;  // real-time milliseconds since the epoch; 0 when unknown
    std::string text;
    Source source = Source::clipboard;
};

inline constexpr size_t kMaxTextBytes = 16384;
inline constexpr size_t kMaxLoaded = 4096;
inline constexpr size_t kLoadWindowBytes = 16u * 1024u * 1024u;
inline constexpr size_t kTailBytes = 65536;

// $HOME/.velmoranyorn and $HOME/.velmoranyorn/snippets.jsonl; NoHomeDir when HOME is unset.
Result<std::string> snippetsDir();
Result<std::string> snippetsPath();

// Appends the text as the inside of a JSON string (see the file comment for the escapes).
void writeJsonString(std::string& out, std::string_view text);
// One stored line: {"ts":..,"src":"..","text":".."} and a line feed.
std::string composeLine(int64_t ts, Source source, std::string_view text);
// Decodes one line (without its line feed). InvalidJson for text that is not one JSON object,
// MissingText, InvalidText ("text" of another type).
Result<Snippet> parseLine(std::string_view line);

// Stores one text (trimmed; empty or longer than 16384 bytes, or equal to the newest stored
// text, is success without writing).
Result<void> append(Source source, std::string_view text);
// The stored snippets, newest first, at most 4096, from the last 16 MiB of the file.
// A missing file gives an empty list; bad lines are skipped.
Result<std::vector<Snippet>> loadAll();
Result<std::vector<Snippet>> loadFromPath(const std::string& path);
// The snippets in a block of lines, newest first, at most `limit`.
std::vector<Snippet> parseLines(std::string_view bytes, size_t limit);
// Case-insensitive (ASCII) subsequence test of the snippets overlay.
bool fuzzyMatch(std::string_view text, std::string_view query);

// Internal, exposed for tests: the newest stored text of the file at `path`, if any.
std::optional<std::string> lastTextOf(const std::string& path);
Result<void> appendToPath(const std::string& path, Source source, std::string_view text);

}  // namespace snippets
