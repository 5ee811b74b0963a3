#!/usr/bin/python3
"""How soon the idle listen daemon answers a trigger file, whole daemon included (Xvfb + openbox).

Default: a trigger file that is a symbolic link whose target appears later, somewhere outside
$HOME/.cache: from the target's creation to the daemon's "info: trigger file action" line
(history action closed with Escape each time). Prints each trial and the median, in ms.

--dictation: the dictation trigger file on the file microphone and the tone model, measured two
ways for each trigger: the daemon's own "trigger-to-ui-ready" line, and the moment another X
client sees the kept overlay window become viewable (its VisibilityNotify), counted from the
trigger file's creation. The anchor, in the same run and on the same display: a plain Xlib
client maps a window it made beforehand, from the map request to the same watcher seeing it
viewable: what any window costs under this window manager. Figures: medians with ranges, and
the median of the per-trial ratios to the anchor (taken right after each trial).

    bench/listen_trigger_latency.py [--bin build/velmoranyorn] [--trials 10] [--dictation]
"""
import argparse
import ctypes
import json
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "proc"))
sys.path.insert(0, str(HERE.parent / "tests" / "models"))
from listen_idle_cpu import start_display  # noqa: E402

VISIBILITY_NOTIFY = 15
VISIBILITY_FULLY_OBSCURED = 2
VISIBILITY_CHANGE_MASK = 1 << 16


class XWatcher:
    """A bare Xlib client that is told when chosen windows become viewable, and that can make
    and map a window of its own on a second connection (the anchor)."""

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XFlush", "XPending", "XConnectionNumber", "XCloseDisplay", "XDefaultScreen"):
            getattr(x, name).argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        for name in ("XMapWindow", "XUnmapWindow", "XDestroyWindow"):
            getattr(x, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        self.maker = x.XOpenDisplay(display.encode())
        if not self.dpy or not self.maker:
            raise SystemExit("cannot open the display")
        self.fd = x.XConnectionNumber(self.dpy)
        self.event = ctypes.create_string_buffer(192)

    def sync(self):
        self.x.XSync(self.dpy, 0)
        self.x.XSync(self.maker, 0)

    def watch(self, window):
        self.x.XSelectInput(self.dpy, window, VISIBILITY_CHANGE_MASK)
        self.x.XFlush(self.dpy)

    def drain(self):
        while self.x.XPending(self.dpy):
            self.x.XNextEvent(self.dpy, self.event)

    def wait_viewable(self, windows, timeout=10.0):
        """The monotonic time at which one of the windows was reported visible."""
        deadline = time.monotonic() + timeout
        while True:
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, self.event)
                now = time.monotonic()
                kind = ctypes.c_int.from_buffer(self.event, 0).value
                window = ctypes.c_ulong.from_buffer(self.event, 32).value
                state = ctypes.c_int.from_buffer(self.event, 40).value
                if kind == VISIBILITY_NOTIFY and window in windows and state != VISIBILITY_FULLY_OBSCURED:
                    return now
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("no window became viewable")
            select.select([self.fd], [], [], left)

    def anchor_ms(self):
        """A fresh top-level window of a plain client: map request to viewable."""
        x, m = self.x, self.maker
        w = x.XCreateSimpleWindow(m, x.XDefaultRootWindow(m), 40, 40, 560, 130, 0, 0, 0)
        x.XFlush(m)
        # Select on the watcher's connection, with a round trip there so that the selection is
        # in place before the map is asked for.
        self.watch(w)
        self.sync()
        self.drain()
        t0 = time.monotonic()
        x.XMapWindow(m, w)
        x.XFlush(m)
        t1 = self.wait_viewable({w})
        x.XDestroyWindow(m, w)
        x.XFlush(m)
        return 1000 * (t1 - t0)


def wait_line(log_path, text, start, timeout=200):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        data = log_path.read_text(errors="replace")
        i = data.find(text, start)
        if i >= 0:
            return time.monotonic(), i + len(text)
        time.sleep(0.002)
    raise RuntimeError(f"no {text!r}:\n{log_path.read_text(errors='replace')}")


def fmt(values):
    return f"{statistics.median(values):.1f} ({min(values):.1f}-{max(values):.1f})"


