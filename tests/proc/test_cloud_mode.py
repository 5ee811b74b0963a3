"""--cloud end to end on Xvfb against the loopback stand-in of the cloud service: the real
ALSA file device, Enter in the real overlay, the transcript on the clipboard and pasted into a
real X client window; the failures that end the mode normally."""
import base64
import sys
import time

import pytest

from conftest import SOURCE_DIR, history_files, install_mic, record_with, tone_samples, xclip_get, xclip_set

sys.path.insert(0, str(SOURCE_DIR / "tests"))
from cloud_service import CloudService  # noqa: E402

TITLE = "VelmoranYorn"
KEY = "sk-cloud-mode-test-key-0123456789"


def configure(home, url, **extra):
    install_mic(home, tone_samples("hi"))
    conf = {"api_url": url, "api_key": KEY, "audio_device": "testmic"}
    conf.update(extra)
    home.write_config(conf)


def test_cloud_dictation_pastes_and_keeps_the_text_on_the_clipboard(home, xdisplay, paste_target, background):
    with CloudService({"/transcribe": {"do": "text", "text": "cloud words"}}) as svc:
        configure(home, svc.url)
        xclip_set(home, b"earlier")
        rc, run = record_with(background, TITLE, 1.0, "--cloud")
        log = run.log()
        assert rc == 0, log
        assert paste_target.wait_received(1) == ["cloud words"], log
        assert paste_target.pastes()[0][0] == "ctrl+v"
        # This mode leaves the transcript on the clipboard.
        assert xclip_get(home) == b"cloud words"
        lines = log.splitlines()
        assert lines[0] == "info: opening audio (rate=16000)"
        n = int(next(l for l in lines if l.startswith("info: recorded ")).split()[2])
        assert f"info: recorded {n} samples, transcribing via cloud..." in lines
        assert "info: result: cloud words" in lines
        assert KEY not in log
        # One request: the raw recording (not preprocessed) as a mu-law WAV of n samples.
        (req,) = svc.requests
        assert req["path"] == "/transcribe"
        body = base64.b64decode(req["body_b64"])
        assert body[:4] == b"RIFF" and len(body) == 58 + n, len(body)
        files = history_files(home)
        base = files[0].rsplit(".", 1)[0]
        assert base.endswith("-cloud") and files == [f"{base}.opus", f"{base}.txt"]
        assert (home.data / "audio-history" / f"{base}.txt").read_bytes() == b"cloud words"


def test_escape_sends_and_stores_nothing(home, xdisplay, background):
    with CloudService() as svc:
        configure(home, svc.url)
        rc, run = record_with(background, TITLE, 0.3, "--cloud", key="Escape")
        assert rc == 0
        assert run.log().splitlines() == ["info: opening audio (rate=16000)"] + [
            l for l in run.log().splitlines() if l.startswith("info: overlay") or "compositor" in l] + [
            "info: cancelled"]
        assert svc.requests == [] and history_files(home) == []


@pytest.mark.parametrize("script,url", [
    ({"/transcribe": {"do": "text", "text": "..."}}, None),   # degenerate every time
    ({}, "refused"),                                          # nothing listens
])
def test_failed_transcription_ends_normally_and_keeps_the_audio(home, xdisplay, paste_target, background,
                                                                script, url):
    with CloudService(script) as svc:
        configure(home, CloudService.refused_url() if url else svc.url)
        xclip_set(home, b"untouched")
        rc, run = record_with(background, TITLE, 1.0, "--cloud")
        log = run.log()
        assert rc == 0, log
        assert "error: cloud transcription failed after retries: TranscriptionUnavailable\n" in log
        assert "info: result" not in log
        assert len(svc.requests) == (0 if url else 4)
        files = history_files(home)
        assert len(files) == 1 and files[0].endswith("-cloud.opus"), files
        assert xclip_get(home) == b"untouched"
        assert paste_target.pastes() == []


def test_no_api_key_fails_before_the_microphone(home):
    home.write_config({"api_key": ""})
    r = home.run("--cloud")
    assert r.returncode == 1
    assert r.stderr.decode().splitlines() == [
        "error: no api_key configured. set api_key in config or use --gui", "error: NoApiKey"]


@pytest.mark.parametrize("action", [
    {"do": "raw", "status": 503, "content_type": "application/json", "body": '{"text":"Service Unavailable"}'},
    {"do": "raw", "status": 429, "content_type": "application/json", "body": '{"text":"rate limited"}'},
    {"do": "raw", "status": 302, "content_type": "application/json", "body": '{"text":"moved"}'},
    {"do": "error", "status": 401, "message": f"bad key, request was Authorization: Bearer {KEY}"},
], ids=["503", "429", "302", "401-echo"])
def test_error_status_is_a_failed_request_whatever_its_body(home, xdisplay, paste_target, background, action):
    with CloudService({"/transcribe": action}) as svc:
        configure(home, svc.url)
        xclip_set(home, b"untouched")
        rc, run = record_with(background, TITLE, 1.0, "--cloud")
        log = run.log()
        assert rc == 0, log
        status = action["status"]
        redirect = " (redirects are not followed)" if status == 302 else ""
        assert f"error: HTTP status {status}{redirect} from {svc.url}/transcribe\n" in log
        assert "error: cloud transcription failed after retries: TranscriptionUnavailable\n" in log
        assert "info: result" not in log
        assert KEY not in log
        # The capture stays without a transcript, for the background recovery to try again.
        files = history_files(home)
        assert len(files) == 1 and files[0].endswith("-cloud.opus"), files
        assert xclip_get(home) == b"untouched"
        assert paste_target.pastes() == []


def test_control_characters_never_reach_the_log_or_the_paste(home, xdisplay, paste_target, background):
    text = "first\nerror: forged\x1b[201~rm -rf x\x00\r\tend\u009b"
    with CloudService({"/transcribe": {"do": "text", "text": text}}) as svc:
        configure(home, svc.url)
        rc, run = record_with(background, TITLE, 1.0, "--cloud")
        log = run.log()
        assert rc == 0, log
        clean = "first\nerror: forged[201~rm -rf x\tend"
        # One event, one line: the line feed and tab are escaped in the log.
        assert "info: result: first\\nerror: forged[201~rm -rf x\\tend\n" in log
        assert not any(l.startswith("error: forged") for l in log.splitlines())
        assert "\x1b" not in log and "\x00" not in log
        assert paste_target.wait_received(1) == [clean], log
        assert xclip_get(home) == clean.encode()
        files = history_files(home)
        base = files[0].rsplit(".", 1)[0]
        assert (home.data / "audio-history" / f"{base}.txt").read_text() == clean
