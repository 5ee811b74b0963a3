"""The listen daemon end to end on a real X server (Xvfb + openbox): global hotkeys, the six
trigger files, the clipboard watcher, dictation on the warm microphone (an ALSA file device
playing tone-alphabet speech) recognized by the tone model or by the loopback cloud stand-in
and pasted into a real X client, and the daemon's life without an X server."""
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("VY_BUILD_DIR") or SOURCE_DIR / "build")
VY_BIN = os.environ.get("VY_BIN") or str(BUILD_DIR / "velmoranyorn")
PROBE = str(BUILD_DIR / "hotkey_probe")
sys.path.insert(0, str(SOURCE_DIR / "tests"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "models"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "proc"))

import numpy as np  # noqa: E402
import tone_model  # noqa: E402
from conftest import BOTH_DESKTOPS, mic_position, wait_mic_read  # noqa: E402

TRIGGERS = ["velmoranyorn-trigger", "velmoranyorn-cmd-trigger", "velmoranyorn-conversation-trigger",
            "velmoranyorn-research-trigger", "velmoranyorn-history-trigger", "velmoranyorn-snippets-trigger"]
ACTIONS = ["transcribe", "command", "conversation", "research", "history", "snippets"]
SR = 16000


@pytest.fixture(scope="session")
def model_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("tone-model")
    tone_model.write_model(str(d))
    return d


def write_mic(home, *parts, pad_seconds=60, name="in.raw"):
    """Points the ALSA device "testmic" of the test HOME at a file of these parts (texts spelled
    in tones, or float arrays), padded with silence: the file device reads garbage past its end,
    and it delivers as fast as it is read."""
    chunks = []
    for p in parts:
        chunks.append(tone_model.synth(p).astype(np.float32) if isinstance(p, str) else np.asarray(p, np.float32))
    chunks.append(np.zeros(SR * pad_seconds, np.float32))
    raw = home.root / name
    np.concatenate(chunks).astype("<f4").tofile(raw)
    (home.home / ".asoundrc").write_text(
        f'pcm.testmic {{ type file slave.pcm "null" file "/dev/null" infile "{raw}" format "raw" }}\n')
    return raw


def base_config(model_dir, **extra):
    cfg = {"model_path": str(model_dir / "model.onnx"), "audio_device": "testmic"}
    cfg.update(extra)
    return cfg


def threads_of(pid):
    """Where each thread of a process that does not answer is: its state, the kernel function it
    sleeps in and its system call, for the report of a wait that timed out."""
    lines = [f"threads of {pid} (tid name state wchan syscall):"]
    try:
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError as e:
        return f"threads of {pid}: {e}"
    for tid in tids:
        def read(name):
            try:
                return Path(f"/proc/{pid}/task/{tid}/{name}").read_text(errors="replace").strip()
            except OSError:
                return "?"
        stat = read("stat")
        after = stat[stat.rfind(")") + 2:].split(" ")
        lines.append(f"  {tid} {read('comm')} {after[0] if after else '?'} {read('wchan')} {read('syscall')}")
    return "\n".join(lines)


