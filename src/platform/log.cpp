#include "platform/log.hpp"

#include <cerrno>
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

// Replaces every occurrence of the registered secrets.
void redactSecrets(std::string& text) {
    for (const std::string& s : secrets()) {
        size_t at = 0;
        while ((at = text.find(s, at)) != std::string::npos) {
            text.replace(at, s.size(), kRedacted);
            at += kRedacted.size();
        }
    }
}

// The value after "Authorization:" (to the end of the line or a quote) and the token after
// "Bearer " are credentials whoever sent them: a proxy that echoes a request echoes them too.
void redactHeaders(std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (startsWithNoCase(text, i, "authorization:")) {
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
        } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // A C1 control in UTF-8: some terminals act on it (CSI is U+009B).
            out.append("\\u00");
            appendHex(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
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
