"""The program under valgrind's memcheck: a window mode that starts a child first (--snippets asks
xdotool for the focused window before its pick list opens) starts it, shows its window and ends
on Escape. The helpers are tests/tools/valgrind_windows.py's, which runs every kind of window by
hand."""
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import SOURCE_DIR, VY_BIN
from test_listen_restarts import tasks_of
from test_window_starts import _sanitizer_build

sys.path.insert(0, str(SOURCE_DIR / "tests" / "tools"))
from valgrind_windows import summary, valgrind_argv, window_of  # noqa: E402

pytestmark = [
    pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed"),
    pytest.mark.skipif(_sanitizer_build(), reason="a sanitizer build does not run under valgrind"),
]

# Seconds valgrind may take for each step. Its start and the window's took 7 s on a quiet machine
# with 8 cores; the limit is there so that a program that hangs under valgrind fails the test.
STEP = 240


def wait_for(what, check, proc, report):
    deadline = time.monotonic() + STEP
    while True:
        got = check()
        if got:
            return got
        if proc.poll() is not None:
            raise AssertionError(f"ended before {what}:\n{report()}")
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {STEP} s:\n{report()}")
        time.sleep(0.1)


def descriptors(pid):
    """What the descriptors of the process pid lead to."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return found


def test_snippets_under_valgrind_start_their_child_show_the_window_and_end(home, xdisplay):
    # xdotool as the program runs it: each run is recorded with its parent, then the real one runs.
    # The test's own xdotool runs (home.env) go straight to the real one.
    calls = home.root / "xdotool.calls"
    wrapped = home.root / "wrapped"
    wrapped.mkdir()
    real = shutil.which("xdotool")
    (wrapped / "xdotool").write_text(f'#!/bin/sh\necho "$PPID $*" >> "{calls}"\nexec {real} "$@"\n')
    (wrapped / "xdotool").chmod(0o755)
    env = dict(home.env, PATH=f"{wrapped}:{home.env['PATH']}")
    log = home.root / "valgrind.txt"
    err = home.root / "stderr.txt"
    with open(err, "wb") as f:
        proc = subprocess.Popen(valgrind_argv(log, [VY_BIN, "--snippets"]), env=env, stdout=subprocess.DEVNULL,
                                stderr=f, cwd=str(home.root))

    def report():
        status = proc.poll()
        said = err.read_text(errors="replace") if err.exists() else ""
        text = log.read_text(errors="replace") if log.exists() else ""
        clone = [l for l in text.splitlines() if "clone" in l.lower()][:5]
        return "\n".join([summary("snippets", status, text), *clone, "program's standard error:", said])

    try:
        window = wait_for("viewable window", lambda: window_of(home.env, proc.pid), proc, report)
        ran = calls.read_text().splitlines() if calls.exists() else []
        assert f"{proc.pid} getactivewindow" in ran, f"{ran}\n{report()}"
        # The child watchdog names itself once it has closed its copy of the descriptor table:
        # under valgrind too, it holds none of the program's (the X connection is a socket; what
        # is left, valgrind's own files, is none of the program's).
        watchdog = wait_for("child watchdog", lambda: [p for p, name in tasks_of(proc.pid) if name == "vy-watchdog"],
                            proc, report)[0]
        assert any(d.startswith("socket:") for d in descriptors(proc.pid)), report()
        held = descriptors(watchdog)
        assert not [d for d in held if d.startswith("socket:")], held
        # The window manager may give the window the focus after it is viewable, and a key sent
        # before goes elsewhere: Escape is pressed again until the pick list is gone.
        deadline = time.monotonic() + STEP
        while proc.poll() is None and window_of(home.env, proc.pid) and time.monotonic() < deadline:
            subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", "Escape"], env=home.env,
                           capture_output=True, timeout=60)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        try:
            status = proc.wait(STEP)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running {STEP} s after its window closed:\n{report()}") from None
    finally:
        if proc.poll() is None:
            # Under valgrind the watchdog is one of valgrind's threads in a process of its own,
            # which a kill of valgrind leaves waiting for valgrind for ever.
            left = [p for p, name in tasks_of(proc.pid) if name == "vy-watchdog"]
            proc.kill()
            proc.wait()
            for pid in left:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
    assert status == 0, report()