class Daemon:
    """velmoranyorn --listen in the background, its standard error in a file."""

    def __init__(self, home, *args, env=None, prefix=()):
        self.home = home
        self.log_path = home.root / f"daemon-{time.monotonic_ns()}.log"
        e = dict(home.env)
        if env:
            e.update(env)
        self.env = e
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([*prefix, VY_BIN, "--listen", *args], env=e, stdout=subprocess.DEVNULL,
                                     stderr=self._log, cwd=str(home.root))
        self.mark = 0

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_for(self, pattern, timeout=30, since_mark=True):
        """Waits for a log line matching pattern after the mark; moves the mark past it."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log()
            m = re.compile(pattern, re.M).search(text, self.mark if since_mark else 0)
            if m:
                self.mark = m.end()
                return m
            if self.proc.poll() is not None:
                raise AssertionError(f"daemon ended ({self.proc.returncode}) before {pattern!r}:\n{text}")
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {pattern!r}:\n{text}\n{threads_of(self.proc.pid)}")
            time.sleep(0.02)

    def count(self, pattern):
        return len(re.findall(pattern, self.log(), re.M))

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


@pytest.fixture
def daemons():
    started = []

    def start(home, *args, env=None, prefix=()):
        d = Daemon(home, *args, env=env, prefix=prefix)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


def key(home, *chords):
    for c in chords:
        subprocess.run(["xdotool", "key", c], env=home.env, check=True, timeout=30)


def trigger(home, index):
    cache = home.home / ".cache"
    cache.mkdir(exist_ok=True)
    p = cache / TRIGGERS[index]
    p.touch()
    return p


def snippets_lines(home):
    p = home.data / "snippets.jsonl"
    if not p.exists():
        return []
    return [json.loads(line) for line in p.read_text().splitlines() if line.strip()]


def press_until(home, d, chord, pattern, tries=12, wait=5.0):
    """Presses a key until the daemon's log shows its effect (matching pattern after the mark),
    instead of guessing when the overlay reads keys: a key that reaches the window before its
    loop looks at keys is dropped, and one that went to another window did nothing there."""
    for _ in range(tries):
        key(home, chord)
        try:
            return d.wait_for(pattern, timeout=wait)
        except AssertionError:
            if not d.alive():
                raise
    return d.wait_for(pattern, timeout=wait)


def escape_overlay(home, d, action):
    """Closes the overlay of a running action with Escape; waits until the action is done."""
    return press_until(home, d, "Escape", f"info: action done: {action}$")


def wait_until(pred, timeout=15, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(interval)
    return pred()


def record_until_read(d, seconds, mic="in.raw"):
    """Waits for the overlay, then until the recording has read the microphone's file (write_mic)
    up to `seconds` from its start. The file device delivers as fast as it is read, and the
    capture reads it faster than real time, as fast as the machine lets it: a fixed wait falls
    short on a loaded machine and runs past on a quiet one."""
    d.wait_for(r"trigger-to-ui-ready: -?\d+ us")
    wait_mic_read(d, seconds, SR, raw=d.home.root / mic)


def mic_read_seconds(d, mic="in.raw"):
    """How far (in seconds from its start) the daemon has read the microphone's file."""
    return (mic_position(d.proc.pid, d.home.root / mic) or 0) / 4 / SR


@BOTH_DESKTOPS
def test_hotkey_dictation_pastes_stores_and_times(home, xdisplay, paste_target, model_dir, daemons):
    write_mic(home, "hello world")
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    key(home, "ctrl+shift+d")
    d.wait_for("info: hotkey trigger: transcribe")
    d.wait_for(r"info: trigger-to-mic-ready: \d+ us")
    record_until_read(d, 4.3)
    press_until(home, d, "Return", r"info: captured \d+ samples")
    d.wait_for(r"info: stop-to-transcript-ready: \d+ us")
    d.wait_for("info: typing: hello world")
    d.wait_for("info: paste complete")
    d.wait_for("info: action done: transcribe")
    assert paste_target.wait_received(1) == ["hello world"]
    assert [(s["src"], s["text"]) for s in snippets_lines(home)] == [("transcribe", "hello world")]
    txts = list((home.data / "audio-history").glob("*-transcribe.txt"))
    assert len(txts) == 1 and txts[0].read_text() == "hello world"
    # No wake-word listener: no wait for it.
    assert "trigger-to-wake-capture-release" not in d.log()
    # The focus is back on the window that had it when the key was pressed.
    assert wait_until(paste_target.has_focus)


