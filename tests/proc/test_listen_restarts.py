"""A listen daemon stopped the way a service manager stops it (SIGTERM or SIGINT, then a wait
until the process has ended) and started again at once comes back every time and says nothing
false about who held its lock; a lock let go while the daemon reads who holds it is no foreign
holder; and still only one daemon runs per data folder."""
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import VY_BIN
from test_listen import base_config, daemons, model_dir, wait_until  # noqa: F401
from test_listen_bounds import UserTree
from test_listen_lock import FLOOD, other_user

READY = r"info: listening for (hotkeys|trigger files) and wake words"
RESTARTS = 100
CPUS = sorted(os.sched_getaffinity(0))
# The kernel lists locks processor by processor, the newest first on each: locks taken on the
# last processor come after a flood taken on the first, so a reader of the list meets them only
# at its end, after reading the whole flood.
LAST_CPU = ("taskset", "-c", str(CPUS[-1]))


@pytest.fixture
def long_lock_list():
    """Locks of other processes (another user's where the test can act as one) that make the
    kernel's list of locks long, as a busy machine's is: reading it takes a while, and the
    list is read in pieces between which other locks come and go."""
    prefix = other_user() or ()
    shared = Path(os.path.realpath(tempfile.mkdtemp(prefix="vy-flood-", dir="/tmp")))
    floods = []
    try:
        os.chmod(shared, 0o777)
        held = 0
        while held < 12000:
            f = subprocess.Popen([*prefix, "taskset", "-c", str(CPUS[0]), "/usr/bin/python3", "-c", FLOOD,
                                  str(shared)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd="/")
            floods.append(f)
            got = int(f.stdout.readline() or 0)
            assert got > 500, "no locks taken"
            held += got
        yield held
    finally:
        for f in floods:
            f.stdin.close()
        for f in floods:
            f.wait(600)  # letting go of thousands of locks takes a while on a busy machine
        shutil.rmtree(shared, ignore_errors=True)


def tasks_of(pid):
    """The processes whose parent is pid, as (pid, name)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if int(rest[1]) == pid:
            found.append((int(entry), name))
    return found


def reads_the_lock_list(pid):
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == "/proc/locks" for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def lock_free(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def lock_faults(log):
    """What a start that met nobody else must never say."""
    return [line for line in log.splitlines()
            if "listen daemon: the lock" in line or "another listen daemon" in line
            or "listen daemon needs its data folder" in line]


@pytest.mark.parametrize("folder", ["writable", "read-only"])
def test_a_restart_after_a_clean_stop_always_brings_the_daemon_back(home, xdisplay, model_dir, daemons,
                                                                     long_lock_list, folder):
    # The daemon's child watchdog (a task that outlives it by a moment, to end its children)
    # shared its descriptor table, so the folder's lock, its X connection and the microphone
    # stayed open past the daemon's end. A start in that moment found the folder locked; when
    # the lock went while it read the kernel's list of locks, it took it for a foreign holder:
    # a false warning and a switch to the spare lock, which the dying daemon still held
    # ("another listen daemon is running", and no daemon left) or which a read-only folder
    # cannot hold (AccessDenied). Here the watchdog is held up as a loaded machine holds it up,
    # and let go once the next daemon is either running or reading the list of locks.
    tree = UserTree(home)
    held_up = []
    try:
        tree.env["DISPLAY"] = home.env["DISPLAY"]
        (tree.data / "config.json").write_text(json.dumps(base_config(model_dir)))
        tree.give(tree.data / "config.json")
        if folder == "read-only":
            os.chmod(tree.data, 0o500)
        prefix = (*LAST_CPU, *tree.prefix)
        d = daemons(tree, env=tree.env, prefix=prefix)
        d.wait_for(READY, timeout=60)
        for i in range(RESTARTS):
            log = d.log()
            assert not lock_faults(log), f"start {i}:\n{log}"
            found = []
            assert wait_until(lambda: found.extend(t for t, name in tasks_of(d.proc.pid) if name == "vy-watchdog")
                              or found, timeout=30), f"start {i}: no watchdog:\n{log}"
            os.kill(found[0], signal.SIGSTOP)
            held_up.append(found[0])
            sig = signal.SIGTERM if i % 2 == 0 else signal.SIGINT
            d.proc.send_signal(sig)
            assert d.proc.wait(60) == 128 + sig, f"start {i}:\n{d.log()}"
            d.stop()
            # Once the daemon has ended, nothing of it holds its locks any more.
            for lock in (tree.data, tree.data / "listen-lock"):
                if lock.exists():
                    fd = os.open(lock, os.O_RDONLY | os.O_DIRECTORY)
                    try:
                        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    except BlockingIOError:
                        raise AssertionError(f"start {i}: {lock} still locked after the daemon ended")
                    finally:
                        os.close(fd)
            d = daemons(tree, env=tree.env, prefix=prefix)
            assert wait_until(lambda: reads_the_lock_list(d.proc.pid) or re.search(READY, d.log())
                              or not d.alive(), timeout=60)
            os.kill(held_up.pop(), signal.SIGCONT)
            try:
                d.wait_for(READY, timeout=60)
            except AssertionError as e:
                raise AssertionError(f"restart {i + 1} of {RESTARTS} did not bring the daemon back: {e}")
        assert not lock_faults(d.log()), d.log()
    finally:
        for w in held_up:
            os.kill(w, signal.SIGCONT)
        tree.cleanup()


ORPHANED_HOLD = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)  # the daemon of the trial before may still be on its way out
if os.fork() != 0:
    os._exit(0)
print(os.getpid(), flush=True)
sys.stdin.read()
"""


def pid_namespace(tree):
    """The command prefix that runs the tree's user in a pid namespace of its own, with its own
    view of /proc, or None."""
    ns = ("unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGTERM")
    if tree.as_root:
        return (*ns, *tree.prefix)
    ns = (ns[0], "--user", "--map-current-user", *ns[1:])
    if subprocess.run([*ns, "true"], capture_output=True).returncode == 0:
        return ns
    return None


@pytest.mark.parametrize("where", ["data folder", "read-only data folder", "spare lock", "pid namespace"])
def test_a_lock_let_go_while_its_holder_is_looked_up_is_no_foreign_holder(home, daemons, long_lock_list, where):
    # A descriptor that outlived the process that took the lock (as a daemon's last descriptors
    # outlive it for a moment after a kill -9): the kernel names that process, which has ended,
    # and the daemon waits. When the descriptor closed while the daemon was reading the list of
    # locks, the list named nobody and the daemon took the moment for a foreign holder: on the
    # data folder a false warning and the spare lock (AccessDenied on a read-only folder), on
    # the spare lock "another listen daemon is running" with no daemon running. In a pid
    # namespace of its own the list names such a holder as pid 0, which the daemon took for a
    # foreign holder at once.
    tree = UserTree(home)
    prefix = tree.prefix
    if where == "pid namespace":
        prefix = pid_namespace(tree)
        if prefix is None:
            pytest.skip("no way to a pid namespace here (neither root nor user namespaces)")
    try:
        if where == "spare lock":
            (tree.data / "listen-lock").mkdir(mode=0o700)
            tree.give(tree.data / "listen-lock")
        target = tree.data / "listen-lock" if where == "spare lock" else tree.data
        if where == "read-only data folder":
            os.chmod(tree.data, 0o500)
        for trial in range(3):
            hold = subprocess.Popen([*LAST_CPU, *tree.prefix, "/usr/bin/python3", "-c", ORPHANED_HOLD, str(target)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd="/")
            holder = int(hold.stdout.readline())
            hold.wait(30)  # the taker has ended; its child holds the lock
            d = daemons(tree, env=tree.env, prefix=prefix)
            daemon = [d.proc.pid]
            if where == "pid namespace":
                assert wait_until(lambda: daemon.extend(t for t, _ in tasks_of(d.proc.pid)) or len(daemon) > 1)
                daemon.pop(0)
            stopped = False
            try:
                assert wait_until(lambda: reads_the_lock_list(daemon[0]) or not d.alive(), timeout=60,
                                  interval=0.002), d.log()
                if where == "pid namespace":
                    # A holder the list leaves out is looked at a few times only (a live holder
                    # outside the namespace is left out too): the daemon is held at the look seen,
                    # for as long as the test takes to end the holder.
                    os.kill(daemon[0], signal.SIGSTOP)
                    stopped = True
            finally:
                os.kill(holder, signal.SIGKILL)
                hold.stdin.close()
                if stopped:
                    assert wait_until(lambda: lock_free(target), timeout=60)
                    os.kill(daemon[0], signal.SIGCONT)
            try:
                d.wait_for(READY, timeout=60)
                assert not lock_faults(d.log()), f"trial {trial}:\n{d.log()}"
            finally:
                # The daemon itself, not unshare before it: unshare passes no stop on, and its
                # parent-death signal went with the change of user.
                if daemon[0] != d.proc.pid:
                    os.kill(daemon[0], signal.SIGTERM)
                    d.proc.wait(30)
                d.stop()
    finally:
        tree.cleanup()


def test_an_ended_holder_is_looked_at_25_times_however_slow_each_look(home, daemons):
    # Where the list of locks is long and busy, one look at it can take a second: an ended
    # holder's descriptor then outlived the 5 s in a handful of looks, and the daemon took it for
    # a foreign holder (a false warning and the spare lock). Here each look is made to take half a
    # second (strace holds the daemon in each open of the list), and the holder lets go 6 s after
    # the first look (the daemon waits up to 10 s for its 25 looks). The let-go goes by the clock,
    # not by a count of looks: on a busy machine (a lock flood of another test in the same list)
    # a look took long enough that 12 of them outlasted the 10 s.
    tree = UserTree(home)
    try:
        trace = tree.root / "trace"
        trace.mkdir()
        tree.give(trace)
        calls = trace / "calls"
        hold = subprocess.Popen([*tree.prefix, "/usr/bin/python3", "-c", ORPHANED_HOLD, str(tree.data)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd="/")
        holder = int(hold.stdout.readline())
        hold.wait(30)  # the taker has ended; its child holds the lock
        env = dict(tree.env, ASAN_OPTIONS=":".join(filter(None, (tree.env.get("ASAN_OPTIONS"), "detect_leaks=0"))))
        d = daemons(tree, env=env, prefix=(*tree.prefix, "strace", "-f", "-qq", "-e", "trace=openat", "-e",
                                            "signal=none", "-e", "inject=openat:delay_exit=500000",
                                            "-P", "/proc/locks", "-o", str(calls)))

        def looks():
            return calls.read_text().count('"/proc/locks"') if calls.exists() else 0
        try:
            assert wait_until(lambda: looks() >= 1 or not d.alive(), timeout=120), d.log()
            first = time.monotonic()
            # The scenario's holder lets go 6 s on, or at once when the daemon has given up on it.
            wait_until(lambda: time.monotonic() - first >= 6 or not d.alive() or lock_faults(d.log()), timeout=30)
            assert not lock_faults(d.log()), d.log()
            assert looks() >= 2, d.log()
        finally:
            os.kill(holder, signal.SIGKILL)
            hold.stdin.close()
        d.wait_for(READY, timeout=120)
        assert not lock_faults(d.log()), d.log()
    finally:
        tree.cleanup()


def test_a_daemon_in_a_pid_namespace_of_its_own_beside_a_running_one_is_refused_after_a_few_looks(
        home, model_dir, daemons):
    # A running daemon is pid 0 in the lock list of a second one started in a sandbox of its own,
    # as an ended holder is: the second one looks at it a few times only before it is refused
    # (it used to wait 5 s on the folder and 5 s on the spare lock, a look every 20 ms).
    tree = UserTree(home)
    prefix = pid_namespace(tree)
    if prefix is None:
        pytest.skip("no way to a pid namespace here (neither root nor user namespaces)")
    try:
        (tree.data / "config.json").write_text(json.dumps(base_config(model_dir)))
        tree.give(tree.data / "config.json")
        first = daemons(tree, env=tree.env, prefix=tree.prefix)
        first.wait_for(READY, timeout=60)
        trace = tree.root / "trace"
        trace.mkdir()
        tree.give(trace)
        # The leak checker of a sanitizer build cannot work under strace.
        env = dict(tree.env, ASAN_OPTIONS=":".join(filter(None, (tree.env.get("ASAN_OPTIONS"), "detect_leaks=0"))))
        second = subprocess.run([*prefix, "strace", "-f", "-qq", "-e", "trace=openat", "-e", "signal=none",
                                 "-o", str(trace / "calls"), VY_BIN, "--listen"],
                                env=env, capture_output=True, timeout=120, cwd="/")
        err = second.stderr.decode(errors="replace")
        assert second.returncode == 1 and "error: another listen daemon is running" in err, err
        # It cannot tell the running daemon from a descriptor left by an ended one, and says so.
        assert "is held by a process it cannot see" in err and "held by no listen daemon" not in err, err
        looks = (trace / "calls").read_text().count('"/proc/locks"')
        # 25 looks at most on each of the two locks.
        assert 0 < looks <= 50, f"{looks} looks at the lock list\n{err}"
        assert first.alive()
    finally:
        tree.cleanup()


def test_thirty_daemons_started_at_once_over_six_spellings_of_home_leave_one(home, daemons):
    # Waiting out a holder that is on its way out must let no second daemon in: every start but
    # one is refused, naming the one that runs.
    tree = UserTree(home)
    try:
        link = tree.root / "home-link"
        os.symlink(tree.home, link)
        spellings = [str(tree.home), f"{tree.home}/", f"{tree.home}//", f"{tree.home}/.", str(link), f"{link}/"]
        started = [subprocess.Popen([*tree.prefix, VY_BIN, "--listen"], env=dict(tree.env, HOME=spellings[i % 6]),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=str(tree.root))
                   for i in range(30)]
        refused = {}
        deadline = time.monotonic() + 120
        while len(refused) < 29 and time.monotonic() < deadline:
            for p in started:
                if p.pid not in refused and p.poll() is not None:
                    refused[p.pid] = (p.returncode, p.stderr.read().decode(errors="replace"))
            time.sleep(0.05)
        running = [p for p in started if p.pid not in refused]
        try:
            assert len(running) == 1, f"{len(running)} daemons run: {refused}"
            for rc, err in refused.values():
                assert rc == 1 and f"error: another listen daemon is running (pid {running[0].pid})\n" in err, err
        finally:
            for p in running:
                p.send_signal(signal.SIGTERM)
            for p in started:
                p.wait(30)
    finally:
        tree.cleanup()
