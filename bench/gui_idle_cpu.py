#!/usr/bin/env python3
"""CPU cost of the idle settings window, measured on the whole process.

Runs the real executable on its own Xvfb display (1280x800, openbox, Mesa's software renderer as
Xvfb offers no other) with a temporary HOME, shows each tab in turn with its function key, waits
for the window to settle into its idle frame rate and then reads the process's CPU time (all
threads: the main thread and the rasteriser's worker threads) from /proc over the measuring
window. Reports the share of one core per tab, the median over the runs and the range.

    bench/gui_idle_cpu.py [--bin build/velmoranyorn] [--runs 3] [--seconds 20] [--settle 4]

The cost of one whole frame including the buffer swap is measured by
`vybench --benchmark_filter=BM_GuiWholeFrame` (bench/gui_bench.cpp).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from window_idle_cpu import cpu_seconds, end_program, find_window, start_display, stop, xdo  # noqa: E402

TABS = [("Editor", "F1"), ("Talk", "F2"), ("Recent", "F3"), ("Player", "F4"), ("Settings", "F5")]


def one_run(binary, seconds, settle):
    display, xprocs = start_display("1280x800")
    root = Path(tempfile.mkdtemp(prefix="vy-idle-bench-"))
    home = root / "home"
    (home / ".velmoranyorn").mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k not in ("XAUTHORITY",)}
    env.update(HOME=str(home), TMPDIR=str(root), DISPLAY=display)
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=root)
    result = {}
    try:
        wid = find_window(env, "^VelmoranYorn$")
        xdo(env, "windowactivate", "--sync", wid)
        # The pointer rests outside the window's controls, in the bottom bar.
        xdo(env, "mousemove", "--sync", "640", "796")
        time.sleep(2)  # start-up threads, maximising
        for name, key in TABS:
            xdo(env, "key", key)
            time.sleep(settle)
            c0, t0 = cpu_seconds(proc.pid), time.monotonic()
            time.sleep(seconds)
            c1, t1 = cpu_seconds(proc.pid), time.monotonic()
            result[name] = 100.0 * (c1 - c0) / (t1 - t0)
    finally:
        end_program(proc)
        stop(xprocs)
        shutil.rmtree(root, ignore_errors=True)
    return result


def main():
    here = Path(__file__).resolve().parents[1]
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=str(here / "build" / "velmoranyorn"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--settle", type=float, default=4)
    args = ap.parse_args()
    runs = []
    for i in range(args.runs):
        r = one_run(args.bin, args.seconds, args.settle)
        print(f"run {i + 1}: " + "  ".join(f"{k} {v:.1f}%" for k, v in r.items()), flush=True)
        runs.append(r)
    print(f"idle CPU, % of one core over all threads, {args.seconds:.0f} s after a {args.settle:.0f} s settle, "
          f"median of {args.runs} runs [range]:")
    for name, _ in TABS:
        vals = [r[name] for r in runs]
        print(f"  {name:9s} {statistics.median(vals):6.1f}%  [{min(vals):.1f} - {max(vals):.1f}]")


if __name__ == "__main__":
    main()
