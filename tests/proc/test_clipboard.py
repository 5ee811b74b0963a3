"""Clipboard and focused window against a real X server (Xvfb + openbox) with real xclip and
xdotool; failures through stand-in tools on PATH."""
import os
import shutil
import tempfile
import time

from pathlib import Path

import pytest
from conftest import Figures

# Seconds a run of the program took, for the timing tests: a write of the clipboard (xclip's
# background owner keeps serving, the write does not wait for it) and a read from a reader that
# hangs (stopped by the 2-second limit).
WRITE_TOOK = Figures("clipboard write")
HUNG_READ_TOOK = Figures("read from a hanging reader")

from test_paste_bounds import path_without

TEXT = "héllo\nwörld ✓ \t end"


def logged_wrapper(home, tool, before_exec=""):
    """A stand-in that appends its arguments to $HOME/<tool>.log, runs `before_exec`, then the
    real tool."""
    home.add_bin(tool, f'#!/bin/sh\nprintf "%s\\n" "$*" >> "$HOME/{tool}.log"\n{before_exec}\n'
                       f'exec /usr/bin/{tool} "$@"\n')
    return home.home / f"{tool}.log"


def test_clipboard_round_trip(xdisplay, home, desktop):
    # Nobody owns the clipboard on a fresh display.
    assert desktop.run("get-text").status == "error ClipboardReadFailed"
    WRITE_TOOK.ran()
    started = time.monotonic()
    r = desktop.run("set-text", input=TEXT.encode(), timeout=20)
    WRITE_TOOK.append(time.monotonic() - started)
    assert r.status == "ok"
    r = desktop.run("get-text")
    assert (r.status, r.payload) == ("ok", TEXT.encode())
    assert desktop.clipboard() == TEXT.encode()
    # Empty text is a readable, empty clipboard; nothing is trimmed.
    assert desktop.run("set-text", input=b"").status == "ok"
    r = desktop.run("get-text")
    assert (r.status, r.payload) == ("ok", b"")
    desktop.set_clipboard(b"  spaced \n\n")
    assert desktop.run("get-text").payload == b"  spaced \n\n"


def test_clipboard_over_the_capture_limit(xdisplay, home, desktop):
    big = b"x" * 51201
    assert desktop.run("set-text", input=big).status == "ok"
    assert desktop.clipboard() == big
    assert desktop.run("get-text").status == "error StdoutStreamTooLong"
    assert desktop.run("set-text", input=b"y" * 51200).status == "ok"
    assert desktop.run("get-text").payload == b"y" * 51200


def test_clipboard_tool_failures(xdisplay, home, desktop):
    home.add_bin("xclip", "#!/bin/sh\ncat >/dev/null\nexit 1\n")
    assert desktop.run("set-text", input=b"abc").status == "error ClipboardWriteFailed"
    # A reader that hangs is stopped by the 2-second limit: the run ends (its 20 s deadline is
    # well before the reader's 30 s) and reports the failed read.
    home.add_bin("xclip", "#!/bin/sh\nexec sleep 30\n")
    HUNG_READ_TOOK.ran()
    started = time.monotonic()
    assert desktop.run("get-text", timeout=20).status == "error ClipboardReadFailed"
    HUNG_READ_TOOK.append(time.monotonic() - started)


@pytest.mark.timing
def test_clipboard_write_within_10_s_and_hung_read_stopped_within_15_s():
    assert all(s < 10 for s in WRITE_TOOK.read()), WRITE_TOOK
    assert all(s < 15 for s in HUNG_READ_TOOK.read()), HUNG_READ_TOOK


def test_missing_tools(home, desktop, tmp_path):
    empty = tmp_path / "emptybin"
    empty.mkdir()
    env = {"PATH": str(empty)}
    assert desktop.run("set-text", input=b"a", env=env).status == "error FileNotFound"
    assert desktop.run("get-text", env=env).status == "error FileNotFound"
    assert desktop.run("paste", env=env).status == "error FileNotFound"
    assert desktop.run("send-paste-key", "ctrl+v", env=env).status == "error FileNotFound"
    assert desktop.run("type", input=b"a", env=env).status == "error FileNotFound"
    # A paste offers its text itself, over its own X connection: without an X server it stops
    # there.
    assert desktop.run("paste-text", input=b"a", env=env).status == "error ClipboardWriteFailed"
    assert desktop.run("transcribe-paste", input=b"a", env=env).status == "error ClipboardWriteFailed"
    assert desktop.run("active-window", env=env).status == "absent"
    assert desktop.run("restore-window", "123", env=env).status == "ok"


# PATH, as the folders under a fresh folder of the test, and what a start of xclip along it says.
MISSING_OR_SHUT = {
    # A PATH kept from another user (root's under su) holds folders this user may not enter: the
    # search along it ends in EACCES, and the missing tool was told as a refusal, without its name.
    "beside a shut folder": ("shut:empty", "error FileNotFound"),
    # A folder of the tool's name is no tool.
    "a folder of its name": ("named:empty", "error FileNotFound"),
    # The tool is there but cannot be run: a link into a folder the user may not enter.
    "linked into a shut folder": ("linked", "error AccessDenied"),
}


