#!/usr/bin/python3
"""A one-shot dictation (`--transcribe` with the tone model and the file microphone), whole, on
a fresh Xvfb with openbox, for one or two builds taken in turn within each round, with
"previous" on the clipboard and a window (tests/tools/paste_target.c, PASTE_STAMP=1) that
fetches at once or --late MS after its key:
  words: from Return (the end of the recording) to the window's request for the text;
  exit:  from the window's receipt of the text to the program's end;
  got:   what the window received, and what the clipboard holds after the program ended.
Prints each figure's median and range in ms.

    bench/oneshot_paste.py [--build build ...] [--runs 9] [--late 2500]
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
sys.path.insert(0, str(HERE.parent / "tests" / "models"))
from conftest import TOOLS_DIR, Home, PasteTarget, install_mic, mic_position, start_display  # noqa: E402
from paste_handover import stamps  # noqa: E402
import tone_model  # noqa: E402

PREVIOUS = b"previous"
TITLE = "VelmoranYorn"


def xdo(home, *args):
    return subprocess.run(["xdotool", *args], env=home.env, capture_output=True, text=True, timeout=20)


def one(home, binary, target, raw):
    subprocess.run(["xclip", "-selection", "clipboard"], input=PREVIOUS, env=home.env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    n_before = len(target.pastes())
    log = home.root / f"run-{time.monotonic_ns()}.log"
    with open(log, "wb") as err:
        p = subprocess.Popen([binary, "--transcribe"], env=home.env, stdout=subprocess.DEVNULL, stderr=err,
                             cwd=str(home.root))
    deadline = time.monotonic() + 60
    wid = None
    while not wid:
        assert time.monotonic() < deadline and p.poll() is None, log.read_text()
        wid = (xdo(home, "search", "--name", f"^{TITLE}$").stdout.split() or [None])[0]
        time.sleep(0.02)
    while "overlay warmup frame ok" not in log.read_text():
        assert time.monotonic() < deadline and p.poll() is None, log.read_text()
        time.sleep(0.02)
    while (mic_position(p.pid, raw) or 0) < 4 * 16000 * 4:
        assert time.monotonic() < deadline and p.poll() is None, log.read_text()
        time.sleep(0.02)
    while xdo(home, "getactivewindow").stdout.strip() != wid:
        assert time.monotonic() < deadline, log.read_text()
        time.sleep(0.02)
    time.sleep(0.2)  # between the focus and the key only: the server's focus follows the manager's
    t_return = time.monotonic_ns() // 1000
    xdo(home, "key", "Return")
    while p.poll() is None:
        time.sleep(0.0005)
    t_exit = time.monotonic_ns() // 1000
    deadline = time.monotonic() + 10
    while len(target.pastes()) <= n_before and time.monotonic() < deadline:
        time.sleep(0.005)
    got = target.received()[n_before] if len(target.pastes()) > n_before else None
    asked = stamps(target.record, "ask")[-1] if got is not None else None
    fetched = stamps(target.record, "paste")[-1] if got is not None else None
    clip = subprocess.run(["timeout", "5", "xclip", "-selection", "clipboard", "-o"], env=home.env,
                          capture_output=True).stdout
    return {"words": (asked - t_return) / 1000 if asked else None,
            "exit": (t_exit - fetched) / 1000 if fetched else None, "got": got, "clip": clip,
            "status": p.returncode}


def summary(values):
    v = [x for x in values if x is not None]
    return f"{statistics.median(v):.1f} ({min(v):.1f}-{max(v):.1f})" if v else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--late", type=int, default=0)
    args = ap.parse_args()
    binaries = [str(Path(b).resolve() / "velmoranyorn") for b in (args.build or [str(HERE.parent / "build")])]
    with tempfile.TemporaryDirectory() as tmp:
        (Path(tmp) / "home").mkdir()
        home = Home(Path(tmp) / "home")
        model = Path(tmp) / "model"
        model.mkdir()
        tone_model.write_model(str(model))
        raw = install_mic(home, tone_model.synth("hello world").astype("<f4").tobytes(), pad_seconds=600)
        home.write_config({"model_path": str(model / "model.onnx"), "audio_device": "testmic"})
        target_bin = Path(tmp) / "paste_target"
        subprocess.run(["cc", "-O1", "-o", str(target_bin), str(TOOLS_DIR / "paste_target.c"), "-lX11"], check=True)
        display = start_display(home)
        home.env["DISPLAY"] = display.name
        env = {"PASTE_STAMP": "1", **({"PASTE_DELAY_MS": str(args.late)} if args.late else {})}
        target = PasteTarget(target_bin, home, "bench target", env=env)
        try:
            results = {b: [] for b in binaries}
            for _ in range(args.runs):
                for b in binaries:
                    xdo(home, "windowactivate", "--sync", target.window_id)
                    results[b].append(one(home, b, target, raw))
            print(f"late fetch: {args.late} ms, runs: {args.runs}; medians and ranges in ms")
            for b, rs in results.items():
                print(f"{b}: Return to the window's request {summary([r['words'] for r in rs])}, "
                      f"program's end after the window got the text {summary([r['exit'] for r in rs])}; "
                      f"the window got {sorted(set(str(r['got']) for r in rs))}, the clipboard after "
                      f"{sorted(set(r['clip'].decode() for r in rs))}, statuses {sorted(set(r['status'] for r in rs))}")
        finally:
            target.stop()
            display.stop()


if __name__ == "__main__":
    main()
