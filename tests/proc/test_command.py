"""--command end to end on Xvfb: the clipboard text is the selection, a spoken instruction is
recorded from the real ALSA file device behind the real command overlay, the loopback stand-in
of the cloud service transcribes it and answers the command; the result is left on the
clipboard and nothing is pasted."""
import json
import sys

import pytest

from conftest import SOURCE_DIR, history_files, install_mic, record_with, tone_samples, xclip_get, xclip_set

sys.path.insert(0, str(SOURCE_DIR / "tests"))
from cloud_service import CloudService  # noqa: E402

TITLE = "VelmoranYorn Command"
KEY = "sk-command-test-key"
SELECTED = "the selected text\nwith two lines"


def configure(home, url, key=KEY, pcm=None):
    install_mic(home, tone_samples("shorter") if pcm is None else pcm)
    conf = {"api_url": url, "audio_device": "testmic"}
    if key is not None:
        conf["api_key"] = key
    home.write_config(conf)


def run_command(background, home, seconds=1.3, key="Return"):
    return record_with(background, TITLE, seconds, "--command", key=key)


def test_command_result_is_left_on_the_clipboard(home, xdisplay, paste_target, background):
    with CloudService({"/transcribe": {"do": "text", "text": "make it shorter"},
                       "/command": {"do": "text", "text": "short text"}}) as svc:
        configure(home, svc.url)
        xclip_set(home, SELECTED.encode())
        rc, run = run_command(background, home)
        log = run.log()
        assert rc == 0, log
        lines = log.splitlines()
        assert lines[0] == f"info: selected text: {len(SELECTED)} chars"
        assert "info: command transcription: make it shorter" in lines
        assert "info: result: short text" in lines
        assert not any(l.startswith("info: preprocessed") for l in lines)
        assert xclip_get(home) == b"short text"
        assert [r["path"] for r in svc.requests] == ["/transcribe", "/command"]
        sent = json.loads(svc.requests[1]["body"])
        assert sent == {"transcription": "make it shorter", "selected_text": SELECTED} or \
            set(sent.values()) >= {"make it shorter", SELECTED}
        # The capture's transcript is the command's result; no key was pressed.
        files = history_files(home)
        base = files[0].rsplit(".", 1)[0]
        assert base.endswith("-command") and files == [f"{base}.opus", f"{base}.txt"]
        assert (home.data / "audio-history" / f"{base}.txt").read_bytes() == b"short text"
        assert paste_target.pastes() == []


@pytest.mark.parametrize("script,line", [
    ({"/transcribe": {"do": "text", "text": "um"}},
     "error: command transcribe failed: TranscriptionUnavailable"),
    ({"/transcribe": {"do": "text", "text": "fix it"}, "/command": {"do": "status", "status": 503}},
     "error: command failed: HttpError"),
])
def test_cloud_failures_end_normally_and_leave_the_clipboard(home, xdisplay, background, script, line):
    with CloudService(script) as svc:
        configure(home, svc.url)
        xclip_set(home, SELECTED.encode())
        rc, run = run_command(background, home)
        assert rc == 0
        assert line + "\n" in run.log(), run.log()
        assert xclip_get(home) == SELECTED.encode()
        files = history_files(home)
        assert len(files) == 1 and files[0].endswith("-command.opus"), files


def test_unreachable_service(home, xdisplay, background):
    configure(home, CloudService.refused_url())
    xclip_set(home, b"sel")
    rc, run = run_command(background, home)
    assert rc == 0
    assert "error: command transcribe failed: TranscriptionUnavailable\n" in run.log()
    assert xclip_get(home) == b"sel"


def test_no_api_key_is_reported_after_the_recording(home, xdisplay, background):
    configure(home, "http://127.0.0.1:9", key=None)
    xclip_set(home, b"sel")
    rc, run = run_command(background, home)
    assert rc == 1
    lines = run.log().splitlines()
    assert lines[-3] == "error: no api_key configured" and lines[-1] == "error: NoApiKey", lines
    assert lines[-2].startswith("info: compressed audio history: ")
    files = history_files(home)
    assert len(files) == 1 and files[0].endswith("-command.opus"), files


def test_escape_and_silence(home, xdisplay, background):
    configure(home, "http://127.0.0.1:9", pcm=b"")
    xclip_set(home, b"sel")
    rc, run = run_command(background, home, 0.3, key="Escape")
    assert rc == 0 and run.log().endswith("info: cancelled\n")
    assert history_files(home) == []

    rc, run = run_command(background, home, 0.3)
    assert rc == 0 and run.log().splitlines()[-2] == "info: silence only, skipping", run.log()
    assert len(history_files(home)) == 1


def test_empty_clipboard_fails_before_any_window(home, xdisplay):
    home.write_config({"api_key": KEY})
    r = home.run("--command")
    assert r.returncode == 1
    assert r.stderr.decode().splitlines() == ["error: clipboard read failed: ClipboardReadFailed",
                                              "error: ClipboardFailed"]


LEAK_KEY = "sk-live-9f8e7d6c5b4a3928/17+06=="


def key_pieces(key, n=6):
    return {key[i:i + n] for i in range(len(key) - n + 1)}


# The lines that show the start of the instruction and of the result cut the text short after
# redacting it: a key the service quotes across the cut (from byte 69, as a reply did, to the
# last bytes shown) leaves no piece of itself in the log, whichever way it is spelled.
@pytest.mark.parametrize("at", [69, 76])
def test_a_reply_that_quotes_the_key_across_the_cut_shows_no_piece_of_it(home, xdisplay, background, at):
    words = ("word " * 40)[:at]
    spelled = LEAK_KEY.replace("/", "%2F").replace("+", "%2B").replace("=", "%3D")
    with CloudService({"/transcribe": {"do": "text", "text": words + LEAK_KEY + " more words"},
                       "/command": {"do": "text", "text": words + spelled + " the end"}}) as svc:
        configure(home, svc.url, key=LEAK_KEY)
        xclip_set(home, SELECTED.encode())
        rc, run = run_command(background, home)
        log = run.log()
        assert rc == 0, log
        lines = log.splitlines()
        assert "info: command transcription: " + (words + "[redacted] more words")[:80] in lines, log
        assert "info: result: " + (words + "[redacted] the end")[:80] in lines, log
        assert not [p for p in key_pieces(LEAK_KEY) if p in log], log
        assert xclip_get(home) == (words + spelled + " the end").encode()
