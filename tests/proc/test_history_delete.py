"""A capture the user deletes stays deleted, whichever writer of its files is still at work: each
writer is held at its worst moment (the cloud stand-in holds the answer, a stand-in ffmpeg waits at
a FIFO after writing its output, a preload shim holds the rename of a file that lands), the capture
is deleted in the settings window (Recent tab, F3, Delete), and the writer is let go. Nothing of the
capture comes back: not its transcript, not its Opus file, and the window does not list it again.
A capture that is not deleted keeps its transcript and its Opus file."""
import os
import re
import sys
import time

import numpy as np
import pytest

from conftest import (SOURCE_DIR, build_preload_shim, history_files, install_mic, tone_samples, wait_mic_read,
                      xclip_get)
from test_gui import NAV_SELECTED, Gui, near, pixel, wait_for, xdo
from test_listen import SR, Daemon, base_config, press_until, record_until_read, trigger, write_mic

sys.path.insert(0, str(SOURCE_DIR / "tests"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "models"))
from cloud_service import CloudService  # noqa: E402
import tone_model  # noqa: E402

OLDER = "1700000000000000000-local"
NEWER = "1700000000000000001-cloud"

# The Recent tab of the maximised 1280 x 800 window (src/gui/recent_tab.cpp): a point inside the
# first and the second card of the list, clear of their texts, and the Refresh button.
FIRST_CARD = (372, 211)
SECOND_CARD = (372, 297)
REFRESH = (1182, 130)
LIST_PANEL = (20, 28, 39)
CARD_SELECTED = (34, 45, 61)
CARD = (28, 37, 51)
SUCCESS = "rgb(99,214,139)"


from test_retranscribe import hist, write_wav  # noqa: E402,F401 (hist: a fixture)


@pytest.fixture(scope="module")
def held_landing_shim(tmp_path_factory):
    return build_preload_shim("held_landing.c", tmp_path_factory.mktemp("shim"))


class RecentTab:
    """The settings window opened on its Recent tab, read from screenshots."""

    def __init__(self, home, tmp_path, env=None):
        saved = dict(home.env)
        home.env.update(env or {})
        try:
            self.gui = Gui(home)
        finally:
            home.env.clear()
            home.env.update(saved)
        self.shot = tmp_path / f"recent-{time.monotonic_ns()}.png"
        self.gui.key("F3")
        nav = (self.gui.x + 28 + 2 * 246 + 212, self.gui.y + 64)
        assert wait_for(lambda: self._look() and near(pixel(self.shot, *nav), NAV_SELECTED), 30, 0.1), \
            "the Recent tab was not drawn"

    def _look(self):
        self.gui.screenshot(self.shot)
        return True

    def _at(self, point):
        return pixel(self.shot, self.gui.x + point[0], self.gui.y + point[1])

    def cards(self):
        """How many of the list's first two cards are drawn (the list is read at the window's start
        and at each refresh or delete)."""
        self._look()
        first = not near(self._at(FIRST_CARD), LIST_PANEL)
        second = not near(self._at(SECOND_CARD), LIST_PANEL)
        return int(first) + int(second)

    def wait_cards(self, n, timeout=30):
        return wait_for(lambda: self.cards() == n, timeout, 0.1)

    def refreshed(self):
        """The status line shows a success message (after Refresh: "Recent items refreshed")."""
        import subprocess
        self._look()
        g = self.gui
        out = subprocess.run(["convert", str(self.shot), "-crop", f"420x16+{g.x + g.w - 444}+{g.y + g.h - 18}",
                              "-fuzz", "12%", "-fill", "black", "+opaque", SUCCESS, "-fill", "white", "-opaque", SUCCESS,
                              "-format", "%[fx:int(mean*1000000)]", "info:"],
                             capture_output=True, check=True, timeout=30).stdout.decode()
        return int(out) > 0

    def delete_selected(self):
        self.gui.key("Delete")

    def refresh(self):
        self.gui.click(*REFRESH)

    def close(self):
        rc = self.gui.close()
        assert rc == 0, self.gui.stderr()


def names_of(hist, base):
    """Every file of the capture in the folder, hidden temporaries included."""
    return sorted(n for n in os.listdir(hist) if n.startswith(base) or n.startswith("." + base))


