"""One listen daemon per data folder, and nobody else decides whether it runs: another local
user opening or locking the data folder, a file left by root, a network namespace, a second HOME
whose data folder is a link to the same folder, and the ways a data folder can be missing."""
import os
import pwd
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import VY_BIN
from test_listen import base_config, daemons, model_dir  # noqa: F401
from test_listen_bounds import UserTree

LISTENING = "info: listening for trigger files and wake words"


def can_sudo():
    try:
        return subprocess.run(["sudo", "-n", "true"], capture_output=True, timeout=30).returncode == 0
    except OSError:
        return False


def other_user():
    """The command prefix that runs a program as another local user (nobody), or None."""
    drop = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups")
    if os.geteuid() == 0:
        return drop
    if can_sudo():
        return ("sudo", "-n", *drop)
    return None


def network_namespace(tree):
    """The command prefix that runs the tree's user in a network namespace of its own, or None.
    sudo drops the environment: the caller passes it through `env`."""
    if tree.as_root:
        return ("unshare", "-n", *tree.prefix), False
    if subprocess.run(["unshare", "--user", "--map-current-user", "--net", "true"],
                      capture_output=True).returncode == 0:
        return ("unshare", "--user", "--map-current-user", "--net"), False
    if can_sudo():
        return ("sudo", "-n", "unshare", "-n", "setpriv", f"--reuid={os.getuid()}", f"--regid={os.getgid()}",
                "--clear-groups"), True
    return None, False


def run_second(prefix, env, through_env=False):
    """Runs a second daemon; one that is still running after 30 s was let in."""
    cmd = [*prefix, *(["env", "-i", *[f"{k}={v}" for k, v in env.items()]] if through_env else []),
           VY_BIN, "--listen"]
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
        raise AssertionError(f"a second daemon ran beside the first:\n{err.decode(errors='replace')}")
    return p.returncode, err.decode(errors="replace")


def tree_with_root_lock_file(home):
    """A user's HOME whose data folder holds a listen.lock the user cannot open: root's, as
    "sudo -E" left it (as a plain user: a file the user has shut to itself)."""
    tree = UserTree(home)
    lock = tree.data / "listen.lock"
    lock.write_text("1\n")
    os.chmod(lock, 0o600 if tree.as_root else 0)
    return tree


@pytest.mark.parametrize("case", ["network namespace", "second HOME linking the data folder",
                                  "HOME through a link, trailing slash"])
def test_one_daemon_per_data_folder_whatever_reaches_it(home, daemons, case):
    # With listen.lock out of reach, the socket name alone kept the rule, and it belonged to
    # one network namespace and hashed the path of HOME, not the folder's: a daemon in
    # another namespace, or under a second HOME whose .velmoranyorn links to the same folder,
    # ran beside the first.
    tree = tree_with_root_lock_file(home)
    first = None
    try:
        first = daemons(tree, prefix=tree.prefix)
        first.wait_for(LISTENING)
        env, prefix, through_env = dict(tree.env), tree.prefix, False
        if case == "network namespace":
            prefix, through_env = network_namespace(tree)
            if prefix is None:
                pytest.skip("no way to a network namespace here (neither root, user namespaces nor sudo)")
        elif case == "second HOME linking the data folder":
            second = tree.root / "home2"
            second.mkdir()
            os.symlink(tree.data, second / ".velmoranyorn")
            tree.give(second)
            env["HOME"] = str(second)
        else:
            os.symlink(tree.home, tree.root / "home-link")
            env["HOME"] = str(tree.root / "home-link") + "/"
        rc, err = run_second(prefix, env, through_env)
        assert rc == 1, err
        assert f"error: another listen daemon is running (pid {first.proc.pid})\n" in err
        assert first.alive()
    finally:
        if first is not None:
            first.stop()
        tree.cleanup()


@pytest.mark.parametrize("case", ["missing HOME", "missing HOME, trailing slash", "HOME unset", "a file at its name",
                                  "a folder it cannot open", "a folder of another user",
                                  "a closed folder of another user"])
