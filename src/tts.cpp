// Speech output: the text clean-up that every speaking path shares.
#include "tts.hpp"

namespace tts {

std::string sanitizeForSpeech(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            // Markup that a speech engine would read out or stumble over.
            case '#': case '*': case '<': case '>': case '[': case ']':
            case '_': case '`': case '|': case '~':
                break;
            case ' ':
            case '\t':
                if (!out.empty() && out.back() != ' ' && out.back() != '\n') out.push_back(' ');
                break;
            case '\r':
            case '\n':
                while (!out.empty() && out.back() == ' ') out.pop_back();
                out.push_back('\n');
                break;
            default:
                out.push_back(c);
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
    return out;
}

}  // namespace tts
