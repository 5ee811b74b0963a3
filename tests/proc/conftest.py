"""Shared fixtures for process-level tests: the executable, a private HOME/TMPDIR, and an Xvfb
display with a window manager. Every child a fixture starts is stopped at the end."""
import contextlib
import ctypes
import errno
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

VY_BIN = os.environ.get("VY_BIN") or str(Path(__file__).resolve().parents[2] / "build" / "velmoranyorn")
SOURCE_DIR = Path(os.environ.get("VY_SOURCE_DIR") or Path(__file__).resolve().parents[2])


def own_lines(text):
    """The program's own log lines of a standard error text, in order. Lines from elsewhere are
    left out: a child that shares the stream (on a system without /etc/machine-id some runtime
    builds run a shell that complains into it), and the runtime library's own messages. A test
    that compares a whole log compares these."""
    return [l for l in text.splitlines() if l.startswith(("info: ", "warning: ", "error: "))
            and not l.startswith(("warning: onnxruntime: ", "error: onnxruntime: "))]


# ---------------------------------------------------------------------------------------------
# Exit status of every run of the program. Every process of the executable that a test starts
# (subprocess.run, Popen, the helpers below) is watched: one that ended by itself must end with
# a status of its own, never by a signal (a negative return code) nor with a shell's 128+N. The
# sanitizer runtimes end a program with a report with SANITIZER_EXIT (ASAN_OPTIONS of the test
# HOME), so that a report is never taken for the status 1 of a mode. A process the test signals
# itself (kill, terminate, send_signal) is left out.

SANITIZER_EXIT = 86
_watched = []


def _is_program(args):
    try:
        first = args if isinstance(args, (str, bytes, os.PathLike)) else args[0]
        return os.path.realpath(os.fsdecode(first)) == os.path.realpath(VY_BIN)
    except (IndexError, TypeError):
        return False


class _WatchedPopen(subprocess.Popen):
    def __init__(self, args, *rest, **kw):
        super().__init__(args, *rest, **kw)
        self.vy_signalled = False
        if _is_program(args):
            _watched.append(self)

    def send_signal(self, sig):
        self.vy_signalled = True
        super().send_signal(sig)


subprocess.Popen = _WatchedPopen


def exit_fault(returncode):
    """What is wrong with an exit status of the program, or None when it is a status of its own."""
    if returncode is None:
        return None
    if returncode < 0:
        return f"ended by signal {-returncode} ({signal.Signals(-returncode).name})"
    if returncode >= 128:
        return f"status {returncode} (128 + signal {returncode - 128})"
    if returncode == SANITIZER_EXIT:
        return f"status {returncode}: a sanitizer report"
    return None


def assert_own_status(returncode, what=""):
    fault = exit_fault(returncode)
    assert fault is None, f"{what} {fault}".strip()


@pytest.fixture(autouse=True)
def program_exit_statuses():
    """Checks, after the test and its fixtures, that no run of the program ended by a signal."""
    start = len(_watched)
    yield
    runs = _watched[start:]
    del _watched[start:]
    faults = []
    for p in runs:
        if p.vy_signalled:
            continue
        fault = exit_fault(p.poll())
        if fault:
            faults.append(f"{' '.join(map(str, p.args)) if not isinstance(p.args, str) else p.args}: {fault}")
    assert not faults, "program runs that did not end with a status of their own:\n" + "\n".join(faults)


def pytest_configure(config):
    # Tests that assert how long something took; the sanitizer pass leaves them out, since
    # instrumented code runs several times slower.
    config.addinivalue_line("markers", "timing: asserts how long something took")


def pytest_addoption(parser):
    parser.addoption("--part", default=None, metavar="I/N",
                     help="run only the I-th of N parts of the selected tests (1-based), so that ctest can "
                          "run the parts of a long file side by side; the timing tests run in every part")


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(session, config, items):
    # A timing test reads the figures the other tests of its process recorded (Figures below): it
    # runs after all of them, wherever it was defined or imported.
    items.sort(key=lambda item: item.get_closest_marker("timing") is not None)
    part = config.getoption("--part")
    if part:
        i, n = (int(x) for x in part.split("/"))
        assert 1 <= i <= n, f"--part {part}: I must be from 1 to N"
        # Every n-th test from the i-th on: neighbours (a test's cases with their parameters) are
        # dealt out to different parts, which keeps the parts about as long as one another.
        keep, dropped, k = [], [], 0
        for item in items:
            if item.get_closest_marker("timing") is not None:
                keep.append(item)
                continue
            (keep if k % n == i - 1 else dropped).append(item)
            k += 1
        if dropped:
            config.hook.pytest_deselected(items=dropped)
        items[:] = keep


class Figures(list):
    """Times that functional tests record for a `timing` test of the same file. A recording test
    calls ran() when it begins; the timing test's read() skips only when no such test ran at all
    (a -k or -m selection left them out) and fails when some ran but nothing was recorded."""

    def __init__(self, what):
        super().__init__()
        self.what = what
        self.runs = 0

    def ran(self):
        self.runs += 1

    def read(self):
        if not self.runs:
            pytest.skip(f"no {self.what} ran in this session")
        assert len(self), f"{self.runs} {self.what} ran and recorded no figure"
        return list(self)


@pytest.fixture
def vy_bin():
    assert os.path.exists(VY_BIN), f"executable missing: {VY_BIN}"
    return VY_BIN


