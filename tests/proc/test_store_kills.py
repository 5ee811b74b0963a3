"""kill -9 at random moments of the stores' saves (config, player state, snippets append,
conversation turn), through the stores' own code in a driver process: afterwards every file reads
back whole with the old or the new content, and the temporary files that the kills left behind
are removed by the next save once they are a minute old."""
import os
import random
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR

WRITER = BUILD_DIR / "tests" / "tools" / "store_writer"
KILLS = 50
TEMP = re.compile(r"^\..+\.tmp-[A-Za-z0-9]{6}$")


def temporaries(home):
    found = []
    for dirpath, _, names in os.walk(home.data):
        found += [Path(dirpath) / n for n in names if TEMP.match(n)]
    return found


def writer(home, *args, **kw):
    return subprocess.run([str(WRITER), *args], env=home.env, capture_output=True, timeout=60, **kw)


@pytest.mark.parametrize("kind", ["config", "player", "snippets", "conversation"])
def test_kill_nine_during_saves_loses_nothing(home, kind):
    assert WRITER.exists(), WRITER
    rng = random.Random(kind)
    assert writer(home, kind, "once").returncode == 0
    killed = 0
    for _ in range(KILLS):
        p = subprocess.Popen([str(WRITER), kind], env=home.env, stderr=subprocess.PIPE)
        time.sleep(rng.uniform(0.005, 0.06))
        p.send_signal(signal.SIGKILL)
        _, err = p.communicate(timeout=30)
        assert p.returncode == -signal.SIGKILL, err  # killed while saving, never stopped early
        killed += 1
        r = writer(home, kind, "check")
        assert r.returncode == 0, r.stderr.decode()
    left = temporaries(home)
    print(f"{kind}: {killed} kills, {len(left)} temporary files left by them")
    # A save leaves the fresh ones alone (a save may be running elsewhere) and removes the ones
    # of its own name older than a minute.
    assert writer(home, kind, "once").returncode == 0
    assert sorted(temporaries(home)) == sorted(p for p in left if p.exists())
    old = time.time() - 120
    for p in left:
        os.utime(p, (old, old))
    assert writer(home, kind, "once").returncode == 0
    assert temporaries(home) == []
    assert writer(home, kind, "check").returncode == 0


