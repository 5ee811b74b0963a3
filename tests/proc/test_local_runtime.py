"""The speech runtime stays local and quiet: with the runtime loaded the program opens no
internet socket and starts no shell, writes nothing outside its own folder and leaves its
temporary folder empty, and every line on standard error is one of its own log lines."""
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from conftest import VY_BIN
from test_listen import base_config, model_dir, write_mic  # noqa: F401 (fixtures)

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "models"))
import tone_model  # noqa: E402

PREFIXES = ("info: ", "warning: ", "error: ")


def tree(root: Path, skip: Path):
    """Every path under root (relative), with its size, leaving out the folder `skip`."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        d = Path(dirpath)
        if d == skip:
            dirnames[:] = []
            continue
        for name in dirnames + filenames:
            p = d / name
            if p == skip:
                continue
            out[str(p.relative_to(root))] = p.lstat().st_size if not p.is_dir() else None
    return out


def test_local_test_mode_writes_nothing_outside_its_folder_and_logs_only_its_lines(home, model_dir):
    # Five seconds of tone speech: the words, then silence.
    speech = tone_model.synth("stay local").astype(np.float32)
    pcm = np.concatenate([speech, np.zeros(5 * 16000 - len(speech), np.float32)])
    src = home.root / "five-seconds.f32"
    pcm.astype("<f4").tofile(src)
    home.write_config({"model_path": str(model_dir / "model.onnx")})
    before = tree(home.root, home.data)

    r = home.run("--test-local", str(src))
    err = r.stderr.decode()
    assert r.returncode == 0 and r.stdout == b"", err
    lines = err.splitlines()
    # The transcript is the mode's printed result; every other line is a log line. The CUDA
    # provider is tried first, so its outcome is among them, on one line.
    assert lines[-1] == "stay local", err
    assert [l for l in lines[:-1] if not l.startswith(PREFIXES)] == [], err
    assert any("CUDA" in l for l in lines), err
    assert "\x1b" not in err
    assert tree(home.root, home.data) == before
    assert list(home.tmp.iterdir()) == []


def traced_pid(trace: Path):
    """The program's pid: the one whose execve starts the trace."""
    m = re.match(r"(\d+)\s+execve\(\"([^\"]*)\"", trace.read_text(errors="replace"))
    assert m and m.group(2) == VY_BIN, trace.read_text(errors="replace")[:500]
    return int(m.group(1))


def socket_and_exec_calls(trace: Path, own_pid: int):
    """From an `strace -f -s 4096 -o` trace: the internet sockets opened by the program's own
    process (its threads, not the programs it starts) and the programs it started, each as
    (path, argument list as strace prints it)."""
    children, inet, execs = set(), [], []
    lines = trace.read_text(errors="replace").splitlines()
    for line in lines:
        m = re.match(r"(\d+)\s+execve\(\"([^\"]*)\", \[(.*?)\](?:, 0x[0-9a-f]+ /\*.*?\*/)?\)", line)
        if m and int(m.group(1)) != own_pid:
            children.add(int(m.group(1)))
            execs.append((m.group(2), m.group(3)))
    for line in lines:
        m = re.match(r"(\d+)\s+socket\((.*)", line)
        if m and int(m.group(1)) not in children and re.match(r"AF_INET6?\b", m.group(2)):
            inet.append(line)
    return inet, execs


# The overlay's two compositor probes (run through sh by design) are the only shells allowed.
OVERLAY_PROBES = {
    '"sh", "-c", "xprop -root _NET_SUPPORTED 2>/dev/null | grep -q \'_NET_WM_WINDOW_OPACITY\'"',
    '"sh", "-c", "xprop -root _NET_WM_CM_S0 2>/dev/null | grep -q \'window id #\'"',
}


