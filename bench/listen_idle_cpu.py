#!/usr/bin/python3
"""Idle CPU of the listen daemon: what the resident process costs while nobody uses it.

Starts Xvfb and openbox on a free display, runs `velmoranyorn --listen` with a private HOME
(no wake words, microphone pre-open failing on a device that does not exist unless --mic is
given), lets it settle, then sums utime+stime over all its threads from /proc/PID/task/*/stat
across a window of --seconds. Prints each run and the median, as percent of one core.

    bench/listen_idle_cpu.py [--bin build/velmoranyorn] [--seconds 30] [--runs 3]
                             [--dangling-link | --no-cache-folder] [--compositor]

--dangling-link plants a trigger file that is a symbolic link to a missing file, which the daemon
tests for its target while it waits; --no-cache-folder leaves out $HOME/.cache, the trigger
files' folder. --compositor also runs xcompmgr: the parked window then stays mapped, fully
transparent.
"""
import argparse
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def start_display(compositor=False):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(w,))
    os.close(w)
    data = b""
    while b"\n" not in data:
        ready, _, _ = select.select([r], [], [], 10)
        if not ready:
            raise RuntimeError("Xvfb did not start")
        data += os.read(r, 64)
    os.close(r)
    display = f":{int(data.strip())}"
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=display),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    procs = [wm, xvfb]
    if compositor:
        procs.insert(0, subprocess.Popen(["xcompmgr"], env=dict(os.environ, DISPLAY=display),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1.0)
    return display, procs


def one_run(binary, seconds, settle, mic, dangling, cache_folder=True, compositor=False):
    display, procs = start_display(compositor)
    with tempfile.TemporaryDirectory(prefix="vy-idle-") as root:
        home = Path(root) / "home"
        (home / ".velmoranyorn").mkdir(parents=True)
        if cache_folder:
            (home / ".cache").mkdir()
        (home / ".velmoranyorn" / "config.json").write_text(json.dumps({"audio_device": mic}))
        if dangling:
            (home / ".cache" / "velmoranyorn-trigger").symlink_to(Path(root) / "missing")
        env = dict(os.environ, HOME=str(home), TMPDIR=root, DISPLAY=display)
        log = open(Path(root) / "daemon.log", "wb")
        d = subprocess.Popen([binary, "--listen"], env=env, stdout=subprocess.DEVNULL, stderr=log)
        try:
            time.sleep(settle)
            t0, c0 = time.monotonic(), cpu_ticks(d.pid)
            time.sleep(seconds)
            t1, c1 = time.monotonic(), cpu_ticks(d.pid)
            if d.poll() is not None or "listening for hotkeys" not in (Path(root) / "daemon.log").read_text():
                raise RuntimeError("the daemon did not listen:\n" + (Path(root) / "daemon.log").read_text())
            return 100.0 * (c1 - c0) / TICKS / (t1 - t0)
        finally:
            d.send_signal(signal.SIGTERM)
            d.wait(10)
            log.close()
            for p in procs:
                p.terminate()
                p.wait(10)


def main():
    here = Path(__file__).resolve().parents[1]
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(here / "build" / "velmoranyorn"))
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=5)
    ap.add_argument("--mic", default="nosuchmic")
    ap.add_argument("--dangling-link", action="store_true")
    ap.add_argument("--no-cache-folder", action="store_true")
    ap.add_argument("--compositor", action="store_true")
    a = ap.parse_args()
    figures = []
    for i in range(a.runs):
        f = one_run(a.bin, a.seconds, a.settle, a.mic, a.dangling_link, not a.no_cache_folder, a.compositor)
        figures.append(f)
        print(f"run {i + 1}: {f:.3f}% of one core over {a.seconds:g} s", flush=True)
    print(f"median: {statistics.median(figures):.3f}% (range {min(figures):.3f}-{max(figures):.3f}%)")


if __name__ == "__main__":
    sys.exit(main())
