"""The settings window on a real X server (Xvfb + openbox): drawn pixels, real typing into the
editor and the settings form, the close request of the window manager, the write-back of
unsaved text at exit and the draft restored by the next run."""
import json
import os
import stat
import struct
import subprocess
import sys
import time

import pytest

from conftest import SOURCE_DIR, VY_BIN

sys.path.insert(0, str(SOURCE_DIR / "tests"))
from cloud_service import CloudService  # noqa: E402
from xpointer import pointer_to

BG = (16, 21, 30)
NAV_SELECTED = (34, 45, 61)
TEXT_BOX = (15, 22, 31)
ACCENT = (74, 198, 255)


def xdo(home, *args, check=True):
    return subprocess.run(["xdotool", *args], env=home.env, capture_output=True, timeout=20, check=check)


def wait_for(pred, timeout=20, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


class Gui:
    """The settings window process, its X window id and client-area origin on the screen."""

    def __init__(self, home, *args):
        self.home = home
        self.err = open(home.root / f"gui-{time.monotonic_ns()}.err", "wb")
        self.proc = subprocess.Popen([VY_BIN, *args], env=home.env, stdout=subprocess.PIPE, stderr=self.err,
                                     cwd=str(home.root))

        def find():
            r = xdo(home, "search", "--onlyvisible", "--name", "^VelmoranYorn$", check=False)
            ids = r.stdout.split()
            return ids[0].decode() if ids else None

        self.wid = wait_for(find)
        assert self.wid, "window did not appear"
        xdo(home, "windowactivate", "--sync", self.wid, check=False)
        # The window maximises itself to the 1280 x 800 screen: wait until the window manager
        # has done so before taking its position.
        def geometry():
            info = subprocess.run(["xwininfo", "-id", self.wid], env=home.env, capture_output=True, timeout=20,
                                  check=True).stdout.decode()
            vals = {}
            for line in info.splitlines():
                key, _, value = line.strip().partition(":")
                vals[key] = value.strip()
            geo = tuple(int(vals[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
            return geo if geo[2:] == (1280, 800) else None

        geo = wait_for(geometry, 20, 0.1)
        assert geo, "window not maximised"
        self.x, self.y, self.w, self.h = geo
        time.sleep(0.3)

    def click(self, x, y):
        pointer_to(self.home.env, self.x + x, self.y + y)
        time.sleep(0.1)
        xdo(self.home, "click", "1")
        time.sleep(0.2)

    def key(self, *keys):
        for k in keys:
            xdo(self.home, "key", "--delay", "60", k)
            time.sleep(0.15)

    def type(self, text):
        xdo(self.home, "type", "--delay", "40", "--", text)
        time.sleep(0.3)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", str(path)], env=self.home.env, check=True, timeout=30)

    def close(self):
        """Alt+F4: openbox sends the window manager's close request. On a loaded machine the
        activation can come too late for the key, so the key is sent again until the program ends
        (a window that is gone already takes no second close)."""
        try:
            deadline = time.monotonic() + 40
            while True:
                xdo(self.home, "windowactivate", "--sync", self.wid, check=False)
                self.key("alt+F4")
                try:
                    rc = self.proc.wait(min(5, max(0.1, deadline - time.monotonic())))
                    break
                except subprocess.TimeoutExpired:
                    if time.monotonic() >= deadline:
                        raise
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.err.close()
        return rc

    def stderr(self):
        return open(self.err.name, "rb").read().decode("utf-8", "replace")


def pixel(path, x, y):
    out = subprocess.run(["convert", str(path), "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                          f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:"],
                         capture_output=True, check=True, timeout=30).stdout.decode()
    return tuple(int(v) for v in out.split(","))


def near(a, b, tol=4):
    return all(abs(p - q) <= tol for p, q in zip(a, b))


@pytest.fixture
def gui_home(home, xdisplay):
    home.data.mkdir(mode=0o700)
    return home


def test_draws_edits_saves_and_writes_back_at_close(gui_home, tmp_path):
    home = gui_home
    gui = Gui(home)
    try:
        # Editor tab: click into the text and wait until it shows as focused (accent border
        # at the text area's left edge), then type two lines.
        gui.click(700, 400)
        probe = tmp_path / "probe.png"

        def focused():
            gui.screenshot(probe)
            return near(pixel(probe, gui.x + 277, gui.y + 400), ACCENT)

        assert wait_for(focused, 15, 0.1), pixel(probe, gui.x + 277, gui.y + 400)
        gui.type("# Hello from Xvfb")
        gui.key("Return")
        gui.type("second line")
        shot = tmp_path / "editor.png"
        gui.screenshot(shot)
        # Window background, the selected Editor button, the text box.
        assert near(pixel(shot, gui.x + 6, gui.y + gui.h - 40), BG), pixel(shot, gui.x + 6, gui.y + gui.h - 40)
        assert near(pixel(shot, gui.x + 240, gui.y + 64), NAV_SELECTED), pixel(shot, gui.x + 240, gui.y + 64)
        assert near(pixel(shot, gui.x + gui.w - 200, gui.y + gui.h - 200), TEXT_BOX)
        # Settings tab: Tab to the API key, type it, Enter saves.
        gui.key("F5", "Tab")
        gui.type("sk-live-123")
        gui.key("Return")
        cfg_path = home.data / "config.json"
        assert wait_for(cfg_path.exists, 10)
        cfg = json.loads(cfg_path.read_text())
        assert cfg["api_key"] == "sk-live-123"
        assert stat.S_IMODE(os.stat(cfg_path).st_mode) == 0o600
        gui.screenshot(tmp_path / "settings.png")
        # Escape never closes the window.
        gui.key("Escape")
        time.sleep(0.3)
        assert gui.proc.poll() is None
    finally:
        rc = gui.close()
    assert rc == 0, gui.stderr()
    assert gui.proc.stdout.read() == b""
    assert (home.data / "editor-draft.txt").read_text() == "# Hello from Xvfb\nsecond line"


def test_next_run_restores_the_draft_and_unknown_arguments_open_the_window(gui_home):
    home = gui_home
    (home.data / "editor-draft.txt").write_text("kept from last time")
    gui = Gui(home, "--no-such-mode")
    try:
        untitled = home.data / "untitled.md"
        for _ in range(3):  # a press during the loading screen would be ignored
            gui.key("ctrl+s")
            if wait_for(untitled.exists, 3):
                break
        assert untitled.exists()
        assert untitled.read_text() == "kept from last time"
    finally:
        rc = gui.close()
    assert rc == 0, gui.stderr()
    # Saved, so not dirty: the draft is left as it was.
    assert (home.data / "editor-draft.txt").read_text() == "kept from last time"


def idle():
    """Long enough for the window to drop to its idle rate (8 frames per second, 125 ms a frame)."""
    time.sleep(1.0)


def focus_text(gui, tmp_path):
    gui.click(700, 400)
    probe = tmp_path / "probe.png"

    def focused():
        gui.screenshot(probe)
        return near(pixel(probe, gui.x + 277, gui.y + 400), ACCENT)

    assert wait_for(focused, 15, 0.1)


def test_fast_typing_and_quick_chords_arrive_whole_and_in_order(gui_home, tmp_path):
    home = gui_home
    untitled = home.data / "untitled.md"
    gui = Gui(home)
    try:
        focus_text(gui, tmp_path)
        idle()
        # A fence, Enter and more text typed without delay, right after each other on the idle
        # window (125 ms a frame): they arrive in order.
        xdo(home, "type", "--delay", "0", "```")
        xdo(home, "key", "--delay", "0", "Return")
        xdo(home, "type", "--delay", "0", "the quick brown fox jumps over the lazy dog 0123456789")
        idle()
        xdo(home, "key", "ctrl+s")
        assert wait_for(untitled.exists, 10)
        assert untitled.read_text() == "```\nthe quick brown fox jumps over the lazy dog 0123456789"
        # Quick Control+S chords on the idle window: every one saves.
        for i in range(6):
            idle()
            xdo(home, "type", "--delay", "0", str(i))
            idle()
            xdo(home, "key", "ctrl+s")
            want = "```\nthe quick brown fox jumps over the lazy dog 0123456789" + "".join(str(k) for k in range(i + 1))
            assert wait_for(lambda: untitled.read_text() == want, 5), (i, untitled.read_text())
    finally:
        rc = gui.close()
    assert rc == 0, gui.stderr()


# The retranscription blocks the window for seconds while the cloud fails; the message it sets
# must not be used up by that one long frame.
def test_failed_retranscription_message_stays_on_screen(gui_home, tmp_path):
    home = gui_home
    hist = home.data / "audio-history"
    hist.mkdir()
    n = 16000
    data = struct.pack(f"<{n}f", *([0.1] * n))
    fmt = struct.pack("<HHIIHH", 3, 1, 16000, 64000, 4, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    (hist / "1700000000000000000-transcribe.wav").write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    with CloudService({"/transcribe": {"do": "status", "status": 503}}) as svc:
        home.write_config({"api_url": svc.url, "api_key": "k"})
        gui = Gui(home)
        try:
            gui.key("F3")
            shot = tmp_path / "status.png"

            def recent_tab_drawn():
                # The third navigation button (Recent) drawn as the selected one.
                gui.screenshot(shot)
                return near(pixel(shot, gui.x + 28 + 2 * 246 + 212, gui.y + 64), NAV_SELECTED)

            # Proof the window drew the tab: before it, "no message" would hold for any window.
            assert wait_for(recent_tab_drawn, 20, 0.1), pixel(shot, gui.x + 28 + 2 * 246 + 212, gui.y + 64)

            looks = []  # (start, result) of each look at the status line

            def status_shown():
                start = time.monotonic()
                gui.screenshot(shot)
                out = subprocess.run(["convert", str(shot), "-crop", f"420x16+{gui.x + gui.w - 444}+{gui.y + gui.h - 18}",
                                      "-fuzz", "12%", "-fill", "black", "+opaque", "rgb(255,107,122)", "-fill", "white", "-opaque",
                                      "rgb(255,107,122)", "-format", "%[fx:int(mean*1000000)]", "info:"],
                                     capture_output=True, check=True, timeout=30).stdout.decode()
                looks.append((start, int(out) > 0))
                return looks[-1][1]

            assert not status_shown()
            gui.key("r")  # the window blocks while the cloud requests fail
            assert wait_for(lambda: len(svc.requests_for("/transcribe")) > 0, 20)
            # Used up by the blocked frame, the message would never be drawn at all.
            assert wait_for(status_shown, 60, 0.2), "the failure never showed"
            # It shows for four seconds of frames (a frame counts at most 0.1 s), so at least four
            # seconds of wall time from when it was drawn, which is after the start of the last
            # look that did not see it. A next look that ends within those four seconds sees it;
            # on a machine too busy for that, the look proves nothing either way.
            before = [t for t, seen in looks if not seen][-1]
            again = status_shown()
            if time.monotonic() - before < 4.0:
                assert again, "the failure vanished at once"
        finally:
            rc = gui.close()
    assert rc == 0, gui.stderr()


def test_window_that_cannot_open_fails_the_mode(home):
    r = home.run(timeout=30)  # no DISPLAY
    assert r.returncode == 1
    assert "error: settings window init failed" in r.stderr.decode()


def test_lost_x_server_writes_the_draft_back_and_ends_with_status_1(gui_home, xdisplay, tmp_path):
    """The X server dies with unsaved editor text: the window's own close path still runs (the
    draft reaches its file) and the run ends with status 1 and the loss named."""
    home = gui_home
    gui = Gui(home)
    try:
        gui.click(700, 400)
        probe = tmp_path / "probe.png"

        def focused():
            gui.screenshot(probe)
            return near(pixel(probe, gui.x + 277, gui.y + 400), ACCENT)

        assert wait_for(focused, 15, 0.1)
        gui.type("typed before the crash")
        xdisplay.kill_server()
        rc = gui.proc.wait(20)
    finally:
        if gui.proc.poll() is None:
            gui.proc.kill()
            gui.proc.wait()
        gui.err.close()
    log = gui.stderr()
    assert rc == 1, log
    assert log.endswith("error: X11 connection lost\n"), log
    assert "XIO" not in log
    assert (home.data / "editor-draft.txt").read_text() == "typed before the crash"


def test_talk_tab_reports_a_conversation_it_cannot_make_active(gui_home, tmp_path):
    """A folder where the active-conversation marker goes: moving the selection in the Talk tab
    logs the failure and shows it in the danger colour instead of passing over it."""
    home = gui_home
    conv = home.data / "conversations"
    conv.mkdir()
    for cid, text in (("1", "one"), ("2", "two")):
        (conv / f"{cid}.jsonl").write_text(json.dumps({"ts": int(cid), "role": "user", "text": text}) + "\n")
    marker = home.data / "active-conversation"
    marker.mkdir()
    gui = Gui(home)
    try:
        gui.key("F2")
        shot = tmp_path / "talk.png"

        def danger_status():
            gui.screenshot(shot)
            out = subprocess.run(["convert", str(shot), "-crop", f"420x16+{gui.x + gui.w - 444}+{gui.y + gui.h - 18}",
                                  "-fuzz", "12%", "-fill", "black", "+opaque", "rgb(255,107,122)", "-fill", "white",
                                  "-opaque", "rgb(255,107,122)", "-format", "%[fx:int(mean*1000000)]", "info:"],
                                 capture_output=True, check=True, timeout=30).stdout.decode()
            return int(out) > 0

        assert not danger_status()

        # The list loads on a start-up thread: keys before it do nothing, so they are sent again.
        def moved_and_logged():
            gui.key("Down", "Up")
            return "not made active: IsDir" in gui.stderr()

        assert wait_for(moved_and_logged, 60, 0.2), gui.stderr()
        assert "warning: conversation 1 not made active: IsDir\n" in gui.stderr()

        def moved_and_shown():
            gui.key("Down")
            return danger_status()

        assert wait_for(moved_and_shown, 60, 0.2), "the failure never showed"
        assert marker.is_dir()
        marker.rmdir()

        def moved_and_written():
            gui.key("Up", "Down")
            return marker.is_file() and marker.read_text() == "1\n"

        assert wait_for(moved_and_written, 60, 0.2)
    finally:
        rc = gui.close()
    assert rc == 0, gui.stderr()