def test_listen_daemon_with_wake_words_opens_no_internet_socket_and_starts_no_shell(home, xdisplay, model_dir):
    # The microphone speaks a phrase that is not the wake phrase: the listener loads the model
    # and recognizes, and nothing else happens for the rest of the run. The programs the daemon
    # starts itself (none of them speaks to the internet here) are told apart from its threads.
    write_mic(home, "hello there")
    home.write_config(base_config(model_dir, voice_activation_enabled=True, wake_words="hey"))
    trace = home.root / "strace.txt"
    log_path = home.root / "daemon.log"
    # The daemon ends on SIGTERM through its own exit now, and the leak checker cannot run at an
    # exit under ptrace.
    env = dict(home.env, ASAN_OPTIONS=":".join(filter(None, [home.env.get("ASAN_OPTIONS"), "detect_leaks=0"])))
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(["strace", "-f", "-qq", "-s", "4096", "-o", str(trace), "-e", "trace=network,execve",
                                 VY_BIN, "--listen"], env=env, stdout=subprocess.DEVNULL, stderr=log,
                                cwd=str(home.root))
    pid = None
    try:
        # The daemon runs for at least 30 s; loading the model and hearing the phrase under
        # strace (and the sanitizers, on a loaded machine) may take longer than that.
        started = time.monotonic()
        deadline = started + 180
        while time.monotonic() < deadline and "voice activation heard" not in log_path.read_text():
            assert proc.poll() is None, log_path.read_text()
            time.sleep(0.1)
        pid = traced_pid(trace)
        text = log_path.read_text()
        assert "info: inference engine initialized" in text and "voice activation heard" in text, text
        time.sleep(max(0.0, started + 30 - time.monotonic()))
        assert proc.poll() is None, log_path.read_text()
    finally:
        # The program ends on SIGTERM and strace with it; a signal to strace would only detach.
        if pid is not None and proc.poll() is None:
            os.kill(pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            if pid is not None:
                os.kill(pid, signal.SIGKILL)
            proc.kill()
            proc.wait()
    inet, execs = socket_and_exec_calls(trace, pid)
    assert inet == [], "\n".join(inet)
    shells = [args for path, args in execs if os.path.basename(path) in ("sh", "bash", "dash")]
    assert shells and set(shells) <= OVERLAY_PROBES, execs
    text = log_path.read_text()
    assert [l for l in text.splitlines() if not l.startswith(PREFIXES)] == [], text


def test_recognition_and_synthesis_make_no_network_call(home, model_dir, tmp_path_factory):
    # What keeps the runtime quiet is what the shipped library does, not a variable it never
    # reads: a whole recognizer run and a whole synthesis run, traced, call nothing on the network.
    assets = tmp_path_factory.mktemp("tts-assets")
    subprocess.run(["/usr/bin/python3", str(Path(__file__).resolve().parents[2] / "tests" / "models" / "tts_assets.py"),
                    str(assets)], check=True, timeout=120)
    speech = np.concatenate([tone_model.synth("quiet"), np.zeros(16000)]).astype("<f4")
    src = home.root / "quiet.f32"
    speech.tofile(src)
    home.write_config({"model_path": str(model_dir / "model.onnx"), "tts_assets_dir": str(assets)})
    # The leak checker of the sanitizer build cannot run under ptrace and fails the run at exit.
    env = dict(home.env, ASAN_OPTIONS=":".join(filter(None, [home.env.get("ASAN_OPTIONS"), "detect_leaks=0"])))
    for args, done in ((["--test-local", str(src)], "quiet"),
                       (["--tts-wav", str(home.root / "out.wav"), "quiet"], None)):
        trace = home.root / "strace.txt"
        r = subprocess.run(["strace", "-f", "-qq", "-e", "signal=none", "-o", str(trace), "-e", "trace=network",
                            VY_BIN, *args],
                           env=env, capture_output=True, timeout=120, cwd=str(home.root))
        assert r.returncode == 0, r.stderr
        if done:
            assert r.stderr.decode().splitlines()[-1] == done, r.stderr
        assert trace.read_text() == "", trace.read_text()
