#!/usr/bin/env python3
"""A one-shot window's start: from the program's start to its first window shown (viewable to
another X client, its VisibilityNotify), for the snippets pick list and the settings window, on
one Xvfb + window manager. Several executables are compared run by run, taken in turn, so that
the machine's load falls on each alike. Each run has a fresh HOME; the program is ended with
SIGTERM once its window shows. Prints each executable's median and range in ms.

Use: /usr/bin/python3 bench/window_start.py [--bin PATH]... [--runs N] [--only snippets,settings]
                                            [--desktop openbox|lwm]
"""
import argparse
import ctypes
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
MODES = {"snippets": ["--snippets"], "settings": ["--gui"]}

CREATE_NOTIFY, VISIBILITY_NOTIFY = 16, 15
SUBSTRUCTURE_NOTIFY, VISIBILITY_CHANGE = 1 << 19, 1 << 16
FULLY_OBSCURED = 2


class Watcher:
    """A bare Xlib client told when a new top-level window (or its frame) becomes viewable."""

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        vp, ul = ctypes.c_void_p, ctypes.c_ulong
        x.XOpenDisplay.restype = vp
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ul
        x.XDefaultRootWindow.argtypes = [vp]
        x.XSelectInput.argtypes = [vp, ul, ctypes.c_long]
        x.XNextEvent.argtypes = [vp, vp]
        for name in ("XPending", "XConnectionNumber", "XCloseDisplay"):
            getattr(x, name).argtypes = [vp]
        x.XSync.argtypes = [vp, ctypes.c_int]
        # A window can be gone before it is watched (the program's hidden 1x1 renderer probe):
        # Xlib's default handler would end this process on the BadWindow.
        self._on_error = ctypes.CFUNCTYPE(ctypes.c_int, vp, vp)(lambda dpy, ev: 0)
        x.XSetErrorHandler(self._on_error)
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        x.XSelectInput(self.dpy, x.XDefaultRootWindow(self.dpy), SUBSTRUCTURE_NOTIFY)
        x.XSync(self.dpy, 0)
        self.event = ctypes.create_string_buffer(192)

    def drain(self):
        while self.x.XPending(self.dpy):
            self.x.XNextEvent(self.dpy, self.event)

    def wait_viewable(self, proc, timeout=60.0):
        """The monotonic time at which a window created from now on became viewable."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, self.event)
                kind = ctypes.c_int.from_buffer(self.event, 0).value
                if kind == CREATE_NOTIFY:
                    # XCreateWindowEvent: the new window after the parent.
                    window = ctypes.c_ulong.from_buffer(self.event, 40).value
                    self.x.XSelectInput(self.dpy, window, VISIBILITY_CHANGE)
                elif kind == VISIBILITY_NOTIFY and ctypes.c_int.from_buffer(self.event, 40).value != FULLY_OBSCURED:
                    return time.monotonic()
            if proc.poll() is not None:
                raise RuntimeError(f"the program ended ({proc.returncode}) before its window showed")
            select.select([self.x.XConnectionNumber(self.dpy)], [], [], 0.05)
        raise RuntimeError("no window showed")

    def close(self):
        self.x.XCloseDisplay(self.dpy)


def start_desktop(root, desktop):
    """Xvfb and the window manager; returns (display name, processes)."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(r)
    display = f":{number.decode().strip()}"
    env = dict(os.environ, DISPLAY=display, HOME=str(root))
    wm = subprocess.Popen([desktop] + (["--sm-disable"] if desktop == "openbox" else []), env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while b"window id" not in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                             capture_output=True).stdout:
        if time.monotonic() > deadline or wm.poll() is not None:
            raise RuntimeError(f"{desktop} did not start")
        time.sleep(0.05)
    time.sleep(1.0)  # the manager reads its configuration after it announces itself
    return display, [wm, xvfb]


def one_run(binary, args, display, root, watcher):
    home = Path(tempfile.mkdtemp(dir=root))
    env = dict(os.environ, HOME=str(home), DISPLAY=display, TMPDIR=str(home))
    env.pop("WAYLAND_DISPLAY", None)
    watcher.drain()
    t0 = time.monotonic()
    proc = subprocess.Popen([binary, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            cwd=str(home))
    try:
        shown = watcher.wait_viewable(proc)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)
    return (shown - t0) * 1000.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", help="an executable (default build/velmoranyorn); repeat to compare")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--only", default=",".join(MODES))
    ap.add_argument("--desktop", default="openbox", choices=["openbox", "lwm"])
    a = ap.parse_args()
    binaries = a.bin or [str(HERE.parent / "build" / "velmoranyorn")]
    root = Path(tempfile.mkdtemp(prefix="vy-window-start-"))
    procs = []
    try:
        display, procs = start_desktop(root, a.desktop)
        watcher = Watcher(display)
        for mode in a.only.split(","):
            times = {b: [] for b in binaries}
            for _ in range(a.runs):
                for b in binaries:
                    times[b].append(one_run(b, MODES[mode], display, root, watcher))
            for b in binaries:
                t = times[b]
                print(f"{mode} {b}: {statistics.median(t):.0f} ms ({min(t):.0f}-{max(t):.0f}), {len(t)} runs; "
                      f"load average {os.getloadavg()[0]:.1f}")
        watcher.close()
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
