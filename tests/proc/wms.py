"""Window managers other than openbox, for the tests of how the program gets the focus back: the
small one of the tests (tests/tools/test_wm.c) and real ones from Debian (start_real_wm below).

    from wms import test_wm_bin, start_test_wm, stop_test_wm

    def test_something(home, test_wm_bin):
        xvfb, n = start_free_xvfb()
        wm = start_test_wm(f":{n}", home.env, test_wm_bin, "--frames", "--focus", "root")
        ...
        assert stop_test_wm(wm) == ""   # it printed nothing: no unexpected X error
        stop_xvfb(xvfb, n)
"""
import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import TOOLS_DIR, XConnection, make_runtime_dir, wm_maps_a_probe


@pytest.fixture(scope="session")
def test_wm_bin(tmp_path_factory):
    """tests/tools/test_wm.c compiled once per test session (cc, libX11)."""
    out = tmp_path_factory.mktemp("test-wm") / "test_wm"
    subprocess.run(["cc", "-O1", "-o", str(out), str(TOOLS_DIR / "test_wm.c"), "-lX11"], check=True)
    return out


def start_test_wm(display_name, env, binary, *args, timeout=60):
    """Starts test_wm (with the options `args`) on the display and returns its Popen once it
    manages the screen and has mapped a probe window. `proc.check_window` is its check window
    id, `proc.stderr_path` the file that gets what it prints. RuntimeError, with what it printed,
    when it ends first (another manager runs) or is not ready within `timeout` seconds; it is
    stopped then."""
    folder = Path(tempfile.mkdtemp(prefix="test-wm-", dir=env.get("TMPDIR")))
    ready = folder / "ready"
    with open(folder / "stderr", "wb") as err:
        proc = subprocess.Popen([str(binary), "--ready-file", str(ready), *args],
                                env=dict(env, DISPLAY=display_name), stdout=subprocess.DEVNULL, stderr=err)
    proc.stderr_path = folder / "stderr"

    def failed(why):
        said = stop_test_wm(proc)
        return RuntimeError(f"test_wm {' '.join(args)} {why}: {said or 'it printed nothing'}")

    # The server resets when its last client leaves: a connection of ours stays open until the
    # manager runs, so that it never connects to a server in the middle of a reset.
    holder = XConnection(display_name)
    try:
        deadline = time.monotonic() + timeout
        while not ready.exists():
            if proc.poll() is not None:
                raise failed(f"ended with status {proc.returncode}")
            if time.monotonic() > deadline:
                raise failed(f"was not ready within {timeout} s")
            time.sleep(0.02)
        proc.check_window = int(ready.read_text())
        # Ready means its properties are set; the probe shows it also acts on requests.
        if not wm_maps_a_probe(display_name, max(1.0, deadline - time.monotonic()), lambda: proc.poll() is None):
            raise failed("did not map a window")
        return proc
    finally:
        holder.close()


