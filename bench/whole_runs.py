#!/usr/bin/python3
"""Whole-process figures, measured the way a user pays for them: the wall time of complete
command-line runs, and the idle listen daemon's CPU (all threads) and memory on a real X server.

Use: /usr/bin/python3 bench/whole_runs.py [--build DIR] [--only NAME[,NAME...]] [--runs N]
Names: version, test-local, tts-wav, reindex, daemon-idle, daemon-latency.
Every figure is the median of repeated runs with the range of the runs beside it. Each run gets a
private HOME and TMPDIR under a temporary folder that is removed at the end."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
sys.path.insert(0, str(SOURCE / "tests" / "proc"))
sys.path.insert(0, str(SOURCE / "tests" / "models"))

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def fmt_range(values, unit, scale=1.0, digits=1):
    v = [x * scale for x in values]
    med = statistics.median(v)
    return f"{med:.{digits}f} {unit} (range {min(v):.{digits}f}-{max(v):.{digits}f}, {len(v)} runs)"


def timed_runs(cmd, env, runs, cwd, ok=lambda r: r.returncode == 0):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        r = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True)
        times.append(time.perf_counter() - t0)
        if not ok(r):
            raise SystemExit(f"run failed ({r.returncode}): {' '.join(map(str, cmd))}\n{r.stderr.decode()}")
    return times


class Sandbox:
    """A private HOME and TMPDIR with the program's environment."""

    def __init__(self, root: Path, display=None):
        self.root = root
        self.home = root / "home"
        self.tmp = root / "tmp"
        self.home.mkdir(parents=True)
        self.tmp.mkdir()
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}
        self.env.update(HOME=str(self.home), TMPDIR=str(self.tmp))
        if display:
            self.env["DISPLAY"] = display

    def config(self, obj):
        import json
        d = self.home / ".velmoranyorn"
        d.mkdir(exist_ok=True)
        (d / "config.json").write_text(json.dumps(obj))


def tone_model(root: Path):
    import tone_model as tm
    d = root / "tone-model"
    d.mkdir(exist_ok=True)
    tm.write_model(str(d))
    return d


def tone_audio(text, seconds):
    import numpy as np
    import tone_model as tm
    a = tm.synth(text).astype(np.float32)
    pad = np.zeros(max(0, int(16000 * seconds) - len(a)), np.float32)
    return np.concatenate([a, pad]).astype("<f4").tobytes()


def bench_version(binary, root, runs):
    sb = Sandbox(root / "version")
    return "`--version`, whole run", fmt_range(timed_runs([binary, "--version"], sb.env, runs, sb.root), "ms", 1e3)


def bench_test_local(binary, root, runs):
    sb = Sandbox(root / "test-local")
    model = tone_model(root)
    pcm = sb.root / "five-seconds.f32"
    pcm.write_bytes(tone_audio("hello world", 5.0))
    sb.config({"model_path": str(model / "model.onnx")})
    times = timed_runs([binary, "--test-local", str(pcm)], sb.env, runs, sb.root,
                       ok=lambda r: r.returncode == 0 and r.stderr.decode().splitlines()[-1] == "hello world")
    return "`--test-local` on 5 s of audio (tone model), whole run", fmt_range(times, "ms", 1e3)


def bench_tts_wav(binary, root, runs):
    sb = Sandbox(root / "tts")
    assets = root / "tts-assets"
    subprocess.run(["/usr/bin/python3", str(SOURCE / "tests" / "models" / "tts_assets.py"), str(assets)], check=True)
    sb.config({"tts_assets_dir": str(assets)})
    out = sb.root / "out.wav"
    times = timed_runs([binary, "--tts-wav", str(out), "hello there, this is one sentence"], sb.env, runs, sb.root)
    return "`--tts-wav` of one sentence (tiny test models), whole run", fmt_range(times, "ms", 1e3)


def media_tree(media, artists, tracks):
    """artists x tracks empty media files, one album folder per artist; the folder count."""
    for a in range(artists):
        d = media / f"artist-{a:03d}" / "album"
        d.mkdir(parents=True)
        for t in range(tracks):
            (d / f"track-{t:03d}.{'mp3' if t % 2 else 'opus'}").touch()
    return 1 + 2 * artists


