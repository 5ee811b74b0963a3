// The focused window and the full paste of the listen daemon and the snippets overlay:
// refocus, offer the text on the clipboard, press the paste keys (typing as a last resort) and,
// once the window fetched the text, put the previous clipboard back.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard.hpp"
#include "platform/errors.hpp"

namespace app {

// What "xdotool getactivewindow" printed (decimal id and its line feed), or nullopt when it
// printed only blanks, or when the window is none to go back to (returnWindow). Where it fails
// (no EWMH manager names an active window) the window holding the X focus, judged the same way
// (nullopt for None and PointerRoot).
std::optional<std::string> getActiveWindow();

// The window id, when the focus can be given back to that window; nullopt when it names no
// window a user works in: no window at all, the root window, a window that is not shown (a
// window manager's own focus holder, a withdrawn window) or one of this program's overlays,
// shown or parked, of this process or another. `display` is an open Display* to ask on, or null for a connection of its
// own; when X cannot be asked the id is kept as it is.
std::optional<std::string> returnWindow(void* display, std::optional<std::string> id);

// The window a paste goes back to, as a number: the decimal id that xdotool and the hotkey
// module give (trailing spaces, CR and LF allowed), parsed once where a paste starts. 0 for an
// absent or blank id, and for one that is no number.
unsigned long windowId(std::optional<std::string_view> window_id);

// Asks the window manager to activate the window, as a pager does (EWMH _NET_ACTIVE_WINDOW),
// and returns without waiting for it: awaitFocus waits for the answer. A window that is no
// longer one to go back to (returnWindow, asked now) gets no request: "warning: window {id} is
// no longer shown; not activating it". True when the request was sent; false for 0.
bool activateWindow(unsigned long window);

// activateWindow for a present id; returns at once for an absent or blank id. Failures are
// logged only.
void restoreWindow(std::optional<std::string_view> window_id);

// Waits until the keys can be pressed: until the input focus is in the window (the window, a
// frame around it or a child of it), or, without a window (0) or once that window is no longer
// shown, until the window manager has dealt with everything asked of it before (the window
// that closed, the activation), wherever it then put the focus. With the window shown, a focus
// in a dialog of it or on the root or PointerRoot (keys follow the pointer) counts once the
// window manager has answered, the latter unless the window takes the focus itself (input hint
// False and WM_TAKE_FOCUS). It asks the manager one question that goes through its event
// queue (a size change of an unmapped window of its own). One bound of 3 s, counted from
// `asked_ms` (the monotonic time of the activation request, or of the call), covers the
// activation and this wait. A wait longer than half a second is logged ("info: paste: waiting
// for window {id} to get the focus", or "... for the window manager to move the focus"). At the
// bound, with the window shown and the focus still elsewhere: "warning: paste: window {id} did
// not get the focus within 3 s; no keys pressed" and PasteFailed; without a window the keys are
// pressed anyway, after a warning ("warning: paste: the window manager did not answer within
// 3 s; pressing the keys anyway").
//
// Without an EWMH window manager nothing gives the focus back: once the manager (if any) has
// answered, a focus left on no window (None: the closed overlay's frame went with it) is given
// back here, to the window when it is still shown, else to PointerRoot ("info: paste: giving
// the focus back to ..."); a focus anywhere else is left where it is. A manager of that kind
// that does not answer within the bound has moved nothing: "warning: paste: the window manager
// did not answer within 3 s; giving the focus back without it", and it is given back as above.
//
// Keys that would reach no window are never pressed: a focus that is None when the keys are due
// gives "warning: paste: the focus is on no window; no keys pressed" and PasteFailed. Returns
// at once when X cannot be asked; Cancelled on a stop signal.
Result<void> awaitFocus(unsigned long window, int64_t asked_ms);

// One synthetic chord in xdotool notation ("ctrl+shift+v"). Run failures unchanged; a
// non-zero exit (logged) or an abnormal end: PasteFailed.
Result<void> sendPasteKey(std::string_view key);

// Lets go of the paste chord's keys (after a key run that was killed with them down).
void releaseKeys();

// Types the text key by key (12 ms apart). Run failures unchanged; otherwise TypeFailed
// unless xdotool exits with 0.
Result<void> typeTextDirect(std::string_view text);

// The windows keys pressed now go to: the target window, the focus, and the window under the
// pointer when the keys follow it (focus on the root or PointerRoot, or the pointer inside the
// focus window). A fetch of the clipboard by one of their clients is the paste's.
std::vector<unsigned long> keyWindows(unsigned long target);

// After the keys: waits up to clipboard::kTakenBoundMs for a window to fetch the words, and
// logs what became of them. Taken: "info: paste: the window took the text; the previous
// clipboard is back" (or "...; the text stays on the clipboard" when nothing was copied
// before, or for an offer that keeps the words). Another program took the clipboard first:
// an info line says that whether the window got the text is not known, and nothing is put
// back over the new clipboard; success. None within the bound: "warning: paste: no window took
// the text within 5 s; it stays on the clipboard" and PasteFailed. Cancelled on a stop signal.
Result<void> awaitTaken(clipboard::Offer& offer);

// Pastes the text into the window through the clipboard: asks for the window's activation,
// offers the text (clipboard::Offer, which reads what the user had copied), waits for the
// focus, presses ctrl+shift+v (ctrl+v when that fails; types the text when both fail) and
// waits for the window to fetch the text (awaitTaken), whereupon the previous clipboard is
// back. `offered`, when given, is set once the text is on the clipboard: after that it stays
// there on every failure, unless another program took the clipboard since.
Result<void> pasteText(std::string_view text, std::optional<std::string_view> window_id, bool* offered = nullptr);

// After a failed paste: puts the text on the clipboard, unless the paste had offered it already
// (`offered`: it is there, or another program's copy replaced it, which is not written over).
// When the copy fails as well it logs "error: clipboard copy failed too: {error}; the text is
// kept in {kept_in}" (or "...; the text was not kept anywhere" without a file), so the user
// knows where to find it.
void copyAfterFailedPaste(std::string_view text, const std::optional<std::string>& kept_in, bool offered = false);

}  // namespace app
