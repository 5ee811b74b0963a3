#!/usr/bin/python3
"""How soon the idle listen daemon takes a trigger file that is a symbolic link whose target
appears later, somewhere outside $HOME/.cache: from the target's creation to the daemon's
"info: trigger file action" line, whole daemon included (Xvfb + openbox, history action closed
with Escape each time). Prints each trial and the median, in milliseconds.

    bench/listen_trigger_latency.py [--bin build/velmoranyorn] [--trials 10]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from listen_idle_cpu import start_display  # noqa: E402


def wait_line(log_path, text, start, timeout=200):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        data = log_path.read_text(errors="replace")
        i = data.find(text, start)
        if i >= 0:
            return time.monotonic(), i + len(text)
        time.sleep(0.002)
    raise RuntimeError(f"no {text!r}:\n{log_path.read_text(errors='replace')}")


def main():
    here = Path(__file__).resolve().parents[1]
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(here / "build" / "velmoranyorn"))
    ap.add_argument("--trials", type=int, default=10)
    a = ap.parse_args()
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
