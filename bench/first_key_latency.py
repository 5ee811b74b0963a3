#!/usr/bin/python3
"""First-key latency of the windows at 1920x1080: a key press to the first changed pixel.

Runs the real executable on its own Xvfb display (1920x1080x24, openbox, Mesa's software
renderer) with a temporary HOME. Scenarios, each in a fresh process on a fresh display:

  settings  the settings window, keys F3 and F1 in turn (the tab switch redraws the navigation
            bar and the content)
  player    the standalone player (--player, no tracks), keys "/" and Escape in turn (the query
            box takes and leaves the focus)

A first pair of presses finds where the window changes (the topmost changed pixel, and a
240x40 box around it, away from a blinking caret). Each measured press: the box is read with
XGetImage before the key, the key is sent with a raw XTEST event, and the box is read again in
a tight loop until a pixel differs. "idle": the press comes after the window has had no input
for --idle seconds (it has dropped to its idle rate); "active": 150 ms after the previous press
(the window runs at its active rate). Reports every press, then the median and the range.

    bench/first_key_latency.py [--bin build/velmoranyorn] [--presses 7] [--idle 2]
                               [--only settings,player]
"""
import argparse
import ctypes
import ctypes.util
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from window_idle_cpu import end_program, find_window, start_display, stop, xdo  # noqa: E402

import os  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402

X = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
XT = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst"))


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


X.XOpenDisplay.restype = ctypes.c_void_p
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XDefaultRootWindow.restype = ctypes.c_ulong
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X.XGetImage.restype = ctypes.POINTER(XImage)
X.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                        ctypes.c_ulong, ctypes.c_int]
X.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
X.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
X.XKeysymToKeycode.restype = ctypes.c_ubyte
X.XStringToKeysym.argtypes = [ctypes.c_char_p]
X.XStringToKeysym.restype = ctypes.c_ulong
X.XFlush.argtypes = [ctypes.c_void_p]
XT.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class Screen:
    def __init__(self, display):
        self.dpy = X.XOpenDisplay(display.encode())
        if not self.dpy:
            sys.exit("cannot open the display")
        self.root = X.XDefaultRootWindow(self.dpy)

    def grab(self, x, y, w, h):
        img = X.XGetImage(self.dpy, self.root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        data = ctypes.string_at(img.contents.data, img.contents.bytes_per_line * h)
        X.XDestroyImage(img)
        return data

    def key(self, name):
        code = X.XKeysymToKeycode(self.dpy, X.XStringToKeysym(name.encode()))
        XT.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        XT.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        X.XFlush(self.dpy)


def change_box(screen, keys):
    """The 240x40 box around the topmost pixel that the first key changes."""
    import numpy as np
    before = np.frombuffer(screen.grab(0, 0, 1920, 1080), np.uint8).reshape(1080, 1920, 4)[:, :, :3]
    screen.key(keys[0])
    time.sleep(1.0)
    after = np.frombuffer(screen.grab(0, 0, 1920, 1080), np.uint8).reshape(1080, 1920, 4)[:, :, :3]
    ys, xs = np.nonzero((before != after).any(axis=2))
    if len(ys) == 0:
        sys.exit(f"key {keys[0]} changed nothing on the screen")
    i = int(np.argmin(ys))
    x = max(0, min(1920 - 240, int(xs[i]) - 120))
    y = max(0, min(1080 - 40, int(ys[i]) - 10))
    screen.key(keys[1])
    time.sleep(1.0)
    return x, y, 240, 40


def press_and_time(screen, box, key, limit=2.0):
    base = screen.grab(*box)
    t0 = time.monotonic()
    screen.key(key)
    while time.monotonic() - t0 < limit:
        if screen.grab(*box) != base:
            return (time.monotonic() - t0) * 1000.0
    return None


def one_scenario(binary, scenario, presses, idle):
    display, xprocs = start_display()
    root = Path(tempfile.mkdtemp(prefix="vy-first-key-"))
    home = root / "home"
    (home / ".velmoranyorn").mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k not in ("XAUTHORITY",)}
    env.update(HOME=str(home), TMPDIR=str(root), DISPLAY=display)
    args = [binary, "--player"] if scenario == "player" else [binary]
    keys = ["slash", "Escape"] if scenario == "player" else ["F3", "F1"]
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=root)
    try:
        wid = find_window(env, "^VelmoranYorn Player$" if scenario == "player" else "^VelmoranYorn$")
        xdo(env, "windowactivate", "--sync", wid)
        xdo(env, "mousemove", "--sync", "1915", "1075")
        time.sleep(3)
        screen = Screen(display)
        box = change_box(screen, keys)
        result = {"idle": [], "active": []}
        n = 0
        for kind in ("idle", "active"):
            for _ in range(presses):
                time.sleep(idle if kind == "idle" else 0.15)
                ms = press_and_time(screen, box, keys[n % 2])
                n += 1
                if ms is not None:
                    result[kind].append(ms)
        return result
    finally:
        end_program(proc)
        stop(xprocs)
        shutil.rmtree(root, ignore_errors=True)


def main():
    here = Path(__file__).resolve().parents[1]
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=str(here / "build" / "velmoranyorn"))
    ap.add_argument("--presses", type=int, default=7)
    ap.add_argument("--idle", type=float, default=2.0)
    ap.add_argument("--only", default="settings,player")
    a = ap.parse_args()
    for scenario in a.only.split(","):
        r = one_scenario(a.bin, scenario, a.presses, a.idle)
        for kind, ms in r.items():
            shown = " ".join(f"{m:.0f}" for m in ms)
            if ms:
                print(f"{scenario} {kind}: median {statistics.median(ms):.0f} ms [{min(ms):.0f}-{max(ms):.0f}]"
                      f" over {len(ms)} presses: {shown}", flush=True)
            else:
                print(f"{scenario} {kind}: no change seen", flush=True)


if __name__ == "__main__":
    main()
