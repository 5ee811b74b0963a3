"""The daemon keeps serving whatever the world outside the X server does: a helper that never
ends (stand-ins on PATH that sleep for ever), a cloud service that accepts and never answers,
a research agent running while the X server goes away, a server with no client slot left,
a second daemon started for the same user, and a stop signal while a pick list is open."""
import ctypes
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, VY_BIN, start_free_xvfb, stop_xvfb, xclip_get
from test_listen import (base_config, daemons, escape_overlay, model_dir, press_until,  # noqa: F401
                         trigger, wait_until, write_mic)
from cloud_service import CloudService  # noqa: E402  (test_listen puts tests/ on the path)

AGENTS = SOURCE_DIR / "tests" / "research_agents"

# Hangs (for ever) only when the daemon runs it, so that the test's own calls still work.
HANG_WHEN = """#!/bin/sh
if [ "$(cat /proc/$PPID/comm)" = velmoranyorn ] && {cond}; then exec sleep 100000; fi
exec {real} "$@"
"""


def standin(home, tool, cond, real):
    home.add_bin(tool, HANG_WHEN.format(cond=cond, real=real))


def children(pid):
    """(pid, state, command line) of every child of the process, over all its threads."""
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            kids = open(f"/proc/{pid}/task/{task}/children").read().split()
        except OSError:
            continue
        for k in kids:
            try:
                state = open(f"/proc/{k}/stat").read().rsplit(")", 1)[1].split()[0]
                cmd = open(f"/proc/{k}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            out.append((int(k), state, cmd.strip()))
    return out


def dictate(home, d, index=0, seconds=2.0):
    """Runs the action of trigger file `index` through its recording overlay."""
    trigger(home, index)
    # The file device hands over samples as fast as they are read, about two seconds of audio
    # per second of recording (as in test_listen.record_until_read).
    d.wait_for(r"trigger-to-ui-ready: -?\d+ us|overlay (reused|init)")
    time.sleep(seconds / 2 + 1.0)
    press_until(home, d, "Return", r"info: (captured \d+ samples|saved audio history)")


def serves_next_trigger(home, d):
    """The daemon takes the next trigger and its overlay answers Escape."""
    trigger(home, 4)
    d.wait_for("info: trigger file action: history")
    d.wait_for(r"overlay (reused|init)")
    escape_overlay(home, d, "history")


def install_agents(home, mode):
    for name in ("codex", "claude", "notify-send"):
        home.add_bin(name, (AGENTS / ("notify-send" if name == "notify-send" else "agent")).read_text())
    (home.home / "agent-mode").write_text(mode)


# The daemon asks its own X connection for the focused window; the one-shot modes' focus query
# has its own test in test_transcribe.py.
HELPERS = [
    # tool, when the stand-in hangs, its real program, trigger, the warning
    ("xdotool", '[ "$1" = key ]', "/usr/bin/xdotool", 0,
     "warning: xdotool key did not end within 5000 ms; killed"),
    # Typing follows keys that failed (a key run that never ends may have pressed its chord, and
    # is followed by nothing).
    ("xdotool", '{ { [ "$1" = key ] && exit 1; }; [ "$1" = type ]; }', "/usr/bin/xdotool", 0,
     r"warning: xdotool type did not end within \d+ ms; killed"),
    ("notify-send", "true", "true", 3, "warning: notify-send did not end within 5000 ms; killed"),
]


@pytest.mark.parametrize("tool,cond,real,index,warning", HELPERS, ids=["paste-key", "typing", "notification"])
def test_helper_that_never_ends_is_cut_and_the_daemon_goes_on(home, xdisplay, model_dir, daemons, tool, cond,
                                                              real, index, warning):
    write_mic(home, "hello world")
    home.write_config(base_config(model_dir, research_tool="codex"))
    install_agents(home, "")
    standin(home, tool, cond, real)
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    dictate(home, d, index)
    d.wait_for(warning, timeout=60, since_mark=False)
    action = ["transcribe", "command", "conversation", "research"][index]
    d.wait_for(f"info: action done: {action}", timeout=60)
    # The capture is kept with its transcript.
    assert list((home.data / "audio-history").glob("*.txt")), d.log()
    serves_next_trigger(home, d)
    # The hung helper was killed and reaped: nothing of it is left under the daemon.
    assert wait_until(lambda: not [c for c in children(d.proc.pid) if "sleep 100000" in c[2] or c[1] == "Z"]), \
        children(d.proc.pid)


def test_a_window_that_never_fetches_the_words_holds_the_daemon_only_for_the_bound(home, xdisplay, model_dir,
                                                                                  daemons, paste_targets):
    """The window ignores the paste chord: the daemon waits for its fetch no longer than its
    bound, says so, keeps the words on the clipboard and takes the next trigger."""
    deaf = paste_targets("deaf window", env={"PASTE_NEVER": "1"})
    write_mic(home, "hello world")
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    dictate(home, d, 0)
    d.wait_for("warning: paste: no window took the text within 5 s; it stays on the clipboard", timeout=60)
    d.wait_for("info: action done: transcribe", timeout=60)
    assert deaf.ignored_keys() != [] and "paste complete" not in d.log(), d.log()
    assert xclip_get(home) == b"hello world"
    serves_next_trigger(home, d)


def test_stalled_cloud_request_is_cancelled_by_escape_on_the_spinner(home, xdisplay, model_dir, daemons):
    write_mic(home, "hello world")
    with CloudService({"/transcribe": {"do": "stall"}}) as svc:
        home.write_config(base_config(model_dir, mode="cloud", api_key="sk-test-123", api_url=svc.url))
        d = daemons(home)
        d.wait_for("info: listening for hotkeys and wake words")
        dictate(home, d)
        d.wait_for(r"info: POST .*/transcribe")
        assert wait_until(lambda: svc.requests_for("/transcribe"))
        press_until(home, d, "Escape", "info: transcription cancelled; the capture has no transcript")
        d.wait_for("info: action done: transcribe")
        log = d.log()
        assert "local inference fallback" not in log and "typing:" not in log
        # The capture waits for the background recovery: audio and no transcript.
        hist = home.data / "audio-history"
        assert wait_until(lambda: list(hist.glob("*-transcribe.opus")) or list(hist.glob("*-transcribe.wav")))
        assert not list(hist.glob("*.txt"))
        assert not [c for c in children(d.proc.pid) if "curl" in c[2]], children(d.proc.pid)
        assert len(svc.requests_for("/transcribe")) == 1
        serves_next_trigger(home, d)


def test_stalled_cloud_waits_at_most_twice_one_try_then_falls_back(home, xdisplay, model_dir, daemons):
    write_mic(home, "hello world")
    # Each try's time limit is lowered from 45 s: what is checked is how many of them pass.
    home.env["VY_TEST_CURL_MAX_TIME_S"] = "4"
    with CloudService({"/transcribe": {"do": "stall"}}) as svc:
        home.write_config(base_config(model_dir, mode="cloud", api_key="sk-test-123", api_url=svc.url))
        d = daemons(home)
        d.wait_for("info: listening for hotkeys and wake words")
        dictate(home, d)
        m = d.wait_for(r"info: POST .*/transcribe \(\d+ bytes streamed via curl, timeout=(\d+)s\)")
        one_try = int(m.group(1))
        assert one_try == 4, d.log()
        # Before: 2 tries of each of 4 attempts ran into the limit, 8 times one try's limit.
        d.wait_for("info: local inference fallback", timeout=2 * one_try + 60)
        d.wait_for("info: typing: hello world", timeout=60)
        assert len(svc.requests_for("/transcribe")) == 2
        svc.release()


# The failure report names the log in its reason only when the reason fits 192 bytes: the HOME is
# one directly under /tmp, so that TMPDIR and the user's name do not decide which reason it gets.
@pytest.mark.parametrize("home", ["short"], indirect=True)
@pytest.mark.parametrize("mode,note,report", [
    ("gate", "Deep research complete", "# Report from codex\n\nanswer\n"),
    ("gate-exit3", "Deep research failed", None),
])
def test_research_job_runs_across_the_restart_for_a_new_x_server(home, xdisplay, model_dir, daemons, mode, note,
                                                                  report):
    write_mic(home, "find tones")
    home.write_config(base_config(model_dir, research_tool="codex"))
    install_agents(home, mode)
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    dictate(home, d, 3, seconds=3.0)
    queued = d.wait_for(r"info: research queued: (\S+)").group(1)
    d.wait_for("info: action done: research")
    assert wait_until(lambda: list((home.home / "calls").glob("codex-*")) if (home.home / "calls").exists() else [])
    xdisplay.kill_server()
    xdisplay.start_server()
    # The agent still runs; the daemon is back on the new server all the same.
    d.wait_for("info: restarting the daemon for a new X11 connection", timeout=30)
    d.wait_for("info: X11 reachable again, hotkeys grabbed|info: listening for hotkeys and wake words", timeout=60)
    d.wait_for(f"info: research job continues after the restart: {queued}", since_mark=False)
    serves_next_trigger(home, d)
    (home.home / "agent-gate").touch()
    notes = home.home / "notify.log"
    assert wait_until(lambda: notes.exists() and note in notes.read_text(), timeout=60), d.log()
    text = open(queued).read()
    if report:
        assert text == report
    else:
        assert text.startswith("# Deep Research Failed\n\nDeep research exited with status 3. See ")
        assert "- Request: find tones\n" in text
    # Nothing of the old image is left: no zombie of its watchdog, the agent reaped.
    assert wait_until(lambda: not [c for c in children(d.proc.pid) if c[1] == "Z"]), children(d.proc.pid)


@pytest.mark.parametrize("index,action,size", [(5, "snippets", "880x600"), (4, "history", "760x560")])
def test_stop_signal_closes_an_open_pick_list(home, xdisplay, model_dir, daemons, index, action, size):
    """A service manager stops the daemon while a pick list waits for the user: the list closes
    as Escape would, nothing is pasted, and the daemon ends, instead of waiting for someone."""
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    trigger(home, index)
    d.wait_for(f"info: overlay reused: {size}")
    d.proc.send_signal(signal.SIGTERM)
    try:
        rc = d.proc.wait(30)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the daemon was still waiting on its {action} list:\n{d.log()}")
    log = d.log()
    assert rc == 128 + signal.SIGTERM, log
    assert f"info: action done: {action}" in log
    assert "info: ending on signal 15" in log
    assert "info: typing:" not in log, log


def test_restarts_leave_no_zombie(home, xdisplay, model_dir, daemons):
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    for _ in range(2):
        xdisplay.kill_server()
        d.wait_for("info: restarting the daemon for a new X11 connection", timeout=30)
        xdisplay.start_server()
        d.wait_for("info: X11 reachable again, hotkeys grabbed|info: listening for hotkeys and wake words",
                   timeout=60)
    zombies = [c for c in children(d.proc.pid) if c[1] == "Z"]
    assert not zombies, zombies


def test_second_daemon_refuses_and_names_the_first(home, model_dir, daemons):
    write_mic(home, "hi")
    home.write_config(base_config(model_dir))
    first = daemons(home)
    first.wait_for("info: listening for trigger files and wake words")
    second = home.run("--listen", timeout=30)
    err = second.stderr.decode()
    assert second.returncode == 1, err
    assert f"error: another listen daemon is running (pid {first.proc.pid})\n" in err
    assert "microphone" not in err
    # The lock goes with its holder, however it ends.
    first.proc.kill()
    first.proc.wait()
    third = daemons(home)
    third.wait_for("info: listening for trigger files and wake words")


X11 = ctypes.CDLL("libX11.so.6")
X11.XOpenDisplay.restype = ctypes.c_void_p
X11.XOpenDisplay.argtypes = [ctypes.c_char_p]
X11.XCloseDisplay.argtypes = [ctypes.c_void_p]


# Where an X server listens, with the arguments that make Xvfb listen so: on the display's
# abstract socket and on its socket file, as servers do by default; on the file only; or on TCP
# only. XCB's connection to ":N" goes to the first of these that takes it, in this order, and the
# program's own question to the server (before a connection) must go there too.
LISTENS = {
    "abstract-and-file": ((), {"abstract", "file"}),
    "file-only": (("-nolisten", "local"), {"file"}),
    "tcp-only": (("-listen", "tcp", "-nolisten", "unix", "-nolisten", "local"), {"tcp"}),
}


def listening(number):
    """Where display :number has a listener (as LISTENS names the places), read from the kernel's
    tables: a connection of the test's own that hung up unasked could make a fresh server drop
    the next one, the program's."""
    places = set()
    name = f"/tmp/.X11-unix/X{number}"
    # Num RefCount Protocol Flags Type St Inode Path; a listener has __SO_ACCEPTCON (0x10000) among
    # its flags, and an abstract name is shown with "@" for its zero byte.
    for fields in (line.split() for line in Path("/proc/net/unix").read_text().splitlines()[1:]):
        if len(fields) >= 8 and int(fields[3], 16) & 0x10000 and fields[7] in (name, "@" + name):
            places.add("abstract" if fields[7].startswith("@") else "file")
    # sl local_address rem_address st ...; the local address is HEXIP:HEXPORT, state 0A listens.
    for table in (Path("/proc/net/tcp"), Path("/proc/net/tcp6")):
        if table.exists():
            for fields in (line.split() for line in table.read_text().splitlines()[1:]):
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == 6000 + number:
                    places.add("tcp")
    return places


def start_xvfb_listening(listens, extra=()):
    """start_free_xvfb with the `extra` arguments, listening as LISTENS[listens] says: checked, as
    a server that took its arguments for nothing would leave its test without the case it is for."""
    args, places = LISTENS[listens]
    xvfb, n = start_free_xvfb((*extra, *args))
    found = listening(n)
    if found != places:
        stop_xvfb(xvfb, n)
        raise AssertionError(f"Xvfb {' '.join(args)} on :{n} listens on {sorted(found)}, not {sorted(places)}")
    return xvfb, n


@pytest.mark.parametrize("listens", list(LISTENS))
def test_server_with_one_free_slot_is_retried_without_restarts(home, model_dir, daemons, listens):
    xvfb, n = start_xvfb_listening(listens, ("-maxclients", "64"))
    held = []
    try:
        home.env["DISPLAY"] = f":{n}"
        name = home.env["DISPLAY"].encode()
        # Every slot taken (the last try is refused), then one given back.
        while True:
            dpy = X11.XOpenDisplay(name)
            if not dpy:
                break
            held.append(dpy)
            assert len(held) < 600
        X11.XCloseDisplay(held.pop())
        write_mic(home, "hi")
        home.write_config(base_config(model_dir))
        d = daemons(home)
        # The first connection takes the free slot; the next ones are refused, again and again,
        # for as long as the server is full: each refusal is a log line, never a restart.
        refused = "X11 server (refused a new connection|has no client slot left); trying again later"
        d.wait_for("info: listening for (hotkeys|trigger files) and wake words")
        for _ in range(4):
            d.wait_for(refused, timeout=60)
        log = d.log()
        assert "restarting the daemon" not in log and "X11 connection lost" not in log, log
        # Xlib prints a server's refusal ("Maximum number of clients reached") as a bare line:
        # none comes when the program's own question told the full server apart first.
        assert all(line.startswith(("info: ", "warning: ", "error: ")) for line in log.splitlines()), log
        # Slots free again: the hotkeys come on a later try.
        for dpy in held:
            X11.XCloseDisplay(dpy)
        held.clear()
        d.wait_for("info: X11 reachable again, hotkeys grabbed|info: overlay prewarmed", timeout=120)
        assert "restarting the daemon" not in d.log()
    finally:
        for dpy in held:
            X11.XCloseDisplay(dpy)
        stop_xvfb(xvfb, n)


def empty_data_folder(tree):
    """Deletes everything in the data folder, listen.lock of an earlier version included."""
    for p in tree.data.iterdir():
        if p.is_dir() and not p.is_symlink():
            shutil.rmtree(p)
        else:
            p.unlink()


def test_deleted_lock_file_lets_no_second_daemon_in(home, model_dir, daemons):
    # The one-daemon rule lived in listen.lock alone: with the file deleted, a second daemon
    # took a new file's lock and ran beside the first. No file in the folder counts now.
    home.write_config(base_config(model_dir))
    (home.data / "listen.lock").write_text("1\n")
    first = daemons(home)
    first.wait_for("info: listening for trigger files and wake words")
    empty_data_folder(home)
    second = home.run("--listen", timeout=30)
    err = second.stderr.decode()
    assert second.returncode == 1, err
    assert f"error: another listen daemon is running (pid {first.proc.pid})\n" in err
    assert first.alive()
    # What is left of the first after a kill -9 keeps nobody out.
    first.proc.kill()
    first.proc.wait()
    third = daemons(home)
    third.wait_for("info: listening for trigger files and wake words")


class UserTree:
    """A HOME the daemon runs in as an ordinary user: as root, a tree under /tmp given to nobody,
    the daemon started through setpriv (root writes into every folder, whatever its mode); as a
    plain user, a tree of the test's own."""

    def __init__(self, home):
        import tempfile
        self.as_root = os.geteuid() == 0
        if self.as_root:
            # pytest's temporary folders are closed to other users.
            self.root = Path(os.path.realpath(tempfile.mkdtemp(prefix="vy-lock-", dir="/tmp")))
            os.chmod(self.root, 0o755)
            import pwd
            nobody = pwd.getpwnam("nobody")
            self.uid, self.gid = nobody.pw_uid, nobody.pw_gid
            self.prefix = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups")
        else:
            self.root = home.root / "user-tree"
            self.root.mkdir()
            self.uid, self.gid = os.getuid(), os.getgid()
            self.prefix = ()
        self.home = self.root / "home"
        self.tmp = self.root / "tmp"
        self.data = self.home / ".velmoranyorn"
        for d in (self.home, self.tmp, self.data):
            d.mkdir(mode=0o700 if d == self.data else 0o777)
            self.give(d)
        self.env = dict(home.env, HOME=str(self.home), TMPDIR=str(self.tmp))

    def give(self, path):
        if self.as_root:
            os.chown(path, self.uid, self.gid)

    def run(self, *args):
        return subprocess.run([*self.prefix, VY_BIN, *args], env=self.env, capture_output=True, timeout=30,
                              cwd=str(self.root))

    def cleanup(self):
        for d in (self.home, self.data):
            if d.exists():
                os.chmod(d, 0o700)
        if self.as_root:
            shutil.rmtree(self.root, ignore_errors=True)


@pytest.mark.parametrize("case", ["read-only folder", "read-only folder and lock file", "lock file of another user"])
def test_a_lock_file_the_user_cannot_write_never_stops_the_only_daemon(home, daemons, case):
    # listen.lock was opened for writing or not at all: a read-only data folder (a read-only
    # HOME) or a lock file left by root after "sudo -E" kept the only daemon from starting.
    tree = UserTree(home)
    first = None
    try:
        lock = tree.data / "listen.lock"
        if case == "read-only folder and lock file":
            lock.write_text("1\n")
            os.chmod(lock, 0o400)
            tree.give(lock)
        if case == "lock file of another user":
            lock.write_text("1\n")
            if tree.as_root:
                os.chmod(lock, 0o600)  # root's, as "sudo -E" leaves it
            else:
                os.chmod(lock, 0)  # as close as a plain user comes to a file of another user
        if case.startswith("read-only folder"):
            os.chmod(tree.data, 0o500)
        first = daemons(tree, prefix=tree.prefix)
        first.wait_for("info: listening for trigger files and wake words")
        # Still one daemon per user.
        second = tree.run("--listen")
        err = second.stderr.decode()
        assert second.returncode == 1, err
        assert f"error: another listen daemon is running (pid {first.proc.pid})\n" in err
        assert first.alive()
    finally:
        if first is not None:
            first.stop()
        tree.cleanup()


def test_the_restart_keeps_the_daemons_name_and_its_lock(home, xdisplay, model_dir, daemons):
    # The restart for a new X server re-executes /proc/self/exe, and the process came back named
    # "exe": pgrep -x, pkill and killall by name no longer found the daemon.
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    comm = Path(f"/proc/{d.proc.pid}/comm")
    name = comm.read_text()
    assert name == os.path.basename(VY_BIN)[:15] + "\n"
    xdisplay.kill_server()
    d.wait_for("info: restarting the daemon for a new X11 connection", timeout=30)
    d.wait_for("error: hotkey grab failed: NoDisplay, falling back to trigger files")
    assert comm.read_text() == name
    found = subprocess.run(["pgrep", "-x", name.strip()], capture_output=True, text=True).stdout.split()
    assert str(d.proc.pid) in found, found
    # The lock went across the exec with it, on one descriptor that no child gets.
    empty_data_folder(home)
    second = home.run("--listen", timeout=30)
    err = second.stderr.decode()
    assert second.returncode == 1, err
    assert f"error: another listen daemon is running (pid {d.proc.pid})\n" in err
    assert d.alive()
    fds = [fd for fd in os.listdir(f"/proc/{d.proc.pid}/fd")
           if os.readlink(f"/proc/{d.proc.pid}/fd/{fd}") == str(home.data)]
    assert len(fds) == 1, fds
    flags = int(Path(f"/proc/{d.proc.pid}/fdinfo/{fds[0]}").read_text().split("flags:")[1].split()[0], 8)
    assert flags & os.O_CLOEXEC
