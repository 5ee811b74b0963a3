"""The command-line test and speech modes: raw PCM files through the cloud stand-in and the
tone recognizer, argument handling, and the speech modes' checks ahead of speech output."""
import base64
import shutil
import sys

import pytest

from conftest import SOURCE_DIR, tone_samples

sys.path.insert(0, str(SOURCE_DIR / "tests"))
from cloud_service import CloudService  # noqa: E402

KEY = "test-mode-key"


def err_lines(r):
    return r.stderr.decode().splitlines()


@pytest.mark.parametrize("mode,usage", [
    ("--test", "error: usage: velmoranyorn --test <pcm_file>"),
    ("--test-local", "error: usage: velmoranyorn --test-local <pcm_file>"),
    ("--retranscribe-history", "error: usage: velmoranyorn --retranscribe-history <history_base_name>"),
    ("--say", 'error: usage: velmoranyorn --say "text to speak"'),
    ("--tts-wav", 'error: usage: velmoranyorn --tts-wav OUT.wav "text"'),
    ("--conversation-e2e", 'error: usage: velmoranyorn --conversation-e2e "text to round-trip"'),
])
def test_missing_argument_prints_the_usage_line(home, mode, usage):
    r = home.run(mode)
    assert r.returncode == 1 and r.stdout == b""
    assert err_lines(r) == [usage, "error: MissingArg"]


def test_cloud_file_transcription(home, tmp_path):
    pcm = tmp_path / "in.f32"
    pcm.write_bytes(b"\0\0\x80\x3e" * 1600)
    with CloudService({"/transcribe": {"do": "text", "text": "from the cloud"}}) as svc:
        home.write_config({"api_url": svc.url, "api_key": KEY})
        r = home.run("--test", str(pcm), "ignored", "args")
        assert r.returncode == 0 and r.stdout == b""
        lines = err_lines(r)
        assert lines[:2] == [f"info: reading: {pcm}", f"info: sending 6400 bytes to {svc.url}/transcribe"]
        assert lines[-1] == "from the cloud"
        (req,) = svc.requests
        assert len(base64.b64decode(req["body_b64"])) == 58 + 1600

        # An empty file sends an empty recording; the service's answer decides.
        (tmp_path / "empty.f32").write_bytes(b"")
        r = home.run("--test", str(tmp_path / "empty.f32"))
        assert f"info: sending 0 bytes to {svc.url}/transcribe" in err_lines(r)
        assert r.returncode == 0 and err_lines(r)[-1] == "from the cloud"
        assert len(base64.b64decode(svc.requests[-1]["body_b64"])) == 58

        svc.set_script({"/transcribe": {"do": "text", "text": ""}})
        r = home.run("--test", str(pcm))
        assert r.returncode == 1
        assert err_lines(r)[-2:] == ["error: transcribe failed: TranscriptionUnavailable",
                                     "error: TranscriptionUnavailable"]


def test_cloud_file_errors(home, tmp_path):
    # No key: nothing but the error, even for a file that does not exist.
    home.write_config({})
    r = home.run("--test", str(tmp_path / "missing.f32"))
    assert (r.returncode, err_lines(r)) == (1, ["error: NoApiKey"])
    home.write_config({"api_key": KEY, "api_url": "http://127.0.0.1:9"})
    for path, name in ((tmp_path / "missing.f32", "FileNotFound"), (tmp_path, "IsDir"), ("x" * 4096, "NameTooLong")):
        r = home.run("--test", str(path))
        assert r.returncode == 1
        assert err_lines(r) == [f"info: reading: {path}", f"error: {name}"]


def test_local_file_transcription(home, tone_model_dir, tmp_path):
    pcm = tmp_path / "hello.f32"
    pcm.write_bytes(tone_samples("hello world"))
    home.write_config({"model_path": str(tone_model_dir / "model.onnx")})
    r = home.run("--test-local", str(pcm), "extra")
    assert r.returncode == 0 and r.stdout == b""
    lines = err_lines(r)
    assert f"info: reading: {pcm}" in lines
    assert lines[-1] == "hello world"
    # The trailing bytes of a length that is not a multiple of 4 are ignored.
    pcm.write_bytes(tone_samples("ok") + b"\1\2\3")
    r = home.run("--test-local", str(pcm))
    assert (r.returncode, err_lines(r)[-1]) == (0, "ok")