class Home:
    """A temporary HOME and TMPDIR, with the environment for running the program in them."""

    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.tmp = root / "tmp"
        self.home.mkdir()
        self.tmp.mkdir()
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}
        self.env.update(HOME=str(self.home), TMPDIR=str(self.tmp))
        # The --listen daemon tries to reach a lost X server again every half second instead of
        # every 5 s: the tests that bring a server back wait for that try and nothing else.
        self.env["VY_TEST_RECONNECT_MS"] = "500"
        asan = self.env.get("ASAN_OPTIONS", "")
        self.env["ASAN_OPTIONS"] = f"{asan}:exitcode={SANITIZER_EXIT}" if asan else f"exitcode={SANITIZER_EXIT}"

    @property
    def data(self) -> Path:
        return self.home / ".velmoranyorn"

    def write_config(self, obj_or_text):
        import json
        self.data.mkdir(mode=0o700, exist_ok=True)
        text = obj_or_text if isinstance(obj_or_text, (str, bytes)) else json.dumps(obj_or_text)
        mode = "wb" if isinstance(text, bytes) else "w"
        with open(self.data / "config.json", mode) as f:
            f.write(text)

    def add_bin(self, name: str, script: str) -> Path:
        """Puts an executable stand-in on PATH (first), also for login shells."""
        bindir = self.home / "bin"
        bindir.mkdir(exist_ok=True)
        p = bindir / name
        p.write_text(script)
        p.chmod(0o755)
        if not self.env["PATH"].startswith(str(bindir) + ":"):
            self.env["PATH"] = f"{bindir}:{self.env['PATH']}"
            (self.home / ".profile").write_text(f'export PATH="{bindir}:$PATH"\n')
        return p

    def run(self, *args, timeout=60, input=None, env=None):
        e = dict(self.env)
        if env:
            e.update(env)
        return subprocess.run([VY_BIN, *args], env=e, capture_output=True, timeout=timeout,
                              input=input, cwd=str(self.root))


@pytest.fixture
def home(tmp_path, request):
    """A Home under the test's own folder. Parametrized indirectly with "short", it is made
    directly under /tmp instead (and removed at the end): for a test of a text that names a path
    of the HOME only when it fits a fixed size, which TMPDIR and the user's name could exceed."""
    if getattr(request, "param", None) != "short":
        yield Home(tmp_path)
        return
    root = Path(tempfile.mkdtemp(prefix="vy-home-", dir="/tmp"))
    try:
        yield Home(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


# A UNIX socket's path holds 107 bytes. The tests' folders lie under TMPDIR, the launcher's folder
# and pytest's pytest-of-USER: with a long TMPDIR or user name they alone take more than that. A
# runtime folder for anything that makes sockets in it (XDG_RUNTIME_DIR, a Wayland display) is
# therefore made directly under /tmp, whatever TMPDIR says.
def make_runtime_dir(prefix="vy-run-"):
    """A new private (0700) folder directly under /tmp; the caller removes it."""
    return Path(tempfile.mkdtemp(prefix=prefix, dir="/tmp"))


@pytest.fixture
def runtime_dir():
    """A private folder directly under /tmp for sockets (make_runtime_dir), removed at the end."""
    folder = make_runtime_dir()
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def cm_selection_owned(display_name):
    """Whether a compositing manager owns _NET_WM_CM_S0 on the display (Xlib through ctypes)."""
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display_name.encode())
    if not dpy:
        return False
    try:
        return x11.XGetSelectionOwner(dpy, x11.XInternAtom(dpy, b"_NET_WM_CM_S0", 0)) != 0
    finally:
        x11.XCloseDisplay(dpy)


class XConnection:
    """A plain client connection to an X server (Xlib through ctypes), held open until close()."""

    def __init__(self, display_name):
        self._x11 = ctypes.CDLL("libX11.so.6")
        self._x11.XOpenDisplay.restype = ctypes.c_void_p
        self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._dpy = self._x11.XOpenDisplay(display_name.encode())

    def close(self):
        if self._dpy:
            self._x11.XCloseDisplay(self._dpy)
            self._dpy = None


class _XWMHints(ctypes.Structure):
    """Xlib's XWMHints."""
    _fields_ = [("flags", ctypes.c_long), ("input", ctypes.c_int), ("initial_state", ctypes.c_int),
                ("icon_pixmap", ctypes.c_ulong), ("icon_window", ctypes.c_ulong),
                ("icon_x", ctypes.c_int), ("icon_y", ctypes.c_int), ("icon_mask", ctypes.c_ulong),
                ("window_group", ctypes.c_ulong)]


def wm_maps_a_probe(display_name, timeout, wm_alive, ask_again=True):
    """Whether the window manager maps a new top-level window within timeout seconds.

    A window manager announces itself (_NET_SUPPORTING_WM_CHECK) before it has read its
    configuration and fonts; a map request that reaches it in between can sit in its queue
    until some other event wakes it, and the window stays unmapped. Only a window it has
    actually mapped shows that it acts on requests; the probe asks again until it is (unless
    ask_again is off). It refuses the keyboard focus (so the desktop's active window stays
    unset, as before the probe) and is destroyed again; the function returns once the manager
    has let go of it (the probe is off _NET_CLIENT_LIST)."""
    import select
    x11 = ctypes.CDLL("libX11.so.6")
    vp, ul = ctypes.c_void_p, ctypes.c_ulong
    x11.XOpenDisplay.restype = vp
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ul
    x11.XDefaultRootWindow.argtypes = [vp]
    x11.XCreateSimpleWindow.restype = ul
    x11.XCreateSimpleWindow.argtypes = [vp, ul, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_uint, ctypes.c_uint, ul, ul]
    x11.XSelectInput.argtypes = [vp, ul, ctypes.c_long]
    x11.XSetWMHints.argtypes = [vp, ul, ctypes.POINTER(_XWMHints)]
    x11.XStoreName.argtypes = [vp, ul, ctypes.c_char_p]
    x11.XMapWindow.argtypes = [vp, ul]
    x11.XDestroyWindow.argtypes = [vp, ul]
    x11.XFlush.argtypes = [vp]
    x11.XSync.argtypes = [vp, ctypes.c_int]
    x11.XPending.argtypes = [vp]
    x11.XNextEvent.argtypes = [vp, ctypes.c_void_p]
    x11.XConnectionNumber.argtypes = [vp]
    x11.XCloseDisplay.argtypes = [vp]
    dpy = x11.XOpenDisplay(display_name.encode())
    if not dpy:
        return False
    try:
        win = x11.XCreateSimpleWindow(dpy, x11.XDefaultRootWindow(dpy), 0, 0, 8, 8, 0, 0, 0)
        structure_notify, map_notify, input_hint = 1 << 17, 19, 1
        x11.XSelectInput(dpy, win, structure_notify)
        hints = _XWMHints(flags=input_hint, input=0)
        x11.XSetWMHints(dpy, win, ctypes.byref(hints))
        x11.XStoreName(dpy, win, b"desktop readiness probe")
        x11.XMapWindow(dpy, win)
        x11.XFlush(dpy)
        event = ctypes.create_string_buffer(192)
        mapped = False
        deadline = time.monotonic() + timeout
        asked = time.monotonic()
        while not mapped and time.monotonic() < deadline and wm_alive():
            while not mapped and x11.XPending(dpy):
                x11.XNextEvent(dpy, event)
                mapped = int.from_bytes(event.raw[:4], "little") == map_notify
            if not mapped:
                select.select([x11.XConnectionNumber(dpy)], [], [], 0.1)
            if not mapped and ask_again and time.monotonic() - asked > 0.25:
                # The probe's own request may be the one stuck in the manager's queue; a new
                # request wakes the manager, which then acts on both.
                x11.XMapWindow(dpy, win)
                x11.XFlush(dpy)
                asked = time.monotonic()
        x11.XDestroyWindow(dpy, win)
        x11.XSync(dpy, 0)
    finally:
        x11.XCloseDisplay(dpy)
    if not mapped:
        return False
    env = dict(os.environ, DISPLAY=display_name)
    while time.monotonic() < deadline and wm_alive():
        listed = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST"], env=env,
                                capture_output=True, text=True).stdout
        if f"{win:#x}" not in listed:
            return True
        time.sleep(0.05)
    return False


