"""Spoken conversation end to end: a real ALSA device reading a file, the recording overlay and
the reply window on Xvfb, real curl against the loopback cloud stand-in, and the conversation
store and audio history on disk. Speaking goes through the test-only conversation_turn driver,
whose stand-in records what it was asked to say and can hold the speech until the test lets it
end; the last tests run the real `--conversation` mode."""
import base64
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("VY_BUILD_DIR") or ROOT / "build")
TURN = BUILD_DIR / "conversation_turn"
sys.path.insert(0, str(ROOT / "tests"))
from cloud_service import CloudService  # noqa: E402
from conftest import fill, mic_position, read_wav_f32, small_disk  # noqa: E402

RATE = 16000
RECORDING = "VelmoranYorn"
REPLY = "VelmoranYorn Conversation"


def write_mic(home, tone=True):
    """A 440 Hz tone of half a second (or nothing) in two minutes of silence, as the testmic
    device's input, so the device never runs past the end of the file during a test."""
    t = np.arange(int(0.5 * RATE)) / RATE
    voice = (0.3 * np.sin(2 * np.pi * 440 * t)).astype("<f4") if tone else np.zeros(0, "<f4")
    samples = np.concatenate([np.zeros(800, "<f4"), voice, np.zeros(120 * RATE, "<f4")])
    raw = home.tmp / "in.raw"
    samples.tofile(raw)
    (home.home / ".asoundrc").write_text(
        f'pcm.testmic {{ type file slave.pcm "null" file "/dev/null" infile "{raw}" format "raw" }}\n')


def configure(home, url, **extra):
    cfg = {"mode": "cloud", "api_key": "sk-conv-test", "api_url": url, "audio_device": "testmic"}
    cfg.update(extra)
    home.write_config(cfg)