def readlink_calls(binary, sb, media):
    """readlink/readlinkat calls of one whole --player-reindex run, counted by strace."""
    out = sb.root / "strace.txt"
    r = subprocess.run(["strace", "-f", "-c", "-o", str(out), "-e", "trace=readlink,readlinkat",
                        binary, "--player-reindex"], env=sb.env, cwd=sb.root, capture_output=True)
    if r.returncode != 0:
        raise SystemExit(f"reindex under strace failed: {r.stderr.decode()}")
    calls = 0
    for line in out.read_text().splitlines():
        f = line.split()
        if f and f[-1] in ("readlink", "readlinkat"):
            calls += int(f[3])
    return calls


def bench_reindex(binary, root, runs):
    """A fresh index of 10,000 files, each whole run paired with the anchor: a `find` walk of the
    same tree printing size and path of every entry (what any walk of the tree costs), just
    before it. Also the readlink calls of one run over a tree of 1,000 files."""
    sb = Sandbox(root / "reindex")
    media = sb.root / "media"
    media_tree(media, 100, 100)
    n = 10000
    state = sb.home / ".velmoranyorn" / "player_playlist.m3u"
    state.parent.mkdir(parents=True)
    times, finds, ratios = [], [], []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(["find", str(media), "-printf", "%s %p\n"], stdout=subprocess.DEVNULL, check=True)
        finds.append(time.perf_counter() - t0)
        state.write_text(f"#velmoranyorn-player-v2\n[I]Music\n{media}\n[/I]\n")
        t0 = time.perf_counter()
        r = subprocess.run([binary, "--player-reindex"], env=sb.env, cwd=sb.root, capture_output=True)
        times.append(time.perf_counter() - t0)
        ratios.append(times[-1] / finds[-1])
        if r.returncode != 0 or f"{n} items" not in r.stderr.decode():
            raise SystemExit(f"reindex failed: {r.stderr.decode()}")
    small = Sandbox(root / "reindex-1000")
    folders = media_tree(small.root / "media", 10, 100)
    (small.home / ".velmoranyorn").mkdir(parents=True)
    (small.home / ".velmoranyorn" / "player_playlist.m3u").write_text(
        f"#velmoranyorn-player-v2\n[I]Music\n{small.root / 'media'}\n[/I]\n")
    links = readlink_calls(binary, small, small.root / "media")
    return (f"`--player-reindex` of a fresh index, {n:,} files in 100 folders, whole run; the anchor, `find` "
            f"printing every entry of the same tree; the ratio per pair; readlink calls for 1,000 files in "
            f"{folders} folders (load average {os.getloadavg()[0]:.1f})",
            f"{fmt_range(times, 'ms', 1e3)}; find {fmt_range(finds, 'ms', 1e3)}; ratio {fmt_range(ratios, 'x')}; "
            f"readlink {links}")


def proc_cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime of every thread of the process


def proc_cpu_ns(pid):
    """CPU time of the live threads in ns (schedstat): finer than the clock ticks of stat."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def proc_memory(pid):
    rss = pss = private = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            k, v = line.split(":", 1)
            kb = int(v.split()[0]) if v.split() and v.split()[0].isdigit() else 0
            if k == "Rss":
                rss = kb
            elif k == "Pss":
                pss = kb
            elif k in ("Private_Clean", "Private_Dirty"):
                private += kb
    return rss / 1024, pss / 1024, private / 1024


def start_display(sb, desktop="openbox"):
    """The test suite's Xvfb + window manager fixture, driven by hand."""
    import types
    import conftest
    fixture = getattr(conftest.xdisplay, "__wrapped__", None)
    if fixture is None:
        raise SystemExit("conftest.xdisplay is not a fixture generator")
    gen = fixture(sb, types.SimpleNamespace(param=desktop))
    disp = next(gen)
    return disp, gen