@BOTH_DESKTOPS
def test_second_dictation_reuses_warm_capture_and_escape_cancels(home, xdisplay, paste_target, model_dir, daemons):
    # The silence between the words leaves the cancelled recording time to see Escape while
    # the device reads ahead (about twice real time).
    gap = 20
    write_mic(home, "one", np.zeros(SR * gap), "two")
    two_starts = len(tone_model.synth("one")) / SR + gap
    two_ends = two_starts + len(tone_model.synth("two")) / SR
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: microphone pre-opened with 60s buffer capacity")
    d.wait_for("info: listening for hotkeys and wake words")
    key(home, "ctrl+alt+space")  # the fixed second dictation chord
    d.wait_for("info: hotkey trigger: transcribe")
    record_until_read(d, 2.0)
    press_until(home, d, "Escape", "info: recording cancelled")
    d.wait_for("info: action done: transcribe")
    assert not (home.data / "audio-history").exists()
    assert wait_until(paste_target.has_focus)
    # The cancelled recording stopped reading the device before "two".
    stopped_at = mic_read_seconds(d)
    assert stopped_at < two_starts, f"the cancelled recording read {stopped_at:.1f} s, into \"two\""
    # The same open device goes on where it stopped; the new recording starts empty.
    key(home, "ctrl+shift+d")
    record_until_read(d, two_ends + 0.5)
    press_until(home, d, "Return", r"info: captured \d+ samples")
    d.wait_for("info: typing: two")
    assert paste_target.wait_received(1) == ["two"]
    assert d.count("pre-opened") == 1


@BOTH_DESKTOPS
def test_cloud_dictation_uses_the_service(home, xdisplay, paste_target, model_dir, daemons):
    from cloud_service import CloudService
    write_mic(home, "hello world")
    with CloudService({"/transcribe": {"do": "text", "text": "words from the cloud"}}) as svc:
        home.write_config(base_config(model_dir, mode="cloud", api_key="sk-test-123", api_url=svc.url))
        d = daemons(home)
        d.wait_for("info: listening for hotkeys and wake words")
        key(home, "ctrl+shift+d")
        record_until_read(d, 4.3)
        press_until(home, d, "Return", r"info: captured \d+ samples")
        d.wait_for("info: typing: words from the cloud")
        d.wait_for("info: action done: transcribe")
        assert paste_target.wait_received(1) == ["words from the cloud"]
        assert [r for r in svc.requests if r["path"] == "/transcribe"]
    assert "sk-test-123" not in d.log()


# The daemon's lines that show the start of a transcript or a result ("cloud returned N bytes:",
# "typing:", "command transcription:", "command result:") cut it after redacting it: a key the
# service quotes across the cut (from byte 69, raw or percent-encoded) leaves no piece of itself.
@pytest.mark.parametrize("action", ["transcribe", "command"])
def test_lines_that_show_the_start_of_a_reply_show_no_piece_of_the_key(home, xdisplay, paste_target, model_dir,
                                                                       daemons, action):
    from cloud_service import CloudService
    key = "sk-live-9f8e7d6c5b4a3928/17+06=="
    words = ("word " * 20)[:69]
    spoken = words + key + " more words"
    result = words + key.replace("/", "%2F").replace("+", "%2B").replace("=", "%3D") + " the end"
    write_mic(home, "hello world")
    with CloudService({"/transcribe": {"do": "text", "text": spoken},
                       "/command": {"do": "text", "text": result}}) as svc:
        home.write_config(base_config(model_dir, mode="cloud", api_key=key, api_url=svc.url))
        d = daemons(home)
        d.wait_for("info: listening for hotkeys and wake words")
        if action == "transcribe":
            trigger(home, 0)
            record_until_read(d, 4.3)
            press_until(home, d, "Return", r"info: captured \d+ samples")
            d.wait_for(r"info: cloud returned \d+ bytes: ")
            d.wait_for("info: typing: ")
            start = (words + "[redacted] more words")[:80]
            shown = {"cloud returned": start, "typing": start}
        else:
            set_clipboard(home, b"selected words")
            trigger(home, 1)
            d.wait_for("info: overlay reused: 420x220")
            wait_mic_read(d, 4.3, SR, raw=home.root / "in.raw")
            press_until(home, d, "Return", "info: command transcription: ")
            d.wait_for("info: command result: ")
            shown = {"command transcription": (words + "[redacted] more words")[:80],
                     "command result": (words + "[redacted] the end")[:80]}
        d.wait_for(f"info: action done: {action}$")
    log = d.log()
    lines = log.splitlines()
    for what, text in shown.items():
        assert any(l.startswith(f"info: {what}") and l.endswith(f": {text}") for l in lines), (what, log)
    assert not [key[i:i + 6] for i in range(len(key) - 5) if key[i:i + 6] in log], log