def stop_test_wm(proc):
    """Ends test_wm (SIGTERM, SIGKILL after 5 s), reaps it and removes its files; returns what
    it printed (its X errors other than those about vanished windows, say)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
    proc.wait()
    folder = proc.stderr_path.parent
    said = proc.stderr_path.read_text(errors="replace").strip() if proc.stderr_path.exists() else ""
    shutil.rmtree(folder, ignore_errors=True)
    return said


# ---------------------------------------------------------------------------------------------
# Real window managers from Debian (scripts/setup.sh installs them), each started as its users
# run it, with a configuration of the tests' own where it needs one and a HOME and XDG folders
# of its own (what it writes there stays out of the test HOME).
#
#     wm = start_real_wm("i3", f":{n}", home.env)
#     wm.freeze() ... wm.thaw()      # SIGSTOP / SIGCONT of the manager itself
#     assert "error" not in wm.stop()

# i3 reads no other file with -c. Only the manager runs: no bar and nothing started; an error in
# the file would open a prompt (i3-nagbar) over the screen.
I3_CONFIG = """# i3 config file (v4)
font pango:monospace 8
"""

# fluxbox sets the wallpaper of its style through fbsetbg, which finds no image viewer here and
# opens a message window about it (which takes the focus) a moment after the start: the user's
# overlay of the style says never to ("unset"). It is ended through its own command (Exit, sent
# with fluxbox-remote): its handler of SIGTERM calls Xlib, and deadlocks when the signal comes
# while it draws (its toolbar clock, every second). The files it lacks it makes as on a first
# start; an init file without a configuration version it would replace with its own.
FLUXBOX_INIT = """session.configVersion: 13
session.styleOverlay: ~/.fluxbox/overlay
session.screen0.allowRemoteActions: true
"""
FLUXBOX_OVERLAY = "background: unset\n"

# twm places a new window where the user clicks unless told to place it itself.
TWMRC = "RandomPlacement\n"

# xfwm4 reads its settings from xfconf (the bus starts xfconfd, which reads this file): the
# focus-stealing prevention its users switch on, without a compositor.
XFWM4_SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfwm4" version="1.0">
  <property name="general" type="empty">
    <property name="prevent_focus_stealing" type="bool" value="true"/>
    <property name="use_compositing" type="bool" value="false"/>
  </property>
</channel>
"""

# id: whether the manager speaks EWMH (names a check window of its own on the root)
REAL_WMS = {"fluxbox": True, "i3": True, "xfwm4": True, "twm": False, "lwm": True}

_SESSION_MARK = "VY_TEST_WM_SESSION"


def _real_wm_command(kind, folder, env):
    """The manager's command line; writes its configuration into folder and sets its env."""
    if kind == "fluxbox":
        config = Path(env["HOME"]) / ".fluxbox"
        config.mkdir()
        (config / "init").write_text(FLUXBOX_INIT)
        (config / "overlay").write_text(FLUXBOX_OVERLAY)
        return ["fluxbox"]
    if kind == "i3":
        (folder / "i3.config").write_text(I3_CONFIG)
        return ["i3", "-c", str(folder / "i3.config")]
    if kind == "xfwm4":
        xml = Path(env["XDG_CONFIG_HOME"]) / "xfce4" / "xfconf" / "xfce-perchannel-xml"
        xml.mkdir(parents=True)
        (xml / "xfwm4.xml").write_text(XFWM4_SETTINGS)
        # The accessibility bridge of GTK would start a bus of its own that outlives the session.
        env["NO_AT_BRIDGE"] = "1"
        return ["dbus-run-session", "--", "xfwm4", "--compositor=off", "--sm-client-disable"]
    if kind == "twm":
        (folder / "twmrc").write_text(TWMRC)
        # In the C locale twm asks for Latin-1 fonts only (xfonts-base), rather than warn about
        # every character set missing from them.
        env["LC_ALL"] = "C"
        return ["twm", "-f", str(folder / "twmrc")]
    if kind == "lwm":
        env["LC_ALL"] = "C"
        return ["lwm"]
    raise ValueError(kind)


def _children(pid):
    try:
        return [int(c) for t in os.listdir(f"/proc/{pid}/task")
                for c in Path(f"/proc/{pid}/task/{t}/children").read_text().split()]
    except (OSError, ValueError):
        return []


def _comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def _marked(folder):
    """The live processes that carry the session mark of this manager's folder (it, and what its
    session bus started: they are handed to the test's reaper, not left below the manager)."""
    mark = f"{_SESSION_MARK}={folder}".encode() + b"\0"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if mark in Path(f"/proc/{entry}/environ").read_bytes() and \
                    Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()[0] not in ("Z", "X"):
                found.append(int(entry))
        except (OSError, IndexError):
            continue
    return found


def redirect_held(env):
    """Whether a client holds SubstructureRedirect on the root: a window manager manages the
    screen. (The root's event masks of all clients, read without selecting anything: a test that
    selected it to see whether that fails would hold it itself for a moment, and a manager
    starting then would give up.)"""
    r = subprocess.run(["xwininfo", "-root", "-events"], env=env, capture_output=True, text=True, timeout=20)
    wanted = r.stdout.partition("Someone wants these events:")[2].partition("Do not propagate")[0]
    return "SubstructureRedirect" in wanted.split()


