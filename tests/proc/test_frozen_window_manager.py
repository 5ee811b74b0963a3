"""Windows opened while the window manager is frozen (SIGSTOP) or slow: the program sleeps until
the manager takes the window over, spending no processor time on the wait, and the window shows
once the manager wakes. Covers the settings window, the player and the one-shot overlays."""
import contextlib
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import SOURCE_DIR, install_mic, tone_samples, wait_mic_read

sys.path.insert(0, str(SOURCE_DIR / "tests"))
from cloud_service import CloudService  # noqa: E402
import test_listen as listen  # noqa: E402

model_dir = listen.model_dir
daemons = listen.daemons

# Seconds the manager stays frozen while the program's processor time is counted.
FREEZE = 4.0
# The processor time allowed over that freeze, as a share of it: a wait that reads the
# connection in a loop spends all of it (a whole core), one that sleeps next to nothing. The
# count starts once the program has given up waiting for the manager; the margin covers the
# window's own start-up work after that (its font, the first frames, drawn by a software
# rasteriser), which under the sanitizers on a busy machine takes a good part of a second.
CPU_SHARE = 0.5


@contextlib.contextmanager
def frozen_manager(home, xdisplay, paste_target):
    """Stops the window manager (SIGSTOP) once it has taken a window over (the paste target's:
    a manager that only announced itself may still be starting up, and a map request it reads
    then may wait for some later event) and lets it go on at the end."""
    wm = [p for p in xdisplay._procs if p.args[0] == "openbox"]
    assert len(wm) == 1, [p.args for p in xdisplay._procs]
    wid = int(paste_target.window_id)

    def managed():
        r = subprocess.run(["xprop", "-root", "-notype", "_NET_CLIENT_LIST"], env=home.env, capture_output=True,
                           text=True, timeout=20)
        return wid in [int(w.strip(), 16) for w in r.stdout.partition("#")[2].split(",") if w.strip()]
    deadline = time.monotonic() + 60
    while not managed():
        assert time.monotonic() < deadline, "the window manager did not take the paste target over"
        time.sleep(0.05)
    os.kill(wm[0].pid, signal.SIGSTOP)
    try:
        yield wm[0]
    finally:
        os.kill(wm[0].pid, signal.SIGCONT)


