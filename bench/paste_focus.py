#!/usr/bin/python3
"""How long a paste takes, whole, on several desktops: the daemon's full paste (`paste-text`)
or the one-shot short paste (`transcribe-paste`) of tests/tools/desktop_driver, timed as a whole
process from its start to its end, on a fresh Xvfb with each kind of window manager: openbox,
the tests' own managers (tests/tools/test_wm.c) and none. The paste ends once the window has
fetched the text (its window fetches at once). Prints each case's median and range, in ms, and
where the text went.

    bench/paste_focus.py [--build build] [--runs 7] [--only case,case]
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "proc"))
from conftest import TOOLS_DIR, Home, PasteTarget, start_display  # noqa: E402
from wms import start_test_wm, stop_test_wm  # noqa: E402

MANAGERS = {"openbox": None, "frames": ["--frames"], "root": ["--focus", "root"],
            "pointerroot": ["--focus", "pointerroot"], "none": None}


def build_tools(out):
    tools = {}
    for name in ("paste_target", "test_wm"):
        tools[name] = Path(out) / name
        subprocess.run(["cc", "-O1", "-o", str(tools[name]), str(TOOLS_DIR / f"{name}.c"), "-lX11"], check=True)
    return tools


def xdo(home, *args):
    subprocess.run(["xdotool", *args], env=home.env, check=True, capture_output=True, timeout=20)


class Desktop:
    def __init__(self, kind, home, tools):
        self.kind, self.home, self.tools = kind, home, tools
        self.display = start_display(home)
        home.env["DISPLAY"] = self.display.name
        openbox = [p for p in self.display._procs if p.args[0] == "openbox"][0]
        self.wm = openbox
        if kind != "openbox":
            openbox.terminate()
            openbox.wait(30)
            self.display._procs.remove(openbox)
            self.wm = start_test_wm(self.display.name, home.env, tools["test_wm"], *MANAGERS[kind]) \
                if MANAGERS[kind] else None
        self.targets = []

    def window(self, title, **kw):
        focusing = self.kind in ("openbox", "frames")
        t = PasteTarget(self.tools["paste_target"], self.home, title, await_focus=focusing, **kw)
        self.targets.append(t)
        if self.kind == "none":
            xdo(self.home, "windowfocus", "--sync", t.window_id)
        return t

    def close(self):
        for t in self.targets:
            t.stop()
        if self.wm and self.kind != "openbox":
            os.kill(self.wm.pid, signal.SIGCONT)
            stop_test_wm(self.wm)
        self.display.stop()


def where(targets):
    got = [t.title for t in targets if t.received()]
    return ", ".join(got) or "nobody"


def timed(driver, home, cmd, *args):
    start = time.monotonic()
    p = subprocess.run([str(driver), cmd, *args], input=b"paste bench", env=home.env, capture_output=True,
                       timeout=60, cwd=str(home.root))
    took = (time.monotonic() - start) * 1000
    return took, p.stdout.split(b"\n")[0].decode(), p.stderr.decode()


# Each case: (desktop, what it sets up and returns (targets, args for the driver, before, after))
def back_to_window(d):
    a = d.window("target")
    b = d.window("other")
    xdo(d.home, "mousemove", "--window", a.window_id, "10", "10")
    return [a, b], [a.window_id], None


def no_window_shown(d):
    return [], [], None


def target_closed_none_left(d):
    c = d.window("closing")
    c.stop()
    return [], [c.window_id], None


def focus_proxy(d):
    a = d.window("target", focus_child=True)
    b = d.window("other")
    xdo(d.home, "mousemove", "--window", a.window_id, "10", "10")
    return [a, b], [a.window_id], None


def target_closed_other_present(d):
    a = d.window("next")
    c = d.window("closing")
    xdo(d.home, "mousemove", "--window", a.window_id, "10", "10")
    c.stop()
    return [a], [c.window_id], None


def modal_dialog(d):
    a = d.window("target")
    dialog = d.window("dialog", dialog_for=a.window_id)
    b = d.window("other")
    return [a, dialog, b], [a.window_id], None


def manager_stopped(d):
    targets, args, _ = back_to_window(d)
    os.kill(d.wm.pid, signal.SIGSTOP)
    return targets, args, lambda: os.kill(d.wm.pid, signal.SIGCONT)


CASES = {
    "openbox-window": ("openbox", back_to_window),
    "openbox-no-window-shown": ("openbox", no_window_shown),
    "openbox-target-closed": ("openbox", target_closed_none_left),
    "openbox-modal-dialog": ("openbox", modal_dialog),
    "openbox-stopped": ("openbox", manager_stopped),
    "frames-window": ("frames", back_to_window),
    "frames-no-window": ("frames", target_closed_other_present),
    "frames-focus-proxy": ("frames", focus_proxy),
    "root-window": ("root", back_to_window),
    "pointerroot-window": ("pointerroot", back_to_window),
    "none-window": ("none", back_to_window),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--only", default="")
    ap.add_argument("--kind", default="paste-text", choices=["paste-text", "transcribe-paste"])
    opts = ap.parse_args()
    driver = Path(opts.build).resolve() / "tests" / "tools" / "desktop_driver"
    only = [c for c in opts.only.split(",") if c] or list(CASES)
    with tempfile.TemporaryDirectory(prefix="vy-paste-bench-") as tmp:
        tools = build_tools(tmp)
        for name in only:
            kind, setup = CASES[name]
            times, went, statuses = [], [], set()
            for run in range(opts.runs):
                root = Path(tmp) / f"{name}-{run}"
                root.mkdir()
                home = Home(root)
                d = Desktop(kind, home, tools)
                try:
                    targets, args, after = setup(d)
                    took, status, err = timed(driver, home, opts.kind, *args)
                    if after:
                        after()
                    time.sleep(0.3)  # the target converts the clipboard after the keys
                    times.append(took)
                    statuses.add(status)
                    went.append(where(targets))
                finally:
                    d.close()
            print(f"{name:26} {opts.kind}: {statistics.median(times):7.0f} ms ({min(times):.0f}-{max(times):.0f}), "
                  f"{'/'.join(sorted(statuses))}, text to: {max(set(went), key=went.count)}", flush=True)


if __name__ == "__main__":
    main()
