"""Global hotkeys on a real X server (Xvfb + openbox), driven through the test-only
hotkey_probe executable: grabs under every lock-key variant, key presses from xdotool,
conflicts with another client, hotkey strings that name no key, and a server that goes away."""
import os
import queue
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

BUILD_DIR = Path(os.environ.get("VY_BUILD_DIR") or Path(__file__).resolve().parents[2] / "build")
PROBE = str(BUILD_DIR / "hotkey_probe")
DEFAULTS = ["ctrl+shift+d", "ctrl+alt+j", "ctrl+shift+alt+space", "ctrl+alt+r", "ctrl+shift+alt+h",
            "ctrl+shift+alt+s"]


class Probe:
    """A running 'hotkey_probe listen' with its stdout lines in a queue."""

    def __init__(self, env, keys, extra_env=None):
        e = dict(env)
        if extra_env:
            e.update(extra_env)
        self.proc = subprocess.Popen([PROBE, "listen", *keys], env=e, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True).start()

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))

    def expect(self, prefix, timeout=10):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            seen.append(line)
            if line.startswith(prefix):
                return line
        raise AssertionError(f"no line starting with {prefix!r}; saw {seen}; stderr {self.stderr}")

    def quiet(self, wait=0.5):
        """Lines that arrive within `wait` seconds."""
        time.sleep(wait)
        out = []
        while not self.lines.empty():
            out.append(self.lines.get())
        return out

    def send(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def probes():
    started = []
    yield started
    for p in started:
        p.stop()


def start(env, probes, keys=DEFAULTS, extra_env=None):
    p = Probe(env, keys, extra_env)
    probes.append(p)
    return p


def denied(env, chord):
    r = subprocess.run([PROBE, "check", chord], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return int(r.stdout.split()[1])


def key(env, *chords):
    for c in chords:
        subprocess.run(["xdotool", "key", c], env=env, check=True, timeout=30)


def test_every_lock_variant_is_grabbed_and_nothing_else(home, xdisplay, probes):
    # No periodic liveness check here: its ungrab + regrab would undo the test's "ungrab".
    p = start(home.env, probes, extra_env={"VY_PROBE_CHECK_PASSES": "1000000000"})
    p.expect("ready")
    for chord in ["ctrl+shift+d", "ctrl+alt+space", "ctrl+alt+j", "ctrl+shift+alt+space", "ctrl+alt+r",
                  "ctrl+shift+alt+h", "ctrl+shift+alt+s"]:
        assert denied(home.env, chord) == 16, chord
    # Chords nobody configured stay free, including a hotkey with one extra modifier.
    for chord in ["ctrl+shift+alt+d", "d", "shift+d", "ctrl+j"]:
        assert denied(home.env, chord) == 0, chord
    # Released around actions, taken back afterwards.
    p.send("ungrab")
    p.expect("ungrabbed")
    assert denied(home.env, "ctrl+shift+d") == 0
    assert denied(home.env, "ctrl+alt+space") == 0
    p.send("regrab")
    p.expect("regrabbed")
    assert denied(home.env, "ctrl+shift+d") == 16


def test_key_presses_give_their_events_with_and_without_lock_keys(home, xdisplay, probes):
    win = subprocess.Popen(["xmessage", "-name", "vyprobe", "focus target"], env=home.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The window manager does not always hand the focus to a new window by itself (it may
        # still be mapping it): ask for it, and never go on with a stale focus.
        deadline = time.monotonic() + 30
        active = ""
        while True:
            r = subprocess.run(["xdotool", "search", "--sync", "--name", "vyprobe"], env=home.env,
                               capture_output=True, text=True, timeout=15)
            ids = r.stdout.split()
            a = subprocess.run(["xdotool", "getwindowfocus"], env=home.env, capture_output=True, text=True)
            active = a.stdout.strip()
            if ids and active and active in ids:
                break
            assert time.monotonic() < deadline, f"the probe window never got the focus ({active!r} not in {ids})"
            if ids:
                subprocess.run(["xdotool", "windowactivate", ids[-1]], env=home.env, capture_output=True, timeout=5)
            time.sleep(0.2)
        p = start(home.env, probes)
        p.expect("ready")
        cases = [("ctrl+shift+d", "transcribe"), ("ctrl+alt+space", "transcribe"), ("ctrl+alt+j", "command"),
                 ("ctrl+shift+alt+space", "conversation"), ("ctrl+alt+r", "research"),
                 ("ctrl+shift+alt+h", "history"), ("ctrl+shift+alt+s", "snippets")]
        for chord, name in cases:
            key(home.env, chord)
            line = p.expect("event ")
            assert line.split()[1] == name, (chord, line)
            assert line.split()[2] == f"window={active}", line
        # Caps Lock and Num Lock on: the same chords still fire.
        key(home.env, "Caps_Lock", "Num_Lock")
        try:
            for chord, name in cases[:3]:
                key(home.env, chord)
                assert p.expect("event ").split()[1] == name
        finally:
            key(home.env, "Caps_Lock", "Num_Lock")
        # An extra modifier matches nothing; the release of a hotkey gives nothing either.
        key(home.env, "ctrl+shift+alt+d", "ctrl+super+j")
        assert p.quiet() == []
    finally:
        win.terminate()
        win.wait()


def test_alias_equal_to_dictation_and_duplicate_hotkeys(home, xdisplay, probes):
    keys = ["ctrl+alt+space", "ctrl+alt+j", "", "ctrl+alt+j", "", ""]
    p = start(home.env, probes, keys)
    p.expect("ready")
    key(home.env, "ctrl+alt+space")
    assert p.expect("event ").split()[1] == "transcribe"
    key(home.env, "ctrl+alt+j")
    assert p.expect("event ").split()[1] == "command"  # research configured identically: command wins
    p.stop()
    assert any('conversation hotkey "" names no key' in l for l in p.stderr), p.stderr


def test_strings_naming_no_key_are_left_out(home, xdisplay, probes):
    keys = ["", "ctrl+", "ctrl+shift+f13", "ctrl + alt + r", "ctrl+alt+@", "ctrl+shift+alt+s"]
    # No periodic liveness check: its ungrab + regrab would free a variant while the grabs are
    # counted.
    p = start(home.env, probes, keys, extra_env={"VY_PROBE_CHECK_PASSES": "1000000000"})
    p.expect("ready")
    # Nothing beyond the valid chords is grabbed: an AnyKey grab would take every key.
    for chord in ["a", "ctrl+a", "shift+space", "ctrl+alt+r", "ctrl+shift+d"]:
        assert denied(home.env, chord) == 0, chord
    assert denied(home.env, "ctrl+shift+alt+s") == 16
    assert denied(home.env, "ctrl+alt+space") == 16  # the fixed alias, since dictation differs
    key(home.env, "ctrl+shift+alt+s")
    assert p.expect("event ").split()[1] == "snippets"
    p.stop()
    text = "\n".join(p.stderr)
    for role, s in [("dictation", ""), ("command", "ctrl+"), ("conversation", "ctrl+shift+f13"),
                    ("research", "ctrl + alt + r"), ("history", "ctrl+alt+@")]:
        assert f'warning: {role} hotkey "{s}" names no key; not grabbed' in text, text
    assert "snippets hotkey" not in text


def test_chord_owned_by_another_client_is_reported_and_others_work(home, xdisplay, probes):
    owner = start(home.env, probes, ["ctrl+shift+x", "ctrl+alt+j", "", "", "", ""])
    owner.expect("ready")
    p = start(home.env, probes)
    p.expect("ready")
    key(home.env, "ctrl+shift+d")
    assert p.expect("event ").split()[1] == "transcribe"
    key(home.env, "ctrl+alt+j")
    assert owner.expect("event ").split()[1] == "command"
    p.stop()
    warn = "warning: one or more hotkeys are already owned by another app or desktop shortcut"
    assert p.stderr.count(warn) == 1, p.stderr
    assert p.proc.returncode == -signal.SIGTERM


def test_no_display(home, probes):
    env = dict(home.env)
    env.pop("DISPLAY", None)
    r = subprocess.run([PROBE, "listen", *DEFAULTS], env=env, capture_output=True, text=True, timeout=30)
    assert r.stdout.strip() == "grab failed NoDisplay"


def test_lost_server_does_not_end_the_process_and_hotkeys_come_back(home, xdisplay, probes):
    p = start(home.env, probes, extra_env={"VY_PROBE_CHECK_PASSES": "20"})
    p.expect("ready")
    xdisplay.kill_server()
    p.expect("lost")
    p.expect("grab failed NoDisplay")
    time.sleep(0.5)
    assert p.proc.poll() is None, p.stderr
    # The server comes back on the same display: the next check grabs again.
    xdisplay.start_server()
    try:
        p.expect("regrabbed", timeout=15)
        assert p.proc.poll() is None
        # The check every 20 passes releases the chords and takes them again: a count that met
        # that instant is taken again.
        assert 16 in [denied(home.env, "ctrl+shift+d") for _ in range(3)]
        key(home.env, "ctrl+shift+d")
        assert p.expect("event ").split()[1] == "transcribe"
        p.stop()
        assert not any("XIO" in l for l in p.stderr), p.stderr
    finally:
        p.stop()