def test_kill_nine_during_the_programs_own_state_saves(home):
    """The same with the program itself: `--player-reindex` loads and saves a state file of
    60,000 queue entries; each run is killed once its temporary file has appeared."""
    from conftest import VY_BIN
    media = home.root / "media"
    media.mkdir()
    queue = "".join(f"/media/music/album-{i // 12}/track-{i}.flac\n" for i in range(60000))
    state = home.data / "player_playlist.m3u"
    home.data.mkdir(mode=0o700)
    state.write_text(f"#velmoranyorn-player-v2\n[I]Main\n{media}\n[/I]\n[P]Queue\n{queue}[/P]\n")
    assert subprocess.run([VY_BIN, "--player-reindex"], env=home.env, capture_output=True).returncode == 0
    # Old and new content differ in the time of the last scan only.
    settled = [l for l in state.read_text().split("\n") if not l.startswith("#last_scan_ns:")]
    rng = random.Random(7)
    kills = finished = 0
    while kills < KILLS:
        p = subprocess.Popen([VY_BIN, "--player-reindex"], env=home.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        before = set(temporaries(home))
        deadline = time.monotonic() + 20
        while p.poll() is None and time.monotonic() < deadline and not set(temporaries(home)) - before:
            time.sleep(0.0005)
        time.sleep(rng.uniform(0, 0.006))
        p.send_signal(signal.SIGKILL)
        p.wait(30)
        if p.returncode == -signal.SIGKILL:
            kills += 1
        else:
            assert p.returncode == 0
            finished += 1
        text = state.read_text()
        assert text.endswith("[/P]\n")
        assert [l for l in text.split("\n") if not l.startswith("#last_scan_ns:")] == settled
    left = temporaries(home)
    print(f"player-reindex: {kills} kills ({finished} runs ended first), {len(left)} temporary files left by them")
    old = time.time() - 120
    for p in left:
        os.utime(p, (old, old))
    assert subprocess.run([VY_BIN, "--player-reindex"], env=home.env, capture_output=True).returncode == 0
    assert temporaries(home) == []


# Moments inside a save where the writer is held (strace delays the system call) and killed for
# certain: (kind, system call, which call of the run, before or after it, what is on disk then).
# The run saves again and again, alternating two contents; calls past the first save's land in
# the second one, which replaces the first one's content.
SYSCALL_NR = {"write": 1, "fsync": 74, "rename": 82}  # x86_64
PAUSES = [
    ("config", "write", 2, "enter", "temporary file made, still empty"),
    ("config", "fsync", 3, "exit", "temporary file whole, not yet renamed"),
    ("config", "rename", 2, "enter", "about to be renamed"),
    ("config", "fsync", 4, "enter", "renamed, folder not yet synced"),
    ("player", "write", 2, "enter", "temporary file made, still empty"),
    ("player", "fsync", 3, "exit", "temporary file whole, not yet renamed"),
    ("player", "rename", 2, "enter", "about to be renamed"),
    ("snippets", "write", 2, "enter", "file open for the append"),
    # A turn of an active conversation is one append of both lines; the marker is left alone.
    ("conversation", "write", 2, "enter", "second turn: nothing of it written"),
    ("conversation", "write", 2, "exit", "second turn written, the run not yet on to the next"),
]


def ended(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        return True


def held_at(pid, nr):
    """Whether the process is stopped by its tracer inside system call nr."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        call = Path(f"/proc/{pid}/syscall").read_text().split()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        # A plain user may not read the system call of a process that strace traces.
        return False
    return state == "t" and call and call[0] == str(nr)


@pytest.mark.skipif(os.uname().machine != "x86_64", reason="system call numbers of x86_64")
@pytest.mark.parametrize("kind,call,when,side,what", PAUSES, ids=[f"{k}-{c}{w}-{s}" for k, c, w, s, _ in PAUSES])
def test_kill_held_inside_a_save_loses_nothing(home, kind, call, when, side, what):
    assert WRITER.exists(), WRITER
    assert writer(home, kind, "once").returncode == 0
    before = set(temporaries(home))
    trace = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-e", f"trace={call}", "-e",
                              f"inject={call}:delay_{side}=20000000:when={when}", str(WRITER), kind],
                             env=home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def tracee():
            # strace starts a short-lived helper first; the writer is its last child.
            try:
                kids = Path(f"/proc/{trace.pid}/task/{trace.pid}/children").read_text().split()
            except FileNotFoundError:
                return None
            return int(kids[-1]) if kids else None

        deadline = time.monotonic() + 60
        pid, held = None, 0
        # Held means stopped in the call on several looks in a row: the calls that are not
        # delayed stop the writer for microseconds only.
        while held < 5 and time.monotonic() < deadline and trace.poll() is None:
            pid = tracee()
            held = held + 1 if pid and held_at(pid, SYSCALL_NR[call]) else 0
            time.sleep(0.05)
        assert held == 5, f"the writer never stopped in {call} #{when}"
        os.kill(pid, signal.SIGKILL)
        # strace would sit out its delay before it reaps the writer: end it too. The writer,
        # held inside the call, has the kill pending and dies with it once let go.
        trace.kill()
        trace.wait(30)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not ended(pid):
            time.sleep(0.02)
        assert ended(pid), "the writer still runs"
    finally:
        if trace.poll() is None:
            pid = tracee()
            if pid:
                os.kill(pid, signal.SIGKILL)
            trace.kill()
            trace.wait()
    left = set(temporaries(home)) - before
    if "temporary file" in what or "about to be renamed" in what and kind != "conversation":
        assert len(left) == 1, (what, left)  # the kill landed between the temporary file and the rename
    r = writer(home, kind, "check")
    assert r.returncode == 0, (what, r.stderr.decode())
    # The next save of the store goes through in spite of what the kill left.
    assert writer(home, kind, "once").returncode == 0
    assert writer(home, kind, "check").returncode == 0