def cpu_seconds(pid):
    """User and system processor time of the process, all its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields after the command name start at the state (field 3): utime is 14, stime 15.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def windows(home, title, visible):
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", f"^{title}$"]
    r = subprocess.run(args, env=home.env, capture_output=True, text=True, timeout=20)
    return r.stdout.split()


def wait_for(pred, timeout, what, run):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        assert run.proc.poll() is None, f"ended ({run.proc.returncode}) before {what}:\n{run.log()}"
        time.sleep(0.05)
    raise AssertionError(f"no {what} within {timeout} s:\n{run.log()}")


def no_setup(home):
    pass


def snippets(home):
    home.data.mkdir(mode=0o700, exist_ok=True)
    (home.data / "snippets.jsonl").write_text(json.dumps({"ts": 1, "src": "typed", "text": "kept words"}) + "\n")


def cloud_recording(home):
    # Nothing answers on port 9: the request after the recording fails at once.
    install_mic(home, tone_samples("hi"))
    home.write_config({"api_url": "http://127.0.0.1:9", "api_key": "sk-frozen-wm", "audio_device": "testmic"})


# (id, arguments, window title, set-up, how the run ends once the window shows, its status)
CASES = [
    ("settings", (), "VelmoranYorn", no_setup, "term", 128 + signal.SIGTERM),
    ("player", ("--player",), "VelmoranYorn Player", no_setup, "Escape", 0),
    ("snippets", ("--snippets",), "VelmoranYorn Snippets", snippets, "Escape", 0),
    ("recording", ("--cloud",), "VelmoranYorn", cloud_recording, "Escape", 0),
]


@pytest.mark.parametrize("args,title,setup,end,status", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_window_opened_while_the_manager_is_frozen_waits_asleep_and_shows_when_it_wakes(
        home, xdisplay, paste_target, background, args, title, setup, end, status):
    setup(home)
    with frozen_manager(home, xdisplay, paste_target):
        run = background(*args)
        # The window exists (the manager holds its map request) but is not shown, and the
        # program has stopped waiting for the manager and gone on.
        wait_for(lambda: windows(home, title, visible=False), 60, f"window {title!r}", run)
        wait_for(lambda: "window not shown 100 ms after it was mapped" in run.log(), 60,
                 "the end of the wait for the window manager", run)
        before, start = cpu_seconds(run.proc.pid), time.monotonic()
        # A processor-time budget over the freeze, not a wait for an event: the manager stays
        # stopped this long whatever the program does.
        time.sleep(FREEZE)
        spent, wall = cpu_seconds(run.proc.pid) - before, time.monotonic() - start
        assert run.proc.poll() is None, run.log()
        assert not windows(home, title, visible=True), "shown while the window manager was stopped"
    assert spent < CPU_SHARE * wall, f"{spent:.2f} s of processor time in {wall:.2f} s of waiting:\n{run.log()}"
    wid = wait_for(lambda: windows(home, title, visible=True), 60, f"shown window {title!r}", run)[0]
    if end == "term":
        run.proc.send_signal(signal.SIGTERM)
    else:
        run.key_to(wid, end)
    assert run.proc.wait(60) == status, run.log()


def test_stop_signal_ends_a_recording_whose_window_the_manager_never_took(home, xdisplay, paste_target,
                                                                          background):
    """A one-shot mode does not wait for a manager that never answers: the recording runs with
    its window not yet shown, and a stop signal ends it as Enter would."""
    cloud_recording(home)
    with frozen_manager(home, xdisplay, paste_target):
        run = background("--cloud")
        wait_for(lambda: windows(home, "VelmoranYorn", visible=False), 60, "the recording's window", run)
        run.proc.send_signal(signal.SIGTERM)
        try:
            assert run.proc.wait(60) == 128 + signal.SIGTERM, run.log()
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running 60 s after the stop signal:\n{run.log()}") from None
        assert not windows(home, "VelmoranYorn", visible=False), "the window outlived the program"


def local_dictation(home, tone_model_dir, service):
    install_mic(home, tone_samples("hello world"))
    home.write_config({"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "testmic"})


def cloud_dictation(home, tone_model_dir, service):
    install_mic(home, tone_samples("hi"))
    home.write_config({"api_url": service.url, "api_key": "sk-frozen-wm", "audio_device": "testmic"})


# id: mode, set-up, the words pasted, the line the paste waits with ({id}: the paste target's)
PASTE_CASES = {
    # Each remembers the window it was started over and activates it again.
    "transcribe": ("--transcribe", local_dictation, "hello world", "info: paste: waiting for window {id} to get the focus"),
    "cloud": ("--cloud", cloud_dictation, "cloud words", "info: paste: waiting for window {id} to get the focus"),
}


@pytest.mark.parametrize("case", list(PASTE_CASES))
def test_a_dictation_ended_while_the_manager_is_frozen_pastes_once_it_gives_the_focus_back(
        home, xdisplay, paste_target, background, tone_model_dir, case):
    """Enter closes the overlay, and until the window manager gives the focus to the next
    window nobody has it: the keys pressed then reached no window, and the words were lost.
    The paste now waits for the focus."""
    mode, setup, words, waiting = PASTE_CASES[case]
    waiting = waiting.format(id=paste_target.window_id)
    wm = [p for p in xdisplay._procs if p.args[0] == "openbox"]
    assert len(wm) == 1, [p.args for p in xdisplay._procs]
    # With the focus nobody's, keys go to the window under the pointer: here none.
    subprocess.run(["xdotool", "mousemove", "0", "0"], env=home.env, check=True, timeout=20)
    with CloudService({"/transcribe": {"do": "text", "text": "cloud words"}}) as service:
        setup(home, tone_model_dir, service)
        run = background(mode)
        wid = run.window("VelmoranYorn")
        run.wait_log("info: overlay warmup frame ok")
        wait_mic_read(run, len(tone_samples(words)) / 4 / 16000 + 0.5)
        run.key_to(wid, "Return")
        os.kill(wm[0].pid, signal.SIGSTOP)
        try:
            wait_for(lambda: waiting in run.log(), 120, "the paste's wait for the focus", run)
        finally:
            os.kill(wm[0].pid, signal.SIGCONT)
        run.finish()
    assert paste_target.wait_received(1) == [words], run.log()


def test_a_stop_signal_ends_the_daemons_wait_for_the_focus(home, xdisplay, paste_target, model_dir, daemons):
    """A dictation of the listen daemon waits for its window to get the focus back while the
    window manager is stopped; a stop signal ends that wait at once, not after its 5 s, and the
    text stays in the history and on the clipboard."""
    listen.write_mic(home, "hello world")
    stall = {"/transcribe": {"do": "stall", "seconds": 120, "then": {"do": "text", "text": "kept words"}}}
    wm = [p for p in xdisplay._procs if p.args[0] == "openbox"]
    assert len(wm) == 1, [p.args for p in xdisplay._procs]
    with CloudService(stall) as service:
        home.write_config(listen.base_config(model_dir, mode="cloud", api_key="sk-frozen-wm", api_url=service.url))
        d = daemons(home)
        d.wait_for("info: listening for hotkeys and wake words")
        listen.trigger(home, 0)
        d.wait_for("info: trigger file action: transcribe$")
        listen.record_until_read(d, 4.3)
        listen.press_until(home, d, "Return", r"info: captured \d+ samples")
        # The window manager stops while the words are on their way back.
        assert listen.wait_until(lambda: any(r["path"] == "/transcribe" for r in service.requests), 30)
        os.kill(wm[0].pid, signal.SIGSTOP)
        try:
            service.release()
            d.wait_for(f"info: paste: waiting for window {paste_target.window_id} to get the focus", timeout=60)
            d.proc.send_signal(signal.SIGTERM)
            d.proc.wait(60)
        finally:
            os.kill(wm[0].pid, signal.SIGCONT)
    log = d.log()
    assert "did not get the focus" not in log, log
    assert paste_target.received() == []
    assert [t.read_text() for t in (home.data / "audio-history").glob("*-transcribe.txt")] == ["kept words"], log
    clip = subprocess.run(["timeout", "5", "xclip", "-selection", "clipboard", "-o"], env=home.env,
                          capture_output=True, timeout=20)
    assert clip.stdout == b"kept words", log