def open_gate(fifo, timeout=60):
    """Lets the stand-in ffmpeg waiting at the FIFO go: opens it for writing (possible once the
    reader has it open) and closes it, which ends the reader's read."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.close(fd)
            return
        except OSError:
            assert time.monotonic() < deadline, "nobody waits at the gate"
            time.sleep(0.02)


def gated_ffmpeg(home):
    """A stand-in for ffmpeg that runs the real one and then, its output written, notes it and
    waits at a FIFO until the test lets it end."""
    mark, gate = home.root / "ffmpeg-at-gate", home.root / "ffmpeg-gate"
    os.mkfifo(gate)
    script = home.root / "gated-ffmpeg"
    script.write_text(f"#!/bin/sh\n/usr/bin/ffmpeg \"$@\" || exit $?\n: > '{mark}'\ncat '{gate}' > /dev/null\n")
    script.chmod(0o755)
    return script, mark, gate


# The settings window's background recovery (cloud mode) was transcribing a capture the user
# deleted in the Recent tab; when the answer came, the recovery wrote its transcript and the
# deleted dictation was listed again with its words. The older capture, not deleted, still gets
# its transcript.
def test_recovery_answer_for_a_capture_deleted_in_the_window_is_dropped(home, hist, xdisplay, tmp_path):
    write_wav(hist / f"{OLDER}.wav", 0.5)
    write_wav(hist / f"{NEWER}.wav", 0.5)
    script = {"/transcribe": [{"do": "stall", "then": {"do": "text", "text": "deleted words"}},
                              {"do": "text", "text": "kept words"}]}
    with CloudService(script) as svc:
        home.write_config({"mode": "cloud", "api_url": svc.url, "api_key": "k"})
        tab = RecentTab(home, tmp_path)
        try:
            # The recovery works on the newest capture, and the service holds its answer.
            assert wait_for(lambda: len(svc.requests_for("/transcribe")) == 1, 30)
            assert tab.wait_cards(2), "the list did not show both captures"
            tab.delete_selected()  # the newest, selected first
            assert wait_for(lambda: not (hist / f"{NEWER}.wav").exists(), 30), tab.gui.stderr()
            assert tab.wait_cards(1)
            svc.release()
            assert wait_for(lambda: "info: background recovery: 1 transcript(s) restored" in tab.gui.stderr(), 60), \
                tab.gui.stderr()
            log = tab.gui.stderr()
            assert (f"info: the capture {NEWER} was deleted while it was transcribed again; "
                    "the new transcript is not kept") in log
            assert f"restored transcript for {NEWER}" not in log, log
            assert not [l for l in log.splitlines() if NEWER in l and not l.startswith("info: ")], log
            assert names_of(hist, NEWER) == []
            assert (hist / f"{OLDER}.txt").read_text() == "kept words"
            # A fresh listing in the window shows the older capture alone.
            tab.refresh()
            assert wait_for(tab.refreshed, 30, 0.1), "Refresh did not answer"
            assert tab.cards() == 1
        finally:
            tab.close()
    assert history_files(home) == [f"{OLDER}.txt", f"{OLDER}.wav"]


# The daemon was compressing a new capture to Opus when the user deleted it in the settings
# window; when ffmpeg ended, the daemon renamed its output into place and the deleted audio was
# back. A second dictation, not deleted, keeps its transcript and its Opus file.
def test_daemon_conversion_of_a_capture_deleted_in_the_window_leaves_nothing(home, xdisplay, paste_target,
                                                                             tone_model_dir, tmp_path):
    gap = 20
    write_mic(home, "one", np.zeros(SR * gap), "two")
    one_ends = len(tone_model.synth("one")) / SR
    two_ends = one_ends + gap + len(tone_model.synth("two")) / SR
    ffmpeg, at_gate, gate = gated_ffmpeg(home)
    home.write_config(base_config(tone_model_dir))
    hist = home.data / "audio-history"
    d = Daemon(home, env={"VELMORANYORN_FFMPEG_BIN": str(ffmpeg)})
    try:
        d.wait_for("info: listening for hotkeys and wake words")
        trigger(home, 0)
        record_until_read(d, one_ends + 0.5)
        press_until(home, d, "Return", r"info: captured \d+ samples")
        d.wait_for("info: action done: transcribe")
        assert wait_for(at_gate.exists, 60), d.log()
        (txt,) = hist.glob("*-transcribe.txt")
        base = txt.name[:-len(".txt")]
        assert txt.read_text() == "one"

        tab = RecentTab(home, tmp_path)
        try:
            assert tab.wait_cards(1)
            tab.delete_selected()
            assert wait_for(lambda: not (hist / f"{base}.wav").exists(), 30), tab.gui.stderr()
        finally:
            tab.close()
        open_gate(gate)
        d.wait_for(f"info: the capture {re.escape(str(hist / base))} was deleted while it was compressed$", 60)
        assert names_of(hist, base) == [], d.log()
        assert "compressed audio history" not in d.log()

        at_gate.unlink()
        trigger(home, 0)
        record_until_read(d, two_ends + 0.5)
        press_until(home, d, "Return", r"info: captured \d+ samples")
        d.wait_for("info: action done: transcribe")
        assert wait_for(at_gate.exists, 60), d.log()
        open_gate(gate)
        m = d.wait_for(r"info: compressed audio history: .*/(\d+-transcribe)\.opus$", 60)
        kept = m.group(1)
        assert history_files(home) == [f"{kept}.opus", f"{kept}.txt"], d.log()
        assert (hist / f"{kept}.txt").read_text() == "two"
    finally:
        d.stop()


# --retranscribe-history BASE waiting for the service while the capture is deleted: no transcript
# comes back, and the run says the capture is gone (the text it paid for is still printed).
def test_retranscribe_history_of_a_capture_deleted_meanwhile(home, hist, xdisplay, background, tmp_path):
    write_wav(hist / f"{OLDER}.wav", 0.5)
    with CloudService({"/transcribe": {"do": "stall", "then": {"do": "text", "text": "late words"}}}) as svc:
        home.write_config({"api_url": svc.url, "api_key": "k"})
        run = background("--retranscribe-history", OLDER)
        assert wait_for(lambda: len(svc.requests_for("/transcribe")) == 1, 60), run.log()
        tab = RecentTab(home, tmp_path)
        try:
            assert tab.wait_cards(1)
            tab.delete_selected()
            assert wait_for(lambda: not (hist / f"{OLDER}.wav").exists(), 30), tab.gui.stderr()
        finally:
            tab.close()
        svc.release()
        rc = run.proc.wait(60)
        run.stop()
    lines = run.log().splitlines()
    assert rc == 1, lines
    assert lines[-3:] == [f"info: the capture {OLDER} was deleted while it was transcribed again; "
                          "the new transcript is not kept", "late words", "error: CaptureDeleted"], lines
    assert run.stdout == b""
    assert history_files(home) == []


# One-shot --cloud waiting for its transcript while its capture is deleted: the text still reaches
# the clipboard and the window, but no transcript and no Opus file of the deleted capture appear.
def test_cloud_one_shot_whose_capture_is_deleted_while_it_waits(home, xdisplay, paste_target, background,
                                                                tmp_path):
    install_mic(home, tone_samples("hi"))
    with CloudService({"/transcribe": {"do": "stall", "then": {"do": "text", "text": "cloud words"}}}) as svc:
        home.write_config({"api_url": svc.url, "api_key": "k", "audio_device": "testmic"})
        run = background("--cloud")
        wid = run.window("VelmoranYorn")
        run.wait_log("info: overlay warmup frame ok")
        wait_mic_read(run, 1.0)
        run.key_to(wid, "Return")
        assert wait_for(lambda: len(svc.requests_for("/transcribe")) == 1, 60), run.log()
        hist = home.data / "audio-history"
        (wav,) = hist.glob("*-cloud.wav")
        base = wav.name[:-len(".wav")]
        tab = RecentTab(home, tmp_path)
        try:
            assert tab.wait_cards(1)
            tab.delete_selected()
            # The capture is compressed while the request waits: its audio is the WAV or the Opus.
            assert wait_for(lambda: not list(hist.glob(f"{base}.*")), 30), tab.gui.stderr()
        finally:
            tab.close()
        xdo(home, "windowactivate", "--sync", paste_target.window_id, check=False)
        svc.release()
        rc = run.finish()
    log = run.log()
    assert rc == 0, log
    assert paste_target.wait_received(1) == ["cloud words"], log
    assert xclip_get(home) == b"cloud words"
    assert f"info: the capture {hist / base} was deleted meanwhile; its transcript is not kept\n" in log
    assert not [l for l in log.splitlines() if base in l and not l.startswith("info: ")], log
    assert history_files(home) == []


# The check and the rename of a landing file happen under the history folder's lock, which a
# delete waits for: a delete that comes while a file is being renamed into place (the preload
# shim holds the rename, the writer holding the lock) takes that file with the rest. Without the
# lock the delete went first and the file landed after it. Held here: the recovery's transcript
# in the settings window's own process, and the daemon's Opus file from another process.
@pytest.mark.parametrize("writer", ["recovery transcript", "daemon opus"])
def test_a_delete_waits_for_a_file_that_is_landing(home, xdisplay, paste_target, tone_model_dir, tmp_path,
                                                   held_landing_shim, writer):
    hist = home.data / "audio-history"
    hist.mkdir(parents=True)
    mark, gate, contended = home.root / "landing", home.root / "land-now", home.root / "delete-waits"
    shim_env = {"LD_PRELOAD": str(held_landing_shim), "HELD_LANDING_DIR": str(hist),
                "HELD_LANDING_MARK": str(mark), "HELD_LANDING_GATE": str(gate),
                "HELD_LANDING_CONTENDED": str(contended),
                "HELD_LANDING_EXT": ".txt" if writer == "recovery transcript" else ".opus",
                "ASAN_OPTIONS": f"{home.env.get('ASAN_OPTIONS', '')}:verify_asan_link_order=0"}
    d = None
    with CloudService({"/transcribe": {"do": "text", "text": "restored words"}}) as svc:
        if writer == "recovery transcript":
            write_wav(hist / f"{OLDER}.wav", 0.5)
            base = OLDER
            home.write_config({"mode": "cloud", "api_url": svc.url, "api_key": "k"})
            tab = RecentTab(home, tmp_path, env=shim_env)
        else:
            write_mic(home, "one")
            home.write_config(base_config(tone_model_dir))
            d = Daemon(home, env=shim_env)
            d.wait_for("info: listening for hotkeys and wake words")
            trigger(home, 0)
            record_until_read(d, len(tone_model.synth("one")) / SR + 0.5)
            press_until(home, d, "Return", r"info: captured \d+ samples")
            d.wait_for("info: action done: transcribe")
            (txt,) = hist.glob("*-transcribe.txt")
            base = txt.name[:-len(".txt")]
            tab = RecentTab(home, tmp_path, env=shim_env)
        try:
            assert wait_for(mark.exists, 60), (d.log() if d else tab.gui.stderr())
            assert tab.wait_cards(1)
            tab.delete_selected()
            # The delete either waits at the lock or, without one, has removed the audio already.
            assert wait_for(lambda: contended.exists() or not list(hist.glob(f"{base}.wav")), 30)
            gate.touch()
            assert wait_for(lambda: names_of(hist, base) == [], 30), (names_of(hist, base), tab.gui.stderr())
            assert contended.exists(), "the delete did not wait for the file being landed"
        finally:
            tab.close()
            if d:
                d.stop()
    assert history_files(home) == []


# A writer held at its rename past the lock's bound (a stopped process, a folder's fsync that
# hangs): the delete goes on without the lock, and the file lands after it. The writer looks
# again once its file has its name, finds the audio gone and takes the file back. Without that
# look the deleted capture was listed again with its words, and the recovery said "restored".
def test_a_file_that_lands_after_a_delete_that_could_not_wait_is_taken_back(home, xdisplay, tmp_path,
                                                                            held_landing_shim):
    hist = home.data / "audio-history"
    hist.mkdir(parents=True)
    mark, gate, contended = home.root / "landing", home.root / "land-now", home.root / "delete-waits"
    shim_env = {"LD_PRELOAD": str(held_landing_shim), "HELD_LANDING_DIR": str(hist),
                "HELD_LANDING_MARK": str(mark), "HELD_LANDING_GATE": str(gate),
                "HELD_LANDING_CONTENDED": str(contended), "HELD_LANDING_EXT": ".txt",
                "ASAN_OPTIONS": f"{home.env.get('ASAN_OPTIONS', '')}:verify_asan_link_order=0"}
    write_wav(hist / f"{OLDER}.wav", 0.5)
    with CloudService({"/transcribe": {"do": "text", "text": "restored words"}}) as svc:
        home.write_config({"mode": "cloud", "api_url": svc.url, "api_key": "k"})
        tab = RecentTab(home, tmp_path, env=shim_env)
        try:
            assert wait_for(mark.exists, 60), tab.gui.stderr()
            assert tab.wait_cards(1)
            tab.delete_selected()
            # The delete gave up waiting for the lock and removed the files without it.
            assert wait_for(lambda: "going on without it" in tab.gui.stderr() and
                            not (hist / f"{OLDER}.wav").exists(), 60), tab.gui.stderr()
            gate.touch()
            assert wait_for(lambda: f"info: the capture {OLDER} was deleted while it was transcribed again; "
                            "the new transcript is not kept\n" in tab.gui.stderr(), 60), tab.gui.stderr()
            log = tab.gui.stderr()
            assert names_of(hist, OLDER) == [], (names_of(hist, OLDER), log)
            assert f"restored transcript for {OLDER}" not in log, log
        finally:
            tab.close()
    assert history_files(home) == []
