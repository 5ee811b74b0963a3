"""--transcribe end to end on Xvfb: the real ALSA file device plays tones, Enter in the real
overlay ends the recording, the tone model recognizes it behind the spinner and the text is
pasted into a real X client window; the audio history keeps the capture."""
import json
import os
import shutil
import stat
import subprocess
import time

import pytest

from conftest import (history_files as history, install_mic, own_lines, read_wav_f32, record_with,
                      tone_samples, wait_mic_read, xclip_get as clipboard, xclip_set as set_clipboard)

TITLE = "VelmoranYorn"


def configure(home, tone_model_dir, pcm, **cfg):
    install_mic(home, pcm)
    conf = {"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "testmic"}
    conf.update(cfg)
    home.write_config(conf)


def keep_wav_ffmpeg(home):
    """An ffmpeg wrapper that copies the WAV it converts to HOME/kept.wav, then runs the real one."""
    script = home.root / "ffmpeg-wrap"
    script.write_text(f'#!/bin/sh\ncp "$5" "{home.root}/kept.wav"\nexec /usr/bin/ffmpeg "$@"\n')
    script.chmod(0o755)
    return {"VELMORANYORN_FFMPEG_BIN": str(script)}


def record(background, home, seconds, key="Return", env=None):
    return record_with(background, TITLE, seconds, "--transcribe", key=key, env=env)


def test_dictation_pastes_into_the_focused_window(home, xdisplay, paste_target, tone_model_dir, background):
    pcm = tone_samples("hello world")
    configure(home, tone_model_dir, pcm)
    set_clipboard(home, b"previous clipboard")
    umask = os.umask(0o022)  # the usual one, under which ffmpeg made the .opus 0644
    try:
        rc, run = record(background, home, len(pcm) / 4 / 16000 + 1.0, env=keep_wav_ffmpeg(home))
    finally:
        os.umask(umask)
    log = run.log()
    assert rc == 0, log
    assert run.stdout == b""
    assert paste_target.wait_received(1) == ["hello world"], log
    assert paste_target.pastes()[0][0] == "ctrl+v"
    # The previous clipboard content is back once the key was pressed.
    assert clipboard(home) == b"previous clipboard"

    lines = log.splitlines()
    model = tone_model_dir / "model.onnx"
    assert lines[0] == f"info: loading model: {model}"
    assert "info: opening audio (rate=16000)" in lines
    order = ["info: loading model", "info: opening audio", "info: recorded ", "info: saved audio history: ",
             "info: preprocessed: ", "info: result: hello world", "info: compressed audio history: "]
    pos = [next(i for i, l in enumerate(lines) if l.startswith(p)) for p in order]
    assert pos == sorted(pos), log
    # The only warning of ours allowed is the note that no GPU provider could be loaded.
    assert [l for l in own_lines(log) if l.startswith(("warning", "error")) and "CUDA" not in l] == [], log

    files = history(home)
    bases = {f.rsplit(".", 1)[0] for f in files}
    assert len(bases) == 1 and next(iter(bases)).endswith("-local")
    base = next(iter(bases))
    assert files == [f"{base}.opus", f"{base}.txt"]
    assert (home.data / "audio-history" / f"{base}.txt").read_bytes() == b"hello world"
    # Every file of the capture is private.
    for f in files:
        assert stat.S_IMODE(os.stat(home.data / "audio-history" / f).st_mode) == 0o600, f
    # The stored WAV holds exactly what the device delivered, from its first sample on.
    recorded = int(next(l for l in lines if l.startswith("info: recorded ")).split()[2])
    samples, rate = read_wav_f32(home.root / "kept.wav")
    assert rate == 16000 and len(samples) == 4 * recorded
    assert recorded * 4 > len(pcm), "the whole tone sequence was read before Enter"
    mic = (home.root / "mic.raw").read_bytes()
    assert samples == mic[:len(samples)]


def test_a_focus_query_that_never_ends_is_cut_and_the_dictation_goes_on(home, xdisplay, paste_target,
                                                                       tone_model_dir, background):
    # Hangs only when the program asks, so that the test's own xdotool calls still work.
    home.add_bin("xdotool", '#!/bin/sh\nif [ "$(cat /proc/$PPID/comm)" = velmoranyorn ] && '
                            '[ "$1" = getactivewindow ]; then exec sleep 100000; fi\n'
                            'exec /usr/bin/xdotool "$@"\n')
    pcm = tone_samples("hello world")
    configure(home, tone_model_dir, pcm)
    rc, run = record(background, home, len(pcm) / 4 / 16000 + 1.0)
    log = run.log()
    assert rc == 0, log
    assert "warning: xdotool getactivewindow did not end within 3000 ms; killed" in log
    # The dictation went on: stored with its transcript, and the text reached the focused window.
    assert paste_target.wait_received(1) == ["hello world"], log
    base = next(f for f in history(home) if f.endswith(".txt"))
    assert (home.data / "audio-history" / base).read_bytes() == b"hello world"
    # The stand-in was killed with its group: no sleep of ours is left.
    assert not sleepers_of(home)


def sleepers_of(home):
    """Stand-in sleeps still running in this test's environment."""
    left = []
    for pid in subprocess.run(["pgrep", "-f", "sleep 100000"], capture_output=True, text=True).stdout.split():
        try:
            if str(home.root).encode() in open(f"/proc/{pid}/environ", "rb").read():
                left.append(pid)
        except OSError:
            pass  # ended meanwhile
    return left


def test_escape_cancels_and_stores_nothing(home, xdisplay, paste_target, tone_model_dir, background):
    configure(home, tone_model_dir, tone_samples("hello"))
    rc, run = record(background, home, 0.5, key="Escape")
    assert rc == 0
    assert run.log().splitlines()[-1] == "info: cancelled"
    assert history(home) == []
    assert paste_target.pastes() == []


def test_silence_is_stored_but_not_recognized(home, xdisplay, paste_target, tone_model_dir, background):
    configure(home, tone_model_dir, b"\0" * 4 * 16000)
    rc, run = record(background, home, 0.5)
    log = run.log()
    assert rc == 0
    assert "info: preprocessed: 0 samples\ninfo: silence only, skipping\n" in log
    assert "info: result" not in log
    files = history(home)
    assert len(files) == 1 and files[0].endswith("-local.opus"), files
    assert paste_target.pastes() == []


def test_degenerate_transcript_is_neither_stored_nor_pasted(home, xdisplay, paste_target, tone_model_dir,
                                                            background):
    pcm = tone_samples("um")
    configure(home, tone_model_dir, pcm)
    rc, run = record(background, home, len(pcm) / 4 / 16000 + 1.0)
    assert rc == 0
    assert "warning: transcription returned degenerate result: um\n" in run.log()
    files = history(home)
    assert len(files) == 1 and files[0].endswith(".opus"), files
    time.sleep(0.3)
    assert paste_target.pastes() == []


def test_failed_paste_leaves_the_text_on_the_clipboard(home, xdisplay, paste_target, tone_model_dir, background):
    # xdotool works except for key presses.
    home.add_bin("xdotool", '#!/bin/sh\nif [ "$1" = key ]; then exit 1; fi\nexec /usr/bin/xdotool "$@"\n')
    pcm = tone_samples("yes")
    configure(home, tone_model_dir, pcm)
    set_clipboard(home, b"previous")
    run = background("--transcribe")
    wid = run.window(TITLE)
    run.wait_log("info: overlay warmup frame ok")
    wait_mic_read(run, len(pcm) / 4 / 16000 + 1.0)
    subprocess.run(["/usr/bin/xdotool", "windowactivate", "--sync", wid], env=home.env, capture_output=True)
    subprocess.run(["/usr/bin/xdotool", "key", "Return"], env=home.env, check=True)
    assert run.finish() == 0
    assert "warning: paste failed: PasteFailed; the text is on the clipboard\n" in run.log()
    assert clipboard(home) == b"yes"
    assert paste_target.pastes() == []


@pytest.mark.parametrize("conf,line,error", [
    ({}, "error: no model_path in config. download parakeet model and set model_path", "NoModelPath"),
    ({"model_path": ""}, "error: no model_path in config. download parakeet model and set model_path",
     "NoModelPath"),
])
def test_no_model_path_fails_before_anything_else(home, conf, line, error):
    # No display and no xdotool needed: the check comes first.
    home.write_config(conf)
    r = home.run("--transcribe")
    assert r.returncode == 1
    assert r.stderr.decode().splitlines() == [line, f"error: {error}"]


def test_unloadable_model_and_missing_microphone(home, tone_model_dir, tmp_path):
    home.write_config({"model_path": str(tmp_path / "missing.onnx")})
    r = home.run("--transcribe")
    err = r.stderr.decode()
    assert r.returncode == 1 and err.endswith("error: OrtFailure\n")
    assert "opening audio" not in err

    # The failure names the device, ALSA's reason and what to do, not only the error's name; what
    # to do names the file the device was read from (the settings window has no field for it),
    # the legacy one when the settings came from there.
    conf = json.dumps({"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "no-such-device"})
    legacy = home.home / ".murrelant" / "config.json"
    for file in (home.data / "config.json", legacy):
        shutil.rmtree(home.data, ignore_errors=True)
        file.parent.mkdir(mode=0o700, exist_ok=True)
        file.write_text(conf)
        r = home.run("--transcribe")
        lines = r.stderr.decode().splitlines()
        assert r.returncode == 1
        assert lines[-4:] == ["info: opening audio (rate=16000)", "warning: alsa: Unknown PCM no-such-device",
                              'error: microphone "no-such-device" cannot be opened: No such file or directory; '
                              f'no such device here: set "audio_device" in {file} to another device',
                              "error: AlsaOpenFailed"], r.stderr
