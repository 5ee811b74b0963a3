#include "clipboard.hpp"

#include "platform/process.hpp"

namespace clipboard {

Result<void> pipeWrite(std::string_view text) {
    // xclip forks an owner that keeps running: its output must not be read to end of file,
    // so only the started xclip is waited for, with its streams on the null device.
    process::Options opts;
    opts.feed_stdin = true;
    opts.stdin_data = text;
    opts.capture = false;
    auto r = process::run({"xclip", "-selection", "clipboard"}, opts);
    process::explainMissingTool("xclip", r);
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::ClipboardWriteFailed);
    return {};
}

Result<void> setText(std::string_view text) { return pipeWrite(text); }

Result<std::string> execRead() {
    auto r = process::run({"timeout", "2s", "xclip", "-selection", "clipboard", "-o"});
    process::explainMissingTool("xclip", r, "timeout");
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::ClipboardReadFailed);
    return std::move(r->out);
}

Result<std::string> getText() { return execRead(); }

Result<void> paste() {
    auto r = process::run({"xdotool", "key", "ctrl+v"});
    process::explainMissingTool("xdotool", r);
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::PasteFailed);
    return {};
}

}  // namespace clipboard
