"""The modes that speak with the local engine end with their own exit status. The engine is cached
for the whole process; an engine still held when the exit handlers run releases its sessions into
a runtime that has already torn itself down and the process dies of SIGSEGV or SIGBUS instead of
exiting. Each case runs several times: the crash did not come every time."""
import subprocess

import pytest

from conftest import SOURCE_DIR, VY_BIN
from test_conversation import CloudService, Run, configure, write_mic

RUNS = 5
# A conversation run takes a few seconds of windows; the crash came in five of six before.
CONVERSATION_RUNS = 3


@pytest.fixture(scope="module")
def tts_assets(tmp_path_factory):
    out = tmp_path_factory.mktemp("tts-assets")
    subprocess.run(["/usr/bin/python3", str(SOURCE_DIR / "tests" / "models" / "tts_assets.py"), str(out)],
                   check=True, timeout=120)
    return out


def player(home, log, status):
    """paplay stand-in: notes the file it was given (the WAV must exist then) and exits with status.
    aplay and ffplay stand-ins fail, so a failing paplay leaves no player that works."""
    home.add_bin("paplay", f'#!/bin/sh\ntest -s "$1" && echo "$1" >> "{log}"\nexit {status}\n')
    for name in ("aplay", "ffplay"):
        home.add_bin(name, "#!/bin/sh\nexit 1\n")


@pytest.mark.parametrize("player_status", [0, 1], ids=["played", "no-player-falls-back-to-command"])
def test_say_with_the_engine_exits_with_its_own_status(home, tmp_path, tts_assets, player_status):
    played = tmp_path / "played.txt"
    heard = tmp_path / "heard.txt"
    player(home, played, player_status)
    home.write_config({"tts_assets_dir": str(tts_assets),
                       "tts_command": f'cat "$VELMORANYORN_TTS_TEXT_FILE" >> {heard}; echo >> {heard}'})
    for i in range(RUNS):
        r = home.run("--say", "hello", "world")
        assert r.returncode == 0, f"run {i}: {r.returncode}\n{r.stderr.decode(errors='replace')}"
        assert r.stdout == b""
        assert "info: supertonic: engine ready (CPU)" in r.stderr.decode(), r.stderr
    # The engine synthesised every time; when no player works, the configured command speaks.
    assert len(played.read_text().splitlines()) == RUNS
    if player_status == 0:
        assert not heard.exists()
    else:
        assert heard.read_text() == "hello world\n" * RUNS


def test_conversation_two_turns_then_escape_exits_with_its_own_status(home, xdisplay, tmp_path, tts_assets):
    played = tmp_path / "played.txt"
    player(home, played, 0)
    write_mic(home)
    with CloudService() as svc:
        configure(home, svc.url, tts_assets_dir=str(tts_assets))
        for i in range(CONVERSATION_RUNS):
            run = Run(home, [VY_BIN, "--conversation"])
            try:
                run.wait_recording(1)
                run.enter()
                run.wait_recording(2)
                run.enter()
                run.wait_recording(3)
                run.escape()
                assert run.finish() == 0, f"run {i}:\n{run.log()}"
            finally:
                run.stop()
            assert "info: supertonic: engine ready (CPU)" in run.log(), run.log()
    assert len(svc.requests) == 2 * CONVERSATION_RUNS
    assert len(played.read_text().splitlines()) == 2 * CONVERSATION_RUNS
