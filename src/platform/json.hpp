// JSON helpers: the one string escaper used by every hand-written JSON text, and a non-throwing
// parse that never lets a bad document escape as an exception.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace json {

using Value = nlohmann::json;

// Appends `text` as the inside of a JSON string (no quotes): '"' and '\' get a backslash,
// LF/CR/TAB become \n \r \t, other bytes below 0x20 become \u00XX (lower-case hex), all
// other bytes (UTF-8 included) are copied unchanged.
void appendEscaped(std::string& out, std::string_view text);
// Appends `text` as a quoted JSON string.
void appendString(std::string& out, std::string_view text);

// Parses a document; nullopt when it is not valid JSON (the reader also rejects strings whose
// bytes are not valid UTF-8).
std::optional<Value> parse(std::string_view text);

// Field accessors that take a value only when it has the expected type.
const std::string* getString(const Value& obj, const char* key);
std::optional<int64_t> getInt(const Value& obj, const char* key);
std::optional<bool> getBool(const Value& obj, const char* key);

}  // namespace json
