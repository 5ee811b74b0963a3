"""A window opens at every start on a server that answers.

Before its first connection the program asks the X server a question of its own, so that a stop
can end a start on a frozen server. A question that got through the server's set-up and then hung
up left a server with no other client to reset itself, and the real connection that arrived
meanwhile was dropped: about one start in a hundred on a fresh server ended with "Failed to open
display". The server's audit trail shows that cause at every start: from the program's first
client the server counts until its window is drawn, the server must never be left with none.
The race itself needs many starts to show, on servers that nothing else is connected to: the
test opens the settings window 100 times, three at a time, each on an Xvfb of its own. Both
watch for the window through the server's frame buffer file (-fbdir) instead of through an X
client of their own, which would keep the server from resetting.
"""
import ctypes
import mmap
import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import VY_BIN, Home, start_free_xvfb, stop_xvfb

STARTS = 100
SIDE_BY_SIDE = 3
WIDTH, HEIGHT = 1280, 800


def _middle_row(fb_path):
    """The bytes of the screen's middle row in Xvfb's frame buffer file (an XWD image: a header,
    a colour map, then 32-bit pixels); the root window is black (-br) until something draws."""
    with open(fb_path, "rb") as f:
        mm = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
    header_size, ncolors = struct.unpack(">I", mm[0:4])[0], struct.unpack(">I", mm[76:80])[0]
    bytes_per_line = struct.unpack(">I", mm[48:52])[0]
    start = header_size + ncolors * 12 + bytes_per_line * (HEIGHT // 2)
    return mm, start, start + bytes_per_line


def one_start(root: Path, extra=(), deadline_s=120, prepare=None, on_drawn=None):
    """Starts the settings window on a fresh server (Xvfb with the `extra` arguments, then
    prepare(number) when given); None when its window was drawn, else what went wrong (the
    program's status and what it said). on_drawn(text), when given, gets what the server has
    printed by the time the window is drawn, while the program still runs."""
    fbdir = root / "fb"
    fbdir.mkdir()
    server_log = root / "xvfb.log"
    xvfb, number = start_free_xvfb(("-br", "-fbdir", str(fbdir), *extra), log=server_log)
    try:
        if prepare:
            prepare(number)
        home = Home(root)
        home.env["DISPLAY"] = f":{number}"
        mm, lo, hi = _middle_row(fbdir / "Xvfb_screen0")
        blank = bytes(hi - lo)
        with open(root / "err", "wb") as err:
            proc = subprocess.Popen([VY_BIN], env=home.env, stdout=subprocess.DEVNULL, stderr=err,
                                    cwd=str(root))
            try:
                drawn = False
                deadline = time.monotonic() + deadline_s
                while proc.poll() is None and time.monotonic() < deadline:
                    if mm[lo:hi] != blank:
                        drawn = True
                        if on_drawn:
                            on_drawn(server_log.read_text(errors="replace"))
                        break
                    time.sleep(0.02)
            finally:
                if proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                mm.close()
        if drawn:
            return None
        said = (root / "err").read_text(errors="replace").strip()
        how = f"no window within {deadline_s} s" if proc.returncode == -signal.SIGTERM else f"status {proc.returncode}"
        return f"{how}: {said}"
    finally:
        stop_xvfb(xvfb, number)


def _sanitizer_build():
    cache = Path(os.environ.get("VY_BUILD_DIR", "/nonexistent")) / "CMakeCache.txt"
    return cache.exists() and "VY_SANITIZE:BOOL=ON" in cache.read_text(errors="replace")


_AUDITED_CLIENT = re.compile(r": client (\d+) (connected|disconnected)")


def test_the_server_keeps_a_client_of_the_program_until_its_window_is_drawn(tmp_path):
    """With -audit 4 the server prints each client it counts ("client N connected") and each that
    leaves ("client N disconnected"); a connection it turns away during set-up is never counted,
    and its leaving resets nothing. Once the program's first client is counted, one must stay
    until the window is drawn: a server left with none resets and drops the connections still
    being set up."""
    printed = []
    failure = one_start(tmp_path, ("-audit", "4"), on_drawn=printed.append)
    assert failure is None, failure
    counted, left_empty = set(), []
    for line in printed[0].splitlines():
        m = _AUDITED_CLIENT.search(line)
        if not m:
            continue
        client, what = m.groups()
        if what == "connected":
            counted.add(client)
        elif client in counted:
            counted.discard(client)
            if not counted:
                left_empty.append(line)
    assert counted, f"the server counted no client of the window:\n{printed[0]}"
    assert not left_empty, f"the server was left with no client before the window was drawn:\n{printed[0]}"


@pytest.mark.skipif(_sanitizer_build(), reason="a race between the processes' X connections, which the "
                    "sanitizers do not watch; 100 instrumented starts would cost minutes for nothing more")
def test_the_settings_window_opens_at_every_start_on_fresh_servers(tmp_path):
    failures, errors = [], []
    left = [STARTS]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if left[0] == 0 or errors:
                    return
                left[0] -= 1
            try:
                with tempfile.TemporaryDirectory(dir=tmp_path) as d:
                    failure = one_start(Path(d))
            except Exception as e:  # noqa: BLE001 - a broken start of the test itself fails it
                with lock:
                    errors.append(repr(e))
                return
            if failure:
                with lock:
                    failures.append(failure)

    threads = [threading.Thread(target=worker) for _ in range(SIDE_BY_SIDE)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert not failures, f"{len(failures)} of {STARTS} starts opened no window; the first:\n{failures[0]}"


def _socket_path(number):
    return f"/tmp/.X11-unix/X{number}"


def test_the_question_goes_where_the_connection_goes(tmp_path):
    """Xlib's connection goes to the display's abstract socket first and to the socket file only
    when no abstract one listens. Here the server listens on the abstract name only, and the file
    of the same name belongs to a listener that never answers (as a stopped or dead-locked server
    would, or another server that took the file): the question must reach the server the window
    will talk to, not wait on the file."""
    os.makedirs("/tmp/.X11-unix", exist_ok=True)
    squatter = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    holder = []

    def squat_file_of(number):
        # A socket file at the name is one a server of this number left behind when it was
        # killed: the number is ours now (Xvfb holds its lock), and so is the name.
        path = _socket_path(number)
        if os.path.lexists(path):
            os.unlink(path)
        squatter.bind(path)
        squatter.listen(64)
        holder.append(path)

    # The server is started first (it takes a number with no abstract socket, and would remove
    # a file it finds in its way), then the file is taken.
    try:
        failure = one_start(tmp_path, ("-nolisten", "unix"), deadline_s=60, prepare=squat_file_of)
    finally:
        squatter.close()
        for path in holder:
            os.unlink(path)
    assert failure is None, failure


class _DroppingDisplay:
    """A display whose "server" takes each connection and drops it before answering, as a server
    that resets does: the asker's bytes are left unread, so closing resets the connection."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for _ in range(100):
            self.number = random.randint(200, 5000)
            if os.path.exists(_socket_path(self.number)):
                continue
            try:
                self.listener.bind(f"\0{_socket_path(self.number)}")
                break
            except OSError:
                continue
        self.listener.listen(16)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._drop_each)
        self.thread.start()

    def _drop_each(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.listener], [], [], 0.1)
            if ready:
                conn, _ = self.listener.accept()
                select.select([conn], [], [], 10)
                conn.close()

    def close(self):
        self.stop.set()
        self.thread.join()
        self.listener.close()


class _AuthorizingServer:
    """An Xvfb that lets in only clients with its cookie; the program is given none."""

    def __init__(self, root: Path):
        # An authority file of one entry (family, address, display number, name, data; each but
        # the family with a 16-bit length before it): the server takes the cookie, whatever the
        # entry's address and number.
        self.auth = root / "server-auth"
        fields = (b"localhost", b"0", b"MIT-MAGIC-COOKIE-1", os.urandom(16))
        self.auth.write_bytes(struct.pack(">H", 256) + b"".join(struct.pack(">H", len(f)) + f for f in fields))
        self.xvfb, self.number = start_free_xvfb(("-auth", str(self.auth)))
        (root / "empty-auth").write_bytes(b"")
        self.env = {"XAUTHORITY": str(root / "empty-auth")}

    def close(self):
        stop_xvfb(self.xvfb, self.number)


class _FullServer:
    """An Xvfb whose every client slot is taken."""

    def __init__(self):
        self.xvfb, self.number = start_free_xvfb(("-maxclients", "64"))
        self._x11 = ctypes.CDLL("libX11.so.6")
        self._x11.XOpenDisplay.restype = ctypes.c_void_p
        self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.held = []
        while len(self.held) < 600:
            dpy = self._x11.XOpenDisplay(f":{self.number}".encode())
            if not dpy:
                break
            self.held.append(dpy)
        self.env = {}

    def close(self):
        stop_xvfb(self.xvfb, self.number)


SERVERS = {"dropped": lambda root: _DroppingDisplay(), "not-authorized": _AuthorizingServer,
           "full": lambda root: _FullServer(), "unparsable": lambda root: None}


@pytest.mark.parametrize("case", list(SERVERS))
def test_a_window_connection_that_fails_says_why(home, tmp_path, case):
    """The failure's line carries the system's error where the connection's socket met one (a
    server that drops it), and none where errno is only what Xlib happened to leave: a server that
    refuses the client (Xlib prints the server's reason; a lookup of the authority file left
    "No such file or directory", a read that found nothing yet "Resource temporarily unavailable")
    or a display name Xlib cannot parse (a locale lookup's error)."""
    server = SERVERS[case](tmp_path)
    display = f":{server.number}" if server else "no-such-display"
    try:
        r = home.run(env={"DISPLAY": display, **(getattr(server, "env", {}))}, timeout=60)
    finally:
        if server:
            server.close()
    err = r.stderr.decode(errors="replace")
    assert r.returncode == 1, err
    line = f"warning: toolkit: X11: Failed to open display {display}"
    if case == "dropped":
        assert f"{line} (last system error: Connection reset by peer)\n" in err, err
    else:
        assert f"{line}\n" in err, err
    if case == "not-authorized":
        assert "Authorization required" in err, err
    if case == "full":
        assert "Maximum number of clients reached" in err, err
