"""The tests' X servers leave nothing in the shared /tmp, however they end.

An X server keeps its socket file (/tmp/.X11-unix/XN), for a moment at each start its keymap
(server-N.xkm, written by its xkbcomp child) and, started without -displayfd, a lock file there,
whatever TMPDIR says, and removes them when it ends by SIGTERM. One killed with SIGKILL leaves
them, and its xkbcomp, left running, writes the keymap after the server's end: a plain pass of
the tests left about 140 socket files, and runs on a busy machine dozens of keymaps. Each case
here ends a server as a test does and then looks at what is left of its number, while holding
that number so that no other server (of a test beside this one) can have put files there since.
"""
import os
import random
import select
import signal
import subprocess
from pathlib import Path

import pytest

import conftest
from conftest import Display, XvfbStartError, hold_display, start_display, start_free_xvfb, start_xvfb, stop_xvfb


def files_of(number):
    """What is left on the shared folders under the name of display :number."""
    names = [f"/tmp/.X11-unix/X{number}", f"/tmp/.X{number}-lock", f"/tmp/.tX{number}-lock",
             f"/tmp/server-{number}.xkm", f"/var/lib/xkb/server-{number}.xkm"]
    return [n for n in names if os.path.lexists(n)]


def assert_nothing_left(number):
    holder = hold_display(number)
    assert holder, f":{number} is still taken after the test's own server ended"
    with holder:
        left = files_of(number)
    assert not left, f"left on :{number}: {left}"


def stopped(home):
    xvfb, n = start_free_xvfb()
    stop_xvfb(xvfb, n)
    return n


def stopped_while_frozen(home):
    # As tests of a frozen server leave it (SIGSTOP) when they fail halfway.
    xvfb, n = start_free_xvfb()
    xvfb.send_signal(signal.SIGSTOP)
    stop_xvfb(xvfb, n)
    assert xvfb.returncode == 0, f"status {xvfb.returncode}: ended by a kill, not by the SIGTERM"
    return n


def desktop_stopped(home):
    d = start_display(home)
    d.stop()
    return d.number


def desktop_killed(home):
    # The tests of a vanishing server: killed as a crash would, then the test ends.
    d = start_display(home)
    d.kill_server()
    try:
        # Meanwhile no other server takes the number (the test's clients would reconnect to it).
        with pytest.raises(XvfbStartError) as started:
            stop_xvfb(*start_xvfb(d.number))
        assert started.value.ended, started.value
    finally:
        d.stop()
    return d.number


def desktop_killed_and_started_again(home):
    d = start_display(home)
    try:
        for _ in range(2):
            d.kill_server()
            d.start_server()
    finally:
        d.stop()
    return d.number


def waiting_for_a_child(pid):
    try:
        return Path(f"/proc/{pid}/wchan").read_text() == "do_wait"
    except OSError:
        return False


def killed_while_compiling_its_keymap(home):
    """Killed while its xkbcomp runs, at its start: before it answers anyone."""
    for _ in range(50):
        n = random.randint(200, 5000)
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", f":{n}", "-displayfd", str(w), "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(w,))
        os.close(w)
        d = Display(n, home, "openbox")
        d._procs.append(xvfb)
        try:
            # Until the server has handed its keymap to its child (xkbcomp, maybe through a shell)
            # and waits for it to compile; one that wrote its number (it has started) or ended
            # (the number is taken) first is tried again.
            while xvfb.poll() is None and not select.select([r], [], [], 0.001)[0]:
                compiling = conftest._descendants(xvfb.pid)
                if compiling and waiting_for_a_child(xvfb.pid):
                    d.kill_server()
                    break
            else:
                continue
        finally:
            os.close(r)
            d.stop()
        # An xkbcomp left running would write the keymap once done: wait for it, to see that.
        for pid in compiling:
            conftest._wait_gone(pid)
        return n
    pytest.fail("no server was seen compiling its keymap in 50 starts")


def a_window_start(home):
    """One start of the settings window on a fresh server, as the window-start test makes them."""
    import test_window_starts
    numbers = []

    def recorded(*args, **kw):
        xvfb, n = start_free_xvfb(*args, **kw)
        numbers.append(n)
        return xvfb, n

    saved = test_window_starts.start_free_xvfb
    test_window_starts.start_free_xvfb = recorded
    try:
        (home.root / "start").mkdir()
        assert test_window_starts.one_start(home.root / "start") is None
    finally:
        test_window_starts.start_free_xvfb = saved
    return numbers[0]


CASES = [stopped, stopped_while_frozen, desktop_stopped, desktop_killed, desktop_killed_and_started_again,
         killed_while_compiling_its_keymap, a_window_start]


@pytest.mark.parametrize("end", CASES, ids=[c.__name__ for c in CASES])
def test_an_ended_server_leaves_nothing_of_its_number(home, end):
    assert_nothing_left(end(home))


def test_a_server_that_ends_at_once_on_a_taken_number_is_told_from_one_that_never_answers():
    # start_server starts a server on its number again only when it ended at once; the end of its
    # pipe (closed as it exits) can come before the process is reaped.
    for _ in range(100):
        n = random.randint(200, 5000)
        holder = hold_display(n)
        if holder:
            break
    with holder:
        for _ in range(10):
            with pytest.raises(XvfbStartError) as started:
                stop_xvfb(*start_xvfb(n))
            assert started.value.ended, started.value
