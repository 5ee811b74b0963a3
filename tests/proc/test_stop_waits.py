"""A stop signal (SIGTERM, SIGINT, SIGHUP) ends every wait at once, in every mode that waits on a
child or a request, and never costs the words: the settings window's tabs close and write the
editor draft, the listen daemon ends, and a one-shot recording whose data folder is read-only is
kept in a private folder that the log names.

Each wait is held by a stand-in that never ends and is deaf to the polite signals (so that
only its own time limit, not the stop, would end it, and the program then warns "... did not end
within N ms; killed"), or by a loopback service that never answers."""
import os
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import (SOURCE_DIR, VY_BIN, Background, install_mic, read_wav_f32, tone_samples,  # noqa: F401
                      stop_xvfb, wait_mic_read, xclip_get, xclip_set)
from test_editor_saves import Window, wait_for
from test_listen import base_config, daemons, model_dir, trigger, wait_until, write_mic  # noqa: F401
from test_listen_bounds import LISTENS, dictate, install_agents, start_xvfb_listening

sys.path.insert(0, str(SOURCE_DIR / "tests"))
from cloud_service import CloudService  # noqa: E402
from xpointer import pointer_to

# Far below the waits a stop used to sit through (a retranscription 90 s, a search 25 s, a
# cover conversion 30 s, xdg-open for ever), far above what ending takes on a busy machine.
STOP_DEADLINE = 20
SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]

# Hangs for ever, deaf to the polite signals, when the program runs it (also through timeout(1))
# and the condition holds; otherwise it is the real tool, so that the test's own calls work.
HANG = """#!/bin/sh
p=$PPID
[ "$(cat /proc/$p/comm)" = timeout ] && p=$(cut -d' ' -f4 /proc/$p/stat)
if [ "$(cat /proc/$p/comm)" = velmoranyorn ] && {cond}; then
    echo "$0 $*" >> "{marker}"
    trap '' TERM INT HUP
    exec sleep 100000
fi
exec {real} "$@"
"""
ALWAYS = "true"
WRITES = '! echo " $* " | grep -q " -o "'
READS = 'echo " $* " | grep -q " -o "'


def hang(home, tool, cond=ALWAYS, real="false"):
    """Puts the stand-in on PATH; returns the file it notes each hang in."""
    marker = home.root / f"hung-{tool}"
    home.add_bin(tool, HANG.format(cond=cond, real=real, marker=marker))
    return marker


def hung(marker):
    return marker.exists() and marker.read_text().strip() != ""


def assert_stopped_at_once(proc, sig, log):
    """The run ends by itself within the deadline, with 128 + the signal, and no wait ran into
    its own time limit on the way."""
    try:
        rc = proc.wait(STOP_DEADLINE)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"still waiting {STOP_DEADLINE} s after signal {int(sig)}:\n{log()}") from None
    text = log()
    assert rc == 128 + sig, text
    assert "did not end within" not in text, text
    return text


# ---------------------------------------------------------------------------------------------
# The settings window: a wait in each tab.

DRAFT = "draft kept across the stop"


