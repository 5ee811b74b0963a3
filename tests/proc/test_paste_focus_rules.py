"""Where the paste leaves the focus, and so the text, in the cases that only a real manager (or
none) shows:

- without EWMH (twm) the program gives the focus back itself; a focus already in a modal dialog
  of the window the text is meant for counts as in the window, and stays in the dialog;
- with no window to go back to, a focus that anything put on a window stays there: only a focus
  on no window (None) is given to the pointer;
- a one-shot dictation asks an EWMH manager (openbox) to activate the window it was started
  over: a window that took the focus during the recording does not get the text.

What is checked is where the text landed (the paste targets' records) and what the log says."""
import time
from types import SimpleNamespace

import pytest

from conftest import start_display, start_free_xvfb, stop_xvfb
from test_paste import PASTES, TEXT, BackgroundPaste
from test_paste_real_managers import WORDS, one_shot_dictation, pointer_over, wait_focus_inside, xdo
from wms import input_focus, start_real_wm


@pytest.fixture
def xdisplay(request, home):
    """The test's desktop on a fresh Xvfb, named by the indirect parameter: "openbox" (the
    tests' own desktop, the default), a real manager from Debian (wms.start_real_wm) or "none".
    Sets DISPLAY in home.env."""
    kind = getattr(request, "param", "openbox")
    if kind == "openbox":
        d = start_display(home)
        home.env["DISPLAY"] = d.name
        yield d
        d.stop()
        return
    xvfb, n = start_free_xvfb()
    manager = None
    try:
        if kind != "none":
            manager = start_real_wm(kind, f":{n}", home.env)
        home.env["DISPLAY"] = f":{n}"
        yield SimpleNamespace(name=f":{n}", kind=kind)
    finally:
        if manager:
            manager.stop()
        stop_xvfb(xvfb, n)


def on(*kinds):
    return pytest.mark.parametrize("xdisplay", list(kinds), indirect=True)


def shown_window(home, paste_targets, title, **kw):
    """A paste target that twm (or no manager) shows without giving it the focus."""
    return paste_targets(title, await_focus=False, **kw)


def apart(home, *targets):
    """Moves the targets (400x200 each) where none covers another: twm places them at random."""
    for t, (x, y) in zip(targets, [(40, 40), (40, 320), (600, 400)]):
        xdo(home, "windowmove", "--sync", t.window_id, str(x), str(y))


def rest_pointer_on(xdisplay, home, target):
    """Moves the pointer into the target. twm gives the focus to the window the pointer enters:
    that is waited for, so that it does not come after the focus the test gives."""
    pointer_over(home, target)
    if xdisplay.kind == "twm":
        wait_focus_inside(xdisplay, target.window_id)


def focus_on(xdisplay, home, target):
    """Gives the X focus to the target (as a user's click under a manager with click to focus,
    or a program that takes it), with the pointer left where it is."""
    xdo(home, "windowfocus", "--sync", target.window_id)
    wait_focus_inside(xdisplay, target.window_id)


def paste(home, desktop_driver_bin, kind, *window):
    run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind], *window)
    return run.status(), run.stderr()


@pytest.mark.parametrize("kind", list(PASTES))
@on("twm")
def test_under_twm_the_text_for_a_window_goes_into_its_modal_dialog_that_has_the_focus(
        xdisplay, home, desktop_driver_bin, paste_targets, kind):
    """A modal dialog of the window holds the focus: the window itself takes no input while it is
    up, and the user sees the dialog focused. The focus is left there, and so is the text; moved
    to the window, the text went into the window under its dialog. The pointer rests over a third
    window, where keys following the pointer would go."""
    a = shown_window(home, paste_targets, "dictation target")
    dialog = shown_window(home, paste_targets, "its dialog", dialog_for=a.window_id)
    b = shown_window(home, paste_targets, "under the pointer")
    apart(home, a, dialog, b)
    rest_pointer_on(xdisplay, home, b)
    focus_on(xdisplay, home, dialog)
    status, err = paste(home, desktop_driver_bin, kind, a.window_id)
    assert (status, dialog.wait_received(1), a.received(), b.received()) == ("ok", [TEXT], [], []), err
    assert "giving the focus back" not in err, err
    assert input_focus(xdisplay.name, within=dialog.window_id), err


@pytest.mark.parametrize("kind", list(PASTES))
@on("twm", "none")
def test_with_no_window_to_go_back_to_a_focus_on_a_window_stays_there(xdisplay, home, desktop_driver_bin,
                                                                       paste_targets, kind):
    """No window is remembered (the dictation started with none to go back to), and a window has
    the focus by the time of the paste, while the pointer rests over another one. The focus is
    nobody's to give back: it stays, and the focused window gets the text. Given to the pointer,
    the text went into the window under it. (From None it is given to the pointer:
    test_paste_focus_none.py, test_paste_real_managers.py.)"""
    focused = shown_window(home, paste_targets, "focused window")
    b = shown_window(home, paste_targets, "under the pointer")
    apart(home, focused, b)
    rest_pointer_on(xdisplay, home, b)
    focus_on(xdisplay, home, focused)
    status, err = paste(home, desktop_driver_bin, kind)
    assert (status, focused.wait_received(1), b.received()) == ("ok", [TEXT], []), err
    assert "giving the focus back" not in err, err
    assert input_focus(xdisplay.name) == focused.window_id, err


@pytest.mark.parametrize("mode", ["--cloud", "--transcribe"])
def test_a_one_shot_asks_openbox_to_activate_its_window_over_one_that_took_the_focus(
        xdisplay, home, paste_targets, tone_model_dir, background, activation_requests, mode):
    """A window opens during the recording and openbox gives it the focus; the overlay gets it
    back for the user's Return. When the overlay closes, openbox hands the focus to the window
    focused before it, the new one: only an activation of the window the dictation was started
    over brings the text there. The activation is seen on the root, the last one asked for."""
    a = paste_targets("dictation target")
    requests = activation_requests()
    took = []

    def a_window_takes_the_focus():
        overlay = input_focus(xdisplay.name)
        b = paste_targets("window that took the focus", await_focus=False)
        took.append(b)
        # openbox focuses it as it maps it, or on this request; the overlay may take the focus
        # back at once (it asks again over its first second): B has had it after A all the same.
        xdo(home, "windowactivate", b.window_id)
        deadline = time.monotonic() + 30
        while b.focus_count() == 0:
            assert time.monotonic() < deadline, "the new window did not get the focus"
            time.sleep(0.02)
        xdo(home, "windowactivate", overlay)
        wait_focus_inside(xdisplay, overlay)
        took.append(overlay)

    log = one_shot_dictation(xdisplay, home, tone_model_dir, background, mode, during=a_window_takes_the_focus)
    b, overlay = took
    assert a.wait_received(1) == [WORDS], log
    assert b.received() == [], log
    assert "did not" not in log, log
    deadline = time.monotonic() + 30
    while a.window_id not in requests.windows():
        assert time.monotonic() < deadline, (requests.windows(), log)
        time.sleep(0.02)
    asked = requests.windows()
    # The test asked for the overlay last; after that, the program asked for its window only.
    assert overlay in asked, asked
    assert asked[len(asked) - asked[::-1].index(overlay):] == [a.window_id], asked
