"""Quick repeats of one key on a real X server (Xvfb + openbox): every press of a burst typed
without delay acts once, in the settings window's editor and in a settings field, while the
keyboard's own auto-repeat of a held key does not act where the window takes press edges only."""
import json
import time

import pytest

from conftest import set_auto_repeat
from test_gui import Gui, focus_text, idle, wait_for, xdo


@pytest.fixture
def gui_home(home, xdisplay):
    home.data.mkdir(mode=0o700)
    return home


def burst(home, key, n):
    """n presses of one key with no delay between them: one X request stream, equal timestamps."""
    xdo(home, "key", "--delay", "0", *([key] * n))


def saved(gui, path, want):
    """Control+S, then the file holds `want` (or the test fails naming what it holds)."""
    xdo(gui.home, "key", "ctrl+s")
    ok = wait_for(lambda: path.exists() and path.read_text() == want, 10)
    assert ok, (want, path.read_text() if path.exists() else None)


def test_bursts_of_one_key_act_once_per_press_in_the_editor(gui_home, tmp_path):
    home = gui_home
    untitled = home.data / "untitled.md"
    gui = Gui(home)
    try:
        focus_text(gui, tmp_path)
        text = ""
        for trial in range(3):
            idle()
            xdo(home, "type", "--delay", "0", "abcdef")
            idle()
            burst(home, "BackSpace", 3)
            text += "abc"
            idle()
            saved(gui, untitled, text)
            burst(home, "Return", 2)
            text += "\n\n"
            idle()
            saved(gui, untitled, text)
            # The caret goes back over a typed word with a burst of Left, and a burst of Delete
            # removes it again.
            xdo(home, "type", "--delay", "0", "xyz")
            idle()
            burst(home, "Left", 3)
            idle()
            burst(home, "Delete", 3)
            idle()
            xdo(home, "type", "--delay", "0", f"t{trial}")
            text += f"t{trial}"
            idle()
            saved(gui, untitled, text)
    finally:
        rc = gui.close()
    assert rc == 0, gui.stderr()


def test_burst_of_backspace_in_a_settings_field(gui_home):
    home = gui_home
    cfg_path = home.data / "config.json"
    gui = Gui(home)
    try:
        gui.key("F5", "Tab")  # the API key field
        xdo(home, "type", "--delay", "20", "sk-")
        for trial in range(3):
            xdo(home, "type", "--delay", "0", "abcdef")
            idle()
            burst(home, "BackSpace", 3)
            idle()
            gui.key("Return")  # saves the form
            want = "sk-" + "abc" * (trial + 1)

            def stored():
                try:
                    return json.loads(cfg_path.read_text()).get("api_key") == want
                except (OSError, ValueError):
                    return False

            assert wait_for(stored, 10), (want, cfg_path.read_text() if cfg_path.exists() else None)
    finally:
        rc = gui.close()
    assert rc == 0, gui.stderr()


def test_held_key_auto_repeat_does_not_act_as_presses(gui_home, tmp_path, paste_target_bin):
    from conftest import PasteTarget
    home = gui_home
    # Auto-repeat on, after 150 ms at 40 a second: a key held for a second repeats some 30 times.
    set_auto_repeat(home.env["DISPLAY"], 150, 25)

    def hold(key):
        xdo(home, "keydown", key)
        time.sleep(1.0)  # the stimulus: how long the key is held
        xdo(home, "keyup", key)

    # The server does repeat a held key: a plain X client sees the repeats.
    target = PasteTarget(paste_target_bin, home, "repeat probe")
    try:
        hold("x")
        assert wait_for(lambda: len(target.typed()) >= 5, 10), target.typed()
    finally:
        target.stop()

    untitled = home.data / "untitled.md"
    gui = Gui(home)
    try:
        focus_text(gui, tmp_path)
        xdo(home, "type", "--delay", "20", "abcdef")
        idle()
        saved(gui, untitled, "abcdef")
        # Backspace acts on its press edge only: held, it removes one character.
        hold("BackSpace")
        idle()
        saved(gui, untitled, "abcde")
        # A held Return as well, and a quick burst right after still acts per press.
        hold("Return")
        idle()
        burst(home, "BackSpace", 2)
        idle()
        saved(gui, untitled, "abcd")
    finally:
        rc = gui.close()
    assert rc == 0, gui.stderr()
