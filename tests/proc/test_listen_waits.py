"""What ends the daemon's waits after a recording: a stop signal (a service manager's SIGTERM, a
Ctrl+C, a closed terminal) ends a cloud request, the transcribing spinner or a spoken reply at
once and the daemon with it, keeping the capture; a lost X server ends none of them, and the
dictation recorded before the loss is still recognized and stored."""
import signal
import subprocess

import pytest

from test_listen import (base_config, daemons, model_dir, set_clipboard, snippets_lines,  # noqa: F401
                         trigger, wait_until, write_mic)
from test_listen_bounds import dictate
from cloud_service import CloudService  # noqa: E402  (test_listen puts tests/ on the path)

# Far below what the waits took when a stop signal was only looked at after them (a stalled
# dictation about 90 s, a command 60 s, a conversation request 60 s, a reply 32 s), and far above
# what ending takes on a busy machine.
STOP_DEADLINE = 20

# Speaks until it is killed; says when it has started.
SPEAKING_STANDIN = """#!/bin/sh
touch "{started}"
exec sleep 100000
"""

STALL = {"do": "stall"}

# id, trigger index, the capture's tag, cloud script, what shows the daemon is waiting, signal,
# whether the capture has its transcript by then
STOP_CASES = [
    ("dictation-spinner", 0, "transcribe", {"/transcribe": STALL},
     r"info: POST .*/transcribe ", signal.SIGTERM, False),
    ("command-request", 1, "command", {"/command": STALL},
     r"info: POST .*/command ", signal.SIGINT, False),
    ("conversation-request", 2, "conversation", {"/conversation/respond": STALL},
     r"info: POST .*/conversation/respond ", signal.SIGHUP, False),
    ("spoken-reply", 2, "conversation", {}, None, signal.SIGTERM, True),
]


def captures(home, tag):
    hist = home.data / "audio-history"
    return sorted(p.name for p in hist.glob(f"*-{tag}.*")) if hist.exists() else []


@pytest.mark.parametrize("index,tag,script,waiting,sig,with_text",
                         [c[1:] for c in STOP_CASES], ids=[c[0] for c in STOP_CASES])
def test_stop_signal_ends_the_wait_after_a_recording(home, xdisplay, model_dir, daemons, index, tag, script,
                                                     waiting, sig, with_text):
    write_mic(home, "hello world")
    started = home.tmp / "speaking-started"
    home.add_bin("say-standin", SPEAKING_STANDIN.format(started=started))
    with CloudService(script) as svc:
        home.write_config(base_config(model_dir, mode="cloud", api_key="sk-test-123", api_url=svc.url,
                                      tts_command="say-standin"))
        if tag == "command":
            set_clipboard(home, b"selected words")
        d = daemons(home)
        d.wait_for("info: listening for hotkeys and wake words")
        dictate(home, d, index)
        if waiting:
            d.wait_for(waiting)
            path = waiting.split(".*")[1].strip()
            assert wait_until(lambda: svc.requests_for(path), timeout=30), d.log()
        else:
            assert wait_until(started.exists, timeout=60), d.log()
        d.proc.send_signal(sig)
        try:
            rc = d.proc.wait(STOP_DEADLINE)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the daemon was still waiting {STOP_DEADLINE} s after the signal:\n{d.log()}")
        svc.release()
    log = d.log()
    assert rc == 128 + sig, log
    assert f"info: ending on signal {int(sig)}" in log
    assert "info: typing:" not in log and "local inference fallback" not in log, log
    # The capture stays in the history; without its transcript when the request was cut.
    files = captures(home, tag)
    assert [f for f in files if f.endswith((".wav", ".opus"))], (files, log)
    assert any(f.endswith(".txt") for f in files) == with_text, (files, log)
    if not with_text:
        assert f"stopped by signal {int(sig)}; the capture has no transcript" in log, log
    assert snippets_lines(home) == []


def test_lost_x_server_during_the_cloud_spinner_still_stores_the_dictation(home, xdisplay, model_dir, daemons):
    """The X server dies while "Transcribing..." shows: that is no Escape. The service's
    answer, a few seconds later, is stored beside the capture and as a snippet."""
    write_mic(home, "hello world")
    answer_late = {"do": "stall", "seconds": 4, "then": {"do": "text", "text": "words from the cloud"}}
    with CloudService({"/transcribe": answer_late}) as svc:
        home.write_config(base_config(model_dir, mode="cloud", api_key="sk-test-123", api_url=svc.url))
        d = daemons(home)
        d.wait_for("info: listening for hotkeys and wake words")
        dictate(home, d)
        d.wait_for(r"info: POST .*/transcribe ")
        # The request is with the service, which answers 4 s after it came.
        assert wait_until(lambda: svc.requests_for("/transcribe")), d.log()
        xdisplay.kill_server()
        d.wait_for("info: action done: transcribe", timeout=60)
        log = d.log()
        assert len(svc.requests_for("/transcribe")) == 1
    txts = list((home.data / "audio-history").glob("*-transcribe.txt"))
    assert len(txts) == 1 and txts[0].read_text() == "words from the cloud", log
    assert [(s["src"], s["text"]) for s in snippets_lines(home)] == [("transcribe", "words from the cloud")], log
    assert "info: X11 connection lost while transcribing; waiting for the transcript" in log
    assert "transcription cancelled" not in log, log
    # The daemon lives on, and starts afresh for a new X server.
    d.wait_for("info: restarting the daemon for a new X11 connection", timeout=60)
    assert d.alive()
