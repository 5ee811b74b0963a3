"""The X server killed (SIGKILL) at a sweep of moments over the whole life of every kind of window,
on openbox and on openbox with a compositing manager.

One-shot windows (--snippets, --history, the settings window, --player) end with status 1 and
write back what they hold; the --listen daemon lives on through every stage (idle with its kept
window, rebuilding it after the server came back, recording, transcribing, a pick list, the
conversation reply) without spinning while X is away, keeps every capture's transcript and
serves a dictation once the server is back. Standard error holds log lines only.

Moments are log lines and windows of the run plus spread offsets with a random part; the seed
is printed (and named in every failure) and VY_SWEEP_SEED=<seed> repeats a run's moments. The
time limits (end within 2 s, no CPU while X is away, a dictation within 10 s of the server's
return) are checked by the `timing` tests at the end from figures the sweeps record.

The sweeps live here and run from the test_xloss_sweep_*.py files, so that ctest runs them side by
side; each file's timing checks read the figures of the sweeps that ran in its own process."""
import json
import os
import random
import re
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import BOTH_DESKTOPS, Background, Figures, exit_fault, mic_position
from test_listen import (SR, base_config, daemons, model_dir, press_until, snippets_lines,  # noqa: F401
                         trigger, write_mic)
import tone_model  # noqa: E402  (on the path through test_listen)
from xpointer import pointer_to

SEED = int(os.environ.get("VY_SWEEP_SEED") or time.time_ns() % 1_000_000)
PREFIXES = ("error: ", "warning: ", "info: ")
# Figures the sweeps record for the timing tests: (what, seconds).
ENDINGS = Figures("one-shot sweep")           # kill -> a one-shot mode ended
IDLE_CPU = Figures("daemon stage")            # share of one core the daemon used while no X server ran
DICTATION_READY = Figures("daemon stage")     # server back -> the trigger dictation's window shown


def rng_for(request):
    r = random.Random(f"{SEED}/{request.node.name}")
    print(f"sweep seed {SEED} (VY_SWEEP_SEED={SEED} repeats it) for {request.node.name}")
    return r


def foreign_lines(text):
    """Lines of standard error that are not log lines of the program."""
    return [l for l in text.splitlines() if not l.startswith(PREFIXES)]


