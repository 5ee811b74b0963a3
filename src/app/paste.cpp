#include "app/paste.hpp"

#include "clipboard.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"

namespace app {

std::optional<std::string> getActiveWindow() {
    auto r = process::run({"xdotool", "getactivewindow"});
    if (!r || !r->ok()) return std::nullopt;
    if (strutil::trimRight(r->out).empty()) return std::nullopt;
    return std::move(r->out);
}

void restoreWindow(std::optional<std::string_view> window_id) {
    if (!window_id) return;
    auto id = strutil::trimRight(*window_id);
    if (id.empty()) return;
    // --sync waits until the window is shown; for a window that never will be (unmapped, or a
    // window manager's own focus holder) it would wait forever, so it gets a time limit.
    (void)process::run({"timeout", "2s", "xdotool", "windowactivate", "--sync", std::string(id)});
    fsutil::sleepMs(50);
}

Result<void> sendPasteKey(std::string_view key) {
    auto r = process::run({"xdotool", "key", "--clearmodifiers", std::string(key)});
    if (!r) return fail(r.error());
    if (!r->exit.exited) return fail(Error::PasteFailed);
    if (r->exit.status != 0) {
        logging::warn("paste: key ", key, " exit code ", r->exit.status);
        return fail(Error::PasteFailed);
    }
    return {};
}

Result<void> typeTextDirect(std::string_view text) {
    // "--" keeps a text that starts with "-" from being read as an option.
    auto r = process::run({"xdotool", "type", "--clearmodifiers", "--delay", "12", "--", std::string(text)});
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::TypeFailed);
    return {};
}

Result<void> pasteText(std::string_view text, std::optional<std::string_view> window_id) {
    restoreWindow(window_id);
    fsutil::sleepMs(150);

    // A failed read (no owner, too long, timed out) means there is nothing to put back.
    std::optional<std::string> previous;
    if (auto prev = clipboard::getText()) previous = std::move(*prev);

    logging::info("paste: setting clipboard (", text.size(), " bytes)");
    if (auto rc = clipboard::setText(text); !rc) return rc;
    fsutil::sleepMs(50);

    auto back = clipboard::execRead();
    if (!back) {
        logging::error("paste: clipboard verify read failed: ", back.error());
        return fail(Error::ClipboardVerifyFailed);
    }
    if (*back != text) {
        // Another client may have taken the clipboard meanwhile; the keys are still worth a try.
        logging::error("paste: clipboard mismatch after set (got ", back->size(), " bytes, expected ",
                       text.size(), ")");
    }

    logging::info("paste: sending ctrl+shift+v then ctrl+v");
    if (!sendPasteKey("ctrl+shift+v") && !sendPasteKey("ctrl+v")) {
        // Typing leaves the text on the clipboard: the previous content is not put back.
        if (auto rc = typeTextDirect(text); !rc) return rc;
        logging::info("typed via slow xdotool fallback");
        return {};
    }

    fsutil::sleepMs(250);
    if (previous) (void)clipboard::setText(*previous);
    return {};
}

}  // namespace app