def check_window_alive(env):
    """Whether the root's _NET_SUPPORTING_WM_CHECK names a window that exists."""
    r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True, text=True,
                       timeout=20)
    if "window id # " not in r.stdout:
        return False
    wid = r.stdout.split("window id # ")[1].split()[0]
    return subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, timeout=20).returncode == 0


class RealWM:
    """A real window manager running on a test display (start_real_wm)."""

    def __init__(self, kind, display_name, proc, folder, runtime_dir):
        self.kind = kind
        self.name = display_name
        self.ewmh = REAL_WMS[kind]
        self.proc = proc        # what was started (for xfwm4, dbus-run-session)
        self.pid = proc.pid     # the manager itself
        self.folder = folder
        self.runtime_dir = runtime_dir   # its XDG_RUNTIME_DIR, under /tmp
        self.stderr_path = folder / "stderr"
        self._frozen = False

    def alive(self):
        return self.proc.poll() is None and _comm(self.pid) != ""

    def freeze(self):
        os.kill(self.pid, signal.SIGSTOP)
        self._frozen = True

    def thaw(self):
        if self._frozen:
            os.kill(self.pid, signal.SIGCONT)
            self._frozen = False

    def said(self):
        return self.stderr_path.read_text(errors="replace").strip() if self.stderr_path.exists() else ""

    def stop(self):
        """Ends the manager (SIGTERM, SIGKILL after 5 s) and whatever its session started,
        removes its files; returns what it printed."""
        with contextlib.suppress(ProcessLookupError):
            self.thaw()
        if self.kind == "fluxbox":
            subprocess.run(["fluxbox-remote", "Exit"], env=dict(os.environ, DISPLAY=self.name), capture_output=True,
                           timeout=20)
        else:
            # The manager only: a session launcher ends its bus once the manager has ended, and
            # would leave it running if it were ended itself.
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGTERM)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.proc.wait()
        # A session bus's services end when the bus goes; what does not is ended here.
        deadline = time.monotonic() + 5
        while (left := _marked(self.folder)) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        said = self.said()
        shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(self.runtime_dir, ignore_errors=True)
        return said


def start_real_wm(kind, display_name, env, timeout=60):
    """Starts the real window manager `kind` (a key of REAL_WMS) on the display and returns its
    RealWM once it is ready: it manages the screen (SubstructureRedirect held on the root and,
    for one that speaks EWMH, the root's _NET_SUPPORTING_WM_CHECK naming a live window) and it
    has mapped a probe window (it announces itself before it acts on requests). RuntimeError,
    with what it printed, when it ends first or is not ready within `timeout` seconds; it is
    stopped then."""
    folder = Path(tempfile.mkdtemp(prefix=f"{kind}-", dir=env.get("TMPDIR")))
    # The runtime folder is where the manager and its session make their sockets (i3 its IPC and
    # log sockets, named after its pid): one directly under /tmp (make_runtime_dir), removed with
    # the rest at stop.
    run = make_runtime_dir(f"vy-{kind}-")
    try:
        wm_env = dict(env, DISPLAY=display_name, HOME=str(folder / "home"), XDG_CONFIG_HOME=str(folder / "config"),
                      XDG_CACHE_HOME=str(folder / "cache"), XDG_DATA_HOME=str(folder / "data"),
                      XDG_RUNTIME_DIR=str(run), **{_SESSION_MARK: str(folder)})
        for sub in ("home", "config", "cache", "data"):
            (folder / sub).mkdir(mode=0o700)
        command = _real_wm_command(kind, folder, wm_env)
        look = dict(env, DISPLAY=display_name)
        # The server resets when its last client leaves: a connection of ours stays open until
        # the manager runs, so that it never connects to a server in the middle of a reset.
        holder = XConnection(display_name)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(run, ignore_errors=True)
        raise
    try:
        try:
            with open(folder / "stderr", "wb") as err:
                proc = subprocess.Popen(command, env=wm_env, stdout=err, stderr=err)
        except BaseException:
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(run, ignore_errors=True)
            raise
        wm = RealWM(kind, display_name, proc, folder, run)

        def failed(why):
            said = wm.stop()
            return RuntimeError(f"{kind} {why}: {said[-2000:] or 'it printed nothing'}")

        deadline = time.monotonic() + timeout
        while True:
            if proc.poll() is not None:
                raise failed(f"ended with status {proc.returncode}")
            if time.monotonic() > deadline:
                raise failed(f"was not ready within {timeout} s")
            if command[0] == "dbus-run-session" and wm.pid == proc.pid:
                # The manager is a child of the session's launcher, beside the bus.
                wm.pid = next((c for c in _children(proc.pid) if _comm(c) == kind), proc.pid)
            if (wm.pid != proc.pid or command[0] != "dbus-run-session") and redirect_held(look) and \
                    (not wm.ewmh or check_window_alive(look)):
                break
            time.sleep(0.05)
        if not wm_maps_a_probe(display_name, max(1.0, deadline - time.monotonic()), wm.alive):
            raise failed("did not map a window")
        return wm
    finally:
        holder.close()