class ActivationRequests:
    """Records the windows that clients ask the window manager to activate: the EWMH
    _NET_ACTIVE_WINDOW messages sent to the root window, which a client that selects
    SubstructureNotify on the root receives too. Listening once the constructor returns;
    windows() lists the requested window ids (decimal strings) in order; close() ends it."""

    def __init__(self, display_name):
        import threading
        self._ids = []
        self._stop = threading.Event()
        self._ready = threading.Event()
        self._failed = None
        self._thread = threading.Thread(target=self._run, args=(display_name,), daemon=True)
        self._thread.start()
        self._ready.wait(30)
        if self._failed or not self._ready.is_set():
            raise RuntimeError(f"cannot watch activation requests: {self._failed or 'no answer'}")

    def _run(self, display_name):
        import select
        x11 = ctypes.CDLL("libX11.so.6")
        vp, ul = ctypes.c_void_p, ctypes.c_ulong
        x11.XOpenDisplay.restype = vp
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ul
        x11.XDefaultRootWindow.argtypes = [vp]
        x11.XInternAtom.restype = ul
        x11.XInternAtom.argtypes = [vp, ctypes.c_char_p, ctypes.c_int]
        x11.XSelectInput.argtypes = [vp, ul, ctypes.c_long]
        x11.XSync.argtypes = [vp, ctypes.c_int]
        x11.XPending.argtypes = [vp]
        x11.XNextEvent.argtypes = [vp, ctypes.c_void_p]
        x11.XConnectionNumber.argtypes = [vp]
        x11.XCloseDisplay.argtypes = [vp]
        dpy = x11.XOpenDisplay(display_name.encode())
        if not dpy:
            self._failed = "no connection"
            self._ready.set()
            return
        try:
            active = x11.XInternAtom(dpy, b"_NET_ACTIVE_WINDOW", 0)
            substructure_notify, client_message = 1 << 19, 33
            x11.XSelectInput(dpy, x11.XDefaultRootWindow(dpy), substructure_notify)
            x11.XSync(dpy, 0)
            self._ready.set()
            event = ctypes.create_string_buffer(192)
            while not self._stop.is_set():
                while x11.XPending(dpy):
                    x11.XNextEvent(dpy, event)
                    # XClientMessageEvent on LP64: type, serial, send_event, display, window at
                    # 32, message_type at 40.
                    if int.from_bytes(event.raw[:4], "little") != client_message:
                        continue
                    if int.from_bytes(event.raw[40:48], "little") == active:
                        self._ids.append(str(int.from_bytes(event.raw[32:40], "little")))
                select.select([x11.XConnectionNumber(dpy)], [], [], 0.05)
        finally:
            x11.XCloseDisplay(dpy)

    def windows(self):
        return list(self._ids)

    def close(self):
        self._stop.set()
        self._thread.join(30)


@pytest.fixture
def activation_requests(xdisplay):
    """Factory: activation_requests() starts watching the test display for activation requests
    (ActivationRequests). Every watcher is closed before the display stops, also when the test
    failed: a connection left open to a server that ends would make Xlib end the test process."""
    started = []

    def start():
        watcher = ActivationRequests(xdisplay.name)
        started.append(watcher)
        return watcher
    yield start
    for watcher in started:
        watcher.close()


def set_auto_repeat(display_name, delay_ms, interval_ms):
    """Switches the server's keyboard auto-repeat on (test displays start with it off) at the
    given delay and rate (Xlib through ctypes, as `xset r rate` does)."""
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XAutoRepeatOn.argtypes = [ctypes.c_void_p]
    x11.XkbSetAutoRepeatRate.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display_name.encode())
    assert dpy, display_name
    try:
        x11.XAutoRepeatOn(dpy)
        assert x11.XkbSetAutoRepeatRate(dpy, 0x100, delay_ms, interval_ms)  # XkbUseCoreKbd
        x11.XSync(dpy, 0)
    finally:
        x11.XCloseDisplay(dpy)


class XvfbStartError(RuntimeError):
    """Xvfb did not come up; `ended` tells whether it exited (the number in use, a listener
    still held) or never answered within the deadline."""

    def __init__(self, message, ended):
        super().__init__(message)
        self.ended = ended