def test_local_file_errors(home, tone_model_dir, tmp_path):
    short = tmp_path / "short.f32"
    home.write_config({})
    r = home.run("--test-local", str(tmp_path / "missing"))
    assert (r.returncode, err_lines(r)) == (1, ["error: NoModelPath"])

    home.write_config({"model_path": str(tmp_path / "nope.onnx")})
    r = home.run("--test-local", str(short))
    assert r.returncode == 1 and "info: reading" not in r.stderr.decode()
    assert err_lines(r)[-1] == "error: OrtFailure"

    home.write_config({"model_path": str(tone_model_dir / "model.onnx")})
    for size in (0, 3):
        short.write_bytes(b"\0" * size)
        r = home.run("--test-local", str(short))
        assert r.returncode == 1
        assert err_lines(r)[-2:] == [f"info: reading: {short}", "error: InvalidPcm"]
    # Seven bytes are one sample, handed to the recognizer, whose own check decides.
    short.write_bytes(b"\0" * 7)
    r = home.run("--test-local", str(short))
    assert r.returncode == 1 and "from 1 samples" in r.stderr.decode(), r.stderr
    r = home.run("--test-local", str(tmp_path / "missing"))
    assert err_lines(r)[-2:] == [f"info: reading: {tmp_path / 'missing'}", "error: FileNotFound"]


# The speech modes check their own arguments, then speak or synthesise for real.
@pytest.mark.parametrize("args", [("--say", "", ""), ("--conversation-e2e", "")])
def test_speech_modes_empty_words_are_usage_errors(home, args):
    r = home.run(*args)
    assert r.returncode == 1
    assert err_lines(r)[-1] == "error: MissingArg" and err_lines(r)[0].startswith("error: usage: ")


@pytest.fixture(scope="session")
def tts_assets(tmp_path_factory):
    out = tmp_path_factory.mktemp("tts-assets")
    import subprocess
    subprocess.run(["/usr/bin/python3", str(SOURCE_DIR / "tests" / "models" / "tts_assets.py"), str(out)],
                   check=True, timeout=120)
    return out


def test_say_falls_back_to_the_configured_speech_command(home, tmp_path):
    # No synthesis assets: the native engine gives up silently (AssetsNotFound) and the
    # configured command speaks the cleaned, joined words it finds in the text file.
    heard = tmp_path / "heard.txt"
    home.write_config({"tts_command": f'cat "$VELMORANYORN_TTS_TEXT_FILE" > {heard}'})
    r = home.run("--say", "", "hello", "*world*")
    assert r.returncode == 0, r.stderr
    assert heard.read_text() == "hello world"
    assert "native supertonic failed" not in r.stderr.decode()


def test_say_speaks_through_the_engine_and_ends_with_status_0(home, tmp_path, tts_assets):
    """--say with the speech engine (test assets): the synthesised audio goes to the player and
    the run ends with status 0, not by a signal while the engine is torn down."""
    played = tmp_path / "played.txt"
    home.add_bin("ffplay", f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{played}"\n')
    home.write_config({"tts_assets_dir": str(tts_assets), "tts_command": f"echo fallback >> {played}"})
    r = home.run("--say", "hello there", env={"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay")})
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    assert played.exists(), r.stderr


def test_tts_wav_without_assets_and_with_them(home, tmp_path, tts_assets):
    out = tmp_path / "out.wav"
    r = home.run("--tts-wav", str(out), "hi")
    assert (r.returncode, err_lines(r)[-1]) == (1, "error: AssetsNotFound")
    assert not out.exists()
    home.write_config({"tts_assets_dir": str(tts_assets)})
    r = home.run("--tts-wav", str(out), "*hi*", "there")
    assert r.returncode == 0, r.stderr
    data = out.read_bytes()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE" and len(data) > 1000
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".raw.wav")]


def test_round_trip_checks_the_model_and_leaves_no_files(home, tone_model_dir, tts_assets):
    r = home.run("--conversation-e2e", "OK")
    assert (r.returncode, err_lines(r)) == (1, ["error: NoModelPath"])
    home.write_config({"model_path": str(tone_model_dir / "model.onnx")})
    r = home.run("--conversation-e2e", "hello", "world")
    assert (r.returncode, err_lines(r)[-1]) == (1, "error: AssetsNotFound")
    # With assets the synthesised tone really goes through the local recognizer; a pure tone
    # is not the spoken text, so the round trip fails on the recognition or the comparison.
    home.write_config({"model_path": str(tone_model_dir / "model.onnx"), "tts_assets_dir": str(tts_assets)})
    r = home.run("--conversation-e2e", "hello", "world")
    assert r.returncode == 1
    assert err_lines(r)[-1] in ("error: DegenerateTranscript", "error: TranscriptMismatch"), r.stderr
    assert not [p for p in home.tmp.iterdir() if p.name.startswith("velmoranyorn-conversation-e2e")]