def history_capture(home, text=None):
    """One capture in the audio history: a second of float WAV, with its transcript when given."""
    import struct
    hist = home.data / "audio-history"
    hist.mkdir(parents=True, exist_ok=True)
    n = 16000
    data = struct.pack(f"<{n}f", *([0.1] * n))
    fmt = struct.pack("<HHIIHH", 3, 1, 16000, 64000, 4, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    base = hist / "1700000000000000000-transcribe"
    base.with_suffix(".wav").write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    if text is not None:
        base.with_suffix(".txt").write_text(text)


def player_state(home, roots=()):
    """A player state file with one library track selected (its restore is logged once the
    Player tab is ready) and an index of the given folders."""
    track = home.root / "media" / "song.mp3"
    track.parent.mkdir(exist_ok=True)
    track.write_bytes(b"x")
    index = "".join(f"{r}\n" for r in roots)
    (home.data / "player_playlist.m3u").write_text(
        f"#velmoranyorn-player-v2\n#current_source:library\n#current_index:0\n[I]Main\n{index}[/I]\n"
        f"[L]\n{track}\n[/L]\n[P]Queue\n[/P]\n")


def player_tab(win):
    win.wait_log("info: player: restored selection index=0")
    win.key("F4")


class Case:
    """One wait of the settings window: set-up (returns what shows the wait has begun) and the
    keys (or clicks) that start it."""

    def __init__(self, setup, start):
        self.setup = setup
        self.start = start


def retranscribe_setup(home, ctx):
    history_capture(home)
    ctx["svc"] = svc = CloudService({"/transcribe": {"do": "stall"}})
    svc.__enter__()
    home.write_config({"api_url": svc.url, "api_key": "sk-stop-test"})
    return lambda: svc.requests_for("/transcribe")


def recent_copy_setup(home, ctx):
    history_capture(home, "words to copy")
    return hang(home, "xclip", WRITES, "/usr/bin/xclip")


def talk_copy_setup(home, ctx):
    conv = home.data / "conversations"
    conv.mkdir()
    (conv / "123.jsonl").write_text('{"ts":1,"role":"user","language":"en","text":"hi"}\n'
                                    '{"ts":2,"role":"assistant","language":"en","text":"the reply"}\n')
    (home.data / "active-conversation").write_text("123\n")
    return hang(home, "xclip", WRITES, "/usr/bin/xclip")


def editor_copy_setup(home, ctx):
    return hang(home, "xclip", WRITES, "/usr/bin/xclip")


def editor_paste_setup(home, ctx):
    return hang(home, "xclip", READS, "/usr/bin/xclip")


def search_setup(home, ctx):
    player_state(home)
    return hang(home, "curl")


def open_setup(home, ctx):
    folder = home.root / "ab"
    folder.mkdir()
    player_state(home, [folder])
    return hang(home, "xdg-open")


def cover_setup(home, ctx):
    # The converted copy lives in /tmp under a fixed name: one left by another run is used as it is.
    if Path("/tmp/velmoranyorn-thumb-00.png").exists():
        pytest.skip("/tmp/velmoranyorn-thumb-00.png exists: no conversion would run")
    art = home.root / "resources" / "player-art"
    art.mkdir(parents=True)
    (art / "thumb-00.webp").write_bytes(b"RIFF")
    player_state(home)
    return hang(home, "dwebp")


def click_open(win):
    """OPEN of the index's first folder chip: the Player tab of a 1280 x 800 window puts the
    chips' row at y 290 from x 744, each chip as wide as its name (at least 80) and OPEN right
    of it. Clicks go along the row from the left until xdg-open runs: the chip itself only
    rescans the folder, and the removal button lies beyond OPEN."""
    player_tab(win)
    for x in range(744 + 70, 744 + 180 + 6, 15):
        win.click(x, 290 + 14)
        if wait_for(lambda: (win.home.root / "hung-xdg-open").exists(), 2):
            return


GUI_CASES = {
    "recent-retranscribe": Case(retranscribe_setup, lambda w: w.key("F3", "r")),
    "recent-copy": Case(recent_copy_setup, lambda w: w.key("F3", "c")),
    "talk-copy": Case(talk_copy_setup, lambda w: w.key("F2", "c")),
    "editor-copy": Case(editor_copy_setup, lambda w: w.key("ctrl+c")),
    "editor-paste": Case(editor_paste_setup, lambda w: w.key("ctrl+v")),
    "player-search": Case(search_setup, lambda w: (player_tab(w), w.key("e", "slash"), w.type("x"), w.key("Return"))),
    "player-open": Case(open_setup, click_open),
    "player-cover": Case(cover_setup, player_tab),
}


class Gui(Window):
    def wait_log(self, text, timeout=60):
        assert wait_for(lambda: text in "\n".join(self.log()), timeout), "\n".join(self.log())

    def click(self, x, y):
        pointer_to(self.home.env, x, y)
        subprocess.run(["xdotool", "click", "1"], env=self.home.env, timeout=20)


TAB_SWITCH_PAD = " " * 12


@pytest.fixture
def gui_home(home, xdisplay):
    home.data.mkdir()
    return home


@pytest.mark.parametrize("case,sig", [(c, SIGNALS[i % 3]) for i, c in enumerate(GUI_CASES)], ids=list(GUI_CASES))
def test_a_stop_ends_a_wait_of_the_settings_window(gui_home, case, sig):
    """Each of these waits ran on the window's thread until its own limit, or for ever (xdg-open,
    the window frozen with it), while the stop was only looked at between frames: a second
    signal then killed the window and the unsaved editor text with it."""
    home = gui_home
    ctx = {}
    waiting = GUI_CASES[case].setup(home, ctx)
    try:
        win = Gui(home)
        try:
            win.click_text()
            # A function key switches the tab before the frame's typed characters reach the
            # editor: on a slow frame the last few characters before it go to the new tab. The
            # blanks after the text take that loss, so the text itself is all in the editor.
            win.type(DRAFT + TAB_SWITCH_PAD)
            GUI_CASES[case].start(win)
            began = waiting if callable(waiting) else (lambda: hung(waiting))
            assert wait_for(began, 60), "\n".join(win.log())
            if case == "player-open":
                # The window goes on while xdg-open runs: a new tab's text is typed and saved.
                saved = home.data / "untitled.md"
                win.key("F1", "ctrl+n")
                win.click_text()
                win.type("typed while xdg-open runs")
                win.key("ctrl+s")
                assert wait_for(lambda: saved.exists() and saved.read_text() == "typed while xdg-open runs"), \
                    "\n".join(win.log())
            win.proc.send_signal(sig)
            log = assert_stopped_at_once(win.proc, sig, lambda: "\n".join(win.log()))
        finally:
            win.stop()
    finally:
        if "svc" in ctx:
            ctx["svc"].release()
            ctx["svc"].__exit__(None, None, None)
    assert f"info: closing on signal {int(sig)}" in log
    assert (home.data / "editor-draft.txt").read_text().rstrip(" ") == DRAFT, log


# ---------------------------------------------------------------------------------------------
# The listen daemon: a helper of each of its actions, and its clipboard watcher.

XDOTOOL = "/usr/bin/xdotool"
XCLIP = "/usr/bin/xclip"

# id: the tool that hangs, when, its real program, the trigger that reaches it (None: the idle
# daemon's clipboard watcher), whether a recording comes first, the signal
DAEMON_CASES = {
    "research-notification": ("notify-send", ALWAYS, "true", 3, True, signal.SIGTERM),
    "command-focus-query": ("xdotool", '[ "$1" = getactivewindow ]', XDOTOOL, 1, False, signal.SIGINT),
    "paste-key": ("xdotool", '[ "$1" = key ]', XDOTOOL, 0, True, signal.SIGHUP),
    "clipboard-watcher": ("xclip", READS, XCLIP, None, False, signal.SIGINT),
}


@pytest.mark.parametrize("case", list(DAEMON_CASES))
def test_a_stop_ends_a_helper_wait_of_the_daemon(home, xdisplay, model_dir, daemons, case):
    """These helpers ran until their own time limit (3 to 5 s, each after the other in the
    paste phase) before the daemon looked at the stop; now the stop kills the one it waits on
    and starts no other."""
    tool, cond, real, index, records, sig = DAEMON_CASES[case]
    write_mic(home, "hello world")
    home.write_config(base_config(model_dir, research_tool="codex"))
    install_agents(home, "")
    marker = hang(home, tool, cond, real)
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    if index is not None and records:
        dictate(home, d, index)
    elif index is not None:
        trigger(home, index)
    assert wait_until(lambda: hung(marker), timeout=60), d.log()
    d.proc.send_signal(sig)
    log = assert_stopped_at_once(d.proc, sig, d.log)
    assert f"info: ending on signal {int(sig)}" in log
    if records:
        # What was said is kept, with its transcript: only the delivery was cut.
        hist = home.data / "audio-history"
        assert list(hist.glob("*.wav")) and list(hist.glob("*.txt")), (sorted(os.listdir(hist)), log)


def test_a_stop_ends_the_daemon_s_wait_for_a_window_to_fetch_the_words(home, xdisplay, model_dir, daemons,
                                                                          paste_targets):
    """The window never fetches the pasted words (it ignores the chord): the daemon waits for
    it up to its bound, and a stop ends that wait at once. The words stay on the clipboard."""
    paste_targets("deaf window", env={"PASTE_NEVER": "1"})
    write_mic(home, "hello world")
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    dictate(home, d, 0)
    d.wait_for(r"info: paste: sending ctrl\+shift\+v then ctrl\+v", timeout=60)
    d.proc.send_signal(signal.SIGTERM)
    log = assert_stopped_at_once(d.proc, signal.SIGTERM, d.log)
    assert "info: ending on signal 15" in log
    assert "paste complete" not in log, log
    assert xclip_get(home) == b"hello world"


@pytest.mark.parametrize("moment", ["idle", "paste"])
def test_a_stop_ends_the_daemon_while_its_x_server_is_frozen(home, xdisplay, model_dir, daemons, moment):
    """An X server that stops answering (SIGSTOP) held the stop for as long as it stayed
    frozen: the daemon released its hotkeys and its kept window at the end, waiting for the
    server's answers. Now it asks the server first and ends without them; the paste's helpers,
    held by the frozen server, are killed on the way."""
    write_mic(home, "hello world")
    home.write_config(base_config(model_dir))
    # Holds the paste where the daemon waits on a child (its own X calls are done by then).
    marker = hang(home, "xdotool", '[ "$1" = key ]', XDOTOOL)
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    if moment == "paste":
        dictate(home, d, 0)
        assert wait_until(lambda: hung(marker), timeout=60), d.log()
    server = xdisplay.server
    server.send_signal(signal.SIGSTOP)
    try:
        d.proc.send_signal(signal.SIGTERM)
        log = assert_stopped_at_once(d.proc, signal.SIGTERM, d.log)
    finally:
        server.send_signal(signal.SIGCONT)
    assert "info: ending on signal 15" in log
    assert "info: X11 server does not answer; ending without releasing its resources" in log


# x86-64 system call numbers, as /proc/<tid>/syscall shows them.
POLL, PPOLL = 7, 271


def held_by_the_server(pid):
    """True while the process's main thread waits for an answer of the X server: Xlib waits
    for one in poll() without a time limit, while a frame's pacing always waits with one."""
    try:
        call = Path(f"/proc/{pid}/task/{pid}/syscall").read_text().split()
    except OSError:
        return False
    if len(call) < 5 or not call[0].isdigit():
        return False
    nr = int(call[0])
    return (nr == POLL and int(call[3], 16) & 0xffffffff == 0xffffffff) or (nr == PPOLL and int(call[3], 16) == 0)


@pytest.mark.parametrize("mode", ["settings", "transcribe"])
def test_a_stop_ends_a_window_whose_x_server_is_frozen(home, xdisplay, tone_model_dir, background, mode):
    """A window's frame waits in the X server's answers: a server that stopped answering
    (SIGSTOP) held the stop, the draft and the recording for as long as it stayed frozen, and a
    second signal lost them. Now a stop that finds the process still there 2 s later, with the
    server silent, gives up the server's connections: the settings window writes its draft and a
    recording is kept, as after a lost server, and the status is the signal's. The stop is sent
    once a frame is seen waiting for the frozen server (a stop noted between two frames would end
    the window without that wait, and so without the watcher)."""
    home.data.mkdir()
    if mode == "settings":
        win = Gui(home)
        win.click_text()
        win.type(DRAFT)
        # Keys are handled in order: once a second tab's text is saved, the first holds all of it.
        saved = home.data / "untitled.md"
        win.key("ctrl+n")
        win.click_text()
        win.type("x")
        win.key("ctrl+s")
        assert wait_for(lambda: saved.exists() and saved.read_text() == "x"), "\n".join(win.log())
        # Input keeps the caret blinking for 10 s: its next blink is a frame that asks the server.
        pointer_to(home.env, 720, 420)
        proc, log = win.proc, lambda: "\n".join(win.log())
    else:
        raw = install_mic(home, tone_samples("hello world"))
        home.write_config({"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "testmic"})
        run = background("--transcribe")
        run.window("VelmoranYorn")
        run.wait_log("info: overlay warmup frame ok")
        wait_mic_read(run, 1.0)
        proc, log = run.proc, run.log
    server = xdisplay.server
    server.send_signal(signal.SIGSTOP)
    try:
        assert wait_for(lambda: held_by_the_server(proc.pid), 30), f"no frame waited for the frozen server:\n{log()}"
        proc.send_signal(signal.SIGTERM)
        text = assert_stopped_at_once(proc, signal.SIGTERM, log)
    finally:
        server.send_signal(signal.SIGCONT)
        if mode == "settings":
            win.stop()
    assert "warning: X11 server does not answer; giving up its connections so that the stop can go on" in text, text
    if mode == "settings":
        assert (home.data / "editor-draft.txt").read_text() == DRAFT, text
    else:
        hist = home.data / "audio-history"
        wavs = list(hist.glob("*-local.wav"))
        assert len(wavs) == 1, text
        samples, rate = read_wav_f32(wavs[0])
        assert len(samples) >= 4 * RATE * 0.9 and samples == raw.read_bytes()[:len(samples)]
        assert "info: recording ended by a signal: " in text


def connected_to_x(pid):
    """True once the process holds a socket: its first one is its connection to the X server."""
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:") for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


@pytest.fixture
def bare_xvfb(home):
    """Factory: bare_xvfb(listens) starts an Xvfb (no desktop) that listens as LISTENS[listens]
    says, sets DISPLAY in home.env and returns the server; each is ended with SIGTERM at the end,
    so that it removes its socket."""
    started = []

    def start(listens):
        xvfb, n = start_xvfb_listening(listens)
        started.append((xvfb, n))
        home.env["DISPLAY"] = f":{n}"
        return xvfb

    yield start
    for xvfb, n in started:
        stop_xvfb(xvfb, n)


# mode, display, where the server listens. XCB connects "unix:N" to the local sockets alone: on a
# server that listens on TCP alone it fails at once (below).
FROZEN_STARTS = [(mode, display, listens) for listens in LISTENS
                 for mode, display in (("--listen", ":N"), ("--gui", ":N"), ("--gui", "unix:N"))
                 if (display, listens) != ("unix:N", "tcp-only")]


@pytest.mark.parametrize("mode,display,listens", FROZEN_STARTS)
def test_a_stop_ends_a_start_on_a_frozen_x_server(home, request, bare_xvfb, background, mode, display, listens):
    """A process whose first connection met a stopped server waited in the connect for as long as
    the server stayed stopped, and the stop with it. Now the server's answer is waited for where
    a stop ends the wait: the process ends with the signal's status while the server is still
    stopped. "unix:N" names the same server as ":N". The question goes where the connection
    goes, on a server that listens on its socket file only, or on TCP only: a question that found
    no abstract socket and gave up would leave the connection to wait in the stopped server."""
    if listens == "abstract-and-file":
        server = request.getfixturevalue("xdisplay").server
    else:
        server = bare_xvfb(listens)
    if display == "unix:N":
        home.env["DISPLAY"] = "unix" + home.env["DISPLAY"]
    home.data.mkdir()
    server.send_signal(signal.SIGSTOP)
    try:
        run = background(mode)
        assert wait_for(lambda: connected_to_x(run.proc.pid), 30), run.log()
        run.proc.send_signal(signal.SIGTERM)
        assert_stopped_at_once(run.proc, signal.SIGTERM, run.log)
    finally:
        server.send_signal(signal.SIGCONT)


def test_a_start_on_unix_n_waits_for_no_server_on_tcp(home, bare_xvfb, background):
    """XCB connects ":N" to TCP on localhost when neither local socket takes the connection, but
    "unix:N" never: there the window fails at once, and a question that went on to the stopped
    server on TCP would wait for it instead, for as long as it stays stopped."""
    server = bare_xvfb("tcp-only")
    home.env["DISPLAY"] = "unix" + home.env["DISPLAY"]
    server.send_signal(signal.SIGSTOP)
    try:
        run = background("--gui")
        try:
            rc = run.proc.wait(STOP_DEADLINE)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still waiting after {STOP_DEADLINE} s:\n{run.log()}") from None
    finally:
        server.send_signal(signal.SIGCONT)
    assert rc == 1 and f"Failed to open display {home.env['DISPLAY']}" in run.log(), run.log()


# ---------------------------------------------------------------------------------------------
# A one-shot recording stopped with a read-only data folder.

RATE = 16000


def read_only_prefix(folder):
    """What runs a program with `folder` mounted read-only, in a mount namespace of its own (for
    a plain user inside a user namespace, where it is root): a real read-only file system, as
    root cannot be kept out of a folder by its mode."""
    flags = ["-m"] if os.geteuid() == 0 else ["-r", "-m"]
    script = 'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" && shift && exec "$@"'
    prefix = ["unshare", *flags, "sh", "-c", script, "sh", str(folder)]
    probe = subprocess.run([*prefix, "sh", "-c", f'! touch "{folder}/probe" 2>/dev/null'], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no read-only bind mount here: {probe.stderr.decode(errors='replace').strip()}")
    return prefix


class ReadOnlyRun(Background):
    """The program in the background (as conftest.Background) with the folder read-only."""

    def __init__(self, home, folder, *args, env=None):
        prefix = read_only_prefix(folder)
        self.home = home
        self.log_path = home.root / f"run-{time.monotonic_ns()}.log"
        self.env = dict(home.env, **(env or {}))
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([*prefix, VY_BIN, *args], env=self.env, stdout=subprocess.PIPE,
                                     stderr=self._log, cwd=str(home.root))
        self.stdout = b""


def local_setup(home, tone_model_dir, svc):
    home.write_config({"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "testmic"})


def cloud_setup(home, tone_model_dir, svc):
    home.write_config({"api_key": "sk-read-only", "api_url": svc.url, "audio_device": "testmic"})


def command_setup(home, tone_model_dir, svc):
    cloud_setup(home, tone_model_dir, svc)
    xclip_set(home, b"the selected text")


# id: mode, its overlay's title, the capture's tag, set-up, how the recording ends, where the
# temporary folder is ("own": a writable one; "read-only": inside the read-only data folder)
READ_ONLY_CASES = {
    "transcribe": ("--transcribe", "VelmoranYorn", "local", local_setup, signal.SIGTERM, "own"),
    "cloud": ("--cloud", "VelmoranYorn", "cloud", cloud_setup, signal.SIGINT, "own"),
    "command": ("--command", "VelmoranYorn Command", "command", command_setup, signal.SIGHUP, "own"),
    "conversation": ("--conversation", "VelmoranYorn", "conversation", cloud_setup, signal.SIGTERM, "own"),
    "transcribe-enter": ("--transcribe", "VelmoranYorn", "local", local_setup, "Return", "own"),
    "transcribe-nowhere": ("--transcribe", "VelmoranYorn", "local", local_setup, signal.SIGTERM, "read-only"),
}


@pytest.mark.parametrize("case", list(READ_ONLY_CASES))
def test_a_recording_outlives_a_read_only_data_folder(home, xdisplay, paste_target, tone_model_dir, case):
    """With ~/.velmoranyorn read-only, a stop while recording logged "N samples kept without a
    transcript", then "audio history save failed", and no WAV existed anywhere. The recording now
    goes to a private folder of its own under the temporary folder, named in the log, on every
    way the recording ends (Enter too); only when that folder cannot be made either does the
    log say the samples could not be saved, and never that they were kept."""
    mode, title, tag, setup, end, tmp = READ_ONLY_CASES[case]
    raw = install_mic(home, tone_samples("hello world"))
    env = {}
    if tmp == "read-only":
        (home.data / "tmp").mkdir(parents=True)
        env["TMPDIR"] = str(home.data / "tmp")
    with CloudService() as svc:
        setup(home, tone_model_dir, svc)
        run = ReadOnlyRun(home, home.data, mode, env=env)
        try:
            wid = run.window(title)
            run.wait_log("info: overlay warmup frame ok")
            if end == "Return":
                wait_mic_read(run, len(tone_samples("hello world")) / 4 / RATE + 1.0)
                run.key_to(wid, "Return")
                rc = run.proc.wait(120)
            else:
                wait_mic_read(run, 1.0)
                run.proc.send_signal(end)
                rc = run.proc.wait(60)
        finally:
            run.stop()
    log = run.log()
    assert rc == (0 if end == "Return" else 128 + end), log
    assert "warning: audio history save failed: ReadOnlyFileSystem\n" in log, log
    assert not (home.data / "audio-history").exists()
    if tmp == "read-only":
        assert "error: the recording could not be kept anywhere: ReadOnlyFileSystem\n" in log, log
        assert "samples kept" not in log and "recording is kept" not in log, log
        assert "error: recording ended by a signal: the " in log and " samples recorded could not be saved\n" in log
        return
    import re
    kept = re.search(r"^warning: the recording is kept in (\S+) instead$", log, re.M)
    assert kept, log
    wav = Path(kept.group(1))
    folder = wav.parent
    assert folder.parent == home.tmp and wav.name.endswith(f"-{tag}.wav"), wav
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    if end == "Return":
        # The words were delivered, and what was recorded is kept beside its transcript.
        assert paste_target.wait_received(1) == ["hello world"], log
        assert wav.with_suffix(".txt").read_text() == "hello world"
        assert wav.exists() or wav.with_suffix(".opus").exists(), sorted(os.listdir(folder))
        return
    samples, rate = read_wav_f32(wav)
    assert rate == RATE and len(samples) >= 4 * RATE * 0.9
    assert samples == raw.read_bytes()[:len(samples)]
    assert stat.S_IMODE(wav.stat().st_mode) == 0o600
    assert f"info: recording ended by a signal: {len(samples) // 4} samples kept without a transcript in {wav}\n" \
        in log, log
