#include "clipboard.hpp"

#include "platform/process.hpp"

namespace clipboard {
namespace {
constexpr int64_t kWriteLimitMs = 5000;
constexpr int64_t kReadLimitMs = 5000;
constexpr int64_t kKeyLimitMs = 5000;
}  // namespace

Result<void> pipeWrite(std::string_view text) {
    // xclip forks an owner that keeps running: its output must not be read to end of file,
    // so only the started xclip is waited for, with its streams on the null device.
    process::Options opts;
    opts.feed_stdin = true;
    opts.stdin_data = text;
    opts.capture = false;
    // xclip reads its input and forks the owner: a blink, whatever the size; a slow X server
    // gets seconds, and a megabyte one more.
    opts.timeout_ms = process::limitMs(kWriteLimitMs, text.size(), 1.0 / 1024.0);
    auto r = process::run({"xclip", "-selection", "clipboard"}, opts);
    process::explainMissingTool("xclip", r);
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::ClipboardWriteFailed);
    return {};
}

Result<void> setText(std::string_view text) { return pipeWrite(text); }

Result<std::string> execRead() {
    // timeout(1) stops an xclip whose owner does not answer; the limit here is for what
    // timeout cannot end (an xclip that ignores its signal keeps it waiting).
    process::Options opts;
    opts.timeout_ms = kReadLimitMs;
    auto r = process::run({"timeout", "2s", "xclip", "-selection", "clipboard", "-o"}, opts);
    process::explainMissingTool("xclip", r, "timeout");
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::ClipboardReadFailed);
    return std::move(r->out);
}

Result<std::string> getText() { return execRead(); }

Result<void> paste() {
    process::Options opts;
    opts.timeout_ms = kKeyLimitMs;
    auto r = process::run({"xdotool", "key", "ctrl+v"}, opts);
    process::explainMissingTool("xdotool", r);
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::PasteFailed);
    return {};
}

}  // namespace clipboard
