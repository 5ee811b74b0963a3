/*
 * Writes JSON text by appending escaped strings to a caller's buffer, and reads it by parsing into
 * a value whose fields are then fetched by key, with a missing field and one of the wrong type
 * giving the same empty result.
 */
#include "platform/json.hpp"

namespace json {

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Unsigned matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and pass the
    // `< 0x20` test.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
}

void appendString(std::string& out, std::string_view text) {
    out.push_back('"');
    appendEscaped(out, text);
    out.push_back('"');
}

std::optional<Value> parse(std::string_view text) {
    try {
        Value v = Value::parse(text.begin(), text.end(), nullptr, false, false);
        // The JSON text `null` is a valid value, not a discarded one, so it is returned.
        if (v.is_discarded()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

const std::string* getString(const Value& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    // Points into `obj`: usable only while `obj` lives and this field is unchanged.
    return it->get_ptr<const std::string*>();
}

std::optional<int64_t> getInt(const Value& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    // A number written as 1.0 is parsed as floating point and ends here.
    return std::nullopt;
}

std::optional<bool> getBool(const Value& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace json
