#!/usr/bin/python3
"""What a paste costs the user, and when the clipboard is handed back, for one or two builds
(old and new tree) on one fresh Xvfb with openbox, the builds taken in turn within each round.

For the daemon's paste (`paste-text` of tests/tools/desktop_driver) and the one-shot's
(`transcribe-paste`), each run with "previous" on the clipboard (put there by xclip):
  words: from the driver's start to the window's receipt of the text (a window that fetches at
         once: tests/tools/paste_target.c with PASTE_STAMP=1 stamps its fetch);
  exit:  from the window's receipt to the driver's end (a one-shot program ends there);
  back:  from the window's request for the text to the next change of the CLIPBOARD's owner
         (the previous content offered again), seen by a watcher (tests/tools/clip_manager.c
         watch);
  got:   what the window received (the words, or the previous clipboard);
  kept:  whether the previous text is on the clipboard afterwards.
With --late MS the window fetches MS ms after its key (a busy application, ssh -X). With
--previous-mib N the previous clipboard is N MiB of application/octet-stream offered before
"previous" as UTF8_STRING (tests/tools/clip_owner.c): past 32 MiB the big kind is left out.
Prints each figure's median and range in ms.

    bench/paste_handover.py [--bin build/tests/tools/desktop_driver ...] [--runs 15] [--late 2500]
                            [--previous-mib 33]
"""
import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "proc"))
from conftest import TOOLS_DIR, Home, PasteTarget, start_display  # noqa: E402

WORDS = "dictated words"
PREVIOUS = b"previous"


def build(out):
    tools = {}
    for name, libs in (("paste_target", ["-lX11"]), ("clip_manager", ["-lX11", "-lXfixes"]),
                       ("clip_owner", ["-lX11"])):
        tools[name] = Path(out) / name
        subprocess.run(["cc", "-O1", "-o", str(tools[name]), str(TOOLS_DIR / f"{name}.c"), *libs], check=True)
    return tools


def stamps(record, kind):
    """The "at" stamps (us) that follow records of `kind` in a paste target's record."""
    out, last = [], None
    data = record.read_bytes()
    pos = 0
    while True:
        nl = data.find(b"\n", pos)
        if nl < 0:
            break
        words = data[pos:nl].decode("utf-8", "replace").split(" ")
        pos = nl + 1
        if words[0] == "paste":
            pos += int(words[-1]) + 1
        if words[0] == "at" and last == kind:
            out.append(int(words[1]))
        last = words[0]
    return out


def owners(record):
    return [int(line.split()[2]) for line in record.read_text().splitlines() if line.startswith("owner ")]


def one(home, driver, cmd, target, watcher_record, big_owner):
    if big_owner:
        owner = big_owner()
    else:
        owner = None
        subprocess.run(["xclip", "-selection", "clipboard"], input=PREVIOUS, env=home.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.2)  # between runs only: the clipboard change settles before the clock starts
    n_before = len(target.pastes())
    own_before = len(owners(watcher_record))
    t0 = time.monotonic_ns() // 1000
    p = subprocess.Popen([str(driver), cmd, target.window_id], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=home.env)
    p.stdin.write(WORDS.encode())
    p.stdin.close()
    while p.poll() is None:
        time.sleep(0.0005)
    t_exit = time.monotonic_ns() // 1000
    out = p.stdout.read().decode().split("\n")[0]
    deadline = time.monotonic() + 10
    while len(target.pastes()) <= n_before and time.monotonic() < deadline:
        time.sleep(0.005)
    got = target.received()[n_before] if len(target.pastes()) > n_before else None
    fetched = stamps(target.record, "paste")[-1] if got is not None else None
    asked = stamps(target.record, "ask")[-1] if got is not None else None
    time.sleep(0.3)  # the owner's change is recorded by the watcher
    changes = [t for t in owners(watcher_record)[own_before:] if asked and t >= asked]
    back = (changes[0] - asked) / 1000 if changes else None
    kept = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=home.env, capture_output=True,
                          timeout=10).stdout == PREVIOUS
    if owner:
        owner.stop()
    return {"status": out, "got": got, "words": (fetched - t0) / 1000 if fetched else None,
            "exit": (t_exit - fetched) / 1000 if fetched else None, "back": back, "kept": kept}


def summary(values):
    v = [x for x in values if x is not None]
    if not v:
        return "-"
    return f"{statistics.median(v):.1f} ({min(v):.1f}-{max(v):.1f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", help="desktop_driver of a build (repeat for old and new)")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--late", type=int, default=0)
    ap.add_argument("--previous-mib", type=int, default=0)
    args = ap.parse_args()
    bins = args.bin or [str(HERE.parent / "build" / "tests" / "tools" / "desktop_driver")]
    with tempfile.TemporaryDirectory() as tmp:
        tools = build(tmp)
        (Path(tmp) / "home").mkdir()
        home = Home(Path(tmp) / "home")
        display = start_display(home)
        home.env["DISPLAY"] = display.name
        env = {"PASTE_STAMP": "1", **({"PASTE_DELAY_MS": str(args.late)} if args.late else {})}
        target = PasteTarget(tools["paste_target"], home, "bench target", env=env)
        watcher_record = Path(tmp) / "owners.rec"
        watcher_record.touch()
        watcher = subprocess.Popen([str(tools["clip_manager"]), str(watcher_record), "watch"], env=home.env)
        big_owner = None
        if args.previous_mib:
            from test_paste_handover import ClipOwner  # noqa: E402
            big = b"x" * (args.previous_mib * 1024 * 1024)
            big_owner = lambda: ClipOwner(tools["clip_owner"], home,  # noqa: E731
                                          {"application/octet-stream": big, "UTF8_STRING": PREVIOUS})
        try:
            results = {(b, c): [] for b in bins for c in ("paste-text", "transcribe-paste")}
            for _ in range(args.runs):
                for cmd in ("paste-text", "transcribe-paste"):
                    for b in bins:
                        results[(b, cmd)].append(one(home, b, cmd, target, watcher_record, big_owner))
            print(f"late fetch: {args.late} ms, previous: {args.previous_mib} MiB, runs: {args.runs}; "
                  "medians and ranges in ms")
            for (b, cmd), rs in results.items():
                right = sum(1 for r in rs if r["got"] == WORDS)
                kept = sum(1 for r in rs if r["kept"])
                print(f"{b} {cmd}: words {summary([r['words'] for r in rs])}, exit after the fetch "
                      f"{summary([r['exit'] for r in rs])}, previous back after the fetch "
                      f"{summary([r['back'] for r in rs])}; the window got the words {right}/{len(rs)}, "
                      f"the previous text was back {kept}/{len(rs)}, "
                      f"statuses {sorted(set(r['status'] for r in rs))}")
        finally:
            watcher.kill()
            target.stop()
            display.stop()


if __name__ == "__main__":
    main()
