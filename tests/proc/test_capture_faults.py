"""A recording that no stall, failure or signal can cut silently, on real ALSA devices: a
microphone on the wall clock (a FIFO that a writer fills in real time, dropping what is not
read, behind the ALSA file plugin), one that fails mid-recording (the file device with a
LD_PRELOAD shim failing its reads), termination signals, and a full disk under the history."""
import fcntl
import os
import signal
import struct
import threading
import time

import pytest

from conftest import (build_preload_shim, history_files as history, install_mic, read_wav_f32, small_disk, tone_samples,
                      wait_mic_read)

TITLE = "VelmoranYorn"
RATE = 16000
BLOCK = RATE // 100  # the writer's 10 ms


class WallClockMic:
    """ALSA device "testmic" reading a FIFO that a thread fills on the wall clock, 10 ms at a
    time; a block finds the FIFO (one second) full when the program has not read it, and is
    dropped as a real device's ring would drop it. Block k holds the value k / 65536, so a
    recording shows by its values which blocks it holds."""

    def __init__(self, home):
        self.path = home.root / "mic.fifo"
        os.mkfifo(self.path)
        # Read-write: opening never waits for the other side, and the FIFO never reports EOF.
        self.fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        fcntl.fcntl(self.fd, 1031, 4 * RATE)  # F_SETPIPE_SZ: one second
        (home.home / ".asoundrc").write_text(
            'pcm.testmic { type file slave.pcm "null" file "/dev/null" '
            f'infile "{self.path}" format "raw" }}\n')
        self.dropped = 0
        self._stop = threading.Event()

    def start(self, pid):
        """Starts the clock once the process has opened the device (as a real one starts
        with its stream)."""
        deadline = time.monotonic() + 60
        while not self._opened_by(pid):
            assert time.monotonic() < deadline, "the microphone was never opened"
            time.sleep(0.01)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _opened_by(self, pid):
        try:
            return any(os.readlink(f"/proc/{pid}/fd/{fd}") == str(self.path) for fd in os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            return False

    def _run(self):
        start = time.monotonic()
        k = 0
        while not self._stop.is_set():
            while k * 0.01 <= time.monotonic() - start:
                data = struct.pack("<f", (k + 1) / 65536.0) * BLOCK
                try:
                    os.write(self.fd, data)
                except BlockingIOError:
                    self.dropped += 1
                k += 1
            time.sleep(0.005)

    def stop(self):
        self._stop.set()
        if hasattr(self, "_thread"):
            self._thread.join()
        os.close(self.fd)


def blocks(samples: bytes):
    """The writer's block numbers in a recording, in order, one per distinct run."""
    values = struct.unpack(f"<{len(samples) // 4}f", samples)
    out = []
    for v in values:
        k = round(v * 65536)
        if k > 0 and (not out or out[-1] != k):
            out.append(k)
    return out


def keep_wav_ffmpeg(home):
    """An ffmpeg wrapper that copies the WAV it converts to HOME/kept.wav, then runs the real one."""
    script = home.root / "ffmpeg-wrap"
    script.write_text(f'#!/bin/sh\ncp "$5" "{home.root}/kept.wav"\nexec /usr/bin/ffmpeg "$@"\n')
    script.chmod(0o755)
    return {"VELMORANYORN_FFMPEG_BIN": str(script)}


def configure(home, tone_model_dir, **cfg):
    conf = {"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "testmic"}
    conf.update(cfg)
    home.write_config(conf)


def test_a_frozen_x_server_loses_no_audio(home, xdisplay, paste_target, tone_model_dir, background):
    # The microphone used to be read only from the overlay's frames, which stop while the X
    # server does: 19 s of 20 were lost and the rest stitched together.
    configure(home, tone_model_dir)
    mic = WallClockMic(home)
    try:
        run = background("--transcribe", env=keep_wav_ffmpeg(home))
        mic.start(run.proc.pid)
        wid = run.window(TITLE)
        run.wait_log("info: overlay warmup frame ok")
        time.sleep(1.0)  # a second of recording before the freeze (the test's own pacing)
        server = xdisplay.server
        server.send_signal(signal.SIGSTOP)
        try:
            time.sleep(20)
        finally:
            server.send_signal(signal.SIGCONT)
        time.sleep(1.0)
        run.key_to(wid, "Return")
        assert run.finish(timeout=120) == 0, run.log()
    finally:
        mic.stop()
    log = run.log()
    samples, rate = read_wav_f32(home.root / "kept.wav")
    assert rate == RATE
    got = blocks(samples)
    assert len(set(got)) > 2100, f"{len(set(got))} blocks recorded:\n{log}"
    # Every block from the first to the last: nothing missing in the middle. (The file plugin
    # fills a short read of its input with what its buffer held before, so a block may repeat.)
    missing = sorted(set(range(min(got), max(got) + 1)) - set(got))
    assert missing == [], f"{len(missing)} blocks missing, from {missing[0]}"
    assert "audio lost" not in log, log


def test_a_failing_microphone_ends_the_recording_and_keeps_it(home, xdisplay, paste_target, tone_model_dir,
                                                              background, tmp_path):
    # Reads failing with EIO or ENODEV used to go unnoticed: "Recording..." stayed, and Enter
    # pasted what came before the failure as if it were all.
    shim = build_preload_shim("failing_mic.c", tmp_path)
    pcm = tone_samples("hello world")
    install_mic(home, pcm)
    configure(home, tone_model_dir)
    for err, reason in ((5, "Input/output error"), (19, "No such device")):
        env = {"LD_PRELOAD": str(shim), "FAILING_MIC_AFTER_MS": "1500", "FAILING_MIC_ERRNO": str(err),
               "ASAN_OPTIONS": f"{home.env.get('ASAN_OPTIONS', '')}:verify_asan_link_order=0"}
        before = set(history(home))
        run = background("--transcribe", env=env)
        run.window(TITLE)
        rc = run.finish(timeout=60)  # no key: the failure ends the recording
        log = run.log()
        assert rc == 1, log
        assert f'error: microphone "testmic" failed: {reason}; the recording ends here\n' in log
        assert "error: AlsaReadFailed\n" in log
        assert "info: result" not in log
        files = sorted(set(history(home)) - before)
        bases = {f.rsplit(".", 1)[0] for f in files}
        assert len(bases) == 1, files
        base = bases.pop()
        assert f"{base}.txt" not in files and f"{base}.note" in files, files
        assert (f"{base}.opus" in files) or (f"{base}.wav" in files), files
        note = (home.data / "audio-history" / f"{base}.note").read_text()
        assert note == f'the recording ended early: microphone "testmic" failed: {reason}\n'
    assert paste_target.pastes() == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_termination_signal_stores_the_recording(home, xdisplay, paste_target, tone_model_dir, background, sig):
    # These signals used to end the process with the default action: the words recorded so far
    # were gone.
    pcm = tone_samples("hello world")
    raw = install_mic(home, pcm)
    configure(home, tone_model_dir)
    run = background("--transcribe")
    run.window(TITLE)
    run.wait_log("info: overlay warmup frame ok")
    wait_mic_read(run, 1.0)
    run.proc.send_signal(sig)
    rc = run.proc.wait(timeout=60)
    run.stop()
    log = run.log()
    assert rc == 128 + sig, log
    assert "info: recording ended by a signal: " in log
    files = history(home)
    assert len(files) == 1 and files[0].endswith("-local.wav"), files
    samples, rate = read_wav_f32(home.data / "audio-history" / files[0])
    assert rate == RATE and len(samples) >= 4 * RATE * 0.9
    assert samples == raw.read_bytes()[:len(samples)]
    assert paste_target.pastes() == []


def test_a_full_disk_leaves_no_broken_wav_and_stale_temporaries_go(home, xdisplay, paste_target, tone_model_dir,
                                                                  background):
    # A WAV that could not be written whole stayed (0 bytes, or a header promising more); the
    # hidden temporary of a killed transcript write stayed for ever.
    pcm = tone_samples("hello world")
    install_mic(home, pcm)
    folder = home.root / "small-history"
    with small_disk(folder):
        stale = folder / ".123-local.txt.tmp-AbCdEf"
        fresh = folder / ".124-local.txt.tmp-GhIjKl"
        for p in (stale, fresh):
            p.write_bytes(b"cut")
        old = time.time() - 120
        os.utime(stale, (old, old))
        configure(home, tone_model_dir, audio_history_dir=str(folder))
        run = background("--transcribe")
        wid = run.window(TITLE)
        run.wait_log("info: overlay warmup frame ok")
        wait_mic_read(run, len(pcm) / 4 / RATE + 2.0)  # more than the 64 KiB disk holds
        run.key_to(wid, "Return")
        assert run.finish() == 0
        log = run.log()
        assert "warning: audio history save failed: NoSpaceLeft\n" in log, log
        names = sorted(os.listdir(folder))
        assert names == [fresh.name], names
    assert paste_target.wait_received(1) == ["hello world"], log


@pytest.fixture(scope="module")
def no_hardlinks_shim(tmp_path_factory):
    return build_preload_shim("no_hardlinks.c", tmp_path_factory.mktemp("shim"))


@pytest.mark.parametrize("noreplace", ["rename-noreplace", "no-rename-noreplace"])
@pytest.mark.parametrize("end", ["enter", "sigterm"])
def test_a_history_folder_without_hard_links_still_stores_the_capture(home, xdisplay, paste_target, tone_model_dir,
                                                                      background, no_hardlinks_shim, end, noreplace):
    # A history folder that refuses link() (vfat and exFAT answer EPERM) used to lose every
    # capture: Enter pasted the text with no audio kept, a stop signal lost the whole recording,
    # and the log said only "AccessDenied".
    pcm = tone_samples("hello world")
    raw = install_mic(home, pcm)
    configure(home, tone_model_dir)
    folder = home.data / "audio-history"
    folder.mkdir(parents=True)
    taken = folder / ".0-taken.wav.tmp-claim"  # a claim a killed writer left: passed over
    taken.write_bytes(b"")
    env = {"LD_PRELOAD": str(no_hardlinks_shim), "NO_HARDLINKS_UNDER": str(folder),
           "NO_RENAME_NOREPLACE": "1" if noreplace == "no-rename-noreplace" else "0",
           "ASAN_OPTIONS": f"{home.env.get('ASAN_OPTIONS', '')}:verify_asan_link_order=0"}
    run = background("--transcribe", env=env)
    wid = run.window(TITLE)
    run.wait_log("info: overlay warmup frame ok")
    if end == "enter":
        wait_mic_read(run, len(pcm) / 4 / RATE + 1.0)
        run.key_to(wid, "Return")
        rc = run.finish()
    else:
        wait_mic_read(run, 1.0)
        run.proc.send_signal(signal.SIGTERM)
        rc = run.proc.wait(timeout=60)
        run.stop()
    log = run.log()
    assert rc == (0 if end == "enter" else 128 + signal.SIGTERM), log
    assert (f"info: the folder {folder} does not take hard links (Operation not permitted); files there are "
            "named by a rename that never replaces a file\n") in log, log
    assert "audio history save failed" not in log, log
    names = sorted(set(history(home)) - {taken.name})
    assert not [n for n in names if n.startswith(".")], names
    bases = {n.rsplit(".", 1)[0] for n in names}
    assert len(bases) == 1, names
    base = bases.pop()
    assert f"info: saved audio history: {folder}/{base}.wav\n" in log, log
    if end == "enter":
        assert paste_target.wait_received(1) == ["hello world"], log
        assert (folder / f"{base}.txt").read_text() == "hello world"
        assert f"{base}.wav" in names or f"{base}.opus" in names, names
    else:
        assert names == [f"{base}.wav"], names
        samples, rate = read_wav_f32(folder / f"{base}.wav")
        assert rate == RATE and len(samples) >= 4 * RATE * 0.9
        assert samples == raw.read_bytes()[:len(samples)]
        assert paste_target.pastes() == []


@pytest.mark.parametrize("during", ["dictation", "idle"])
def test_the_daemon_ends_on_sigterm_keeping_the_dictation(home, xdisplay, paste_target, tone_model_dir, during):
    # A service manager's stop during a dictation ended the daemon with the default action and
    # the words said so far were gone.
    from test_listen import Daemon, trigger
    raw = install_mic(home, tone_samples("hello world"))
    configure(home, tone_model_dir)
    d = Daemon(home)
    try:
        d.wait_for("info: listening for hotkeys and wake words")
        if during == "dictation":
            trigger(home, 0)
            d.wait_for(r"trigger-to-ui-ready: -?\d+ us")
            d.wait_for("info: overlay warmup frame ok|info: overlay reused", since_mark=False)
            time.sleep(1.5)  # something recorded (the test's own pacing; the check below reads it)
        d.proc.send_signal(signal.SIGTERM)
        rc = d.proc.wait(30)
    finally:
        d.stop()
    log = d.log()
    assert rc == 128 + signal.SIGTERM, log
    assert "info: ending on signal 15" in log
    files = history(home)
    if during == "idle":
        assert files == []
        return
    assert "info: recording ended by a signal: " in log
    assert len(files) == 1 and files[0].endswith("-transcribe.wav"), files
    samples, _ = read_wav_f32(home.data / "audio-history" / files[0])
    assert len(samples) >= 4 * RATE and samples == raw.read_bytes()[:len(samples)]
    assert paste_target.pastes() == []
