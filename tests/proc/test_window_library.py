"""The window library's start on desktops it could trip on.

A window manager names a check window in the root window's _NET_SUPPORTING_WM_CHECK, and that
window names itself again. lwm's check window does not, and neither does one that is gone
because its manager ended (killed, crashed) and left the root's property behind. GLFW before 3.5
took Xlib's error handler while it looked and kept it when the second look found nothing; the
next window then ended the process on the library's assertion (SIGABRT): the listen daemon at
its start, as it makes its overlay, and every one-shot window. Each desktop here is checked to be
such a one before the program starts.

GLFW picks its platform when it starts, Wayland first where WAYLAND_DISPLAY is set; our windows
are X11 windows, so a Wayland display beside the X server must be left alone.
"""
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import VY_BIN, XConnection, start_free_xvfb, start_openbox, stop_xvfb, wm_announced, wm_maps_a_probe
from test_listen import base_config, daemons, model_dir, press_until, record_until_read, write_mic  # noqa: F401

SNIPPETS = "VelmoranYorn Snippets"
SETTINGS = "VelmoranYorn"


def check_window(env):
    """The window that the root window's _NET_SUPPORTING_WM_CHECK names, or None."""
    r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True, text=True,
                       timeout=20)
    m = re.search(r"window id # (0x[0-9a-f]+)", r.stdout)
    return m.group(1) if m else None


