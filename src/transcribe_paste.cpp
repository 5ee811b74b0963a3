#include "transcribe_paste.hpp"

#include "app/paste.hpp"
#include "clipboard.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"

namespace transcribe {

std::optional<std::string> getActiveWindow() { return app::getActiveWindow(); }

Result<void> pasteText(std::string_view text, std::optional<std::string_view> window_id, bool* offered,
                       const std::function<void()>& keys_out) {
    // The window is judged again now (it may have gone during the recording), and the window
    // manager carries out the activation while the text is being offered. Keys sent before it
    // has moved the focus (after the overlay closed, or on this activation) would be lost or
    // land in another window.
    const int64_t asked_ms = fsutil::monoMs();
    const unsigned long window = app::windowId(window_id);
    (void)app::activateWindow(window);

    auto offer = clipboard::Offer::start(text, clipboard::After::previous);
    if (!offer) return fail(offer.error());
    if (offered) *offered = true;
    if (auto focused = app::awaitFocus(window, asked_ms); !focused) {
        offer->keepWords();
        return focused;
    }

    offer->keysComing(app::keyWindows(window));
    process::Options opts;
    opts.timeout_ms = 5000;  // a few key events
    auto r = process::run({"xdotool", "key", "--clearmodifiers", "ctrl+v"}, opts);
    process::explainMissingTool("xdotool", r);
    if (keys_out) keys_out();
    // A key run that did not end (a stalled X server) may have pressed its chord all the same:
    // whether the window fetched the text decides. Keys it left down are let go.
    if (!r && r.error() == Error::Timeout) {
        app::releaseKeys();
    } else if (!r || !r->ok()) {
        // A key press that failed pasted nothing: the text stays on the clipboard for the user.
        offer->keepWords();
        return r ? fail(Error::PasteFailed) : fail(r.error());
    }
    // A window manager may have moved the focus while the key went out.
    offer->keysComing(app::keyWindows(window));
    return app::awaitTaken(*offer);
}

}  // namespace transcribe