def _x11():
    x11 = ctypes.CDLL("libX11.so.6")
    vp, ul = ctypes.c_void_p, ctypes.c_ulong
    x11.XOpenDisplay.restype = vp
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetInputFocus.argtypes = [vp, ctypes.POINTER(ul), ctypes.POINTER(ctypes.c_int)]
    x11.XQueryTree.argtypes = [vp, ul, ctypes.POINTER(ul), ctypes.POINTER(ul), ctypes.POINTER(ctypes.POINTER(ul)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XSetInputFocus.argtypes = [vp, ul, ctypes.c_int, ul]
    x11.XSync.argtypes = [vp, ctypes.c_int]
    x11.XFree.argtypes = [vp]
    x11.XSetErrorHandler.restype = vp
    x11.XSetErrorHandler.argtypes = [vp]
    x11.XCloseDisplay.argtypes = [vp]
    return x11


_IGNORE_X_ERRORS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)


def input_focus(display_name, within=None):
    """The X input focus now: "None", "PointerRoot" or the focus window's id in decimal. With
    `within` (a window id), whether keys sent now reach that window: the focus is the window, a
    frame around it or a child of it."""
    x11 = _x11()
    dpy = x11.XOpenDisplay(display_name.encode())
    assert dpy, display_name
    # A window that vanishes while it is looked at is not where the focus is.
    previous = x11.XSetErrorHandler(_IGNORE_X_ERRORS)

    def ancestors(w):
        out = []
        while w:
            root, parent, kids, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), \
                ctypes.c_uint()
            if not x11.XQueryTree(dpy, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                                  ctypes.byref(n)):
                break
            if kids:
                x11.XFree(kids)
            if parent.value in (0, root.value):
                break
            out.append(parent.value)
            w = parent.value
        return out
    try:
        focus, revert = ctypes.c_ulong(), ctypes.c_int()
        x11.XGetInputFocus(dpy, ctypes.byref(focus), ctypes.byref(revert))
        if within is None:
            return {0: "None", 1: "PointerRoot"}.get(focus.value, str(focus.value))
        w = int(within)
        return focus.value > 1 and (focus.value == w or focus.value in ancestors(w) or w in ancestors(focus.value))
    finally:
        x11.XCloseDisplay(dpy)
        x11.XSetErrorHandler(previous)


def focus_nowhere(display_name):
    """Sets the X input focus to None: key presses reach no window until someone moves it."""
    x11 = _x11()
    dpy = x11.XOpenDisplay(display_name.encode())
    assert dpy, display_name
    try:
        x11.XSetInputFocus(dpy, 0, 0, 0)  # None, RevertToNone, CurrentTime
        x11.XSync(dpy, 0)
    finally:
        x11.XCloseDisplay(dpy)
