"""A window opens at every start on a server that answers.

Before its first connection the program asks the X server a question of its own, so that a stop
can end a start on a frozen server. A question that got through the server's set-up and then hung
up left a server with no other client to reset itself, and the real connection that arrived
meanwhile was dropped: about one start in a hundred on a fresh server ended with "Failed to open
display". The fault needs many starts to show, on servers that nothing else is connected to: so
the test opens the settings window 300 times, three at a time, each on an Xvfb of its own, and
watches for the window through the server's frame buffer file (-fbdir) instead of through an X
client of its own, which would keep the server from resetting.
"""
import mmap
import os
import signal
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from conftest import VY_BIN, Home, start_free_xvfb

STARTS = 300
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


def one_start(root: Path):
    """Starts the settings window on a fresh server; None when its window was drawn, else what
    went wrong (the program's status and what it said)."""
    fbdir = root / "fb"
    fbdir.mkdir()
    xvfb, number = start_free_xvfb(("-br", "-fbdir", str(fbdir)))
    try:
        home = Home(root)
        home.env["DISPLAY"] = f":{number}"
        mm, lo, hi = _middle_row(fbdir / "Xvfb_screen0")
        blank = bytes(hi - lo)
        with open(root / "err", "wb") as err:
            proc = subprocess.Popen([VY_BIN], env=home.env, stdout=subprocess.DEVNULL, stderr=err,
                                    cwd=str(root))
            try:
                drawn = False
                deadline = time.monotonic() + 120
                while proc.poll() is None and time.monotonic() < deadline:
                    if mm[lo:hi] != blank:
                        drawn = True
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
        how = "no window within 120 s" if proc.returncode == -signal.SIGTERM else f"status {proc.returncode}"
        return f"{how}: {said}"
    finally:
        xvfb.kill()
        xvfb.wait()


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