def wait_until(pred, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def visible_window(env, title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=env,
                       capture_output=True, text=True, timeout=20)
    ids = r.stdout.split()
    return ids[0] if ids else None


# ---------------------------------------------------------------------------------------------
# One-shot windows

class OneShot:
    """One run of a windowed mode on the sweep's display, killed at one moment."""

    def __init__(self, home, args, title, env=None):
        self.home, self.title = home, title
        self.run = Background(home, *args, env=env)
        self.started = time.monotonic()

    def reach(self, anchor, timeout=60):
        """Waits for an anchor: "start", a log text, or "window" (the window shown)."""
        if anchor == "start":
            return
        if anchor == "window":
            ok = wait_until(lambda: self.run.proc.poll() is not None or visible_window(self.run.env, self.title),
                            timeout, 0.05)
        else:
            ok = wait_until(lambda: self.run.proc.poll() is not None or anchor in self.run.log(), timeout)
        assert ok and self.run.proc.poll() is None, \
            f"ended ({self.run.proc.returncode}) or timed out before {anchor!r}:\n{self.run.log()}"


def kill_and_end(xdisplay, shot, what):
    """Kills the server; returns the program's exit status once it ended (20 s at most)."""
    killed = time.monotonic()
    xdisplay.kill_server()
    try:
        rc = shot.run.proc.wait(20)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{what}: still running 20 s after the X server died:\n{shot.run.log()}") from None
    ENDINGS.append((what, time.monotonic() - killed))
    shot.run.stop()
    return rc


def check_ending(rc, log, what):
    assert exit_fault(rc) is None, f"{what}: {exit_fault(rc)}\n{log}"
    assert rc == 1, f"{what}: status {rc}\n{log}"
    assert not foreign_lines(log), f"{what}: lines outside the log format:\n{log}"
    assert "error: " in log, f"{what}: the loss is not reported:\n{log}"


def moments(rng, anchors, spreads):
    """One moment per (anchor, spread): the anchor and an offset drawn within the spread."""
    out = [(a, round(rng.uniform(lo, hi), 3)) for a in anchors for lo, hi in spreads]
    rng.shuffle(out)
    return out


def write_snippets(home, items):
    home.data.mkdir(mode=0o700, exist_ok=True)
    with open(home.data / "snippets.jsonl", "w") as f:
        for ts, src, text in items:
            f.write(json.dumps({"ts": ts, "src": src, "text": text}) + "\n")


def sweep(request, xdisplay, plan, start, check):
    """Runs start() once per moment of plan, kills the server at it, checks the run and brings a
    new server up for the next one."""
    print("moments:", plan)
    ENDINGS.ran()
    failures = []
    for i, (anchor, offset) in enumerate(plan):
        what = f"seed {SEED} moment {i} ({anchor!r} + {offset} s)"
        if i:
            xdisplay.start_server()
        shot = start()
        try:
            shot.reach(anchor)
            time.sleep(offset)
            rc = kill_and_end(xdisplay, shot, what)
            log = shot.run.log()
            check_ending(rc, log, what)
            check(shot, log, what)
        except AssertionError as e:
            # The other moments still run: a failure names every moment that went wrong.
            failures.append(str(e))
            if xdisplay.server.poll() is None:
                xdisplay.kill_server()
        finally:
            shot.run.stop()
    assert not failures, f"{len(failures)} of {len(plan)} moments failed:\n\n" + "\n\n".join(failures)


PICK_LISTS = [("--snippets", "VelmoranYorn Snippets"), ("--history", "VelmoranYorn History")]


@BOTH_DESKTOPS
@pytest.mark.parametrize("mode,title", PICK_LISTS)
def test_pick_list_ends_with_status_1_wherever_the_server_dies(home, xdisplay, request, mode, title):
    rng = rng_for(request)
    write_snippets(home, [(1700000000000, "transcribe", "kept words"), (1700000001000, "clipboard", "more")])
    store = (home.data / "snippets.jsonl").read_bytes()
    # Creation (before and after the connection, the icon), the warm-up frame, the shown window
    # and its frames.
    plan = moments(rng, ["start", "info: overlay init", "info: overlay window ready", "info: overlay warmup frame ok"],
                   [(0, 0.03)]) + moments(rng, ["window"], [(0, 0.05), (0.05, 0.4), (0.4, 1.5)])

    def check(shot, log, what):
        assert (home.data / "snippets.jsonl").read_bytes() == store, what

    sweep(request, xdisplay, plan, lambda: OneShot(home, [mode], title), check)


def settings_editor_proof(home, shot):
    """Types into the editor and saves it with Ctrl+S until a saved file proves the editor has
    the keyboard (the loading screen drops keys). Returns the text the editor holds then."""
    untitled = home.data / "untitled.md"
    env = shot.run.env
    wid = visible_window(env, shot.title)
    for _ in range(8):
        # The window maximises itself and takes the focus; on a loaded machine either may come
        # late, so every attempt activates it again.
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=env, timeout=20, capture_output=True)
        pointer_to(env, 700, 400, check=False)  # the server may be gone
        subprocess.run(["xdotool", "click", "1"], env=env, timeout=20, capture_output=True)
        subprocess.run(["xdotool", "type", "--delay", "20", "first"], env=env, timeout=20, capture_output=True)
        subprocess.run(["xdotool", "key", "ctrl+s"], env=env, timeout=20, capture_output=True)
        # Keys an earlier attempt lost at the start leave part of its text: what was saved is
        # what the editor holds.
        if wait_until(lambda: untitled.exists() and untitled.read_text().endswith("first"), 5, 0.05):
            return untitled.read_text()
    raise AssertionError(f"the editor never took the keys (untitled.md: "
                         f"{untitled.read_text() if untitled.exists() else None!r}):\n{shot.run.log()}")