@BOTH_DESKTOPS
def test_trigger_files_run_once_each_in_order_and_are_deleted(home, xdisplay, model_dir, daemons):
    write_mic(home, "hi")
    home.write_config(base_config(model_dir))
    # A request left from before the daemon started is dropped.
    stale = trigger(home, 3)
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    assert not stale.exists()
    for i, name in enumerate(ACTIONS):
        p = trigger(home, i)
        d.wait_for(f"info: trigger file action: {name}$")
        d.wait_for(f"info: action start: {name}$")
        assert not p.exists()
        if name in ("transcribe", "research", "history", "snippets"):
            d.wait_for(r"overlay (reused|init)")
            escape_overlay(home, d, name)
        else:
            d.wait_for(f"info: action done: {name}$")
    for name in ACTIONS:
        assert d.count(f"info: action start: {name}$") == 1, name
    assert d.count("info: trigger-to-mic-ready") == 1
    assert d.count("info: trigger file action: research$") == 1  # the stale one never fired
    # Without a clipboard owner the command ends before recording; conversation is not built.
    assert "error: command failed: ClipboardFailed" in d.log()
    assert "info: research cancelled" in d.log()
    # Two files present together run in field order, one per pass: made while an action
    # runs, so that both wait when the loop looks again.
    trigger(home, 5)
    d.wait_for("info: action start: snippets$")
    d.wait_for(r"overlay (reused|init)")
    trigger(home, 4)
    trigger(home, 2)
    escape_overlay(home, d, "snippets")
    d.wait_for("info: trigger file action: conversation$")
    d.wait_for("info: trigger file action: history$")
    d.wait_for(r"overlay (reused|init)")
    escape_overlay(home, d, "history")
    # Made again during an action, a request runs once more after it.
    assert d.count("info: action start: snippets$") == 2


@BOTH_DESKTOPS
def test_trigger_dictation_goes_back_to_the_window_focused_at_the_trigger(home, xdisplay, paste_targets, model_dir,
                                                                           daemons):
    """A trigger file, like a hotkey, takes the focused window from the daemon's own X
    connection: the text is pasted into the window that had the focus when the file came, and
    no xdotool child is asked which window that was, also when no window has the focus."""
    write_mic(home, "hello world")
    home.write_config(base_config(model_dir))
    first = paste_targets("first target")
    second = paste_targets("second target")
    subprocess.run(["xdotool", "windowactivate", "--sync", first.window_id], env=home.env, capture_output=True,
                   timeout=10)
    assert wait_until(first.has_focus)
    # Every xdotool run of the daemon is written down (the test's own runs are not).
    calls = home.root / "xdotool-calls"
    spy = home.root / "spy-bin"
    spy.mkdir()
    (spy / "xdotool").write_text(f'#!/bin/sh\necho "$*" >> "{calls}"\nexec /usr/bin/xdotool "$@"\n')
    (spy / "xdotool").chmod(0o755)
    d = daemons(home, env={"PATH": f"{spy}:{home.env['PATH']}"})
    d.wait_for("info: listening for hotkeys and wake words")
    trigger(home, 0)
    d.wait_for("info: trigger file action: transcribe$")
    record_until_read(d, 4.3)
    press_until(home, d, "Return", r"info: captured \d+ samples")
    d.wait_for("info: paste complete")
    d.wait_for("info: action done: transcribe$")
    assert first.wait_received(1) == ["hello world"]
    assert second.received() == []
    assert wait_until(first.has_focus)

    # No window has the focus: the window manager holds it itself.
    first.stop()
    second.stop()
    assert wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "target$"],
                                             env=home.env, capture_output=True).stdout.strip() == b"")
    trigger(home, 0)
    d.wait_for("info: trigger file action: transcribe$")
    d.wait_for(r"trigger-to-ui-ready: -?\d+ us")
    escape_overlay(home, d, "transcribe")
    asked = [c for c in (calls.read_text().splitlines() if calls.exists() else []) if "getactivewindow" in c]
    assert asked == []


