#include "transcribe_paste.hpp"

#include "app/paste.hpp"
#include "clipboard.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"

namespace transcribe {

std::optional<std::string> getActiveWindow() { return app::getActiveWindow(); }

Result<void> pasteText(std::string_view text, std::optional<std::string_view> window_id) {
    std::optional<std::string> previous;
    if (auto prev = clipboard::getText()) previous = std::move(*prev);

    if (auto rc = clipboard::setText(text); !rc) return rc;
    fsutil::sleepMs(2);

    // The window is judged again now (it may have gone during the recording). Keys sent before
    // the window manager has moved the focus (after the overlay closed, or on this activation)
    // would be lost or land in another window.
    const int64_t asked_ms = fsutil::monoMs();
    const unsigned long window = app::windowId(window_id);
    (void)app::activateWindow(window);
    if (auto focused = app::awaitFocus(window, asked_ms); !focused) return focused;

    process::Options opts;
    opts.timeout_ms = 5000;  // a few key events
    auto r = process::run({"xdotool", "key", "--clearmodifiers", "ctrl+v"}, opts);
    if (!r) return fail(r.error());
    // A key press that failed pasted nothing: keep the text on the clipboard for the user.
    if (!r->ok()) return fail(Error::PasteFailed);
    fsutil::sleepMs(2);

    if (previous) (void)clipboard::setText(*previous);
    return {};
}

}  // namespace transcribe
