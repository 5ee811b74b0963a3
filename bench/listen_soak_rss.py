#!/usr/bin/python3
"""Resident memory of the listen daemon over many dictations: whether a long-running daemon stays
the size it was after its first few.

Starts Xvfb and openbox on a free display, runs `velmoranyorn --listen` with a private HOME, the
generated tone model (tests/models/tone_model.py) as the local recognizer and the ALSA file device
"testmic" as the warm microphone (tone speech with silence between, long enough for every
dictation). Each dictation is asked for with the trigger file $HOME/.cache/velmoranyorn-trigger,
records for --record seconds after the overlay is up and ends with Return; every --cancel-every-th
one ends with Escape instead. Nobody has a window to paste into, so a finished dictation ends in the
clipboard. VmRSS is read from /proc/PID/status once the action is done, after dictation
--early (default 25) and after the last one; the largest anonymous mapping of /proc/PID/smaps is
shown beside it (the place a leak shows first).

    /usr/bin/python3 bench/listen_soak_rss.py [--bin build/velmoranyorn] [--dictations 300]
        [--early 25] [--cancel-every 4] [--record 0.6] [--runs 1] [--every 0]

--every K also prints the figures after every K-th dictation. With --runs > 1 the growth
(RSS after N minus RSS after --early) is given as the median and range of the runs.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
sys.path.insert(0, str(SOURCE / "tests" / "models"))
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402
import tone_model  # noqa: E402
from listen_idle_cpu import start_display  # noqa: E402

SR = 16000


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def largest_anon_kb(pid):
    """(size kB, rss kB) of the anonymous mapping with the largest resident size."""
    best = (0, 0)
    size = 0
    anon = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                parts = line.split()
                anon = len(parts) < 6
                size = 0
            elif line.startswith("Size:"):
                size = int(line.split()[1])
            elif line.startswith("Rss:") and anon:
                rss = int(line.split()[1])
                if rss > best[1]:
                    best = (size, rss)
    return best


class Daemon:
    def __init__(self, binary, env, log_path):
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen([binary, "--listen"], env=env, stdout=subprocess.DEVNULL, stderr=self._log)
        self.mark = 0

    def text(self):
        return self.log_path.read_text(errors="replace")

    def wait_for(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern, re.M)
        while True:
            m = rx.search(self.text(), self.mark)
            if m:
                self.mark = m.end()
                return m
            if self.proc.poll() is not None:
                raise RuntimeError(f"daemon ended ({self.proc.returncode}) before {pattern!r}:\n{self.text()[-3000:]}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"timed out waiting for {pattern!r}:\n{self.text()[-3000:]}")
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


def one_run(a, model_dir):
    display, procs = start_display()
    with tempfile.TemporaryDirectory(prefix="vy-soak-") as root:
        root = Path(root)
        home = root / "home"
        (home / ".velmoranyorn").mkdir(parents=True)
        (home / ".cache").mkdir()
        (root / "tmp").mkdir()
        # Speech then silence per dictation, for every dictation and some to spare.
        unit = np.concatenate([tone_model.synth("hello world").astype(np.float32),
                               np.zeros(int(SR * (a.record * 2 + 1.0)), np.float32)])
        samples = np.tile(unit, a.dictations + 10)
        raw = root / "in.raw"
        samples.astype("<f4").tofile(raw)
        (home / ".asoundrc").write_text(
            f'pcm.testmic {{ type file slave.pcm "null" file "/dev/null" infile "{raw}" format "raw" }}\n')
        (home / ".velmoranyorn" / "config.json").write_text(json.dumps(
            {"model_path": str(model_dir / "model.onnx"), "audio_device": "testmic"}))
        env = {k: v for k, v in os.environ.items() if k not in ("XAUTHORITY",)}
        env.update(HOME=str(home), TMPDIR=str(root / "tmp"), DISPLAY=display)
        d = Daemon(a.bin, env, root / "daemon.log")
        figures = {}
        try:
            d.wait_for("info: listening for hotkeys and wake words")
            trigger = home / ".cache" / "velmoranyorn-trigger"
            for i in range(1, a.dictations + 1):
                trigger.touch()
                d.wait_for(r"info: trigger-to-ui-ready: -?\d+ us")
                time.sleep(a.record)
                cancel = a.cancel_every > 0 and i % a.cancel_every == 0
                key = "Escape" if cancel else "Return"
                # A key sent in the overlay's first moments can be missed: press again until taken.
                pattern = "info: recording cancelled" if cancel else r"info: captured \d+ samples"
                start = d.mark
                for _ in range(20):
                    subprocess.run(["xdotool", "key", key], env=env, check=True, timeout=30)
                    deadline = time.monotonic() + 1.5
                    while time.monotonic() < deadline and not re.search(pattern, d.text()[start:], re.M):
                        time.sleep(0.02)
                    if re.search(pattern, d.text()[start:], re.M):
                        break
                d.wait_for(pattern)
                d.wait_for("info: action done: transcribe$")
                if i == a.early or i == a.dictations or (a.every and i % a.every == 0):
                    rss = vm_rss_kb(d.proc.pid)
                    size, anon_rss = largest_anon_kb(d.proc.pid)
                    figures[i] = rss
                    print(f"after {i:4d} dictations: VmRSS {rss / 1024:7.1f} MB, largest anonymous mapping "
                          f"{anon_rss / 1024:6.1f} MB resident of {size / 1024:6.1f} MB", flush=True)
            done = len(re.findall(r"^info: typing: ", d.text(), re.M))
            cancelled = len(re.findall(r"^info: recording cancelled", d.text(), re.M))
            print(f"dictations transcribed: {done}, cancelled: {cancelled}", flush=True)
        finally:
            d.stop()
            for p in procs:
                p.terminate()
                p.wait(10)
        return figures[a.early], figures[a.dictations]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(SOURCE / "build" / "velmoranyorn"))
    ap.add_argument("--dictations", type=int, default=300)
    ap.add_argument("--early", type=int, default=25)
    ap.add_argument("--cancel-every", type=int, default=4)
    ap.add_argument("--record", type=float, default=0.6)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--every", type=int, default=0)
    a = ap.parse_args()
    if a.early > a.dictations:
        a.early = a.dictations
    with tempfile.TemporaryDirectory(prefix="vy-soak-model-") as md:
        tone_model.write_model(md)
        results = []
        for r in range(a.runs):
            early, last = one_run(a, Path(md))
            results.append((early, last))
            print(f"run {r + 1}: VmRSS {early / 1024:.1f} MB after {a.early}, {last / 1024:.1f} MB after "
                  f"{a.dictations}, growth {(last - early) / 1024:+.1f} MB", flush=True)
    if a.runs > 1:
        def med(v):
            return f"{statistics.median(v) / 1024:.1f} MB (range {min(v) / 1024:.1f}-{max(v) / 1024:.1f})"
        print(f"after {a.early}: {med([e for e, _ in results])}")
        print(f"after {a.dictations}: {med([l for _, l in results])}")
        print(f"growth: {med([l - e for e, l in results])}")


if __name__ == "__main__":
    sys.exit(main())