@BOTH_DESKTOPS
def test_trigger_path_that_cannot_be_deleted_runs_once(home, xdisplay, model_dir, daemons):
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    blocker = home.home / ".cache" / TRIGGERS[1]
    blocker.mkdir(parents=True)
    d.wait_for("warning: trigger file .*velmoranyorn-cmd-trigger cannot be deleted")
    d.wait_for("info: action done: command")
    time.sleep(1.0)
    assert d.count("info: action start: command") == 1
    # Once it is gone and made again as a file, it is an ordinary request again.
    blocker.rmdir()
    time.sleep(0.2)
    trigger(home, 1)
    d.wait_for("info: action done: command")
    assert d.count("info: action start: command") == 2


def set_clipboard(home, data: bytes):
    subprocess.run(["xclip", "-selection", "clipboard"], input=data, env=home.env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=10)


@BOTH_DESKTOPS
def test_clipboard_watcher_stores_new_texts(home, xdisplay, model_dir, daemons):
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    texts = lambda: [(s["src"], s["text"]) for s in snippets_lines(home)]  # noqa: E731
    set_clipboard(home, b"\n\n  first copied text \n\n")
    assert wait_until(lambda: texts() == [("clipboard", "first copied text")])
    time.sleep(2.5)  # several more checks with the same text: stored once
    assert texts() == [("clipboard", "first copied text")]
    set_clipboard(home, b"second")
    assert wait_until(lambda: len(texts()) == 2)
    set_clipboard(home, b"first copied text")
    assert wait_until(lambda: len(texts()) == 3)
    assert texts()[1:] == [("clipboard", "second"), ("clipboard", "first copied text")]
    # Too long after trimming: not stored.
    set_clipboard(home, b"x" * 16385)
    time.sleep(2.5)
    assert len(texts()) == 3