def names_itself(env, wid):
    r = subprocess.run(["xprop", "-id", wid, "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True, text=True,
                       timeout=20)
    return re.search(rf"window id # {wid}\b", r.stdout) is not None


def start_lwm(name, env):
    """lwm, once it has named its check window and maps windows."""
    wm = subprocess.Popen(["lwm"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not check_window(env):
            assert wm.poll() is None, f"lwm ended with status {wm.returncode}"
            assert time.monotonic() < deadline, "lwm named no check window within 60 s"
            time.sleep(0.05)
        assert wm_maps_a_probe(name, 60, lambda: wm.poll() is None), f"lwm did not map a window ({wm.poll()})"
    except BaseException:
        wm.kill()
        wm.wait()
        raise
    return wm


def start_and_kill_openbox(name, env, xvfb):
    """An openbox that has run and was killed: its check window went with it, the root's
    property stays."""
    def ready(wm):
        wm_announced(env, wm)
        if not wm_maps_a_probe(name, 60, lambda: wm.poll() is None):
            raise RuntimeError("openbox did not map a window")
    wm = start_openbox(name, env, xvfb, ready)
    wm.kill()
    wm.wait()


@pytest.fixture(params=["lwm", "killed openbox"])
def odd_desktop(request, home):
    """Xvfb with a manager whose check window does not name itself; sets DISPLAY in home.env."""
    xvfb, n = start_free_xvfb()
    name = f":{n}"
    env = dict(home.env, DISPLAY=name)
    # The server resets, and forgets the root's properties, when its last client leaves: the
    # killed manager must not be that client.
    holder = XConnection(name)
    wm = None
    try:
        if request.param == "lwm":
            wm = start_lwm(name, env)
        else:
            start_and_kill_openbox(name, env, xvfb)
        wid = check_window(env)
        assert wid and not names_itself(env, wid), f"{request.param}: the check window {wid} names itself"
        home.env["DISPLAY"] = name
        yield request.param
    finally:
        if wm and wm.poll() is None:
            wm.terminate()
            try:
                wm.wait(5)
            except subprocess.TimeoutExpired:
                wm.kill()
                wm.wait()
        holder.close()
        stop_xvfb(xvfb, n)


def visible_window(home, title, proc, log, timeout=60):
    """The id of the shown window of this title; fails when the program ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=home.env,
                           capture_output=True, text=True, timeout=20)
        if r.stdout.split():
            return r.stdout.split()[0]
        assert proc.poll() is None, f"ended ({proc.returncode}) before its window {title!r}:\n{log.read_text()}"
        time.sleep(0.05)
    raise AssertionError(f"no window {title!r} within {timeout} s:\n{log.read_text()}")


def focused(home, wid):
    r = subprocess.run(["xdotool", "getwindowfocus"], env=home.env, capture_output=True, text=True, timeout=20)
    return r.stdout.strip() == wid


def start(home, *args, env=None):
    log = home.root / f"run-{time.monotonic_ns()}.log"
    with open(log, "wb") as f:
        proc = subprocess.Popen([VY_BIN, *args], env=dict(home.env, **(env or {})),
                                stdout=subprocess.DEVNULL, stderr=f, cwd=str(home.root))
    return proc, log


def close_pick_list(home, proc, log, wid):
    """Escape once the pick list has the keyboard (the program gives it the focus itself)."""
    deadline = time.monotonic() + 30
    while not focused(home, wid):
        assert time.monotonic() < deadline, f"the pick list never had the focus:\n{log.read_text()}"
        time.sleep(0.05)
    while True:
        subprocess.run(["xdotool", "key", "Escape"], env=home.env, check=True, timeout=20)
        try:
            return proc.wait(2)
        except subprocess.TimeoutExpired:
            # A key that came before the window's loop looked at keys is not seen: again.
            assert time.monotonic() < deadline, f"Escape did not close the pick list:\n{log.read_text()}"


def stop(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def test_listen_daemon_makes_its_overlay_dictates_and_ends_by_sigterm(home, odd_desktop, model_dir, daemons):
    write_mic(home, "hello world")
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    # The kept overlay is made at the start.
    d.wait_for("info: overlay window ready", since_mark=False)
    subprocess.run(["xdotool", "key", "ctrl+shift+d"], env=home.env, check=True, timeout=30)
    d.wait_for("info: hotkey trigger: transcribe")
    record_until_read(d, 4.3)
    press_until(home, d, "Return", r"info: captured \d+ samples")
    d.wait_for("info: typing: hello world")
    d.wait_for("info: action done: transcribe")
    txts = list((home.data / "audio-history").glob("*-transcribe.txt"))
    assert [t.read_text() for t in txts] == ["hello world"]
    d.proc.send_signal(signal.SIGTERM)
    assert d.proc.wait(30) == 128 + signal.SIGTERM, d.log()
    assert "info: ending on signal 15" in d.log()


@pytest.mark.parametrize("kind", ["pick list", "settings window"])
def test_one_shot_window_opens_and_closes(home, odd_desktop, kind):
    if kind == "pick list":
        proc, log = start(home, "--snippets")
        try:
            wid = visible_window(home, SNIPPETS, proc, log)
            assert close_pick_list(home, proc, log, wid) == 0, log.read_text()
        finally:
            stop(proc)
    else:
        proc, log = start(home, "--gui")
        try:
            visible_window(home, SETTINGS, proc, log)
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(30) == 128 + signal.SIGTERM, log.read_text()
        finally:
            stop(proc)


class SilentWaylandDisplay:
    """A Wayland socket that takes each connection and closes it: a client that picks Wayland
    fails its start there. Counts the connections."""

    def __init__(self, folder):
        self.path = folder / "wayland-vy"
        self.accepted = 0
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(str(self.path))
        self._sock.listen(8)
        self._sock.settimeout(0.1)
        self._done = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._done:
            try:
                conn, _ = self._sock.accept()
            except (socket.timeout, OSError):
                continue
            self.accepted += 1
            conn.close()

    def close(self):
        self._done = True
        self._thread.join()
        self._sock.close()


def test_wayland_display_beside_the_x_server_is_left_alone(home, xdisplay, runtime_dir):
    wayland = SilentWaylandDisplay(runtime_dir)
    try:
        proc, log = start(home, "--snippets", env={"XDG_RUNTIME_DIR": str(runtime_dir), "WAYLAND_DISPLAY": "wayland-vy"})
        try:
            wid = visible_window(home, SNIPPETS, proc, log)
            assert close_pick_list(home, proc, log, wid) == 0, log.read_text()
        finally:
            stop(proc)
    finally:
        wayland.close()
    assert wayland.accepted == 0, log.read_text()