def start_xvfb(number, extra=(), log=None):
    """Xvfb on display :number, 1280x800 (and the `extra` arguments); returns (process, number)
    once it accepts clients. XvfbStartError when it ends instead (the number is in use) or does
    not answer within 20 s; the message holds the end of what the server printed. What the
    server prints goes to the file `log` when given (written anew), else to a temporary file."""
    import select
    import tempfile
    with (open(log, "w+b") if log else tempfile.TemporaryFile()) as err:
        r, w = os.pipe()
        # -r: the keyboard does not auto-repeat. xdotool presses and releases a key in two
        # requests; on a busy machine it can be kept off the processor between them for longer
        # than the server's repeat delay, and the server would then type the key again
        # ("sk-liiiinked"). Tests of auto-repeat switch it on themselves.
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-r", *extra], stdout=subprocess.DEVNULL, stderr=err,
                                pass_fds=(w,))
        os.close(w)
        data = b""
        ended = False
        deadline = time.monotonic() + 20
        while b"\n" not in data and time.monotonic() < deadline:
            ready, _, _ = select.select([r], [], [], 0.2)
            if ready:
                chunk = os.read(r, 64)
                if not chunk:
                    # Its end of the pipe closed without the number: the server is ending (it
                    # may not have been reaped yet, so its status cannot tell).
                    ended = True
                    break
                data += chunk
        os.close(r)
        if b"\n" not in data:
            ended = ended or xvfb.poll() is not None
            stop_xvfb(xvfb, number)
            err.seek(0)
            said = err.read().decode(errors="replace").strip().splitlines()[-6:]
            how = f"ended with status {xvfb.returncode}" if ended else "did not answer within 20 s"
            raise XvfbStartError(f"Xvfb did not start on :{number} ({how}): " + " | ".join(said), ended)
    return xvfb, int(data.strip())


def start_free_xvfb(extra=(), log=None):
    """start_xvfb on a number well above the ones picked as "lowest free" (-displayfd) by the
    other X servers of this machine: a test that restarts its server must find the number still
    its own, and a server that ends must not leave a hole another run fills. A number in use
    makes Xvfb fail at once; another is tried."""
    import random
    for _ in range(50):
        try:
            return start_xvfb(random.randint(200, 5000), extra, log)
        except RuntimeError:
            continue
    raise RuntimeError("Xvfb did not start")


# What an X server on :N keeps in the shared /tmp (whatever TMPDIR says) and removes when it
# ends: its socket file /tmp/.X11-unix/XN, for a moment at each start and reset the keymap its
# xkbcomp child compiled (in /var/lib/xkb where the server may write, else /tmp), and, started
# without -displayfd, a lock file naming its pid. A server ended with SIGKILL leaves them, so the
# tests end theirs with SIGTERM (stop_xvfb), and where a test kills one as a crash would
# (kill_xvfb), they remove its files themselves afterwards.
#
# With -displayfd (as every server of the tests is started) a server takes no lock file: a
# number is in use while a server is bound to its abstract socket name (the same path after a
# zero byte), and a new server binds that name before it replaces the socket file. So the name,
# bound by the test while no server runs (hold_display), keeps other servers off the number, and
# the files at it are the dead server's to remove.
def hold_display(number):
    """A socket bound to the abstract name of display :number (not listening: a client is
    refused, as by no server at all), which keeps other servers off the number until closed; None
    when a server (or another holder) has the number."""
    holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    try:
        holder.bind(f"\0/tmp/.X11-unix/X{number}")
    except OSError:
        holder.close()
        return None
    return holder


def _bound_paths():
    """The socket files that a live socket of this network namespace is bound to."""
    with open("/proc/net/unix") as f:
        return {line.split()[-1] for line in f.read().splitlines()[1:] if len(line.split()) > 7}


def remove_xvfb_files(xvfb, number):
    """Removes what the ended server (a reaped Popen) on :number left, while the caller holds
    the number (hold_display): its socket file (unless a live socket of another program is bound
    to that path), its keymap and a lock file that names it."""
    sock = f"/tmp/.X11-unix/X{number}"
    if sock not in _bound_paths():
        Path(sock).unlink(missing_ok=True)
    keymaps = "/var/lib/xkb" if os.access("/var/lib/xkb", os.W_OK | os.X_OK) else "/tmp"
    Path(keymaps, f"server-{number}.xkm").unlink(missing_ok=True)
    lock = Path(f"/tmp/.X{number}-lock")
    with contextlib.suppress(OSError, ValueError):
        if int(lock.read_bytes()[:11].strip()) == xvfb.pid:
            lock.unlink()


def _descendants(pid):
    """The processes below `pid` (a server's xkbcomp, and a shell before it)."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            kids = [int(c) for t in os.listdir(f"/proc/{p}/task")
                    for c in Path(f"/proc/{p}/task/{t}/children").read_text().split()]
        except (OSError, ValueError):
            continue
        found += kids
        todo += kids
    return found


def _wait_gone(pid, timeout=30):
    """Until process `pid`, not a child of ours, has ended (a zombie has)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                return
        except (OSError, IndexError):
            return
        time.sleep(0.01)


def kill_xvfb(xvfb):
    """Ends the server at once (SIGKILL), as when it crashes, and its xkbcomp with it: that
    would otherwise write its keymap after the server's end. The server is stopped first, so that
    it starts no child between the look at its children and the kill. Its files stay, as a crash
    leaves them (remove_xvfb_files)."""
    if xvfb.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.kill(xvfb.pid, signal.SIGSTOP)
        below = _descendants(xvfb.pid)
        xvfb.kill()
        for p in below:
            with contextlib.suppress(ProcessLookupError):
                os.kill(p, signal.SIGKILL)
        for p in below:
            _wait_gone(p)
    xvfb.wait()