@BOTH_DESKTOPS
def test_chord_owned_by_another_client_is_left_out_and_handler_survives_windows(home, xdisplay, model_dir,
                                                                               daemons):
    holder = subprocess.Popen([PROBE, "listen", "", "ctrl+alt+j", "", "", "", ""], env=home.env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert holder.stdout.readline().startswith("ready")
        write_mic(home, "hi")
        home.write_config(base_config(model_dir))
        d = daemons(home)
        d.wait_for("warning: one or more hotkeys are already owned by another app or desktop shortcut")
        d.wait_for("info: listening for hotkeys and wake words")
        # Each action shows the overlay window (whose library resets the X error handler)
        # and then grabs again, meeting the taken chord; the daemon must live through it.
        for _ in range(2):
            # The chord works once the daemon has grabbed again after the last action.
            press_until(home, d, "ctrl+shift+alt+h", "info: hotkey trigger: history")
            d.wait_for(r"overlay (reused|init)")
            escape_overlay(home, d, "history")
        assert d.alive()
        key(home, "ctrl+alt+j")  # the other client's chord: not ours
        time.sleep(0.5)
        assert "hotkey trigger: command" not in d.log()
    finally:
        holder.kill()
        holder.wait()


def test_without_display_trigger_files_still_work(home, model_dir, daemons):
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("error: hotkey grab failed: NoDisplay, falling back to trigger files")
    d.wait_for("info: listening for trigger files and wake words")
    trigger(home, 4)
    d.wait_for("info: trigger file action: history")
    d.wait_for("info: action done: history")
    assert d.alive()


def test_kept_window_the_server_cannot_give_is_tried_again(home, model_dir, daemons):
    """X is reachable but gives no window (here a server without GLX; for real, one still starting,
    or resetting because its last client left): the daemon keeps its hotkeys and trigger files and
    tries the kept window again after its reconnect interval (5 s, for the tests half a second),
    then at growing intervals, instead of once a minute."""
    from conftest import start_free_xvfb, stop_xvfb
    xvfb, n = start_free_xvfb(("-extension", "GLX"))
    try:
        home.env["DISPLAY"] = f":{n}"
        home.write_config(base_config(model_dir))
        d = daemons(home)
        d.wait_for("error: overlay window init failed")
        # The server may refuse the hotkeys' connection while it resets (the window's left):
        # then they come on the next try, without a restart.
        d.wait_for("info: (listening for hotkeys and wake words|X11 reachable again, hotkeys grabbed)", timeout=40)
        # Two more tries (one and two reconnect intervals later) well before the minute the old retry waited.
        d.wait_for("info: overlay init: ", timeout=40)
        d.wait_for("error: overlay window init failed")
        d.wait_for("info: overlay init: ", timeout=40)
        d.wait_for("error: overlay window init failed")
        trigger(home, 4)
        d.wait_for("info: action done: history")
        assert d.alive()
        # A refusal while none of the daemon's connections was open is no loss of the server.
        assert d.count("info: restarting the daemon") == 0, d.log()
    finally:
        stop_xvfb(xvfb, n)


@BOTH_DESKTOPS
def test_lost_x_server_does_not_end_the_daemon(home, model_dir, daemons, xdisplay):
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    xdisplay.kill_server()
    d.wait_for("warning: X11 connection lost, re-establishing hotkeys")
    # A daemon whose display died starts afresh (same process id) and serves without X11.
    d.wait_for("info: restarting the daemon for a new X11 connection")
    d.wait_for("error: hotkey grab failed: NoDisplay, falling back to trigger files")
    trigger(home, 1)
    d.wait_for("info: action done: command")
    assert d.alive()
    # A server on the same display again: the hotkeys and the overlay window come back.
    xdisplay.start_server()
    d.wait_for("info: X11 reachable again, hotkeys grabbed", timeout=40)
    d.wait_for("info: overlay prewarmed")
    key(home, "ctrl+shift+alt+h")
    d.wait_for("info: hotkey trigger: history")
    d.wait_for(r"overlay (reused|init)")
    escape_overlay(home, d, "history")
    assert d.alive()


SPEECH_GATE_STANDIN = """#!/bin/sh
# Speaks until the test lets it end.
while [ ! -e "{gate}" ]; do sleep 0.05; done
"""


@BOTH_DESKTOPS
@pytest.mark.parametrize("window", ["recording", "command", "snippets", "history", "conversation"])
def test_x_server_lost_while_a_window_is_open(home, xdisplay, paste_targets, model_dir, daemons, window):
    """Whichever window the daemon shows when its X server dies, the daemon lives on; with a
    new server on the same display it makes its window again, a trigger-file dictation is
    pasted into the user's window and the hotkeys work."""
    from cloud_service import CloudService
    write_mic(home, np.zeros(SR * 2), "hello world")
    speech_ends = 2 + len(tone_model.synth("hello world")) / SR
    gate = home.tmp / "speech-may-end"
    home.add_bin("say-standin", SPEECH_GATE_STANDIN.format(gate=gate))
    with CloudService() as svc:
        home.write_config(base_config(model_dir, api_key="sk-test-x", api_url=svc.url, tts_command="say-standin"))
        paste_targets("before")
        d = daemons(home)
        d.wait_for("info: listening for hotkeys and wake words")
        if window == "recording":
            trigger(home, 0)
            d.wait_for(r"trigger-to-ui-ready: -?\d+ us")
        elif window == "command":
            set_clipboard(home, b"selected words")
            trigger(home, 1)
            d.wait_for("info: overlay reused: 420x220")
        elif window == "snippets":
            trigger(home, 5)
            d.wait_for("info: overlay reused: 880x600")
        elif window == "history":
            trigger(home, 4)
            d.wait_for("info: overlay reused: 760x560")
        else:
            trigger(home, 2)
            d.wait_for("info: overlay reused: 420x130")
            wait_mic_read(d, 5.0, SR, raw=home.root / "in.raw")  # some of the question spoken
            press_until(home, d, "Return", "info: overlay reused: 760x360", wait=10)
        time.sleep(0.3)
        xdisplay.kill_server()
        gate.touch()
        action = "transcribe" if window == "recording" else window
        d.wait_for(f"info: action done: {action}$")
        d.wait_for("warning: X11 connection lost, re-establishing hotkeys")
        assert d.alive()
        xdisplay.start_server()
        # The daemon starts afresh (same process id) once the action's work is written: on the
        # new server at once, or without X11 and then on the server when it finds it.
        d.wait_for("info: restarting the daemon for a new X11 connection", timeout=60)
        restarted = d.mark
        d.wait_for("info: overlay prewarmed", timeout=40)
        hotkeys = re.compile("info: (X11 reachable again, hotkeys grabbed|listening for hotkeys and wake words)")
        assert wait_until(lambda: hotkeys.search(d.log(), restarted), timeout=40), d.log()
        target = paste_targets("after")
        trigger(home, 0)
        # The new daemon opened the microphone anew, from the file's start.
        record_until_read(d, speech_ends + 0.5)
        press_until(home, d, "Return", r"info: captured \d+ samples")
        d.wait_for("info: typing: hello world")
        d.wait_for("info: action done: transcribe$")
        assert target.wait_received(1) == ["hello world"]
        assert wait_until(target.has_focus)
        key(home, "ctrl+shift+alt+h")
        d.wait_for("info: hotkey trigger: history")
        d.wait_for("info: overlay reused: 760x560")
        escape_overlay(home, d, "history")
        assert wait_until(target.has_focus)
        assert d.alive()
        assert "overlay window lost with the X11 connection" in d.log()


def overlay_window(home):
    r = subprocess.run(["xdotool", "search", "--name", "^VelmoranYorn"], env=home.env, capture_output=True,
                       text=True, timeout=10)
    ids = r.stdout.split()
    assert len(ids) == 1, ids
    return ids[0]


@BOTH_DESKTOPS
def test_parked_window_never_takes_the_focus_or_a_click(home, xdisplay, paste_target, model_dir, daemons):
    """After start and after every action the user's window keeps the keyboard focus, a click
    over the parked window (mapped and invisible under a compositor) reaches the user's window
    below it, and a dictation lands there."""
    write_mic(home, "hello world")
    home.write_config(base_config(model_dir))
    # The user's window lies where the overlay appears: the middle of the screen.
    subprocess.run(["xdotool", "windowmove", "--sync", paste_target.window_id, "440", "300"], env=home.env,
                   check=True, timeout=10)
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    wid = overlay_window(home)
    info = subprocess.run(["xwininfo", "-id", wid], env=home.env, capture_output=True, text=True).stdout
    hints = subprocess.run(["xprop", "-id", wid, "WM_HINTS"], env=home.env, capture_output=True, text=True).stdout
    if xdisplay.desktop == "xcompmgr":
        assert "transparent=true" in d.log()
        assert "Map State: IsViewable" in info  # parked by opacity, still mapped
        assert "accepts input or input focus: False" in hints
    else:
        assert "Map State: IsUnMapped" in info

    def user_window_keeps_everything(step):
        assert wait_until(paste_target.has_focus), step
        time.sleep(0.3)
        assert paste_target.has_focus(), step
        clicks = paste_target.clicks()
        subprocess.run(["xdotool", "mousemove", "640", "400", "sleep", "0.1", "click", "1"], env=home.env,
                       check=True, timeout=10)
        assert wait_until(lambda: paste_target.clicks() == clicks + 1), step
        assert paste_target.has_focus(), step

    user_window_keeps_everything("start")
    # Actions that end without giving the focus back themselves (the command cancelled by
    # Escape) and the pick lists closed by Escape.
    set_clipboard(home, b"selected words")
    for index, name, size in ((4, "history", "760x560"), (5, "snippets", "880x600"), (1, "command", "420x220")):
        trigger(home, index)
        d.wait_for(f"info: overlay reused: {size}")
        escape_overlay(home, d, name)
        user_window_keeps_everything(name)
    key(home, "ctrl+shift+d")
    record_until_read(d, 4.3)
    press_until(home, d, "Return", r"info: captured \d+ samples")
    d.wait_for("info: typing: hello world")
    d.wait_for("info: action done: transcribe$")
    assert paste_target.wait_received(1) == ["hello world"]
    user_window_keeps_everything("dictation")