@BOTH_DESKTOPS
def test_settings_window_writes_back_the_editor_text_wherever_the_server_dies(home, xdisplay, request):
    rng = rng_for(request)
    home.data.mkdir(mode=0o700)
    draft = home.data / "editor-draft.txt"
    more = " and more words"
    plan = moments(rng, ["start", "window"], [(0, 0.05), (0.05, 1.0)]) + \
        moments(rng, ["typing", "typed"], [(0, 0.3), (0.3, 1.2)])

    class Settings(OneShot):
        def reach(self, anchor, timeout=60):
            if anchor not in ("typing", "typed"):
                return super().reach(anchor, timeout)
            super().reach("window", timeout)
            self.saved = settings_editor_proof(home, self)
            # Unsaved text from here on: typed in the background ("typing") or all sent ("typed").
            cmd = ["xdotool", "type", "--delay", "30", more]
            if anchor == "typing":
                subprocess.Popen(cmd, env=self.run.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            else:
                subprocess.run(cmd, env=self.run.env, timeout=30, capture_output=True)

    def start():
        draft.unlink(missing_ok=True)
        (home.data / "untitled.md").unlink(missing_ok=True)
        return Settings(home, [], "VelmoranYorn")

    def check(shot, log, what):
        if draft.exists():
            text = draft.read_text()
            saved = getattr(shot, "saved", None)
            assert saved is not None, f"{what}: a draft with nothing typed: {text!r}"
            # The editor takes the keys in order: it holds the saved text and a part of the rest.
            assert text.startswith(saved) and more.startswith(text[len(saved):]) and text != saved, \
                f"{what}: draft {text!r}, saved {saved!r}"

    sweep(request, xdisplay, plan, start, check)


# The record appears whole (renamed into place), so that it is never read half written.
FFPLAY = """#!/bin/sh
printf '%s\\n' "$$" > "$HOME/.ffplay-pid.$$.part" && mv "$HOME/.ffplay-pid.$$.part" "$HOME/ffplay-pid.$$"
exec sleep 600
"""


@BOTH_DESKTOPS
def test_player_ends_with_status_1_and_stops_playback_wherever_the_server_dies(home, xdisplay, request):
    rng = rng_for(request)
    home.add_bin("ffplay", FFPLAY)
    song = home.root / "song.mp3"
    song.write_bytes(b"x")
    env = {"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay")}
    plan = moments(rng, ["start", "window", "info: play: "], [(0, 0.05), (0.05, 1.0)])

    def check(shot, log, what):
        for rec in home.home.glob("ffplay-pid.*"):
            pid = int(rec.read_text())
            gone = wait_until(lambda: not Path(f"/proc/{pid}").exists()
                              or Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z", 10)
            assert gone, f"{what}: the player it started plays on without its window"
            rec.unlink()

    sweep(request, xdisplay, plan, lambda: OneShot(home, ["--player", str(song)], "VelmoranYorn Player", env=env),
          check)


# ---------------------------------------------------------------------------------------------
# The listen daemon

def cpu_seconds(pid):
    """User and system time of the process over all its threads, in seconds."""
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_share(pid, seconds=5.0):
    """Share of one core the process used over a few seconds."""
    a, t = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - a) / (time.monotonic() - t)


def transcripts(home):
    d = home.data / "audio-history"
    return sorted(p.read_text() for p in d.glob("*.txt")) if d.exists() else []


SPEECH_GATE = """#!/bin/sh
# Speaks until the test lets it end.
while [ ! -e "{gate}" ]; do sleep 0.05; done
"""

