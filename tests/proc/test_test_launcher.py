"""The launcher every ctest test runs through (tests/tools/test_launcher.cpp): a private TMPDIR
that is removed afterwards, the command's status, and nothing the command started outliving it.
A leftover that kept the test's output open held ctest's wait for that output, and with it the
whole run, for as long as the leftover lived."""
import fcntl
import os
import re
import select
import signal
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

from conftest import build_preload_shim

LAUNCHER = Path(os.environ.get("VY_BUILD_DIR") or Path(__file__).resolve().parents[2] / "build") / "vy_test_launcher"


def wait_for(what, check, timeout=60):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, f"never came: {what}"
        time.sleep(0.01)


def proc_state(pid):
    """The state letter of /proc/PID/stat (R, S, T, Z, ...)."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    return stat[stat.rindex(")") + 2]


def pending(pid):
    """The signals pending for the process PID, for one of its threads or for all of them."""
    fields = dict(line.split(":\t", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines()
                  if ":\t" in line)
    bits = int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16)
    return {s for s in signal.Signals if bits & (1 << (s - 1))}


def leaving(n, pids, then):
    """A shell script that starts N leftovers and goes on with THEN once they all run. Each one
    leaves the command's session and process group, as a daemon does, keeps the command's output
    open, and writes its pid into the file PIDS/<i>. Only shell builtins come between its start and
    its pid: a leftover has no child of its own that the launcher could meet on its way out."""
    start = "".join(f'setsid sh -c \'echo $$ > "{pids}/{i}"; exec sleep 600\' & ' for i in range(n))
    ready = " && ".join(f'[ -s "{pids}/{i}" ]' for i in range(n))
    return f"{start}until {ready}; do sleep 0.01; done; {then}"


# Many at once: a leftover killed in one round of the clean-up and not yet gone in the next used
# to be named once more.
@pytest.mark.parametrize("n", [1, 20], ids=["one-leftover", "many-leftovers"])
def test_what_the_command_left_running_ends_with_it_and_its_folder_goes(tmp_path, n):
    pids = tmp_path / "pids"
    pids.mkdir()
    script = leaving(n, pids, 'echo "$TMPDIR"; touch "$TMPDIR/left"; exit 3')
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    # Reading the output to its end returns only once no process holds it.
    r = subprocess.run([str(LAUNCHER), "sh", "-c", script], capture_output=True, env=env, timeout=120)
    assert r.returncode == 3, r.stderr
    private = Path(r.stdout.decode().strip())
    assert private.parent == tmp_path and private.name.startswith("vy-test."), private
    assert not private.exists()
    leftovers = sorted(int(f.read_text()) for f in pids.iterdir())
    assert len(leftovers) == n
    assert not [pid for pid in leftovers if Path(f"/proc/{pid}").exists()]
    # Each one named once, as it runs: the shell that wrote the pid file, or the sleep it became.
    note = re.fullmatch(r"test_launcher: ended what the test left running:((?: (?:sh|sleep)\[\d+\])+)\n",
                        r.stderr.decode())
    assert note, r.stderr
    assert sorted(int(pid) for pid in re.findall(r"\[(\d+)\]", note[1])) == leftovers, r.stderr


def test_an_output_nobody_reads_any_more_loses_neither_the_status_nor_the_clean_up(tmp_path):
    """ctest ended by a Ctrl-C closes the tests' output pipes: the launcher's note of what it
    ended then goes to a pipe that nobody reads. It used to die of SIGPIPE there, leaving the
    folder behind and the status lost."""
    pids, where = tmp_path / "pids", tmp_path / "where"
    pids.mkdir()
    script = leaving(1, pids, f'echo "$TMPDIR" > "{where}"; exit 3')
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        launcher = subprocess.Popen([str(LAUNCHER), "sh", "-c", script], stdin=subprocess.DEVNULL, stdout=write_end,
                                    stderr=write_end, env=env)
    finally:
        os.close(write_end)
    assert launcher.wait(timeout=120) == 3
    private = Path(where.read_text().strip())
    assert private.parent == tmp_path and private.name.startswith("vy-test."), private
    assert not private.exists()
    assert not Path(f"/proc/{int((pids / '0').read_text())}").exists()


@pytest.mark.parametrize("command,status", [
    ("exit 0", 0),
    ("exit 7", 7),
    ("kill -TERM $$", 128 + 15),
    # An orphan of the command ends (and is reaped) before the command does: the status is still
    # the command's.
    ('( true & echo $! > "$TMPDIR/orphan" ); while [ -e "/proc/$(cat "$TMPDIR/orphan")" ]; do sleep 0.01; done; '
     'exit 3', 3),
    # The command starts with SIGPIPE at its default action, whatever the launcher does with it.
    ("kill -PIPE $$", 128 + 13),
], ids=["exit-0", "exit-7", "killed", "an-orphan-ends-first", "sigpipe"])
# A SIGCHLD ignored by the caller is inherited across exec: children are then reaped by the
# kernel as they end, and no status is left to wait for.
@pytest.mark.parametrize("sigchld", [signal.SIG_DFL, signal.SIG_IGN], ids=["sigchld-default", "sigchld-ignored"])
def test_the_status_is_the_commands(command, status, sigchld):
    r = subprocess.run([str(LAUNCHER), "sh", "-c", command], capture_output=True, timeout=60,
                       preexec_fn=lambda: signal.signal(signal.SIGCHLD, sigchld))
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


class Terminal:
    """A pseudo-terminal that is the controlling terminal of the launcher's own session: the
    launcher and its command are its foreground process group, as under a shell in a terminal
    window, and a Ctrl-C typed into it goes from the kernel to both. No echo; and no flush on a
    Ctrl-C, which would discard what the command wrote and the test has not read yet."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[3] = (attrs[3] | termios.NOFLSH | termios.ISIG | termios.ICANON) & ~termios.ECHO
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.output = bytearray()
        self.launcher = None

    def start(self, args, env=None):
        self.launcher = subprocess.Popen([str(LAUNCHER), *args], stdin=self.slave, stdout=self.slave,
                                         stderr=self.slave, env=env, start_new_session=True,
                                         preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(self.slave)
        return self.launcher

    def type(self, data):
        os.write(self.master, data)

    def read_until(self, text):
        """Reads what the terminal shows until TEXT has come, or with None to its end (nothing
        holds the terminal any more)."""
        deadline = time.monotonic() + 60
        while text is None or text not in self.output:
            assert time.monotonic() < deadline, f"never came: {text!r} in {bytes(self.output)!r}"
            if select.select([self.master], [], [], 0.5)[0]:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # EIO: the last holder of the terminal closed it
                    chunk = b""
                if not chunk and text is None:
                    return bytes(self.output)
                assert chunk, f"the terminal closed before {text!r}: {bytes(self.output)!r}"
                self.output.extend(chunk)

    def close(self):
        if self.launcher is None:
            os.close(self.slave)
        elif self.launcher.poll() is None:
            self.launcher.kill()
            self.launcher.wait()
        os.close(self.master)


@pytest.fixture
def terminal():
    t = Terminal()
    yield t
    t.close()


@pytest.fixture(scope="module")
def held_start_shim(tmp_path_factory):
    return build_preload_shim("held_start.c", tmp_path_factory.mktemp("shim"))


def kill_launcher(sig):
    return lambda terminal: terminal.launcher.send_signal(sig)


def ctrl_c(terminal):
    terminal.type(b"\x03")
    # The terminal sends it on its own time: held back, it waits for the launcher.
    wait_for("the Ctrl-C at the launcher", lambda: signal.SIGINT in pending(terminal.launcher.pid))


# The terminal's Ctrl-C used to be held and then left to the command, on the grounds that the
# kernel had sent it to the command too; but there was no command yet.
@pytest.mark.parametrize("stop,sig", [(kill_launcher(signal.SIGTERM), signal.SIGTERM),
                                      (kill_launcher(signal.SIGINT), signal.SIGINT),
                                      (ctrl_c, signal.SIGINT)], ids=["SIGTERM", "SIGINT", "ctrl-c"])
def test_a_stop_before_the_command_runs_reaches_it(tmp_path, terminal, held_start_shim, stop, sig):
    """A stop that reaches the launcher before it has started the command (a Ctrl-C or ctest's
    stop right as the test starts) still ends the command: it is not noted and then forgotten
    while the command runs its whole course. The launcher is held (tests/tools/held_start.c) right
    before it starts the command while the stop comes."""
    held, gate, waiting = tmp_path / "held", tmp_path / "gate", tmp_path / "waiting"
    env = {**os.environ, "LD_PRELOAD": str(held_start_shim), "HELD_START_MARK": str(held),
           "HELD_START_GATE": str(gate), "HELD_START_WAITING": str(waiting)}
    # cat copies the terminal's input to its output until the input ends: a line typed once the
    # stop was passed on comes out only from a cat that the stop did not reach.
    launcher = terminal.start(["cat"], env=env)
    wait_for("the launcher held before the command", lambda: held.exists() or launcher.poll() is not None)
    assert launcher.poll() is None, terminal.read_until(None)
    stop(terminal)
    gate.touch()
    # The launcher waits for the command: whatever it passes on, it has passed on.
    wait_for("the launcher waiting for the command", lambda: waiting.exists() or launcher.poll() is not None)
    terminal.type(b"the command ran on\n\x04")
    shown = terminal.read_until(None)
    assert launcher.wait(timeout=60) == 128 + sig, shown
    assert b"the command ran on" not in shown, shown


# Counts the SIGINTs it gets: it holds them blocked, takes the first, says where it came from (a
# Ctrl-C comes from the kernel), and on its next input line says whether another one came.
SIGINT_COUNTER = """
import signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
print("ready", flush=True)
info = signal.sigwaitinfo({signal.SIGINT})
print("got one, code", info.si_code, flush=True)
sys.stdin.readline()
print("another one:", signal.SIGINT in signal.sigpending(), flush=True)
"""
SI_KERNEL = 0x80


def test_a_ctrl_c_from_the_terminal_reaches_the_command_once(terminal):
    """A Ctrl-C at the terminal goes from the kernel to the whole foreground process group, which
    holds the command and the launcher both: the launcher must not pass it on a second time. The
    launcher is stopped while the Ctrl-C comes, so that the command has taken the one from the
    terminal before the launcher can pass one on; a second one is then a signal of its own."""
    launcher = terminal.start([sys.executable, "-c", SIGINT_COUNTER])
    terminal.read_until(b"ready\r\n")
    launcher.send_signal(signal.SIGSTOP)
    wait_for("the launcher stopped", lambda: proc_state(launcher.pid) == "T")
    terminal.type(b"\x03")
    terminal.read_until(b"got one, code %d\r\n" % SI_KERNEL)
    wait_for("the Ctrl-C pending for the launcher", lambda: signal.SIGINT in pending(launcher.pid))
    launcher.send_signal(signal.SIGCONT)
    # Back to waiting for the command: it has handled the Ctrl-C.
    wait_for("the launcher waiting again", lambda: proc_state(launcher.pid) == "S")
    terminal.type(b"\n")
    shown = terminal.read_until(None)
    assert launcher.wait(timeout=60) == 128 + signal.SIGINT, shown
    assert shown.endswith(b"another one: False\r\n"), shown


def test_a_command_that_cannot_start_fails():
    r = subprocess.run([str(LAUNCHER), "vy-no-such-program-anywhere"], capture_output=True, timeout=60)
    assert r.returncode == 127
    assert b"cannot run vy-no-such-program-anywhere" in r.stderr
