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