def test_a_daemon_without_its_own_data_folder_does_not_start(home, case):
    # A daemon that could not make its data folder went on with the socket alone: with HOME
    # missing, HOME=/x/new and HOME=/x/new/ were two names, and both daemons ran.
    tree = UserTree(home)
    try:
        env = dict(tree.env)
        data = f"{tree.home}/.velmoranyorn"
        if case.startswith("missing HOME"):
            env["HOME"] = str(tree.root / "gone" / "new") + ("/" if "slash" in case else "")
            data = env["HOME"] + "/.velmoranyorn"
            why = "it cannot be made (FileNotFound)"
        elif case == "HOME unset":
            del env["HOME"]
        elif case == "a file at its name":
            tree.data.rmdir()
            tree.data.write_text("")
            why = "it cannot be made (NotDir)"
        elif case == "a folder it cannot open":
            os.chmod(tree.data, 0)
            why = "it cannot be opened (AccessDenied)"
        else:
            # Root's, as "sudo -E" leaves it: open to all, or closed (/root) as well.
            tree.data.rmdir()
            os.symlink("/usr/share" if case == "a folder of another user" else "/root", tree.data)
            why = f"it belongs to user 0, not to this user ({tree.uid})"
        p = subprocess.Popen([*tree.prefix, VY_BIN, "--listen"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, cwd=str(tree.root))
        try:
            _, err = p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
            raise AssertionError(f"the daemon ran without its data folder:\n{err.decode(errors='replace')}")
        err = err.decode(errors="replace")
        assert p.returncode == 1, err
        if case == "HOME unset":
            assert "error: listen daemon needs its data folder: HOME is not set (NoHomeDir)\n" in err, err
        else:
            assert f"error: listen daemon needs its data folder {data}: {why}\n" in err, err
        # It ends before it takes anything: no hotkeys, no microphone, no trigger folder.
        assert "grabbing hotkeys" not in err and "microphone" not in err, err
        if case.startswith("missing HOME"):
            assert not (tree.root / "gone").exists()
    finally:
        if tree.data.is_symlink():
            tree.data.unlink()  # the cleanup would open up what it points to
        tree.cleanup()


HOLDER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("ready", flush=True)
sys.stdin.read()
"""


def test_another_user_can_neither_open_nor_lock_the_data_folder(home, daemons):
    """The folder a daemon makes is closed to other users, so nobody else can take its lock; one
    left open by an earlier version is closed before the lock is taken. A user who opened it
    while it was open and holds the lock is named and keeps no daemon out."""
    prefix = other_user()
    if prefix is None:
        pytest.skip("no other local user to act as (neither root nor sudo)")
    root = Path(os.path.realpath(tempfile.mkdtemp(prefix="vy-lock-", dir="/tmp")))
    try:
        os.chmod(root, 0o755)
        h = root / "home"
        h.mkdir()
        env = dict(home.env, HOME=str(h))
        d = daemons(home, env=env)
        d.wait_for(LISTENING)
        data = h / ".velmoranyorn"
        assert oct(os.stat(data).st_mode & 0o777) == "0o700"
        tried = subprocess.run([*prefix, "/usr/bin/python3", "-c", HOLDER, str(data)], stdin=subprocess.DEVNULL,
                               capture_output=True, cwd="/")
        assert tried.returncode != 0 and b"PermissionError" in tried.stderr, tried
        d.stop()
        # An open folder of an earlier version, opened and locked by another user meanwhile:
        # the daemon runs on a lock inside the folder, which that user cannot reach any more,
        # and still only one daemon runs, of either kind.
        os.chmod(data, 0o755)
        holder = subprocess.Popen([*prefix, "/usr/bin/python3", "-c", HOLDER, str(data)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, cwd="/")
        try:
            assert holder.stdout.readline() == b"ready\n"
            nobody = pwd.getpwnam("nobody").pw_uid
            spare = daemons(home, env=env)
            spare.wait_for(LISTENING)
            text = spare.log()
            named = re.search(f"warning: listen daemon: the lock on its data folder {re.escape(str(data))} is held "
                              fr"by process (\d+) of user {nobody}, which opened the folder while it was open to "
                              f"other users; locking {re.escape(str(data))}/listen-lock instead\n", text)
            assert named, text
            if prefix[0] != "sudo":  # sudo's child is the holder
                assert int(named.group(1)) == holder.pid
            assert oct(os.stat(data).st_mode & 0o777) == "0o700"
            rc, err = run_second((), env)
            assert rc == 1 and f"another listen daemon is running (pid {spare.proc.pid})" in err, err
        finally:
            holder.stdin.close()
            holder.wait(10)
        # With the folder's own lock free again, the daemon on the inner lock still keeps the
        # next one out, and once it ends the folder is the user's alone again.
        rc, err = run_second((), env)
        assert rc == 1 and f"another listen daemon is running (pid {spare.proc.pid})" in err, err
        spare.stop()
        d = daemons(home, env=env)
        d.wait_for(LISTENING)
    finally:
        shutil.rmtree(root, ignore_errors=True)


# Other holds on an open folder of an earlier version that name no daemon: a shared lock, and
# an exclusive one whose taker ended and left its descriptor to a child (/proc/locks still
# names the taker).
ODD_HOLDER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
if sys.argv[2] == "shared":
    fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
else:
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    if os.fork() != 0:
        os._exit(0)
print("ready", flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("kind", ["shared", "orphaned"])
def test_a_hold_that_names_no_daemon_keeps_none_out(home, daemons, kind):
    """Such a hold counted as a running daemon ("another listen daemon is running"): the daemon
    runs on the lock inside the folder, and still only one runs."""
    prefix = other_user()
    if prefix is None:
        pytest.skip("no other local user to act as (neither root nor sudo)")
    root = Path(os.path.realpath(tempfile.mkdtemp(prefix="vy-lock-", dir="/tmp")))
    try:
        os.chmod(root, 0o755)
        h = root / "home"
        h.mkdir()
        data = h / ".velmoranyorn"
        data.mkdir()
        os.chmod(data, 0o755)
        env = dict(home.env, HOME=str(h))
        holder = subprocess.Popen([*prefix, "/usr/bin/python3", "-c", ODD_HOLDER, str(data), kind],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd="/")
        try:
            assert holder.stdout.readline() == b"ready\n"
            d = daemons(home, env=env)
            d.wait_for(LISTENING)
            assert f"locking {data}/listen-lock instead" in d.log(), d.log()
            rc, err = run_second((), env)
            assert rc == 1 and f"another listen daemon is running (pid {d.proc.pid})" in err, err
        finally:
            holder.stdin.close()
            holder.wait(10)
    finally:
        shutil.rmtree(root, ignore_errors=True)


FLOOD = r"""
import fcntl, os, resource, sys
folder = sys.argv[1]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
fds = []
try:
    while len(fds) < hard - 16:
        # A file each: many locks on one file make every lock and unlock scan all of them.
        fd = os.open(f"{folder}/{os.getpid()}-{len(fds)}", os.O_RDONLY | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        fds.append(fd)
except OSError:
    pass
print(len(fds), flush=True)
sys.stdin.read()
"""


def test_the_refusal_names_the_daemon_however_long_the_lock_list(home, daemons):
    """The holder's pid comes from the kernel's list of locks, which every user's locks
    lengthen: read past its first megabyte, the refused daemon named nobody, and a daemon
    started right after a kill -9 no longer waited for the old one's last descriptor."""
    cpus = sorted(os.sched_getaffinity(0))
    # The list goes processor by processor, newest lock first: the daemon's lock on the last
    # processor, the flood's on the first, listed before it.
    first = daemons(home, prefix=("taskset", "-c", str(cpus[-1])))
    first.wait_for(LISTENING)
    prefix = other_user() or ()
    shared = Path(os.path.realpath(tempfile.mkdtemp(prefix="vy-flood-", dir="/tmp")))
    floods = []
    try:
        os.chmod(shared, 0o777)
        held = 0
        while held < 40000:
            f = subprocess.Popen([*prefix, "taskset", "-c", str(cpus[0]), "/usr/bin/python3", "-c", FLOOD,
                                  str(shared)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd="/")
            floods.append(f)
            got = int(f.stdout.readline() or 0)
            assert got > 500, "no locks taken"
            held += got
        rc, err = run_second((), home.env)
        assert rc == 1, err
        assert f"error: another listen daemon is running (pid {first.proc.pid})\n" in err, err
    finally:
        for f in floods:
            f.stdin.close()
            f.wait(60)
        shutil.rmtree(shared, ignore_errors=True)
