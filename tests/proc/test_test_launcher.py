"""The launcher every ctest test runs through (tests/tools/test_launcher.cpp): a private TMPDIR
that is removed afterwards, the command's status, and nothing the command started outliving it.
A leftover that kept the test's output open held ctest's wait for that output, and with it the
whole run, for as long as the leftover lived."""
import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

LAUNCHER = Path(os.environ.get("VY_BUILD_DIR") or Path(__file__).resolve().parents[2] / "build") / "vy_test_launcher"


def test_what_the_command_left_running_ends_with_it_and_its_folder_goes(tmp_path):
    pidfile = tmp_path / "pid"
    # The leftover leaves the command's session and process group, as a daemon does, and keeps
    # the command's output open; the command ends once the leftover runs.
    script = (f'setsid sh -c \'echo $$ > "{pidfile}.tmp"; mv "{pidfile}.tmp" "{pidfile}"; exec sleep 600\' & '
              f'while [ ! -e "{pidfile}" ]; do sleep 0.01; done; echo "$TMPDIR"; touch "$TMPDIR/left"; exit 3')
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    # Reading the output to its end returns only once no process holds it.
    r = subprocess.run([str(LAUNCHER), "sh", "-c", script], capture_output=True, env=env, timeout=120)
    assert r.returncode == 3, r.stderr
    private = Path(r.stdout.decode().strip())
    assert private.parent == tmp_path and private.name.startswith("vy-test."), private
    assert not private.exists()
    leftover = int(pidfile.read_text())
    assert not Path(f"/proc/{leftover}").exists()
    # Named as it runs: the shell that wrote the pid file, or the sleep it became.
    assert re.search(rf"test_launcher: ended what the test left running: (sh|sleep)\[{leftover}\]\n",
                     r.stderr.decode()), r.stderr


@pytest.mark.parametrize("command,status", [
    ("exit 0", 0),
    ("exit 7", 7),
    ("kill -TERM $$", 128 + 15),
    # An orphan of the command ends (and is reaped) before the command does: the status is still
    # the command's.
    ('( true & echo $! > "$TMPDIR/orphan" ); while [ -e "/proc/$(cat "$TMPDIR/orphan")" ]; do sleep 0.01; done; '
     'exit 3', 3),
], ids=["exit-0", "exit-7", "killed", "an-orphan-ends-first"])
def test_the_status_is_the_commands(command, status):
    r = subprocess.run([str(LAUNCHER), "sh", "-c", command], capture_output=True, timeout=60)
    assert r.returncode == status, r.stderr


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=lambda s: s.name)
def test_a_stop_reaches_the_command(sig):
    """A stop of the launcher (ctest's or a person's Ctrl-C) goes on to the command, which ends
    with it; the launcher then ends with 128 + the signal, whatever the command's status."""
    script = (f'trap "echo the command got it; exit 0" {sig.name[3:]}; echo ready; '
              'while :; do sleep 0.05; done')
    launcher = subprocess.Popen([str(LAUNCHER), "sh", "-c", script], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    try:
        assert launcher.stdout.readline() == b"ready\n"
        launcher.send_signal(sig)
        out, err = launcher.communicate(timeout=60)
    finally:
        if launcher.poll() is None:
            launcher.kill()
            launcher.wait()
    assert out == b"the command got it\n", err
    assert launcher.returncode == 128 + sig


def test_a_command_that_cannot_start_fails():
    r = subprocess.run([str(LAUNCHER), "vy-no-such-program-anywhere"], capture_output=True, timeout=60)
    assert r.returncode == 127
    assert b"cannot run vy-no-such-program-anywhere" in r.stderr