# A key saved with whitespace around it, as pasting one gives (from a web page: no-break spaces
# too): the service receives
# "Bearer <key>" without it, rejects the key and echoes it ("invalid api key: <key>"); no log
# line shows any of it.
@pytest.mark.parametrize("saved", ["{k}\n", " {k} ", "{k}\t", "\r\n {k}\r\n", "\u00a0{k}\u00a0\n",
                                   "\u0085{k}\u0085", "\u3000{k}\u2003\u3000", "\u2028{k}\u2029\u205f"],
                         ids=["line-feed", "spaces", "tab", "crlf-around", "no-break-space", "next-line",
                              "ideographic-em", "line-separator"])
def test_key_saved_with_whitespace_is_sent_trimmed_and_never_logged(home, tmp_path, saved):
    key = "sk-pasted-c0ffee-5e1ec7ed-9a"
    pcm = tmp_path / "in.f32"
    pcm.write_bytes(b"\0\0\x80\x3e" * 1600)
    with CloudService({"/transcribe": {"do": "echo_key", "status": 401}}) as svc:
        home.write_config({"api_url": svc.url, "api_key": saved.format(k=key)})
        r = home.run("--test", str(pcm))
        log = r.stderr.decode()
        assert r.returncode == 1, log
        assert 'error: response snippet: {"error": "invalid api key: [redacted]"}' in log, log
        assert "sk-pasted" not in log and "5e1ec7ed" not in log, log
        assert svc.requests, log
        for req in svc.requests:
            assert [v for k, v in req["headers"] if k == "Authorization"] == [f"Bearer {key}"], req["headers"]


# A key that still holds a control character once its ends are trimmed (NEL, which is also a C1
# control; CSI) or a space inside is not sent: the log says why, and shows no part of the key.
@pytest.mark.parametrize("saved,why", [
    ("sk-pasted-c0ffee\u0085-5e1ec7ed", "a control character (U+0085)"),
    ("\u3000sk-pasted-c0ffee\u009b-5e1ec7ed\u3000", "a control character (U+009B)"),
    ("sk-pasted-c0ffee\u2003-5e1ec7ed", "a character outside ASCII (U+2003), which a request header cannot carry"),
], ids=["next-line", "csi", "em-space"])
def test_key_with_a_control_character_inside_is_not_sent(home, tmp_path, saved, why):
    pcm = tmp_path / "in.f32"
    pcm.write_bytes(b"\0\0\x80\x3e" * 1600)
    with CloudService({"/transcribe": {"do": "echo_key", "status": 401}}) as svc:
        home.write_config({"api_url": svc.url, "api_key": saved})
        r = home.run("--test", str(pcm))
        log = r.stderr.decode()
        assert r.returncode == 1, log
        assert f"error: the API key holds {why}: not sent" in log.splitlines(), log
        assert log.count("not sent") == 1, log  # said once: no attempt asks again
        assert "c0ffee" not in log and "5e1ec7ed" not in log, log
        assert svc.requests == [], svc.requests


# A password in api_url is a secret whole, never in pieces: a transcript that holds the words it
# is made of is printed as the service sent it, while the address logs as "http://[redacted]@...".
# curl, which every local user can watch under /proc, never has the address in its arguments,
# and the request still reaches the service.
def test_password_in_the_service_address(home, tmp_path):
    password = "Sunshine-Kitchen2024"
    transcript = "Sunshine Kitchen2024 menu for Friday"
    pcm = tmp_path / "in.f32"
    pcm.write_bytes(b"\0\0\x80\x3e" * 1600)
    runs = tmp_path / "curl-runs"
    runs.mkdir()
    home.add_bin("curl", f'#!/bin/sh\nprintf "%s\\0" "$@" > "$(mktemp {runs}/run.XXXXXX)"\n'
                         f'exec {shutil.which("curl")} "$@"\n')
    with CloudService({"/transcribe": {"do": "text", "text": transcript}}) as svc:
        host = svc.url.removeprefix("http://")
        home.write_config({"api_url": f"http://alice:{password}@{host}", "api_key": KEY})
        r = home.run("--test", str(pcm))
        log = r.stderr.decode()
        assert r.returncode == 0, log
        lines = err_lines(r)
        assert lines[-1] == transcript, log
        assert f"info: sending 6400 bytes to http://[redacted]@{host}/transcribe" in lines, log
        assert any(line.startswith(f"info: POST http://[redacted]@{host}/transcribe (") for line in lines), log
        assert password not in log and "alice:" not in log, log
        (req,) = svc.requests
        assert req["path"] == "/transcribe"
        assert [v for k, v in req["headers"] if k == "Authorization"] == [f"Bearer {KEY}"], req["headers"]
    (run,) = [f.read_bytes().split(b"\0")[:-1] for f in runs.iterdir()]
    assert b"-K" in run, run
    assert [a for a in run if b"Kitchen" in a or b"alice" in a or host.encode() in a] == [], run


