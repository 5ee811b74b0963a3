"""What the program writes stays private and nothing outlives it: decoded speech never lands in
TMPDIR (not when --retranscribe-history is killed while decoding, not when the settings window
closes while its background recovery decodes), the settings window saves a linked config.json
through the link, the files of a dictation are 0600, and every mode that makes the data folder
makes it 0700 and closes one an earlier version left open."""
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import VY_BIN
from test_gui import Gui, wait_for
from test_listen import Daemon
from test_listen_lock import other_user

BASE = "1700000000000000000-local"


def write_wav(path, seconds, rate=16000):
    n = int(seconds * rate)
    data = struct.pack(f"<{n}f", *([0.1] * n))
    fmt = struct.pack("<HHIIHH", 3, 1, rate, rate * 4, 4, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def everything_in(folder):
    out = []
    for dirpath, dirs, names in os.walk(folder):
        out += [os.path.join(dirpath, n) for n in dirs + names]
    return out


def slow_ffmpeg(home):
    """A stand-in that runs the real ffmpeg only once the program that started it has ended (at
    most 20 s later); it notes when it started and ffmpeg's exit status when it is done."""
    started, done = home.root / "ffmpeg-started", home.root / "ffmpeg-done"
    script = home.root / "slow-ffmpeg"
    script.write_text(f"#!/bin/sh\necho $$ >> '{started}'\nn=0\n"
                      f"while kill -0 $PPID 2>/dev/null && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done\n"
                      f"/usr/bin/ffmpeg \"$@\"\necho $? >> '{done}'\n")
    script.chmod(0o755)
    home.env["VELMORANYORN_FFMPEG_BIN"] = str(script)
    return started, done


def lines_of(path):
    return path.read_text().split() if path.exists() else []


def ended(pid):
    """Gone, or a zombie waiting to be reaped."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rfind(")") + 2] == "Z"


def decoders_ended(started, done):
    """Every stand-in decoder that started has ended: killed with the program (the waited-for
    child ends with it), or, had it outlived the program, after running ffmpeg into a broken
    pipe. None of them finished a decoding."""
    assert wait_for(lambda: all(ended(int(pid)) for pid in lines_of(started)), 20), "a decoder outlived the program"
    assert all(status != "0" for status in lines_of(done)), lines_of(done)


@pytest.fixture
def hist(home):
    d = home.data / "audio-history"
    d.mkdir(parents=True)
    return d


# 30 kills of --retranscribe-history left 220 MB of decoded speech: ffmpeg finished its file in a
# folder nothing removed.
def test_retranscribe_killed_while_decoding_leaves_nothing(home, hist):
    write_wav(hist / f"{BASE}.wav", 20.0)
    home.write_config({"api_url": "http://127.0.0.1:9/", "api_key": "k"})
    started, done = slow_ffmpeg(home)
    kills = 5
    for i in range(kills):
        p = subprocess.Popen([VY_BIN, "--retranscribe-history", BASE], env=home.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: len(lines_of(started)) > i, 20)
        p.send_signal(signal.SIGKILL)
        p.wait(10)
    decoders_ended(started, done)
    assert everything_in(home.tmp) == []


# Five quick closes of the settings window during background recovery left 23 MB of decoded speech.
def test_window_closed_during_recovery_leaves_nothing(home, hist, xdisplay):
    for k in range(3):
        write_wav(hist / f"17000000000000000{k:02d}-local.wav", 20.0)
    home.write_config({"mode": "cloud", "api_url": "http://127.0.0.1:9/", "api_key": "k"})
    started, done = slow_ffmpeg(home)
    gui = Gui(home)
    try:
        assert wait_for(lambda: len(lines_of(started)) >= 1, 20), "recovery did not decode"
    finally:
        rc = gui.close()
    assert rc == 0, gui.stderr()
    decoders_ended(started, done)
    assert everything_in(home.tmp) == []


# Saving config.json when it was a link (dotfile managers) replaced the link with a plain file and
# left the link's target with the old settings.
def test_settings_window_saves_a_linked_config_through_the_link(home, xdisplay):
    dots = home.root / "dotfiles"
    dots.mkdir()
    target = dots / "velmoranyorn.json"
    target.write_text(json.dumps({"language": "de"}))
    home.data.mkdir(mode=0o700)
    os.symlink("../../dotfiles/velmoranyorn.json", home.data / "config.json")
    gui = Gui(home)
    try:
        gui.key("F5", "Tab")
        gui.type("sk-linked")
        gui.key("Return")
        assert wait_for(lambda: "sk-linked" in target.read_text(), 10), target.read_text()
    finally:
        rc = gui.close()
    assert rc == 0, gui.stderr()
    assert os.path.islink(home.data / "config.json")
    cfg = json.loads(target.read_text())
    assert (cfg["api_key"], cfg["language"]) == ("sk-linked", "de")
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert sorted(os.listdir(dots)) == ["velmoranyorn.json"]


def run_mode_on_data_folder(home, request, mode, umask=None):
    """Runs a mode that makes or writes into the data folder to its end (the settings window
    opened and closed, the daemon started and stopped); its standard error."""
    old = os.umask(umask) if umask is not None else None
    try:
        if mode == "settings window":
            request.getfixturevalue("xdisplay")
            gui = Gui(home)
            rc = gui.close()
            assert rc == 0, gui.stderr()
            return gui.stderr()
        if mode == "--listen":
            d = Daemon(home)
            try:
                d.wait_for("info: listening for trigger files and wake words")
            finally:
                d.stop()
            return d.log()
        r = home.run(mode)
        assert r.returncode == 0, r.stderr
        return r.stderr.decode()
    finally:
        if old is not None:
            os.umask(old)


DATA_FOLDER_MAKERS = ["settings window", "--listen", "--player-reindex"]


# The settings window, run first (as ./run.sh does), made ~/.velmoranyorn 0755: the editor's
# draft and untitled files (0644, 0666 under umask 0) were open to every local user.
@pytest.mark.parametrize("mode", DATA_FOLDER_MAKERS)
def test_every_mode_makes_a_private_data_folder(home, request, mode):
    assert not home.data.exists()
    run_mode_on_data_folder(home, request, mode, umask=0)
    assert stat.S_IMODE(os.stat(home.data).st_mode) == 0o700


# No mode closed a data folder an earlier version had left open.
@pytest.mark.parametrize("mode", DATA_FOLDER_MAKERS)
def test_an_open_data_folder_is_made_private_with_one_warning(home, request, mode):
    prefix = other_user()
    shared = None
    if prefix:
        # A HOME another local user can reach, as home folders are (pytest's are closed).
        shared = Path(os.path.realpath(tempfile.mkdtemp(prefix="vy-open-", dir="/tmp")))
        os.chmod(shared, 0o755)
        home.home = shared / "home"
        home.home.mkdir(mode=0o755)
        home.env["HOME"] = str(home.home)
    try:
        home.data.mkdir(mode=0o700)
        os.chmod(home.data, 0o755)
        draft = home.data / "untitled.md"
        draft.write_text("unsaved thoughts\n")
        os.chmod(draft, 0o644)

        def read_as_other_user():
            return subprocess.run([*prefix, "cat", str(draft)], capture_output=True, cwd="/")

        if prefix:
            assert read_as_other_user().stdout == b"unsaved thoughts\n"
        err = run_mode_on_data_folder(home, request, mode)
        assert stat.S_IMODE(os.stat(home.data).st_mode) == 0o700
        warning = f"warning: data folder {home.data} was open to other users (mode 0755); made it private (mode 0700)\n"
        assert err.count(warning) == 1, err
        assert stat.S_IMODE(os.stat(draft).st_mode) == 0o644  # the files keep theirs behind the folder
        if prefix:
            read = read_as_other_user()
            assert read.returncode != 0 and b"unsaved" not in read.stdout, read
    finally:
        if shared:
            shutil.rmtree(shared, ignore_errors=True)
