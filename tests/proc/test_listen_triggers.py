"""Trigger files that inotify alone does not report: a symbolic link whose target appears later,
somewhere else, and an undeletable entry replaced by a file while an action runs. The daemon
sleeps between triggers; both must still be taken at once."""
import time

import pytest

from conftest import Figures
from test_listen import TRIGGERS, base_config, daemons, escape_overlay, model_dir, write_mic  # noqa: F401

# Seconds from the trigger file's arrival to the daemon taking it, for the timing test below.
TAKEN_AFTER = Figures("trigger wait")


def close_overlay(home, d, action):
    d.wait_for(r"overlay (reused|init)")
    escape_overlay(home, d, action)


def taken(d, pattern):
    """Waits until the daemon takes a trigger. The fault these tests guard left it for the
    periodic look, some 140 s later: a minute tells the two apart on any machine, and the
    time it took goes to the timing test."""
    TAKEN_AFTER.ran()
    start = time.monotonic()
    d.wait_for(pattern, timeout=60)
    TAKEN_AFTER.append((pattern, time.monotonic() - start))


def test_link_trigger_is_taken_when_its_target_appears(home, xdisplay, model_dir, daemons):
    home.write_config(base_config(model_dir))
    write_mic(home, "hi")
    (home.home / ".cache").mkdir(exist_ok=True)
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    time.sleep(1.5)  # the idle daemon sleeps on its descriptors by now
    target = home.root / "elsewhere" / "go"
    link = home.home / ".cache" / TRIGGERS[4]
    link.symlink_to(target)
    time.sleep(1.5)
    assert "trigger file action" not in d.log()  # a dangling link is no request
    target.parent.mkdir()
    target.touch()
    taken(d, "info: trigger file action: history$")
    assert not link.is_symlink()
    assert target.exists()  # the link went, not its target
    close_overlay(home, d, "history")


def test_undeletable_trigger_replaced_by_a_file_during_its_action_runs_after_it(home, xdisplay, model_dir,
                                                                                daemons):
    home.write_config(base_config(model_dir))
    write_mic(home, "hi")
    (home.home / ".cache").mkdir(exist_ok=True)
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    blocker = home.home / ".cache" / TRIGGERS[4]
    blocker.mkdir()
    d.wait_for("warning: trigger file .*velmoranyorn-history-trigger cannot be deleted")
    d.wait_for("info: action start: history$")
    # While the pick list is open the folder gives way to an ordinary trigger file.
    blocker.rmdir()
    blocker.touch()
    close_overlay(home, d, "history")
    taken(d, "info: trigger file action: history$")
    d.wait_for("info: action start: history$")
    assert not blocker.exists()
    close_overlay(home, d, "history")
    time.sleep(1.5)
    assert d.count("info: action start: history$") == 2
    assert d.count("cannot be deleted") == 1


@pytest.mark.timing
def test_triggers_are_taken_within_3_s():
    slow = [(p, round(t, 2)) for p, t in TAKEN_AFTER.read() if t > 3.0]
    assert not slow, slow
