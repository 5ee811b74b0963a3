"""--retranscribe-history on stored captures: the WAV or the Opus file is decoded, sent to the
loopback cloud stand-in, the transcript is printed and replaces the capture's text file whole
(mode 0600); a transcript that cannot be stored fails the run and leaves the old one."""
import base64
import os
import re
import stat
import struct
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR, VY_BIN, fill, small_disk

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


def test_a_transcript_that_cannot_be_stored_fails_the_run_but_is_printed(home, hist):
    """A folder where the text file should go: the paid-for text still reaches the user, but
    the run fails, since the capture has no transcript afterwards."""
    write_wav(hist / f"{BASE}.wav", 0.5)
    (hist / f"{BASE}.txt").mkdir()
    with CloudService() as svc:
        home.write_config({"api_url": svc.url, "api_key": "k"})
        r = home.run("--retranscribe-history", BASE)
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.decode().splitlines()[-3:] == [
        f"warning: retranscribed transcript not saved: {hist / BASE}.txt: IsDir", "hello world", "error: IsDir"]
    assert (hist / f"{BASE}.txt").is_dir()
    assert sorted(p.name for p in hist.iterdir()) == [".lock", f"{BASE}.txt", f"{BASE}.wav"]


def test_full_disk_keeps_the_old_transcript_and_fails(home, hist):
    """On a full disk the 35-byte transcript was replaced by the bytes that fitted (4096 of a
    longer text) and the run ended with status 0."""
    with small_disk(hist):
        write_wav(hist / f"{BASE}.wav", 0.25)
        old = b"thirty-five bytes of old transcript"
        (hist / f"{BASE}.txt").write_bytes(old)
        fill(hist)
        new = "a new transcript " * 400
        with CloudService({"/transcribe": {"do": "text", "text": new}}) as svc:
            home.write_config({"api_url": svc.url, "api_key": "k"})
            r = home.run("--retranscribe-history", BASE)
        assert r.returncode == 1 and r.stdout == b""
        lines = r.stderr.decode().splitlines()
        assert lines[-3:] == [f"warning: retranscribed transcript not saved: {hist / BASE}.txt: NoSpaceLeft",
                              new, "error: NoSpaceLeft"], lines
        assert (hist / f"{BASE}.txt").read_bytes() == old
        assert sorted(p.name for p in hist.iterdir()) == [f"{BASE}.txt", f"{BASE}.wav", "filler"]


def test_transcript_is_private_whatever_the_umask(home, hist):
    """The rewritten transcript was created 0666 less the umask, unlike every other capture file."""
    write_wav(hist / f"{BASE}.wav", 0.25)
    with CloudService() as svc:
        home.write_config({"api_url": svc.url, "api_key": "k"})
        r = subprocess.run(["sh", "-c", 'umask 0; exec "$@"', "sh", str(VY_BIN), "--retranscribe-history", BASE],
                           env=home.env, capture_output=True, timeout=60, cwd=str(home.root))
    assert r.returncode == 0, r.stderr
    assert (hist / f"{BASE}.txt").read_text() == "hello world"
    assert stat.S_IMODE((hist / f"{BASE}.txt").stat().st_mode) == 0o600


def test_ffmpeg_that_never_ends_is_cut_and_the_capture_kept(home, hist):
    write_wav(hist / "one.wav", 1.0)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(hist / "one.wav"), "-c:a", "libopus",
                    str(hist / f"{BASE}.opus")], check=True)
    os.remove(hist / "one.wav")
    opus = (hist / f"{BASE}.opus").read_bytes()
    home.add_bin("ffmpeg", "#!/bin/sh\nexec sleep 100000\n")
    with CloudService() as svc:
        home.write_config({"api_url": svc.url, "api_key": "k"})
        # Before, the run waited for ffmpeg for ever.
        r = home.run("--retranscribe-history", BASE, timeout=300)
        err = r.stderr.decode()
        assert r.returncode == 1, err
        assert re.search(r"^warning: ffmpeg did not end within \d+ ms; killed$", err, re.M), err
        assert err.splitlines()[-1] == "error: FfmpegFailed"
        assert not svc.requests
    assert (hist / f"{BASE}.opus").read_bytes() == opus
