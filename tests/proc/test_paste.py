"""The two paste sequences into a real X client window (tests/tools/paste_target.c) on Xvfb
with openbox, with real xclip and xdotool; failure branches through stand-in tools."""
import contextlib
import os
import signal
import subprocess
import time

import pytest

TEXT = "hello wörld ✓"
N = len(TEXT.encode())


def wrap(home, tool, body=""):
    """Stand-in that logs its arguments to $HOME/<tool>.log, runs `body` (which may exit) and
    then the real tool."""
    home.add_bin(tool, f'#!/bin/sh\nprintf "%s\\n" "$*" >> "$HOME/{tool}.log"\n{body}\n'
                       f'exec /usr/bin/{tool} "$@"\n')
    return home.home / f"{tool}.log"


def settle(seconds=0.5):
    time.sleep(seconds)


def test_full_paste_into_the_remembered_window(xdisplay, home, desktop, paste_targets):
    a = paste_targets("dictation target")
    b = paste_targets("other window")
    desktop.set_clipboard("previous ✓".encode())
    log = wrap(home, "xdotool")
    r = desktop.run("paste-text", f"{a.window_id}\n", input=TEXT.encode())
    assert r.status == "ok"
    assert r.stderr == (f"info: paste: setting clipboard ({N} bytes)\n"
                        "info: paste: sending ctrl+shift+v then ctrl+v\n"
                        "info: paste: the window took the text; the previous clipboard is back\n")
    assert a.wait_received(1) == [TEXT]
    assert a.pastes()[0][0] == "ctrl+shift+v"
    assert b.received() == []
    # The previous content is back once the call returns.
    assert desktop.clipboard() == "previous ✓".encode()
    # The window is activated over the program's own connection: the only helper run is the key.
    assert log.read_text() == "key --clearmodifiers ctrl+shift+v\n"


def test_full_paste_previous_clipboard_cases(xdisplay, home, desktop, paste_target):
    # Nobody offered anything before: nothing is written back, the text stays.
    r = desktop.run("paste-text", input=b"first")
    assert r.status == "ok"
    assert "info: paste: the window took the text; it stays on the clipboard\n" in r.stderr
    assert desktop.clipboard() == b"first"
    # An empty but readable clipboard is written back as empty.
    desktop.set_clipboard(b"")
    assert desktop.run("paste-text", input=b"second").status == "ok"
    assert desktop.clipboard() == b""
    # A previous text of any size comes back whole.
    desktop.set_clipboard(b"p" * 600000)
    assert desktop.run("paste-text", input=b"third").status == "ok"
    assert desktop.clipboard() == b"p" * 600000
    # An empty text: 0 bytes.
    desktop.set_clipboard(b"keep")
    r = desktop.run("paste-text", input=b"")
    assert r.status == "ok"
    assert r.stderr == ("info: paste: setting clipboard (0 bytes)\n"
                        "info: paste: sending ctrl+shift+v then ctrl+v\n"
                        "info: paste: the window took the text; the previous clipboard is back\n")
    assert desktop.clipboard() == b"keep"
    assert paste_target.wait_received(4) == ["first", "second", "third", ""]
    # A text past one request's size reaches the window whole, in pieces (INCR).
    big = "ä" * 400000
    assert desktop.run("paste-text", input=big.encode()).status == "ok"
    assert paste_target.wait_received(5)[4] == big
    assert desktop.clipboard() == b"keep"


def test_full_paste_falls_back_to_ctrl_v(xdisplay, home, desktop, paste_target):
    desktop.set_clipboard(b"prev")
    log = wrap(home, "xdotool", 'case "$*" in *ctrl+shift+v*) exit 1;; esac')
    r = desktop.run("paste-text", input=TEXT.encode())
    assert r.status == "ok"
    assert "warning: paste: key ctrl+shift+v exit code 1\n" in r.stderr
    assert paste_target.wait_received(1) == [TEXT]
    assert paste_target.pastes()[0][0] == "ctrl+v"
    assert log.read_text() == "key --clearmodifiers ctrl+shift+v\nkey --clearmodifiers ctrl+v\n"
    assert desktop.clipboard() == b"prev"


def test_full_paste_types_when_both_keys_fail(xdisplay, home, desktop, paste_target):
    desktop.set_clipboard(b"prev")
    wrap(home, "xdotool", 'case "$1" in key) exit 1;; esac')
    text = "-typed Text"
    r = desktop.run("paste-text", input=text.encode())
    assert r.status == "ok"
    assert r.stderr.endswith("warning: paste: key ctrl+shift+v exit code 1\n"
                             "warning: paste: key ctrl+v exit code 1\n"
                             "info: typed via slow xdotool fallback\n")
    assert paste_target.wait_typed(text) == text
    assert paste_target.received() == []
    # After typing the clipboard keeps the text.
    assert desktop.clipboard() == text.encode()
    # Typing fails too: TypeFailed, the text still on the clipboard.
    wrap(home, "xdotool", 'case "$1" in key|type) exit 1;; esac')
    desktop.set_clipboard(b"prev")
    assert desktop.run("paste-text", input=b"lost?").status == "error TypeFailed"
    assert desktop.clipboard() == b"lost?"


