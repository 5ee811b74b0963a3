"""Microphone capture on a real ALSA device that reads a file: what goes in comes back sample for
sample, at the configured rate, through the default or a named device."""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
PROBE = Path(os.environ.get("VY_BUILD_DIR", ROOT / "build")) / "vy_speech_probe"


def speech_raw(tmp_path, rate=16000):
    """Real speech from espeak-ng as float32 mono at `rate`, with silence around it; long enough
    that the device never runs past the end of the file during a test."""
    wav = tmp_path / "speech.wav"
    # Through its standard output: espeak-ng keeps only 199 bytes of a -w path, which a long
    # TMPDIR or user name passes.
    with open(wav, "wb") as out:
        subprocess.run(["espeak-ng", "--stdout", "hello world, this is the capture test"], check=True, timeout=60,
                       stdout=out, stderr=subprocess.PIPE)
    raw = tmp_path / "in.raw"
    subprocess.run(["sox", str(wav), "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r", str(rate),
                    str(raw), "pad", "0.5", "3"], check=True, timeout=60, capture_output=True)
    x = np.fromfile(raw, dtype="<f4")
    assert len(x) > 3 * rate and np.abs(x).max() > 0.1
    return raw, x


def write_asoundrc(home, raw):
    file_dev = f'type file slave.pcm "null" file "/dev/null" infile "{raw}" format "raw"'
    home.mkdir(exist_ok=True)
    (home / ".asoundrc").write_text(
        f"pcm.testmic {{ {file_dev} }}\n"
        f"pcm.!default {{ {file_dev} }}\n"
        'pcm.s16only { type linear slave { pcm "null" format S16_LE } }\n')


def capture(home, device, rate, n, out, chunk=None):
    args = [str(PROBE), "capture", device, str(rate), str(n), str(out)] + ([str(chunk)] if chunk else [])
    env = dict(os.environ, HOME=str(home))
    return subprocess.run(args, capture_output=True, timeout=60, env=env)


@pytest.mark.parametrize("device", ["testmic", ""], ids=["named", "default"])
def test_speech_comes_back_sample_for_sample(tmp_path, device):
    raw, x = speech_raw(tmp_path)
    home = tmp_path / "home"
    write_asoundrc(home, raw)
    n = 3 * 16000
    out = tmp_path / "out.f32"
    # The recording overlays pull a fifteenth of a second at a time.
    r = capture(home, device, 16000, n, out, chunk=16000 // 15)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"16000\n"
    assert r.stderr == b""
    got = np.fromfile(out, dtype="<f4")
    assert np.array_equal(got, x[:n])


def test_reads_are_capped_at_a_tenth_of_a_second(tmp_path):
    raw, x = speech_raw(tmp_path)
    home = tmp_path / "home"
    write_asoundrc(home, raw)
    out = tmp_path / "out.f32"
    r = capture(home, "testmic", 16000, 20000, out, chunk=10 ** 9)
    assert r.returncode == 0, r.stderr
    assert np.array_equal(np.fromfile(out, dtype="<f4"), x[:20000])


def test_other_rate_is_kept_and_warned_about_once(tmp_path):
    raw, x = speech_raw(tmp_path, rate=48000)
    home = tmp_path / "home"
    write_asoundrc(home, raw)
    out = tmp_path / "out.f32"
    r = capture(home, "testmic", 48000, 48000, out)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"48000\n"
    assert r.stderr == b"warning: capture device granted 48000 Hz; local recognition expects 16000 Hz\n"
    assert np.array_equal(np.fromfile(out, dtype="<f4"), x[:48000])


@pytest.mark.parametrize("device,legacy,error,line", [
    ("nosuchdevice", False, "AlsaOpenFailed", 'error: microphone "nosuchdevice" cannot be opened: No such file or '
     'directory; no such device here: set "audio_device" in {file} to another device'),
    ("nosuchdevice", True, "AlsaOpenFailed", 'error: microphone "nosuchdevice" cannot be opened: No such file or '
     'directory; no such device here: set "audio_device" in {file} to another device'),
    ("s16only", False, "AlsaParamsFailed", 'error: microphone "s16only" does not offer 32-bit float samples: Invalid '
     'argument; set "audio_device" in {file} to another device ("default" or a "plug:" device converts)'),
], ids=["missing", "missing-legacy-settings", "no-float"])
def test_unusable_devices(tmp_path, device, legacy, error, line):
    # The error's name alone said neither which device nor why, nor what to do; then what to do
    # was a device field the settings window does not have. The device is set in the file the
    # settings are read from: the legacy one while only that one is there.
    home = tmp_path / "home"
    write_asoundrc(home, tmp_path / "unused.raw")
    file = home / ".velmoranyorn" / "config.json"
    if legacy:
        file = home / ".murrelant" / "config.json"
        file.parent.mkdir()
        file.write_text('{"audio_device": "nosuchdevice"}')
    r = capture(home, device, 16000, 100, tmp_path / "out.f32")
    assert r.returncode == 1
    assert r.stderr.decode().endswith(f"{line.format(file=file)}\nerror: {error}\n"), r.stderr


@pytest.mark.parametrize("rate", [16000, 48000])
def test_ring_buffer_holds_half_a_minute_not_what_the_device_allows(tmp_path, rate):
    # ALSA picks the largest ring a device allows; the file device allows hundreds of megabytes,
    # and a warm stream that reads on through it grew the listen daemon by every recording. A
    # ring of 4 s, though, lost the middle of a recording when the process stalled for longer.
    home = tmp_path / "home"
    raw = tmp_path / "in.raw"
    np.zeros(rate, "<f4").tofile(raw)
    write_asoundrc(home, raw)
    r = subprocess.run([str(PROBE), "ring", "testmic", str(rate)], capture_output=True, timeout=60,
                       env=dict(os.environ, HOME=str(home)))
    assert r.returncode == 0, r.stderr
    granted, frames = map(int, r.stdout.split())
    assert granted == rate
    # A stall of the whole process for half a minute loses nothing, and the ring stays bounded.
    assert 30 * rate <= frames <= 32 * rate
