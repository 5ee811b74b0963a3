// Transcript usability check: trims, refuses filler words (also inside edge punctuation) and texts
// with fewer than two ASCII letters or digits, a lone "a" or "I" excepted.
#include "transcript_guard.hpp"

#include <array>

namespace transcript_guard {

namespace {

// Kept in lower case, since isFiller lowers only the text it compares. The two bracketed tokens
// match only before stripPunct has removed their brackets.
constexpr std::array<std::string_view, 21> kFillers = {
    "<blk>", "<unk>", "m", "mm", "mmm", "mmmm", "hm", "hmm", "hmmm", "uh", "uhh",
    "uhhh", "um", "umm", "ummm", "uhm", "mhm", "er", "err", "ah", "ahh"};

constexpr std::string_view kEdgePunct = ".,!?;:'\"`()[]{}<>-_";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Trims both ends only: "(um)..." becomes "um", "don't" stays whole, and a text of nothing but
// these characters ends up empty.
std::string_view stripPunct(std::string_view s) {
    while (!s.empty() && kEdgePunct.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && kEdgePunct.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

}  // namespace

bool isFiller(std::string_view s) {
    for (std::string_view f : kFillers) {
        // Equal lengths are what keep f[i] in bounds below.
        if (f.size() != s.size()) continue;
        bool same = true;
        for (size_t i = 0; i < s.size() && same; ++i) same = lower(s[i]) == f[i];
        if (same) return true;
    }
    return false;
}

bool isUsable(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    // The first filler test has to come before stripping: "<blk>" would become "blk", which is not
    // in the table and has enough letters to pass.
    if (text.empty() || isFiller(text)) return false;
    std::string_view core = stripPunct(text);
    if (core.empty()) return false;
    size_t count = 0;
    char only = 0;
    for (char c : core) {
        if (isAlnum(c)) {
            // Holds the first letter or digit and is read only when it is the sole one: "I."
            // passes, "5" is refused.
            if (count == 0) only = c;
            ++count;
        }
    }
    if (count == 0) return false;
    if (count == 1 && lower(only) != 'a' && lower(only) != 'i') return false;
    // Catches fillers dressed in punctuation, such as "Um...".
    return !isFiller(core);
}

std::string withoutControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because with a signed char the bytes of non-ASCII UTF-8 text would be negative
        // and fall under the 0x20 test.
        auto b = static_cast<unsigned char>(text[i]);
        if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) continue;
        // In UTF-8 the C1 controls are 0xC2 followed by 0x80..0x9F, so both bytes go. 0xC2 0xA0,
        // the no-break space, is kept.
        if (b == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<char>(b));
    }
    return out;
}

}  // namespace transcript_guard