def stop_xvfb(xvfb, number, timeout=30):
    """Ends a server of the tests so that it removes its own files: SIGTERM (and SIGCONT, for
    one a test stopped), then waits for it. What a server left that did not end so (killed at
    the end of the wait, or before it took SIGTERM) is removed, unless another server has taken
    the number meanwhile."""
    if xvfb.poll() is None:
        xvfb.send_signal(signal.SIGTERM)
        xvfb.send_signal(signal.SIGCONT)
        try:
            xvfb.wait(timeout)
        except subprocess.TimeoutExpired:
            kill_xvfb(xvfb)
    xvfb.wait()
    if xvfb.returncode >= 0:
        return
    holder = hold_display(number)
    if holder:
        with holder:
            remove_xvfb_files(xvfb, number)


def wm_announced(env, wm, timeout=60):
    """Waits until the window manager `wm` owns the screen (_NET_SUPPORTING_WM_CHECK on the root
    window). RuntimeError when it ends first, with its status, or does not within timeout."""
    deadline = time.monotonic() + timeout
    while True:
        if wm.poll() is not None:
            raise RuntimeError(f"openbox ended with status {wm.returncode}")
        r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True)
        if b"window id" in r.stdout:
            return
        if time.monotonic() > deadline:
            raise RuntimeError("openbox did not start")
        time.sleep(0.05)


def start_openbox(display_name, env, server, ready, attempts=4):
    """openbox on the display; returns its process once ready(wm) returned (it raises
    RuntimeError when what it waits for does not come).

    An X server resets when its last client leaves, and refuses connections meanwhile. A window
    manager that failed to start, or the short-lived clients that watch it, must not leave the
    server resetting just as the next attempt connects: a connection of ours stays open until
    the window manager runs. On a loaded machine openbox now and then gives up while starting:
    it is started again, up to `attempts` times, unless the server (`server`) has ended. Each
    failure is printed with the end of what openbox wrote to its standard error, and the last
    one is raised so."""
    import tempfile
    holder = XConnection(display_name)
    try:
        for attempt in range(attempts):
            said = tempfile.TemporaryFile()
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=said)
            try:
                ready(wm)
                said.close()
                return wm
            except RuntimeError as e:
                if wm.poll() is None:
                    wm.kill()
                wm.wait()
                said.seek(0)
                lines = said.read().decode(errors="replace").strip().splitlines()[-6:]
                said.close()
                message = f"{e} (attempt {attempt + 1}; openbox said: {' | '.join(lines) or 'nothing'})"
                print(message, flush=True)
                if attempt == attempts - 1 or server.poll() is not None:
                    raise RuntimeError(message) from None
    finally:
        holder.close()