class DaemonOnDisplay:
    """The listen daemon with the tone model and the file microphone on its own Xvfb + openbox,
    through the test suite's fixtures; stopped with its display at the end of the with-block."""

    def __init__(self, binary, root: Path, model, pad_seconds):
        from test_listen import base_config, write_mic
        self.sb = Sandbox(root)
        self._disp, self._gen = start_display(self.sb)
        write_mic(self.sb, pad_seconds=pad_seconds)
        self.sb.config(base_config(model))

    def __enter__(self):
        from test_listen import Daemon
        self.daemon = Daemon(self.sb)
        self.daemon.wait_for("listening for hotkeys")
        return self.daemon

    def __exit__(self, *exc):
        self.daemon.stop()
        for _ in self._gen:
            pass


def bench_daemon_idle(binary, root, runs, seconds=30, settle=5):
    model = tone_model(root)
    cpu, mem = [], []
    for i in range(runs):
        with DaemonOnDisplay(binary, root / f"daemon-{i}", model, pad_seconds=5) as d:
            pid = d.proc.pid
            time.sleep(settle)
            c0, n0, t0 = proc_cpu_ticks(pid), proc_cpu_ns(pid), time.monotonic()
            time.sleep(seconds)
            c1, n1, t1 = proc_cpu_ticks(pid), proc_cpu_ns(pid), time.monotonic()
            # Threads that ended meanwhile are only in the tick count; take the larger.
            cpu.append(max((c1 - c0) / CLK_TCK, (n1 - n0) / 1e9) / (t1 - t0))
            mem.append(proc_memory(pid))
    rss, pss, prv = zip(*mem)
    return (f"idle listen daemon without wake words (Xvfb + openbox), CPU of all threads over {seconds} s",
            fmt_range(cpu, "% of one core", 100, 2) + f"; RSS {fmt_range(rss, 'MB')}, PSS {fmt_range(pss, 'MB')}, "
            f"private {fmt_range(prv, 'MB')}")


def bench_daemon_latency(binary, root, runs):
    from test_listen import TRIGGERS
    mic, ui = [], []
    with DaemonOnDisplay(binary, root / "latency", tone_model(root), pad_seconds=600) as d:
        cache = d.home.home / ".cache"
        cache.mkdir(exist_ok=True)
        for _ in range(runs):
            (cache / TRIGGERS[0]).touch()
            mic.append(int(d.wait_for(r"trigger-to-mic-ready: (\d+) us").group(1)))
            ui.append(int(d.wait_for(r"trigger-to-ui-ready: (\d+) us").group(1)))
            time.sleep(0.3)
            subprocess.run(["xdotool", "key", "Escape"], env=d.env, check=True)
            d.wait_for(r"action done: transcribe")
            time.sleep(0.5)
    return ("daemon trigger-file dictation: trigger-to-mic-ready / trigger-to-ui-ready (the daemon's own lines)",
            f"{fmt_range(mic, 'ms', 1e-3, 2)} / {fmt_range(ui, 'ms', 1e-3, 1)}")


BENCHES = {
    "version": (bench_version, 20),
    "test-local": (bench_test_local, 10),
    "tts-wav": (bench_tts_wav, 10),
    "reindex": (bench_reindex, 5),
    "daemon-idle": (bench_daemon_idle, 3),
    "daemon-latency": (bench_daemon_latency, 10),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(SOURCE / "build"))
    ap.add_argument("--only", default=",".join(BENCHES))
    ap.add_argument("--runs", type=int, default=0, help="runs per figure (default: each figure's own)")
    a = ap.parse_args()
    binary = str(Path(a.build).resolve() / "velmoranyorn")
    os.environ["VY_BIN"] = binary
    os.environ.setdefault("VY_SOURCE_DIR", str(SOURCE))
    root = Path(tempfile.mkdtemp(prefix="vy-whole-runs-"))
    try:
        for name in a.only.split(","):
            fn, runs = BENCHES[name]
            what, figure = fn(binary, root, a.runs or runs)
            print(f"| {what} | {figure} |", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
