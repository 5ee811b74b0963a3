"""--retranscribe-history on stored captures: the WAV or the Opus file is decoded, sent to the
loopback cloud stand-in, the transcript is printed and rewrites the capture's text file."""
import base64
import os
import struct
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests"))
from cloud_service import CloudService  # noqa: E402

BASE = "1700000000000000000-local"


def write_wav(path, seconds, rate=16000):
    n = int(seconds * rate)
    data = struct.pack(f"<{n}f", *([0.1] * n))
    fmt = struct.pack("<HHIIHH", 3, 1, rate, rate * 4, 4, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


@pytest.fixture
def hist(home):
    d = home.data / "audio-history"
    d.mkdir(parents=True)
    return d


def sent_samples(svc):
    return len(base64.b64decode(svc.requests[-1]["body_b64"])) - 58


def test_wav_is_preferred_and_the_transcript_rewritten(home, hist):
    write_wav(hist / f"{BASE}.wav", 1.0)
    # The Opus file of the same capture is two seconds long: the request shows which was read.
    write_wav(hist / "two.wav", 2.0)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(hist / "two.wav"), "-c:a", "libopus",
                    str(hist / f"{BASE}.opus")], check=True)
    os.remove(hist / "two.wav")
    (hist / f"{BASE}.txt").write_text("old")
    with CloudService({"/transcribe": {"do": "text", "text": "new text"}}) as svc:
        home.write_config({"api_url": svc.url, "api_key": "k"})
        r = home.run("--retranscribe-history", BASE, "ignored")
        assert r.returncode == 0 and r.stdout == b""
        lines = r.stderr.decode().splitlines()
        assert f"info: retranscribing {BASE} (64000 bytes)" in lines
        assert lines[-1] == "new text"
        assert sent_samples(svc) == 16000
        assert (hist / f"{BASE}.txt").read_bytes() == b"new text"

        # Only the Opus file left: that one is decoded (to 16 kHz).
        os.remove(hist / f"{BASE}.wav")
        r = home.run("--retranscribe-history", BASE)
        assert r.returncode == 0
        assert abs(sent_samples(svc) - 32000) < 400

        # The cloud fails: the error is returned and the old text stays.
        svc.set_script({"/transcribe": {"do": "text", "text": "..."}})
        r = home.run("--retranscribe-history", BASE)
        assert r.returncode == 1
        assert r.stderr.decode().splitlines()[-2:] == ["error: retranscribe failed: TranscriptionUnavailable",
                                                       "error: TranscriptionUnavailable"]
        assert (hist / f"{BASE}.txt").read_bytes() == b"new text"


def test_no_key_and_no_audio(home, hist):
    home.write_config({"api_url": "http://127.0.0.1:9"})
    r = home.run("--retranscribe-history", BASE)
    assert (r.returncode, r.stderr.decode()) == (1, "error: NoApiKey\n")
    home.write_config({"api_url": "http://127.0.0.1:9", "api_key": "k"})
    (hist / f"{BASE}.txt").write_text("text without audio")
    r = home.run("--retranscribe-history", BASE)
    assert (r.returncode, r.stderr.decode()) == (1, "error: NoAudioFile\n")


def test_transcript_file_that_cannot_be_written_does_not_fail(home, hist):
    write_wav(hist / f"{BASE}.wav", 0.5)
    (hist / f"{BASE}.txt").mkdir()  # a folder where the text file should go
    with CloudService() as svc:
        home.write_config({"api_url": svc.url, "api_key": "k"})
        r = home.run("--retranscribe-history", BASE)
        assert r.returncode == 0
        assert r.stderr.decode().splitlines()[-1] == "hello world"
