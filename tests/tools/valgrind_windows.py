#!/usr/bin/env python3
"""Opens and closes each kind of window under valgrind's memcheck, each on its own Xvfb + openbox,
and prints valgrind's error summary and the top of every error's stack (run by hand; slow).

Kinds: settings (the settings window, closed with alt+F4), player (`--player`, alt+F4), record (a
one-shot recording overlay from tests/tools/overlay_demo, Escape), kept (the daemon's kept overlay:
parked, revealed, Escape, parked again, then shut down), snippets (`--snippets`, whose pick list
starts a child, xdotool, before its window; Escape).

    tests/tools/valgrind_windows.py [--build build] [KIND...]

tests/proc/test_valgrind.py runs the snippets kind under ctest with the helpers here.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

KINDS = ["settings", "player", "record", "kept", "snippets"]
# The kinds closed with Escape; the others with alt+F4.
ESCAPED = ("record", "snippets")


def valgrind_argv(log, program):
    """The command that runs `program` (a list) under memcheck, valgrind's report in the file log."""
    return ["valgrind", f"--log-file={log}", "--num-callers=30", *map(str, program)]


def xdo(env, *args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, timeout=60)


def window_of(env, pid):
    """The id of a viewable window of the process pid, or None."""
    ids = xdo(env, "search", "--onlyvisible", "--pid", str(pid)).stdout.split()
    return ids[0].decode() if ids else None


def summary(kind, status, text):
    """One line with the exit status and valgrind's error summary, then the top of each error's
    stack, from valgrind's report `text`."""
    found = re.findall(r"ERROR SUMMARY: .*", text)
    lines = [f"{kind}: exit status {status}; {found[-1] if found else 'no summary'}"]
    for m in re.finditer(r"==\d+== (Invalid \w+ of size \d+|Conditional jump[^\n]*|Use of uninit[^\n]*|"
                         r"Syscall param[^\n]*|Invalid free[^\n]*|Mismatched free[^\n]*)\n((?:==\d+==    .*\n)+)", text):
        frames = [f.split(":", 1)[-1].strip() for f in m.group(2).splitlines()]
        lines.append(f"  {m.group(1)}: " + " <- ".join(frames[:4]) + " ... " + frames[-1])
    return "\n".join(lines)


def wait_until(what, check, timeout=600):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.5)


def one(build, kind):
    sys.path.insert(0, str(HERE.parents[1] / "bench"))
    from window_idle_cpu import start_display, stop  # noqa: E402
    display, xprocs = start_display()
    root = Path(tempfile.mkdtemp(prefix=f"vy-valgrind-{kind}-"))
    try:
        (root / "home" / ".velmoranyorn").mkdir(parents=True)
        (root / "sync").mkdir()
        env = dict(os.environ, HOME=str(root / "home"), DISPLAY=display, TMPDIR=str(root),
                   VY_DEMO_SYNC=str(root / "sync"))
        program = {"settings": [build / "velmoranyorn"], "player": [build / "velmoranyorn", "--player"],
                   "record": [build / "tests/tools/overlay_demo", "record"],
                   "kept": [build / "tests/tools/overlay_demo", "persistent", "1"],
                   "snippets": [build / "velmoranyorn", "--snippets"]}[kind]
        err = root / "stderr.txt"
        log = root / "valgrind.txt"
        proc = subprocess.Popen(valgrind_argv(log, program), env=env, stdout=subprocess.DEVNULL,
                                stderr=open(err, "wb"))

        def window():
            return window_of(env, proc.pid)

        def said(text):
            return text in err.read_text(errors="replace")

        if kind == "kept":
            wait_until("the parked overlay", lambda: said("demo: parked"))
            (root / "sync" / "reveal1").touch()
            wait_until("the revealed overlay", lambda: window() is not None)
            while not said("round 1 result"):
                w = window()
                if w:
                    xdo(env, "windowactivate", "--sync", w, "key", "Escape")
                time.sleep(2)
            wait_until("the overlay parked again", lambda: said("parked again 1"))
            (root / "sync" / "quit").touch()
        else:
            wait_until("the window", lambda: window() is not None)
            # Drawn for a while before it is closed, as a user would see it.
            time.sleep(10)
            key = "Escape" if kind in ESCAPED else "alt+F4"
            xdo(env, "windowactivate", "--sync", window(), "key", "--clearmodifiers", key)
        try:
            status = proc.wait(600)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = "killed after 600 s"
        return summary(kind, status, log.read_text(errors="replace"))
    finally:
        stop(xprocs)
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(HERE.parents[1] / "build"))
    ap.add_argument("kinds", nargs="*", default=KINDS)
    a = ap.parse_args()
    build = Path(a.build).resolve()
    for k in a.kinds:
        if k not in KINDS:
            sys.exit(f"unknown kind {k}; known: {', '.join(KINDS)}")
    results = {}

    def run(k):
        try:
            results[k] = one(build, k)
        except Exception as e:  # noqa: BLE001 - reported with the others
            results[k] = f"{k}: {e}"

    threads = [threading.Thread(target=run, args=(k,)) for k in a.kinds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in a.kinds:
        print(results[k])


if __name__ == "__main__":
    main()