def test_short_paste_into_the_remembered_window(xdisplay, home, desktop, paste_targets):
    a = paste_targets("one-shot target")
    b = paste_targets("other window")
    desktop.set_clipboard(b"prev")
    log = wrap(home, "xdotool")
    r = desktop.run("transcribe-paste", f"{a.window_id} \r\n", input=TEXT.encode())
    assert (r.status, r.stderr) == ("ok", "info: paste: the window took the text; the previous clipboard is back\n")
    assert a.wait_received(1) == [TEXT]
    assert a.pastes()[0][0] == "ctrl+v"
    assert b.received() == []
    assert log.read_text() == "key --clearmodifiers ctrl+v\n"
    # The previous content is back once the window took the text.
    assert desktop.clipboard() == b"prev"


def test_short_paste_without_window_and_failures(xdisplay, home, desktop, paste_target):
    log = wrap(home, "xdotool")
    desktop.set_clipboard(b"prev")
    assert desktop.run("transcribe-paste", input=b"no id").status == "ok"
    assert paste_target.wait_received(1) == ["no id"]
    assert log.read_text() == "key --clearmodifiers ctrl+v\n"
    # A key press that fails is a failed paste: the text stays on the clipboard, the previous
    # content is not written over it, and nothing is logged.
    for body in ("exit 1", "kill -9 $$"):
        wrap(home, "xdotool", f'case "$1" in key) {body};; esac')
        desktop.set_clipboard(b"prev")
        r = desktop.run("transcribe-paste", paste_target.window_id, input=b"kept")
        assert (r.status, r.stderr) == ("error PasteFailed", "")
        assert desktop.clipboard() == b"kept"
    assert paste_target.received() == ["no id"]


# ---------------------------------------------------------------------------------------------
# A focus that is already where the keys should go is not waited for, even while the window
# manager is stopped (SIGSTOP) and could not answer. How the paste waits for the window manager,
# under several kinds of manager: test_paste_managers.py.

PASTES = {"full": "paste-text", "short": "transcribe-paste"}


@contextlib.contextmanager
def frozen_manager(xdisplay):
    """Stops openbox for the block."""
    wm = [p for p in xdisplay._procs if p.args[0] == "openbox"]
    assert len(wm) == 1, [p.args for p in xdisplay._procs]
    os.kill(wm[0].pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(wm[0].pid, signal.SIGCONT)


class BackgroundPaste:
    """One desktop driver paste running in the background, its standard error in a file."""

    def __init__(self, home, driver, cmd, *args):
        self.err = home.root / f"driver-{time.monotonic_ns()}.err"
        with open(self.err, "wb") as err:
            self.proc = subprocess.Popen([str(driver), cmd, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err, env=home.env, cwd=str(home.root))
        self.proc.stdin.write(TEXT.encode())
        self.proc.stdin.close()

    def stderr(self):
        return self.err.read_text()

    def wait_until(self, pred, timeout=60):
        """Until pred() holds or the driver has ended."""
        deadline = time.monotonic() + timeout
        while not pred() and self.proc.poll() is None:
            assert time.monotonic() < deadline, self.stderr()
            time.sleep(0.02)

    def status(self):
        out = self.proc.stdout.read()
        assert self.proc.wait(60) == 0, self.stderr()
        return out.partition(b"\n")[0].decode()


def input_focus(home, raw=False):
    """What "xdotool getwindowfocus" prints: a window id (the client window holding the focus,
    or with raw the focus window itself), or "" for none or the pointer root."""
    r = subprocess.run(["xdotool", "getwindowfocus", *(["-f"] if raw else [])], env=home.env, capture_output=True,
                       text=True, timeout=20)
    return r.stdout.strip() if r.returncode == 0 else ""


def parent_window(home, wid):
    out = subprocess.run(["xwininfo", "-children", "-id", wid], env=home.env, capture_output=True, text=True,
                         check=True, timeout=20).stdout
    return str(int(out.split("Parent window id: ")[1].split()[0], 16))


def focus_in_a_child(home, paste_targets):
    paste_targets("other window")
    a = paste_targets("dictation target", focus_child=True)

    def arrange():
        deadline = time.monotonic() + 30
        while input_focus(home, raw=True) in ("", a.window_id):
            assert time.monotonic() < deadline, "the focus did not go on to the child"
            time.sleep(0.02)
    return a, arrange


def focus_on_the_frame(home, paste_targets):
    paste_targets("other window")
    a = paste_targets("dictation target")

    def arrange():
        # The keys go to the window under the pointer when it lies inside the focus window.
        subprocess.run(["xdotool", "mousemove", "--window", a.window_id, "10", "10"], env=home.env, check=True,
                       timeout=20)
        subprocess.run(["xdotool", "windowfocus", "--sync", parent_window(home, a.window_id)], env=home.env,
                       check=True, timeout=20)
    return a, arrange


# id: set-up; it starts the windows and returns the window pasted into and what puts the
# focus in place once the window manager is stopped
FOCUS_THERE = {
    # A toolkit with a focus proxy keeps the focus in a child of its window.
    "in a child of the window": focus_in_a_child,
    # The focus on the window manager's frame around the window: the keys reach the window.
    "on the window's frame": focus_on_the_frame,
}


@pytest.mark.parametrize("case", list(FOCUS_THERE))
@pytest.mark.parametrize("kind", list(PASTES))
def test_the_keys_do_not_wait_for_a_focus_that_is_already_where_it_should_be(xdisplay, home, desktop_driver_bin,
                                                                             paste_targets, kind, case):
    target, arrange = FOCUS_THERE[case](home, paste_targets)
    with frozen_manager(xdisplay):
        arrange()
        run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind], target.window_id)
        status = run.status()
    err = run.stderr()
    assert (status, target.wait_received(1)) == ("ok", [TEXT]), err
    assert "waiting" not in err, err