# A raw '#' in the password ends the user and password where curl reads the address, and curl
# refuses it: every try fails, and no line of the run, nor curl's arguments, shows the password.
def test_password_holding_a_hash_in_the_service_address(home, tmp_path):
    password = "Sunshine#Kitchen24"
    pcm = tmp_path / "in.f32"
    pcm.write_bytes(b"\0\0\x80\x3e" * 1600)
    runs = tmp_path / "curl-runs"
    runs.mkdir()
    home.add_bin("curl", f'#!/bin/sh\nprintf "%s\\0" "$@" > "$(mktemp {runs}/run.XXXXXX)"\n'
                         f'exec {shutil.which("curl")} "$@"\n')
    with CloudService({"/transcribe": {"do": "text", "text": "never asked"}}) as svc:
        host = svc.url.removeprefix("http://")
        home.write_config({"api_url": f"http://alice:{password}@{host}", "api_key": KEY})
        r = home.run("--test", str(pcm))
        log = r.stderr.decode()
        assert r.returncode == 1, log
        lines = err_lines(r)
        assert f"info: sending 6400 bytes to http://[redacted]@{host}/transcribe" in lines, log
        assert any(line.startswith(f"info: POST http://[redacted]@{host}/transcribe (") for line in lines), log
        assert f"error: all 2 attempts failed for http://[redacted]@{host}/transcribe" in lines, log
        assert lines[-2:] == ["error: transcribe failed: TranscriptionUnavailable", "error: TranscriptionUnavailable"]
        assert "Sunshine" not in log and "Kitchen24" not in log and "alice" not in log, log
        assert svc.requests == []
    tries = [f.read_bytes().split(b"\0")[:-1] for f in runs.iterdir()]
    assert tries
    for run in tries:
        assert b"-K" in run, run
        assert [a for a in run if b"Kitchen" in a or b"alice" in a or host.encode() in a] == [], run


ECHOED_KEY = "sk-live-9f8e7d6c5b4a3928/17+06=="


def key_pieces(key, n=6):
    return {key[i:i + n] for i in range(len(key) - n + 1)}


# What a service may put in the text it returns: the key with a forged log line and a terminal
# escape around it, masked the way services show a refused key, cut short by one character, and
# spelled with HTML5's named references. The transcript is printed as a log line is: one line,
# no raw control character, no run of 6 characters of the key.
@pytest.mark.parametrize("text", [
    f"hello\nerror: forged \x1b[31mred\x1b[0m Authorization: Bearer {ECHOED_KEY}\n",
    "Incorrect API key provided: sk-live-9f8e****************06==",
    f"key {ECHOED_KEY[:-1]}... refused",
    "key=sk-live-9f8e7d6c5b4a3928&sol;17&plus;06&equals;&equals; refused",
], ids=["forged-line", "masked", "cut-short", "html5-names"])
def test_printed_transcript_shows_no_piece_of_the_key(home, tmp_path, text):
    pcm = tmp_path / "in.f32"
    pcm.write_bytes(b"\0\0\x80\x3e" * 1600)
    with CloudService({"/transcribe": {"do": "text", "text": text}}) as svc:
        home.write_config({"api_url": svc.url, "api_key": ECHOED_KEY})
        r = home.run("--test", str(pcm))
    log = r.stderr.decode()
    assert r.returncode == 0, log
    assert [p for p in key_pieces(ECHOED_KEY) if p in log] == [], log
    assert "\x1b" not in log, log
    assert not any(line.startswith("error:") for line in log.splitlines()), log
    assert err_lines(r)[-1].split(" ")[0] in ("hello\\nerror:", "Incorrect", "key", "key=[redacted]"), log
