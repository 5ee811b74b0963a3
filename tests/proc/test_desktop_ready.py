"""The tests' desktop counts as ready only once its window manager has mapped a window.

openbox announces itself (_NET_SUPPORTING_WM_CHECK) before it has read its configuration and
fonts; a map request that reaches it in between can sit unanswered, and a program's window
then never shows. These tests guard the readiness probe of conftest.py."""
import os
import signal
import subprocess

from conftest import start_free_xvfb, start_openbox, stop_xvfb, wm_announced, wm_maps_a_probe


def root_property(env, name):
    return subprocess.run(["xprop", "-root", name], env=env, capture_output=True, text=True).stdout


def test_the_probe_waits_for_a_manager_that_acts_on_map_requests(home):
    xvfb, n = start_free_xvfb()
    env = dict(home.env, DISPLAY=f":{n}")
    wm = None
    try:
        # Started as the test desktop's openbox is (a connection held meanwhile, tried again
        # when it gives up, its own words in the error), but only until it announces itself.
        wm = start_openbox(f":{n}", env, xvfb, lambda wm: wm_announced(env, wm))
        alive = lambda: wm.poll() is None  # noqa: E731
        # An announced manager that does not act is not ready: the probe stays unmapped.
        os.kill(wm.pid, signal.SIGSTOP)
        try:
            assert not wm_maps_a_probe(f":{n}", 2, alive)
        finally:
            os.kill(wm.pid, signal.SIGCONT)
        # Once it acts, the probe is mapped and let go of again, and it never took the focus:
        # the desktop is left as the manager made it.
        assert wm_maps_a_probe(f":{n}", 60, alive)
        assert "window id # 0x" not in root_property(env, "_NET_CLIENT_LIST")
        assert "window id # 0x" not in root_property(env, "_NET_ACTIVE_WINDOW")
    finally:
        if wm is not None:
            wm.kill()
            wm.wait()
        stop_xvfb(xvfb, n)


def test_a_test_display_answers_a_single_map_request(home, xdisplay):
    # The fixture's desktop maps a client's window on its one request, with no other event to
    # wake the manager, and starts with no window active.
    env = dict(home.env)
    assert "window id # 0x" not in root_property(env, "_NET_ACTIVE_WINDOW")
    assert wm_maps_a_probe(env["DISPLAY"], 60, lambda: True, ask_again=False)
