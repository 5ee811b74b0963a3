#!/usr/bin/env python3
"""CPU cost of idle windows at 1920x1080, measured on the whole process.

Runs the real executable on its own Xvfb display (1920x1080x24, openbox, Mesa's software
renderer as Xvfb offers no other) with a temporary HOME and reads the process's CPU time (utime +
stime of all threads: the main thread and the rasteriser's worker threads) from /proc over the
measuring window. Scenarios, each in a fresh process on a fresh display:

  editor            the settings window maximised, Editor tab shown and focused, caret in the text
  editor-iconified  the same window, iconified by the window manager
  player            the standalone player window (--player, no tracks), focused, idle

Reports the share of one core and the wake-ups per second (voluntary and involuntary context
switches of all threads, from /proc/PID/task/*/status) per scenario: every run, then the median
over the runs and the range, and, when the settings window's Editor scenario ran too, the
player's figures as ratios to it (the anchor, measured in the same run on the same machine).

    bench/window_idle_cpu.py [--bin build/velmoranyorn] [--runs 3] [--seconds 30] [--settle 6]
                             [--only editor,player]
"""
import argparse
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

TICK = os.sysconf("SC_CLK_TCK")
SCENARIOS = ["editor", "editor-iconified", "player"]


def start_display(size="1920x1080"):
    """Xvfb at SIZE (24-bit) with openbox managing it: (display, processes for stop())."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(w,))
    os.close(w)
    data = b""
    deadline = time.monotonic() + 20
    while b"\n" not in data and time.monotonic() < deadline:
        if select.select([r], [], [], 0.2)[0]:
            chunk = os.read(r, 64)
            if not chunk:
                break
            data += chunk
    os.close(r)
    if b"\n" not in data:
        xvfb.kill()
        sys.exit("Xvfb did not start")
    display = ":" + data.decode().strip()
    env = dict(os.environ, DISPLAY=display)
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True).stdout
        if b"window id" in out:
            break
        time.sleep(0.05)
    return display, [wm, xvfb]


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def end_program(proc):
    """Asks the program under measurement to end; kills it when it has not after 10 s."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime of all threads


def wake_ups(pid):
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def xdo(env, *args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, timeout=20)


def find_window(env, title):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        ids = xdo(env, "search", "--onlyvisible", "--name", title).stdout.split()
        if ids:
            return ids[0].decode()
        time.sleep(0.1)
    sys.exit(f"window {title} did not appear")


def one_run(binary, scenario, seconds, settle):
    display, xprocs = start_display()
    root = Path(tempfile.mkdtemp(prefix="vy-window-idle-"))
    home = root / "home"
    (home / ".velmoranyorn").mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k not in ("XAUTHORITY",)}
    env.update(HOME=str(home), TMPDIR=str(root), DISPLAY=display)
    args = [binary, "--player"] if scenario == "player" else [binary]
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=root)
    try:
        wid = find_window(env, "^VelmoranYorn Player$" if scenario == "player" else "^VelmoranYorn$")
        xdo(env, "windowactivate", "--sync", wid)
        # The pointer rests where it hovers no control: the bottom right corner of the screen.
        xdo(env, "mousemove", "--sync", "1915", "1075")
        time.sleep(2)  # start-up threads, maximising
        if scenario != "player":
            xdo(env, "key", "F1")  # the Editor tab, its text focused (the caret blinks)
        if scenario == "editor-iconified":
            time.sleep(1)
            xdo(env, "windowminimize", "--sync", wid)
        time.sleep(settle)
        c0, w0, t0 = cpu_seconds(proc.pid), wake_ups(proc.pid), time.monotonic()
        time.sleep(seconds)
        c1, w1, t1 = cpu_seconds(proc.pid), wake_ups(proc.pid), time.monotonic()
        if proc.poll() is not None:
            sys.exit(f"{scenario}: the program ended during the run")
        return 100.0 * (c1 - c0) / (t1 - t0), (w1 - w0) / (t1 - t0)
    finally:
        end_program(proc)
        stop(xprocs)
        shutil.rmtree(root, ignore_errors=True)


def main():
    here = Path(__file__).resolve().parents[1]
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=str(here / "build" / "velmoranyorn"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--settle", type=float, default=6)
    ap.add_argument("--only", default=",".join(SCENARIOS))
    args = ap.parse_args()
    chosen = [s for s in args.only.split(",") if s]
    for s in chosen:
        if s not in SCENARIOS:
            sys.exit(f"unknown scenario {s}; known: {', '.join(SCENARIOS)}")
    results = {s: [] for s in chosen}
    for i in range(args.runs):
        for s in chosen:
            results[s].append(one_run(args.bin, s, args.seconds, args.settle))
            cpu, wake = results[s][-1]
            print(f"run {i + 1}: {s} {cpu:.2f}% {wake:.1f} wake-ups/s, load {os.getloadavg()[0]:.1f}", flush=True)
    print(f"idle CPU at 1920x1080, % of one core over all threads, and wake-ups per second, "
          f"{args.seconds:.0f} s after a {args.settle:.0f} s settle, median of {args.runs} runs [range]; "
          f"load average {os.getloadavg()[0]:.1f}:")
    for s in chosen:
        cpu = [r[0] for r in results[s]]
        wake = [r[1] for r in results[s]]
        print(f"  {s:17s} {statistics.median(cpu):6.2f}%  [{min(cpu):.2f} - {max(cpu):.2f}]   "
              f"{statistics.median(wake):6.1f}/s  [{min(wake):.1f} - {max(wake):.1f}]")
    if "player" in results and "editor" in results:
        ratios = [(p[0] / e[0] if e[0] else float("inf"), p[1] / e[1] if e[1] else float("inf"))
                  for p, e in zip(results["player"], results["editor"])]
        cpu = [r[0] for r in ratios]
        wake = [r[1] for r in ratios]
        print(f"  player / editor (per run): CPU {statistics.median(cpu):.2f} [{min(cpu):.2f} - {max(cpu):.2f}], "
              f"wake-ups {statistics.median(wake):.2f} [{min(wake):.2f} - {max(wake):.2f}]")


if __name__ == "__main__":
    main()