def dictation(binary, trials):
    os.environ["VY_BIN"] = binary
    os.environ.setdefault("VY_SOURCE_DIR", str(HERE.parent))
    import whole_runs
    from test_listen import TRIGGERS
    ui, seen, anchors, ui_ratio, seen_ratio = [], [], [], [], []
    root = Path(tempfile.mkdtemp(prefix="vy-trigger-latency-"))
    try:
        with whole_runs.DaemonOnDisplay(binary, root / "latency", whole_runs.tone_model(root), pad_seconds=600) as d:
            watcher = XWatcher(d.env["DISPLAY"])
            cache = d.home.home / ".cache"
            cache.mkdir(exist_ok=True)
            found = subprocess.run(["xdotool", "search", "--pid", str(d.proc.pid)], env=d.env,
                                   capture_output=True, text=True).stdout.split()
            windows = {int(w) for w in found}
            if not windows:
                raise SystemExit("the daemon has no window to watch")
            for w in windows:
                watcher.watch(w)
            for i in range(trials):
                time.sleep(1.0)  # idle long enough to sleep on its descriptors
                watcher.drain()
                t0 = time.monotonic()
                (cache / TRIGGERS[0]).touch()
                t1 = watcher.wait_viewable(windows)
                ui.append(int(d.wait_for(r"trigger-to-ui-ready: (\d+) us").group(1)) / 1000)
                seen.append(1000 * (t1 - t0))
                time.sleep(0.3)
                subprocess.run(["xdotool", "key", "Escape"], env=d.env, check=True)
                d.wait_for(r"action done: transcribe")
                time.sleep(0.3)
                anchors.append(watcher.anchor_ms())
                ui_ratio.append(ui[-1] / anchors[-1])
                seen_ratio.append(seen[-1] / anchors[-1])
                print(f"trial {i + 1}: ui-ready {ui[-1]:.1f} ms, viewable {seen[-1]:.1f} ms, "
                      f"anchor {anchors[-1]:.1f} ms, load {os.getloadavg()[0]:.1f}", flush=True)
    finally:
        import shutil
        shutil.rmtree(root, ignore_errors=True)
    print(f"trigger-to-ui-ready {fmt(ui)} ms; overlay viewable from the file's creation {fmt(seen)} ms; "
          f"anchor (a plain client's map to viewable) {fmt(anchors)} ms; ratios to the anchor: "
          f"ui-ready {fmt(ui_ratio)}, viewable {fmt(seen_ratio)}; load average {os.getloadavg()[0]:.1f}")


def main():
    here = Path(__file__).resolve().parents[1]
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(here / "build" / "velmoranyorn"))
    ap.add_argument("--trials", type=int, default=10)
    ap.add_argument("--dictation", action="store_true")
    a = ap.parse_args()
    if a.dictation:
        return dictation(str(Path(a.bin).resolve()), a.trials)
    display, procs = start_display()
    figures = []
    with tempfile.TemporaryDirectory(prefix="vy-link-") as root:
        home = Path(root) / "home"
        (home / ".velmoranyorn").mkdir(parents=True)
        (home / ".cache").mkdir()
        (home / ".velmoranyorn" / "config.json").write_text(json.dumps({"audio_device": "nosuchmic"}))
        env = dict(os.environ, HOME=str(home), TMPDIR=root, DISPLAY=display)
        log_path = Path(root) / "daemon.log"
        log = open(log_path, "wb")
        d = subprocess.Popen([a.bin, "--listen"], env=env, stdout=subprocess.DEVNULL, stderr=log)
        try:
            _, pos = wait_line(log_path, "listening for hotkeys", 0, 30)
            for i in range(a.trials):
                time.sleep(2.0)  # idle long enough to sleep on its descriptors
                target = Path(root) / f"target-{i}"
                (home / ".cache" / "velmoranyorn-history-trigger").symlink_to(target)
                time.sleep(1.0)
                t0 = time.monotonic()
                target.touch()
                t1, pos = wait_line(log_path, "info: trigger file action: history", pos)
                figures.append(1000 * (t1 - t0))
                print(f"trial {i + 1}: {figures[-1]:.0f} ms", flush=True)
                _, pos = wait_line(log_path, "overlay ", pos, 30)
                time.sleep(0.5)
                subprocess.run(["xdotool", "key", "Escape"], env=env, check=True)
                _, pos = wait_line(log_path, "info: action done: history", pos, 30)
        finally:
            d.terminate()
            d.wait(10)
            log.close()
            for p in procs:
                p.terminate()
                p.wait(10)
    print(f"median: {statistics.median(figures):.0f} ms (range {min(figures):.0f}-{max(figures):.0f} ms)")


if __name__ == "__main__":
    sys.exit(main())