def daemon_stage(home, xdisplay, model_dir, daemons, request, stage):
    from cloud_service import CloudService
    IDLE_CPU.ran()
    DICTATION_READY.ran()
    rng = rng_for(request)
    offset = round(rng.uniform(0.0, 1.2), 3)
    print(f"stage {stage}, kill {offset} s after it began")
    what = f"seed {SEED} stage {stage!r} + {offset} s"
    # Transcribing: the capture ends in the long silence after the first words, never in the
    # second ones (the keys to end it take a while on a loaded machine, and the device is read
    # ahead at up to twice real time meanwhile).
    gap = 20 if stage == "transcribing" else 2
    raw = write_mic(home, "hello world", np.zeros(SR * gap), "hello world")
    gate = home.tmp / "speech-may-end"
    home.add_bin("say-standin", SPEECH_GATE.format(gate=gate))
    with CloudService() as svc:
        home.write_config(base_config(model_dir, api_key="sk-test-x", api_url=svc.url, tts_command="say-standin"))
        d = daemons(home)
        pid = d.proc.pid
        d.wait_for("info: listening for hotkeys and wake words", timeout=60)
        d.wait_for("info: overlay prewarmed", timeout=60, since_mark=False)
        action = None
        if stage == "recording":
            action = "transcribe"
            trigger(home, 0)
            d.wait_for(r"trigger-to-ui-ready: -?\d+ us", timeout=60)
        elif stage == "transcribing":
            action = "transcribe"
            trigger(home, 0)
            d.wait_for(r"trigger-to-ui-ready: -?\d+ us", timeout=60)
            # The spoken words and a second of the silence after them read.
            spoken = len(tone_model.synth("hello world")) + SR
            deadline = time.monotonic() + 120
            while (mic_position(pid, raw) or 0) < spoken * 4:
                assert d.alive() and time.monotonic() < deadline, f"{what}: the words were not read:\n{d.log()}"
                time.sleep(0.02)
            press_until(home, d, "Return", r"info: captured \d+ samples")
            offset = round(offset / 4, 3)  # the recognition after the capture is short
        elif stage == "pick list":
            action = "snippets"
            trigger(home, 5)
            d.wait_for("info: overlay reused: 880x600", timeout=60)
        elif stage == "reply":
            action = "conversation"
            trigger(home, 2)
            d.wait_for("info: overlay reused: 420x130", timeout=60)
            time.sleep(2.0)  # some of the question spoken
            press_until(home, d, "Return", "info: overlay reused: 760x360", wait=10)
        time.sleep(offset)
        xdisplay.kill_server()
        gate.touch()
        if stage == "rebuild":
            # The server comes back; it dies again while the daemon makes its window anew.
            d.wait_for("X11 connection lost", timeout=60)
            xdisplay.start_server()
            d.wait_for("info: overlay init", timeout=60)
            again = round(rng.uniform(0.1, 1.2), 3)
            print(f"killed again {again} s after the window's init")
            time.sleep(again)
            xdisplay.kill_server()
        if action:
            d.wait_for(f"info: action done: {action}$", timeout=120)
        # Without a server: back to trigger files, no spinning.
        d.wait_for("falling back to trigger files", timeout=60)
        time.sleep(1.0)  # the last of the work in flight and an exec of itself, if any
        assert d.alive() and d.proc.pid == pid, what
        IDLE_CPU.append((what, idle_share(pid)))
        assert d.alive(), f"{what}: the daemon ended:\n{d.log()}"

        # Every capture it had is kept with its transcript.
        saved = re.findall(r"^info: saved audio history: (.+)\.[a-z0-9]+$", d.log(), re.M)
        missing = [b for b in saved if not Path(b + ".txt").exists()]
        skipped = d.count(r"^info: silence only") + d.count(r"^warning: transcription returned degenerate")
        assert len(missing) <= skipped, f"{what}: captures without a transcript: {missing}\n{d.log()}"
        if stage == "transcribing":
            assert transcripts(home) == ["hello world"], what
            assert ("transcribe", "hello world") in [(s["src"], s["text"]) for s in snippets_lines(home)], what

        # The server comes back: a trigger dictation is served with the daemon's window.
        back = time.monotonic()
        xdisplay.start_server()
        # Back on the server: its window made again and the hotkeys grabbed (found by the
        # running daemon, or by the one it started afresh).
        since = d.mark
        d.wait_for("info: overlay prewarmed", timeout=90)
        hotkeys = re.compile("info: (X11 reachable again, hotkeys grabbed|listening for hotkeys and wake words)")
        assert wait_until(lambda: hotkeys.search(d.log(), since), 60, 0.05), f"{what}: no hotkeys:\n{d.log()}"
        trigger(home, 0)
        d.wait_for(r"trigger-to-ui-ready: -?\d+ us", timeout=60)
        DICTATION_READY.append((what, time.monotonic() - back))
        press_until(home, d, "Return", r"info: captured \d+ samples")
        d.wait_for("info: action done: transcribe$", timeout=120)
        assert d.alive() and d.proc.pid == pid, f"{what}: the daemon ended:\n{d.log()}"
    assert not foreign_lines(d.log()), f"{what}: lines outside the log format:\n{d.log()}"


# ---------------------------------------------------------------------------------------------
# Time limits, from the figures the sweeps above recorded in this run (a timing test runs after
# every other test of its file, see conftest.py).

@pytest.mark.timing
def test_one_shot_modes_end_within_2_s_of_the_loss():
    slow = [(w, round(s, 2)) for w, s in ENDINGS.read() if s > 2.0]
    assert not slow, slow


@pytest.mark.timing
def test_daemon_uses_at_most_1_percent_of_a_core_while_x_is_away():
    busy = [(w, round(s * 100, 2)) for w, s in IDLE_CPU.read() if s > 0.01]
    assert not busy, busy


@pytest.mark.timing
def test_daemon_shows_a_dictation_within_10_s_of_the_servers_return():
    slow = [(w, round(s, 2)) for w, s in DICTATION_READY.read() if s > 10.0]
    assert not slow, slow