class Run:
    """The conversation loop in the background, its log in a file."""

    def __init__(self, home, args, env=None):
        self.home = home
        self.log_path = home.tmp / f"run-{time.monotonic_ns()}.log"
        self.spoken_path = home.tmp / "spoken.jsonl"
        self.gate = home.tmp / "speech-may-end"
        e = dict(home.env, VY_SPOKEN=str(self.spoken_path))
        e.update(env or {})
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, env=e, stdout=subprocess.PIPE, stderr=self._log,
                                     cwd=str(home.root))

    def log(self):
        return self.log_path.read_text(errors="replace")

    def spoken(self):
        if not self.spoken_path.exists():
            return []
        return [json.loads(line) for line in self.spoken_path.read_text().splitlines()]

    def wait(self, pred, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return
            if self.proc.poll() is not None and not pred():
                raise AssertionError(f"ended ({self.proc.returncode}) before {what}:\n{self.log()}")
            time.sleep(0.02)
        raise AssertionError(f"timed out waiting for {what}:\n{self.log()}")

    def recordings_opened(self):
        return self.log().count("overlay init: 420x130")

    def wait_recording(self, n):
        """Waits for the n-th recording overlay and gives it the keyboard focus."""
        self.wait(lambda: self.recordings_opened() >= n, f"recording overlay {n}")
        wid = find_window(self.home, RECORDING)
        xdo(self.home, "windowactivate", "--sync", str(wid))
        return wid

    def press(self, key, progressed, what):
        """Presses the key in the focused window until the program shows progress: a window that
        has only just been mapped can miss a key sent in its first moments under Xvfb."""
        for _ in range(10):
            xdo(self.home, "key", key)
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                if progressed() or self.proc.poll() is not None:
                    return
                time.sleep(0.02)
        raise AssertionError(f"no {what} after {key}:\n{self.log()}")

    def enter(self):
        """Ends the recording in progress."""
        n = self.log().count("saved audio history")
        self.press("Return", lambda: self.log().count("saved audio history") > n, "stored recording")

    def escape(self):
        """Cancels the recording in progress, which ends the loop."""
        self.press("Escape", lambda: False, "exit")

    def finish(self, timeout=30):
        try:
            self.proc.wait(timeout)
        finally:
            self.stop()
        return self.proc.returncode

    def stop(self):
        if self._log.closed:
            return
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        assert self.proc.stdout.read() == b"", "nothing may go to standard output"
        self.proc.stdout.close()
        self._log.close()


@pytest.fixture
def run_turns(home, xdisplay):
    assert TURN.exists(), f"test tool missing: {TURN}"
    runs = []

    def start(env=None):
        r = Run(home, [str(TURN)], env)
        runs.append(r)
        return r

    yield start
    for r in runs:
        r.stop()


def xdo(home, *args):
    r = subprocess.run(["xdotool", *args], env=home.env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, f"xdotool {args}: {r.stderr}"
    return r.stdout


def window_ids(home, title):
    r = subprocess.run(["xdotool", "search", "--name", f"^{re.escape(title)}$"], env=home.env,
                       capture_output=True, text=True, timeout=30)
    return [int(w) for w in r.stdout.split()]


def find_window(home, title, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ids = window_ids(home, title)
        if ids:
            return ids[-1]
        time.sleep(0.05)
    raise AssertionError(f"no window titled {title!r}")


def reply_dot_shown(home, wid, timeout=10):
    """Whether the reply window's accent dot shows on screen (the window is 760 x 360)."""
    from PIL import Image
    shot = home.tmp / "reply.png"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        geo = dict(line.split("=") for line in xdo(home, "getwindowgeometry", "--shell", str(wid)).split())
        assert (geo["WIDTH"], geo["HEIGHT"]) == ("760", "360")
        subprocess.run(["import", "-window", "root", str(shot)], env=home.env, check=True, timeout=30)
        dot = Image.open(shot).convert("RGB").getpixel((int(geo["X"]) + 26, int(geo["Y"]) + 28))
        if all(abs(a - b) <= 40 for a, b in zip(dot, (77, 179, 255))):
            return True
        time.sleep(0.1)
    return False


def history_files(home):
    d = home.data / "audio-history"
    return sorted(p.name for p in d.iterdir()) if d.exists() else []


def conversation_files(home):
    d = home.data / "conversations"
    return sorted(d.glob("*.jsonl")) if d.exists() else []


def request_audio(req):
    body = json.loads(req["body"])
    return np.frombuffer(base64.b64decode(body["audio_base64"]), dtype="<f4"), body


def test_two_turns_are_sent_saved_shown_and_spoken(home, run_turns):
    write_mic(home)
    script = {"/conversation/respond": [
        {"do": "answer", "json": {"user_text": "what's up", "assistant_text": "**hello** there",
                                  "detected_language": "de"}},
        {"do": "answer", "json": {"user_text": "", "assistant_text": "   ", "detected_language": "fr"}},
    ]}
    with CloudService(script) as svc:
        configure(home, svc.url)
        run = run_turns({"VY_SPEAK_GATE": str(home.tmp / "speech-may-end")})

        run.wait_recording(1)
        run.enter()
        run.wait(lambda: len(run.spoken()) >= 1, "speaking to start")
        assert run.spoken()[0] == {"event": "start", "text": "**hello** there", "lang": "de", "main_thread": False}

        # The reply window shows while the answer is spoken; Enter dismisses it, the speech goes on.
        wid = find_window(home, REPLY)
        assert reply_dot_shown(home, wid)
        xdo(home, "windowactivate", "--sync", str(wid))
        run.press("Return", lambda: not window_ids(home, REPLY), "closed reply window")
        time.sleep(0.3)
        assert [s["event"] for s in run.spoken()] == ["start"]
        assert run.recordings_opened() == 1, "the next turn must wait for the speech"

        run.gate.touch()
        run.wait_recording(2)
        assert [s["event"] for s in run.spoken()] == ["start", "end"]

        # Second turn: the first turn goes along as history; a blank answer is spoken as nothing.
        run.enter()
        run.wait_recording(3)
        assert run.spoken()[2]["text"] == "   "
        run.escape()
        assert run.finish() == 0, run.log()

    log = run.log()
    reqs = svc.requests_for("/conversation/respond")
    assert len(reqs) == 2
    headers = {k.lower(): v for k, v in reqs[0]["headers"]}
    assert headers["authorization"] == "Bearer sk-conv-test"
    assert headers["content-type"] == "application/json"
    assert "sk-conv-test" not in log
    audio, body = request_audio(reqs[0])
    assert list(body) == ["mime_type", "language", "audio_base64", "history"]
    assert body["mime_type"] == "audio/pcm" and body["language"] == "auto" and body["history"] == []
    # The cleaned recording: the silence after the tone trimmed (how much of the tone was read
    # before Enter depends on the frame pace), the tone normalised to a peak of 0.9.
    assert 0 < len(audio) < 0.8 * RATE
    assert abs(float(np.abs(audio).max()) - 0.9) < 0.01
    assert request_audio(reqs[1])[1]["history"] == [
        {"role": "user", "content": "what's up"}, {"role": "assistant", "content": "**hello** there"}]

    files = conversation_files(home)
    assert len(files) == 1
    cid = files[0].stem
    lines = [json.loads(line) for line in files[0].read_text().splitlines()]
    assert [(m["role"], m["text"], m["language"]) for m in lines] == [
        ("user", "what's up", "de"), ("assistant", "**hello** there", "de"), ("user", "[spoken message]", "fr")]
    assert (home.data / "active-conversation").read_text() == cid + "\n"
    assert f"info: conversation saved: {cid} (de)\n" in log
    assert f"info: conversation saved: {cid} (fr)\n" in log

    # Both recordings are in the audio history with the conversation beside them.
    texts = sorted((home.data / "audio-history").glob("*-conversation.txt"))
    assert [t.read_text() for t in texts] == ["User:\nwhat's up\n\nAssistant:\n**hello** there\n",
                                              "User:\n\n\nAssistant:\n   \n"]
    for t in texts:
        base = str(t)[:-4]
        assert os.path.exists(base + ".wav") or os.path.exists(base + ".opus")


def test_silence_is_stored_but_not_sent(home, run_turns):
    write_mic(home, tone=False)
    with CloudService() as svc:
        configure(home, svc.url)
        run = run_turns()
        run.wait_recording(1)
        run.enter()
        run.wait_recording(2)
        run.escape()
        assert run.finish() == 0, run.log()
    assert svc.requests == []
    stored = history_files(home)
    assert any(n.endswith("-conversation.wav") or n.endswith("-conversation.opus") for n in stored), stored
    assert not any(n.endswith(".txt") for n in stored)
    assert conversation_files(home) == []
    assert run.spoken() == []


def test_failed_request_ends_the_conversation_and_keeps_the_recording(home, run_turns):
    write_mic(home)
    with CloudService({"/conversation/respond": {"do": "status", "status": 500}}) as svc:
        configure(home, svc.url)
        run = run_turns()
        run.wait_recording(1)
        run.enter()
        assert run.finish() == 1
    assert "error: HttpError\n" in run.log(), run.log()
    assert f"error: HTTP status 500 from {svc.url}/conversation/respond\n" in run.log()
    assert len(svc.requests) == 1  # a status reply is the service's answer: not asked again at once
    stored = history_files(home)
    assert any("-conversation." in n for n in stored) and not any(n.endswith(".txt") for n in stored), stored
    assert conversation_files(home) == []
    assert run.spoken() == []


def test_an_active_conversation_that_is_a_folder_is_named_in_the_error(home, run_turns):
    write_mic(home)
    folder = home.data / "conversations" / "123.jsonl"
    folder.mkdir(parents=True)
    (home.data / "active-conversation").write_text("123\n")
    with CloudService({"/conversation/respond": {"do": "status", "status": 500}}) as svc:
        configure(home, svc.url)
        run = run_turns()
        run.wait_recording(1)
        run.enter()
        assert run.finish() == 1
    assert f"error: conversation read failed: {folder}: IsDir\n" in run.log(), run.log()
    assert svc.requests == []


def make_marker(kind, marker, home):
    if kind == "loop":
        marker.symlink_to(marker.name)
    elif kind == "folder":
        marker.mkdir()
    elif kind == "dangling link":
        marker.symlink_to(home.root / "nothing" / "here")


MARKER_ERRORS = {"loop": "SymLinkLoop", "folder": "IsDir", "dangling link": "FileNotFound"}


@pytest.mark.parametrize("kind", list(MARKER_ERRORS))
@pytest.mark.parametrize("when", ["before the turn", "while recording"])
def test_an_unusable_marker_stops_the_turn_before_the_request(home, run_turns, kind, when):
    """A marker that is a loop, a folder or a link to nothing was found only after the reply was
    fetched (then lost), the error said "(no active conversation)", and an empty conversation
    file was left. It is found before anything is sent and named in the error; a marker spoiled
    while the user speaks is caught before the request too."""
    write_mic(home)
    marker = home.data / "active-conversation"
    with CloudService() as svc:
        configure(home, svc.url)
        if when == "before the turn":
            make_marker(kind, marker, home)
        run = run_turns()
        if when == "while recording":
            run.wait_recording(1)
            make_marker(kind, marker, home)
            run.enter()
        assert run.finish() == 1, run.log()
    log = run.log()
    assert f"error: conversation read failed: {marker}: {MARKER_ERRORS[kind]}\n" in log, log
    assert "(no active conversation)" not in log
    assert svc.requests == []
    assert run.recordings_opened() == (0 if when == "before the turn" else 1)
    assert conversation_files(home) == []
    assert run.spoken() == []


def test_a_full_disk_does_not_fail_a_turn_whose_messages_were_stored(home, run_turns):
    """On a full disk both messages were appended (the conversation file's last page had room),
    only the rewrite of the unchanged marker failed, yet the turn ended with "conversation save
    failed" and status 1, so that a retry stored the messages twice."""
    write_mic(home)
    with small_disk(home.data):
        with CloudService() as svc:
            configure(home, svc.url)
            conv = home.data / "conversations" / "123.jsonl"
            conv.parent.mkdir()
            conv.write_text('{"ts":1,"role":"user","language":"en","text":"earlier"}\n')
            (home.data / "active-conversation").write_text("123\n")
            fill(home.data)
            run = run_turns()
            run.wait_recording(1)
            run.press("Return", lambda: "conversation saved" in run.log() or "error:" in run.log(),
                      "saved turn")
            run.wait_recording(2)
            run.escape()
            assert run.finish() == 0, run.log()
        log = run.log()
        assert "info: conversation saved: 123 (en)\n" in log, log
        assert "error:" not in log, log
        assert "warning: audio history save failed: NoSpaceLeft\n" in log, log
        lines = [json.loads(line) for line in conv.read_text().splitlines()]
        assert [(m["role"], m["text"]) for m in lines] == [
            ("user", "earlier"), ("user", "hi"), ("assistant", "hello there")]
        assert (home.data / "active-conversation").read_text() == "123\n"
        assert len(svc.requests_for("/conversation/respond")) == 1
        assert request_audio(svc.requests[0])[1]["history"] == [{"role": "user", "content": "earlier"}]


def test_without_a_speaking_thread_the_answer_is_spoken_without_window(home, run_turns):
    write_mic(home)
    with CloudService() as svc:
        configure(home, svc.url, tts_language="fr")
        run = run_turns({"VY_NO_THREAD": "1", "VY_SPEAK_FAIL": "1"})
        run.wait_recording(1)
        run.enter()
        run.wait_recording(2)
        run.escape()
        assert run.finish() == 0, run.log()
    log = run.log()
    assert run.spoken()[0] == {"event": "start", "text": "hello there", "lang": "en", "main_thread": True}
    assert "warning: tts failed: NoTtsBackend\n" in log
    assert "760x360" not in log
    assert json.loads(svc.requests[0]["body"])["language"] == "fr"


def test_mode_without_api_key_fails_before_the_microphone(home):
    home.write_config({"audio_device": "no-such-device"})
    r = home.run("--conversation")
    assert r.returncode == 1
    assert r.stderr == b"error: no api_key configured for conversation mode\nerror: NoApiKey\n"
    assert r.stdout == b""


def test_mode_escape_in_first_recording_ends_successfully(home, xdisplay):
    write_mic(home)
    with CloudService() as svc:
        configure(home, svc.url)
        run = Run(home, [os.environ.get("VY_BIN") or str(BUILD_DIR / "velmoranyorn"), "-C"])
        try:
            run.wait_recording(1)
            run.escape()
            assert run.finish() == 0, run.log()
        finally:
            run.stop()
    assert svc.requests == []
    assert history_files(home) == [] and conversation_files(home) == []


def test_mode_speaks_through_the_configured_speech_command(home, xdisplay):
    """The real mode for one turn. The speech engine has no assets here, so speaking falls back
    to the configured command, a stand-in that records what it was given."""
    write_mic(home)
    said = home.tmp / "said.txt"
    home.add_bin("say-standin", f'#!/bin/sh\ncat "$VELMORANYORN_TTS_TEXT_FILE" > "{said}"\n'
                                f'echo >> "{said}"\necho "$VELMORANYORN_TTS_LANGUAGE" >> "{said}"\n')
    with CloudService() as svc:
        configure(home, svc.url, tts_command="say-standin")
        run = Run(home, [os.environ.get("VY_BIN") or str(BUILD_DIR / "velmoranyorn"), "--conversation"])
        try:
            run.wait_recording(1)
            run.enter()
            run.wait_recording(2)
            run.escape()
            assert run.finish() == 0, run.log()
        finally:
            run.stop()
    log = run.log()
    assert len(svc.requests) == 1
    assert re.search(r"info: conversation saved: \d{19} \(en\)\n", log), log
    assert said.read_text() == "hello there\nen\n", log


@pytest.fixture(scope="session")
def tts_assets(tmp_path_factory):
    out = tmp_path_factory.mktemp("tts-assets")
    subprocess.run(["/usr/bin/python3", str(ROOT / "tests" / "models" / "tts_assets.py"), str(out)],
                   check=True, timeout=120)
    return out


def test_mode_two_turns_then_escape_ends_with_status_0(home, xdisplay, tts_assets):
    """The real mode for two turns, answers spoken by the speech engine (test assets), then
    Escape: the run ends with status 0, not by a signal on its way out."""
    write_mic(home)
    home.add_bin("ffplay", "#!/bin/sh\nexit 0\n")
    with CloudService() as svc:
        configure(home, svc.url, tts_assets_dir=str(tts_assets))
        run = Run(home, [os.environ.get("VY_BIN") or str(BUILD_DIR / "velmoranyorn"), "--conversation"],
                  env={"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay")})
        try:
            for turn in (1, 2):
                run.wait_recording(turn)
                run.enter()
            run.wait_recording(3)
            run.escape()
            rc = run.finish()
        finally:
            run.stop()
    log = run.log()
    assert rc == 0, log
    assert len(svc.requests) == 2, log
    assert len(re.findall(r"info: conversation saved: \d{19} \(en\)\n", log)) == 2, log


@pytest.mark.parametrize("sig,turn", [(signal.SIGTERM, 1), (signal.SIGINT, 1), (signal.SIGHUP, 2)],
                         ids=["SIGTERM-turn1", "SIGINT-turn1", "SIGHUP-turn2"])
def test_mode_stop_signal_while_a_turn_records_keeps_the_recording(home, xdisplay, sig, turn):
    """A stop signal while a turn records used to end the mode by the signal with nothing stored:
    now the recording ends as Enter would, is kept, nothing more is sent, and the status is
    128 + the signal. In the second turn the stop handling is back after the first turn's."""
    write_mic(home)
    raw = home.tmp / "in.raw"
    home.add_bin("say-standin", "#!/bin/sh\nexit 0\n")
    with CloudService() as svc:
        configure(home, svc.url, tts_command="say-standin")
        run = Run(home, [os.environ.get("VY_BIN") or str(BUILD_DIR / "velmoranyorn"), "--conversation"])
        try:
            for done in range(1, turn):
                run.wait_recording(done)
                run.enter()
            run.wait(lambda: run.recordings_opened() >= turn, f"recording overlay {turn}")
            # A second of the microphone read by this turn's recording (each turn opens the
            # device anew, from the file's start).
            run.wait(lambda: (mic_position(run.proc.pid, raw) or 0) >= 4 * RATE, "a second recorded")
            run.proc.send_signal(sig)
            rc = run.finish(60)
        finally:
            run.stop()
    log = run.log()
    assert rc == 128 + sig, log
    assert "info: recording ended by a signal: " in log
    assert len(svc.requests) == turn - 1, log
    wavs = sorted((home.data / "audio-history").glob("*-conversation.wav"))
    assert len(wavs) >= 1, history_files(home)
    samples, rate = read_wav_f32(wavs[-1])
    assert rate == RATE and len(samples) >= 4 * RATE
    assert samples == raw.read_bytes()[:len(samples)]
    assert not (home.data / "audio-history" / (wavs[-1].stem + ".txt")).exists()
    assert len(conversation_files(home)) == (1 if turn > 1 else 0)