class Display:
    """A test display: Xvfb, openbox and, for the "xcompmgr" desktop, a compositing manager.

    kill_server() ends the X server as a crash would (and the clients of the desktop with it);
    start_server() brings up a new server with the same desktop on the same display number."""

    def __init__(self, number: int, home, desktop: str):
        self.number = number
        self.name = f":{number}"
        self.desktop = desktop
        self._home = home
        self._procs = []
        self._hold = None  # the number, held while no server of ours runs on it

    @property
    def server(self):
        return self._procs[-1] if self._procs else None

    def _start_desktop(self, xvfb):
        env = dict(self._home.env, DISPLAY=self.name)

        def ready(wm):
            # Until the window manager owns the screen, then until it acts on a map request: it
            # announces itself before it has finished starting.
            wm_announced(env, wm)
            if not wm_maps_a_probe(self.name, 60, lambda: wm.poll() is None):
                raise RuntimeError("openbox did not map a window")
        wm = start_openbox(self.name, env, xvfb, ready)
        procs = [wm]
        if self.desktop == "xcompmgr":
            cm = subprocess.Popen(["xcompmgr"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(cm)
            # The compositing manager owns the _NET_WM_CM_S0 selection once it runs.
            deadline = time.monotonic() + 60
            while not cm_selection_owned(self.name):
                if cm.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("xcompmgr did not start")
                time.sleep(0.05)
        self._procs[:0] = procs
        self._procs.append(xvfb)

    def kill_server(self):
        """Ends the X server at once (SIGKILL), as when it crashes."""
        kill_xvfb(self.server)
        # The number stays held while no server runs: another server must not take it (our
        # clients would reconnect to that one). The socket file stays as a crash leaves it, for
        # the next server of the number to replace, or for stop() to remove.
        self._hold = hold_display(self.number)
        for p in self._procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def start_server(self):
        """A new Xvfb with the same desktop on the same display number. A server that ends at
        once (its address still taken, say by a listening socket of the killed one not yet
        closed) is started again for up to 30 s, saying what it printed each time."""
        deadline = time.monotonic() + 30
        if self._hold:
            self._hold.close()
            self._hold = None
        while True:
            try:
                xvfb, _ = start_xvfb(self.number)
                break
            except XvfbStartError as e:
                if not e.ended or time.monotonic() > deadline:
                    raise
                print(f"{e}; starting it again", flush=True)
                time.sleep(0.5)
        try:
            self._start_desktop(xvfb)
        except BaseException:
            self._procs.append(xvfb)  # for stop()
            raise

    def stop(self):
        for p in self._procs[:-1]:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        # Of the servers, only the last can have left files: each before it was killed, and
        # the next one on the number replaced its socket and keymap.
        if self._hold:
            with self._hold:
                remove_xvfb_files(self.server, self.number)
            self._hold = None
        elif self.server:
            stop_xvfb(self.server, self.number)


def start_display(home, desktop="openbox"):
    """A Display on a fresh Xvfb with its desktop running; everything is ended if it fails."""
    xvfb, n = start_free_xvfb()
    d = Display(n, home, desktop)
    try:
        d._start_desktop(xvfb)
    except BaseException:
        d._procs.append(xvfb)
        d.stop()
        raise
    return d


@pytest.fixture
def xdisplay(home, request):
    """A fresh Xvfb display with openbox; sets DISPLAY in home.env. Parametrized indirectly with
    "xcompmgr", the desktop also runs a compositing manager (transparent windows, and the
    overlays park by opacity)."""
    d = start_display(home, getattr(request, "param", "openbox"))
    home.env["DISPLAY"] = d.name
    yield d
    d.stop()


# Module-level marker for the window tests that run on both desktops:
#   pytestmark = BOTH_DESKTOPS
BOTH_DESKTOPS = pytest.mark.parametrize("xdisplay", ["openbox", "xcompmgr"], indirect=True)


# ---------------------------------------------------------------------------------------------
# Desktop fixtures: a real X client to paste into, and a driver for the clipboard operations.

TOOLS_DIR = SOURCE_DIR / "tests" / "tools"


def build_preload_shim(source_name, out_dir):
    """Compiles tests/tools/<source_name> into a preload library in out_dir; returns its path."""
    shim = Path(out_dir) / (Path(source_name).stem + ".so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(shim), str(TOOLS_DIR / source_name), "-ldl"],
                   check=True)
    return shim
BUILD_DIR = Path(os.environ.get("VY_BUILD_DIR") or SOURCE_DIR / "build")


@pytest.fixture(scope="session")
def paste_target_bin(tmp_path_factory):
    """tests/tools/paste_target.c compiled once per test session (cc, libX11)."""
    out = tmp_path_factory.mktemp("paste-target") / "paste_target"
    subprocess.run(["cc", "-O1", "-o", str(out), str(TOOLS_DIR / "paste_target.c"), "-lX11"], check=True)
    return out


class PasteTarget:
    """A running paste target window (tests/tools/paste_target.c) and what it has received.

    window_id: its X window id in decimal (as "xdotool getactivewindow" prints it, without the
    line feed); received(): the CLIPBOARD texts it got on ctrl+v / ctrl+shift+v, oldest first;
    pastes(): the same as (chord, bytes) pairs; typed(): the text of ordinary key presses
    (slow typing); focus_count(): how often it got the focus; clicks(): mouse button presses
    it got; wait_received(n): waits until n pastes arrived and returns received()."""

    def __init__(self, binary: Path, home: "Home", title: str, focus_child=False, dialog_for=None, await_focus=True,
                 mode=None, env=None):
        self.record = home.root / f"paste-target-{title.replace(' ', '_')}-{time.monotonic_ns()}.rec"
        self.record.touch()
        self.title = title
        mode = [mode] if mode else ["child"] if focus_child else [f"dialog-for={dialog_for}"] if dialog_for else []
        self.proc = subprocess.Popen([str(binary), str(self.record), title, *mode],
                                     env={**home.env, **(env or {})},
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env = dict(home.env)
        self.window_id = None
        deadline = time.monotonic() + 10
        while self.window_id is None and time.monotonic() < deadline:
            for kind, arg, _ in self._records():
                if kind == "window":
                    self.window_id = arg
            if self.proc.poll() is not None:
                raise RuntimeError("paste target exited")
            time.sleep(0.02)
        if self.window_id is None:
            raise RuntimeError("paste target window did not appear")
        if not await_focus:
            # A window manager that gives no window the focus: the window is shown, that is all.
            if not self._wait(self.shown, 30):
                raise RuntimeError("the window manager did not show the paste target")
            return
        if not self._wait(lambda: self.focus_count() > 0, 3):
            subprocess.run(["xdotool", "windowactivate", "--sync", self.window_id], env=self.env,
                           capture_output=True, timeout=10)
            if not self._wait(lambda: self.focus_count() > 0, 5):
                raise RuntimeError("paste target did not get the focus")
        # The window manager names the active window once it has taken the focus change in, a
        # moment after the window got it (longer on a busy machine): a program started before
        # that finds no window to paste back into.
        if not self._wait(self.has_focus, 30):
            raise RuntimeError("the window manager did not make the paste target the active window")

    def shown(self):
        r = subprocess.run(["xwininfo", "-id", self.window_id], env=self.env, capture_output=True, text=True,
                           timeout=10)
        return "Map State: IsViewable" in r.stdout

    def _records(self):
        data = self.record.read_bytes()
        out, pos = [], 0
        while True:
            nl = data.find(b"\n", pos)
            if nl < 0:
                break
            words = data[pos:nl].decode().split(" ")
            pos = nl + 1
            kind = words[0]
            if kind in ("paste", "type"):
                n = int(words[-1])
                if len(data) < pos + n + 1:
                    break  # record still being written
                payload, pos = data[pos:pos + n], pos + n + 1
                out.append((kind, words[1] if kind == "paste" else "", payload))
            else:
                out.append((kind, words[1] if len(words) > 1 else "", b""))
        return out

    @staticmethod
    def _wait(pred, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return True
            time.sleep(0.02)
        return pred()

    def pastes(self):
        return [(arg, payload) for kind, arg, payload in self._records() if kind == "paste"]

    def received(self):
        return [payload.decode("utf-8", "surrogateescape") for _, payload in self.pastes()]

    def nopastes(self):
        return [arg for kind, arg, _ in self._records() if kind == "nopaste"]

    def delayed_keys(self):
        """Paste chords whose fetch is still to come or came later (PASTE_DELAY_MS)."""
        return [arg for kind, arg, _ in self._records() if kind == "keyed"]

    def ignored_keys(self):
        """Paste chords that came to a window that never fetches (PASTE_NEVER=1)."""
        return [arg for kind, arg, _ in self._records() if kind == "key"]

    def typed(self):
        return b"".join(p for kind, _, p in self._records() if kind == "type").decode("utf-8", "surrogateescape")

    def focus_count(self):
        return sum(1 for kind, _, _ in self._records() if kind == "focus")

    def clicks(self):
        return sum(1 for kind, _, _ in self._records() if kind == "click")

    def wait_received(self, n=1, timeout=10):
        self._wait(lambda: len(self.pastes()) >= n, timeout)
        return self.received()

    def wait_typed(self, text, timeout=15):
        self._wait(lambda: self.typed() == text, timeout)
        return self.typed()

    def has_focus(self):
        r = subprocess.run(["xdotool", "getactivewindow"], env=self.env, capture_output=True, timeout=10)
        return r.stdout.strip().decode() == self.window_id

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def paste_targets(xdisplay, home, paste_target_bin):
    """Factory: paste_targets("title") starts one more paste target window on the test display,
    waits until it has the focus and returns its PasteTarget. All are stopped at the end. With
    focus_child=True the window passes the focus on to a child window of its own; with
    dialog_for=<id> it is a modal dialog of that window; with await_focus=False it only waits
    until the window is shown (for window managers that give no window the focus). env adds to
    its environment: PASTE_DELAY_MS=<n> (it fetches the clipboard n ms after its key) or
    PASTE_NEVER=1 (it never fetches)."""
    started = []

    def start(title="paste target", focus_child=False, dialog_for=None, await_focus=True, mode=None, env=None):
        t = PasteTarget(paste_target_bin, home, title, focus_child, dialog_for, await_focus, mode, env)
        started.append(t)
        return t

    yield start
    for t in started:
        t.stop()


@pytest.fixture
def paste_target(paste_targets):
    """One focused paste target window on the test display (see PasteTarget)."""
    return paste_targets("paste target")


@pytest.fixture(scope="session")
def clip_tools(tmp_path_factory):
    """tests/tools/clip_owner.c and clip_manager.c compiled once per session: {name: path}."""
    out = tmp_path_factory.mktemp("clip-tools")
    built = {}
    for name, libs in (("clip_owner", ["-lX11"]), ("clip_manager", ["-lX11", "-lXfixes"])):
        built[name] = out / name
        subprocess.run(["cc", "-O1", "-o", str(built[name]), str(TOOLS_DIR / f"{name}.c"), *libs], check=True)
    return built


@pytest.fixture(scope="session")
def desktop_driver_bin():
    """tests/tools/desktop_driver.cpp, built with the project (and its sanitizers, if any)."""
    out = BUILD_DIR / "tests" / "tools" / "desktop_driver"
    assert out.exists(), f"test tool missing: {out}"
    return out


class DriverResult:
    def __init__(self, proc):
        first, _, rest = proc.stdout.partition(b"\n")
        self.status = first.decode()   # "ok", "absent" or "error <Name>"
        self.payload = rest            # text result, raw bytes
        self.stderr = proc.stderr.decode("utf-8", "replace")
        self.returncode = proc.returncode


@pytest.fixture
def desktop(home, desktop_driver_bin):
    """Runs one clipboard/paste operation through tests/tools/desktop_driver.cpp in home.env:
    desktop.run("paste-text", window_id, input=b"text") -> DriverResult."""
    class Runner:
        @staticmethod
        def run(cmd, *args, input=b"", env=None, timeout=60, prefix=()):
            e = dict(home.env)
            if env:
                e.update(env)
            p = subprocess.run([*prefix, str(desktop_driver_bin), cmd, *args], input=input, env=e,
                               capture_output=True, timeout=timeout, cwd=str(home.root))
            assert p.returncode == 0, p.stderr
            return DriverResult(p)

        @staticmethod
        def clipboard():
            """What another client reads from CLIPBOARD now (None when nobody offers text)."""
            r = subprocess.run(["timeout", "5", "xclip", "-selection", "clipboard", "-o"], env=home.env,
                               capture_output=True)
            return r.stdout if r.returncode == 0 else None

        @staticmethod
        def set_clipboard(data: bytes):
            subprocess.run(["xclip", "-selection", "clipboard"], input=data, env=home.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=10)

    return Runner()


# ---------------------------------------------------------------------------------------------
# One-shot modes: the tone recognizer model, a microphone that plays a raw file through the
# real ALSA file plugin, and the program running a mode in the background.

MODELS_DIR = SOURCE_DIR / "tests" / "models"


@pytest.fixture(scope="session")
def tone_model_dir(tmp_path_factory):
    """tests/models/tone_model.py --write-model: DIR/model.onnx and DIR/vocab.txt."""
    out = tmp_path_factory.mktemp("tone-model")
    subprocess.run(["/usr/bin/python3", str(MODELS_DIR / "tone_model.py"), "--write-model", str(out)],
                   check=True, timeout=120)
    return out


def tone_samples(text):
    """The tone model's audio for a text, as float32 little-endian bytes at 16 kHz."""
    r = subprocess.run(["/usr/bin/python3", "-c",
                        "import sys; sys.path.insert(0, sys.argv[1]); import tone_model; "
                        "sys.stdout.buffer.write(tone_model.synth(sys.argv[2]).astype('<f4').tobytes())",
                        str(MODELS_DIR), text], check=True, capture_output=True, timeout=60)
    return r.stdout


def install_mic(home, pcm: bytes, pad_seconds=120.0, rate=16000):
    """Writes the ALSA device "testmic" into the test HOME's .asoundrc: it plays `pcm` (float32
    LE mono) followed by silence; past the end of the file the plugin returns garbage, hence
    the padding. Returns the path of the raw file."""
    raw = home.root / "mic.raw"
    raw.write_bytes(pcm + b"\0" * (4 * int(pad_seconds * rate)))
    (home.home / ".asoundrc").write_text(
        'pcm.testmic { type file slave.pcm "null" file "/dev/null" '
        f'infile "{raw}" format "raw" }}\n')
    return raw


class Background:
    """The program running one mode in the background, standard error in a file."""

    def __init__(self, home, *args, env=None):
        self.home = home
        self.log_path = home.root / f"run-{time.monotonic_ns()}.log"
        e = dict(home.env)
        if env:
            e.update(env)
        self.env = e
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([VY_BIN, *args], env=e, stdout=subprocess.PIPE, stderr=self._log,
                                     cwd=str(home.root))
        self.stdout = b""

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def window(self, title, timeout=60):
        """Waits until a window with exactly this title exists; returns its id (decimal)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], env=self.env,
                               capture_output=True, text=True)
            ids = r.stdout.split()
            if ids:
                return ids[0]
            if self.proc.poll() is not None:
                raise AssertionError(f"ended ({self.proc.returncode}) before window {title!r}:\n{self.log()}")
            time.sleep(0.05)
        raise AssertionError(f"no window {title!r}:\n{self.log()}")

    def wait_log(self, text, timeout=30):
        """Waits until the log holds the text."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        assert text in self.log(), f"no {text!r} in:\n{self.log()}"

    def key_to(self, wid, key, timeout=5):
        """Presses a key once the window has the focus (activating it if it did not get it)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = subprocess.run(["xdotool", "getactivewindow"], env=self.env, capture_output=True, text=True)
            if r.stdout.strip() == wid:
                break
            time.sleep(0.05)
        else:
            subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=self.env, capture_output=True,
                           timeout=10)
        # The window manager marks the window active a moment before the server's input focus
        # has surely moved; a key sent into that gap would go elsewhere.
        time.sleep(0.2)
        subprocess.run(["xdotool", "key", key], env=self.env, check=True, capture_output=True, timeout=10)

    def finish(self, timeout=60):
        try:
            out, _ = self.proc.communicate(timeout=timeout)
            self.stdout += out or b""
            assert_own_status(self.proc.returncode, f"{' '.join(map(str, self.proc.args))}:\n{self.log()}\n")
        except subprocess.TimeoutExpired:
            focus = subprocess.run(["xdotool", "getwindowfocus", "getactivewindow"], env=self.env,
                                   capture_output=True, text=True).stdout.split()
            raise AssertionError(f"still running after {timeout} s (focus, active: {focus}):\n{self.log()}") from None
        finally:
            self.stop()
        return self.proc.returncode

    def stop(self):
        if self._log.closed:
            return
        if self.proc.poll() is None:
            self.proc.kill()
        out, _ = self.proc.communicate()
        self.stdout += out or b""
        self._log.close()


@pytest.fixture
def background(home):
    """Factory: background(*args) starts the program in home.env; every run is stopped at the end."""
    runs = []

    def start(*args, env=None):
        b = Background(home, *args, env=env)
        runs.append(b)
        return b

    yield start
    for b in runs:
        b.stop()


def read_wav_f32(path):
    """Samples of a 32-bit float mono WAV as bytes, with its sample rate."""
    import struct
    data = Path(path).read_bytes()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    pos, rate, body = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"fmt ":
            fmt, channels, rate = struct.unpack("<HHI", data[pos + 8:pos + 16])
            bits = struct.unpack("<H", data[pos + 22:pos + 24])[0]
            assert (fmt, channels, bits) in ((3, 1, 32), (0xFFFE, 1, 32))
        elif cid == b"data":
            body = data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    return body, rate


def xclip_set(home, data: bytes):
    """Puts bytes on CLIPBOARD as another client would."""
    subprocess.run(["xclip", "-selection", "clipboard"], input=data, env=home.env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)


def xclip_get(home):
    """What another client reads from CLIPBOARD now (None when nobody offers text)."""
    r = subprocess.run(["timeout", "5", "xclip", "-selection", "clipboard", "-o"], env=home.env, capture_output=True)
    return r.stdout if r.returncode == 0 else None


def history_files(home):
    """File names in the default audio history folder, sorted; the folder's lock file (".lock",
    made by the first file that lands after its capture) aside."""
    d = home.data / "audio-history"
    return sorted(p.name for p in d.iterdir() if p.name != ".lock") if d.exists() else []


def mic_position(pid, raw):
    """How many bytes of the microphone's file the process has read (the file device's read
    offset), None while it has not opened it. A process may hold the device open twice (the
    daemon's warm microphone beside an action's own): the one read furthest counts."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    best = None
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != str(raw):
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                for line in f:
                    if line.startswith("pos:"):
                        best = max(best or 0, int(line.split()[1]))
        except OSError:
            continue
    return best


def record_with(background, title, seconds, *args, key="Return", env=None, rate=16000):
    """Runs the program with args, waits for the overlay titled `title`, lets the recording read
    `seconds` of the microphone's file (install_mic), presses the key and waits for the end.
    Returns (exit status, run)."""
    run = background(*args, env=env)
    wid = run.window(title)
    # The overlay's opening frames poll the window without looking at keys: a key that arrives
    # before the first of them is gone. After it, the next poll keeps a key for the loop.
    run.wait_log("info: overlay warmup frame ok")
    # The loop reads a fifteenth of a second per frame, as fast as its frames go (about twice
    # real time, slower on a loaded machine): wait until the device has read the audio the
    # test needs, going by the read offset of its file.
    wait_mic_read(run, seconds, rate)
    run.key_to(wid, key)
    return run.finish(), run


def wait_mic_read(run, seconds, rate=16000, raw=None):
    """Waits until the run has read `seconds` of audio from the microphone's file (install_mic's
    unless `raw` names another), counted from the file's start."""
    raw = raw or run.home.root / "mic.raw"
    want = int(seconds * rate) * 4
    deadline = time.monotonic() + 120
    while (mic_position(run.proc.pid, raw) or 0) < want:
        assert run.proc.poll() is None, f"ended ({run.proc.returncode}) while recording:\n{run.log()}"
        assert time.monotonic() < deadline, f"the microphone's file was not read to {want} bytes:\n{run.log()}"
        time.sleep(0.02)


@contextlib.contextmanager
def small_disk(path):
    """A 64 KiB tmpfs at the folder (root only), unmounted afterwards."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    path.mkdir(parents=True, exist_ok=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(path)]).returncode != 0:
        pytest.skip("tmpfs cannot be mounted here")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=True)


def fill(folder):
    """Takes every free byte of the file system."""
    with open(folder / "filler", "wb", buffering=0) as f:
        for chunk in (4096, 1):
            try:
                while f.write(b"f" * chunk):
                    pass
            except OSError as e:
                assert e.errno == errno.ENOSPC
