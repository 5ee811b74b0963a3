// The focused window and the full paste of the listen daemon and the snippets overlay:
// refocus, put the text on the clipboard, check it, press the paste keys (typing as a last
// resort) and put the previous clipboard back.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace app {

// What "xdotool getactivewindow" printed (decimal id and its line feed), or nullopt when it
// failed or printed only blanks, or when the window is none to go back to (returnWindow).
std::optional<std::string> getActiveWindow();

// The window id, when the focus can be given back to that window; nullopt when it names no
// window a user works in: no window at all, a window that is not shown (a window manager's own
// focus holder, a withdrawn window) or one of this program's overlays, shown or parked, of this
// process or another. `display` is an open Display* to ask on, or null for a connection of its
// own; when X cannot be asked the id is kept as it is.
std::optional<std::string> returnWindow(void* display, std::optional<std::string> id);

// Activates the window (trailing spaces, CR and LF of the id removed), waiting at most 2 s for
// it to be shown. A window that is no longer one to go back to (returnWindow, asked now) gets
// no attempt: "warning: window {id} is no longer shown; not activating it"; an activation cut
// at 2 s logs "warning: activating window {id} was cut after 2 s". True when it worked.
bool activateWindow(std::string_view window_id);

// activateWindow, then 50 ms for the window manager, when that worked; returns at once for an
// absent or blank id. Failures are logged only.
void restoreWindow(std::optional<std::string_view> window_id);

// Waits, at most 5 s, until the input focus is in the window (or in a frame or child of it),
// or, without a window id or once that window is no longer shown, in any window; it returns
// at once when the focus is there already, when X cannot be asked, and when no EWMH window
// manager runs (nothing would move the focus). A wait is logged ("info: paste: waiting for
// window {id} to get the focus", or "... for a window ..."). PasteFailed when the focus is
// still elsewhere (or nowhere) at the end with a window named, logged as "warning: paste:
// window {id} did not get the focus within 5 s; no keys pressed"; without one the keys are
// pressed anyway, after a warning. Cancelled on a stop signal.
Result<void> awaitFocus(std::optional<std::string_view> window_id);

// One synthetic chord in xdotool notation ("ctrl+shift+v"). Run failures unchanged; a
// non-zero exit (logged) or an abnormal end: PasteFailed.
Result<void> sendPasteKey(std::string_view key);

// Types the text key by key (12 ms apart). Run failures unchanged; otherwise TypeFailed
// unless xdotool exits with 0.
Result<void> typeTextDirect(std::string_view text);

// Pastes the text into the window through the clipboard and restores the previous clipboard
// 250 ms after the keys. When the read-back fails (ClipboardVerifyFailed) or only typing
// worked, the text stays on the clipboard.
Result<void> pasteText(std::string_view text, std::optional<std::string_view> window_id);

// After a failed paste: puts the text on the clipboard. When that fails as well it logs
// "error: clipboard copy failed too: {error}; the text is kept in {kept_in}" (or "...; the text
// was not kept anywhere" without a file), so the user knows where to find it.
void copyAfterFailedPaste(std::string_view text, const std::optional<std::string>& kept_in);

}  // namespace app
