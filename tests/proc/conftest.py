"""Shared fixtures for process-level tests: the executable, a private HOME/TMPDIR, and an Xvfb
display with a window manager. Every child a fixture starts is stopped at the end."""
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

VY_BIN = os.environ.get("VY_BIN") or str(Path(__file__).resolve().parents[2] / "build" / "velmoranyorn")
SOURCE_DIR = Path(os.environ.get("VY_SOURCE_DIR") or Path(__file__).resolve().parents[2])


@pytest.fixture
def vy_bin():
    assert os.path.exists(VY_BIN), f"executable missing: {VY_BIN}"
    return VY_BIN


class Home:
    """A temporary HOME and TMPDIR, with the environment for running the program in them."""

    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.tmp = root / "tmp"
        self.home.mkdir()
        self.tmp.mkdir()
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}
        self.env.update(HOME=str(self.home), TMPDIR=str(self.tmp))

    @property
    def data(self) -> Path:
        return self.home / ".velmoranyorn"

    def write_config(self, obj_or_text):
        import json
        self.data.mkdir(exist_ok=True)
        text = obj_or_text if isinstance(obj_or_text, (str, bytes)) else json.dumps(obj_or_text)
        mode = "wb" if isinstance(text, bytes) else "w"
        with open(self.data / "config.json", mode) as f:
            f.write(text)

    def add_bin(self, name: str, script: str) -> Path:
        """Puts an executable stand-in on PATH (first), also for login shells."""
        bindir = self.home / "bin"
        bindir.mkdir(exist_ok=True)
        p = bindir / name
        p.write_text(script)
        p.chmod(0o755)
        if not self.env["PATH"].startswith(str(bindir) + ":"):
            self.env["PATH"] = f"{bindir}:{self.env['PATH']}"
            (self.home / ".profile").write_text(f'export PATH="{bindir}:$PATH"\n')
        return p

    def run(self, *args, timeout=60, input=None, env=None):
        e = dict(self.env)
        if env:
            e.update(env)
        return subprocess.run([VY_BIN, *args], env=e, capture_output=True, timeout=timeout,
                              input=input, cwd=str(self.root))


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path)


def _free_display() -> int:
    for n in range(90, 400):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise RuntimeError("no free X display number")


class Display:
    def __init__(self, number: int, procs):
        self.number = number
        self.name = f":{number}"
        self._procs = procs


@pytest.fixture
def xdisplay(home):
    """A fresh Xvfb display with openbox; sets DISPLAY in home.env."""
    for attempt in range(5):
        n = _free_display()
        xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and xvfb.poll() is None:
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                break
            time.sleep(0.05)
        if xvfb.poll() is None and os.path.exists(f"/tmp/.X11-unix/X{n}"):
            break
        xvfb.kill()
        xvfb.wait()
    else:
        raise RuntimeError("Xvfb did not start")
    env = dict(home.env, DISPLAY=f":{n}")
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Wait until the window manager owns the screen.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True)
        if b"window id" in r.stdout:
            break
        time.sleep(0.05)
    home.env["DISPLAY"] = f":{n}"
    d = Display(n, [wm, xvfb])
    yield d
    for p in (wm, xvfb):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
