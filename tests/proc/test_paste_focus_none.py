"""Keys with the focus on no window (None) would be lost while the paste passed for done. Under
an EWMH window manager, which moves the focus itself, such keys are not pressed: the paste fails
and the text stays on the clipboard (the manager is stopped here, as openbox would otherwise
focus a window at once). Without an EWMH manager nobody gives the focus back, and the paste sets
it back to where keys follow the pointer."""
import ctypes

import pytest

from test_paste import PASTES, TEXT, BackgroundPaste
from test_paste_managers import manager, pointer_over, under, window  # noqa: F401 (a fixture)
from wms import test_wm_bin  # noqa: F401 (a fixture)


def focus_on_no_window(display_name):
    """Sets the X input focus to None, as a manager leaves it when the focused window's frame
    went and nobody took the focus."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    for f in (x11.XSetInputFocus, x11.XSync, x11.XCloseDisplay, x11.XGetInputFocus):
        f.argtypes = [ctypes.c_void_p] + ([ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong] if f is x11.XSetInputFocus
                                          else [ctypes.c_int] if f is x11.XSync
                                          else [ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
                                          if f is x11.XGetInputFocus else [])
    d = x11.XOpenDisplay(display_name.encode())
    assert d
    try:
        x11.XSetInputFocus(d, 0, 0, 0)  # None, RevertToNone, CurrentTime
        x11.XSync(d, 0)
        focus, revert = ctypes.c_ulong(), ctypes.c_int()
        x11.XGetInputFocus(d, ctypes.byref(focus), ctypes.byref(revert))
        assert focus.value == 0, focus.value
    finally:
        x11.XCloseDisplay(d)


@pytest.mark.parametrize("kind", list(PASTES))
@under("openbox", "none")
def test_keys_are_not_pressed_while_the_focus_is_on_no_window(manager, home, xdisplay, desktop, desktop_driver_bin,
                                                              paste_targets, kind):
    under_pointer = window(manager, home, paste_targets, "under the pointer")
    pointer_over(home, under_pointer)
    with manager.frozen():
        focus_on_no_window(xdisplay.name)
        run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind])
        status = run.status()
    err = run.stderr()
    if manager.kind == "none":
        # Nobody else would: the focus goes back to the pointer, and so do the keys.
        assert (status, under_pointer.wait_received(1)) == ("ok", [TEXT]), err
        assert "info: paste: giving the focus back to the pointer\n" in err, err
    else:
        assert status == "error PasteFailed", err
        assert "warning: paste: the focus is on no window; no keys pressed\n" in err, err
        assert "pressing the keys anyway" not in err, err
        assert desktop.clipboard() == TEXT.encode(), err
        assert under_pointer.received() == [], err