@pytest.mark.parametrize("case", list(MISSING_OR_SHUT))
def test_a_tool_is_named_missing_only_where_no_path_folder_holds_it(home, desktop, case):
    path, status = MISSING_OR_SHUT[case]
    # Under /tmp, open to all: as root the tool runs as nobody, for whom only "shut" is shut (root
    # enters every folder).
    base = Path(tempfile.mkdtemp(prefix="vy-path-", dir="/tmp"))
    os.chmod(base, 0o755)
    for name in ("shut", "empty", "named", "linked"):
        (base / name).mkdir(mode=0o755)
    (base / "named" / "xclip").mkdir()
    tool = base / "shut" / "xclip"
    tool.write_text("#!/bin/sh\n")
    tool.chmod(0o755)
    (base / "linked" / "xclip").symlink_to(tool)
    if os.geteuid() == 0:
        (base / "shut").chmod(0o700)
        prefix = (shutil.which("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups")
    else:
        (base / "shut").chmod(0o000)
        prefix = ()
    try:
        env = {"PATH": ":".join(str(base / d) for d in path.split(":"))}
        r = desktop.run("set-text", input=b"a", env=env, prefix=prefix)
    finally:
        (base / "shut").chmod(0o700)
        shutil.rmtree(base)
    assert r.status == status, r.status
    hint = "error: xclip not found on PATH: install the xclip package\n"
    assert (hint in r.stderr) == (status == "error FileNotFound"), r.stderr


@pytest.mark.parametrize("missing,op", [
    ("xdotool", ("send-paste-key", "ctrl+v")),
    ("xdotool", ("type",)),
    ("xdotool", ("paste",)),
    ("xclip", ("set-text",)),
    ("xclip", ("get-text",)),
])
def test_a_missing_tool_is_named_with_what_to_do(home, desktop, missing, op):
    # Only the one tool is gone; the error line names it once, before the caller's own line.
    r = desktop.run(*op, input=b"a", env={"PATH": path_without(home, missing)})
    assert r.status == "error FileNotFound" or r.status.startswith("error Clipboard"), r.status
    assert r.stderr.count(f"error: {missing} not found on PATH: install the {missing} package\n") == 1, r.stderr


def test_plain_paste_key(xdisplay, home, desktop, paste_target):
    desktop.set_clipboard("plain ✓".encode())
    assert desktop.run("paste").status == "ok"
    assert paste_target.wait_received(1) == ["plain ✓"]
    assert paste_target.pastes()[0][0] == "ctrl+v"
    home.add_bin("xdotool", "#!/bin/sh\nexit 1\n")
    assert desktop.run("paste").status == "error PasteFailed"


def test_focus_tracking_and_refocus(xdisplay, home, desktop, paste_targets, activation_requests):
    a = paste_targets("first")
    b = paste_targets("second")
    for cmd in ("active-window", "transcribe-active-window"):
        r = desktop.run(cmd)
        assert (r.status, r.payload) == ("ok", f"{b.window_id}\n".encode())
    requests = activation_requests()
    focus_before = a.focus_count()
    # Trailing blanks of the id are removed; the window manager is asked, not waited for.
    assert desktop.run("restore-window", f"{a.window_id}\n \r\n").status == "ok"
    deadline = time.monotonic() + 30
    while not (a.has_focus() and a.focus_count() > focus_before):
        assert time.monotonic() < deadline, "the window did not get the focus back"
        time.sleep(0.02)
    # Absent, empty and blank ids do nothing at all; a window that is gone gets no request.
    for args in ((), ("",), (" \n\r",), ("4194303",)):
        assert desktop.run("restore-window", *args).status == "ok"
    requests.close()
    assert requests.windows() == [a.window_id]
    assert a.has_focus()


@pytest.mark.parametrize("script,want", [
    ("exit 1", ("absent", b"")),
    ("printf ' \\r\\n'", ("absent", b"")),
    ("printf ''", ("absent", b"")),
    ("printf '42\\n'", ("ok", b"42\n")),
    ("kill -9 $$", ("absent", b"")),
])
def test_active_window_outputs(home, desktop, script, want):
    home.add_bin("xdotool", f"#!/bin/sh\n{script}\n")
    for cmd in ("active-window", "transcribe-active-window"):
        r = desktop.run(cmd)
        assert (r.status, r.payload) == want


@pytest.mark.parametrize("script,status,log", [
    ("exit 1", "error PasteFailed", "warning: paste: key ctrl+shift+v exit code 1\n"),
    ("exit 7", "error PasteFailed", "warning: paste: key ctrl+shift+v exit code 7\n"),
    ("kill -9 $$", "error PasteFailed", ""),
    ("exit 0", "ok", ""),
])
def test_send_paste_key_outcomes(home, desktop, script, status, log):
    home.add_bin("xdotool", f'#!/bin/sh\nprintf "%s\\n" "$*" > "$HOME/args"\n{script}\n')
    r = desktop.run("send-paste-key", "ctrl+shift+v")
    assert (r.status, r.stderr) == (status, log)
    assert (home.home / "args").read_text() == "key --clearmodifiers ctrl+shift+v\n"


def test_slow_typing(xdisplay, home, desktop, paste_target):
    log = logged_wrapper(home, "xdotool")
    text = "-n typed Text"  # begins with "-": must not be taken for an option
    assert desktop.run("type", input=text.encode()).status == "ok"
    assert paste_target.wait_typed(text) == text
    assert log.read_text() == f"type --clearmodifiers --delay 12 -- {text}\n"
    home.add_bin("xdotool", "#!/bin/sh\nexit 1\n")
    assert desktop.run("type", input=b"x").status == "error TypeFailed"
