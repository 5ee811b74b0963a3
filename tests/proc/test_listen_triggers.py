"""Trigger files that inotify alone does not report: a symbolic link whose target appears later,
somewhere else, and an undeletable entry replaced by a file while an action runs. The daemon
sleeps between triggers; both must still be taken at once."""
import re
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


def test_a_missing_cache_folder_is_made_private_and_takes_triggers(home, model_dir, daemons):
    """A fresh account has no ~/.cache: the daemon makes it (0700) before it says it listens
    there, so the trigger file that the user then creates is taken."""
    home.write_config(base_config(model_dir))
    cache = home.home / ".cache"
    assert not cache.exists()
    d = daemons(home)
    d.wait_for("info: listening for trigger files: ")
    d.wait_for("info: listening for trigger files and wake words")
    assert cache.is_dir() and not cache.is_symlink()
    assert cache.stat().st_mode & 0o777 == 0o700
    (cache / TRIGGERS[4]).write_bytes(b"")
    d.wait_for("info: trigger file action: history")
    d.wait_for("info: action done: history")


@pytest.mark.parametrize("kind", ["file", "dangling link"])
def test_a_cache_path_that_is_no_folder_is_named_instead_of_listened_to(home, model_dir, daemons, kind):
    home.write_config(base_config(model_dir))
    cache = home.home / ".cache"
    if kind == "file":
        cache.write_text("not a folder\n")
    else:
        cache.symlink_to(home.root / "nowhere")
    d = daemons(home)
    d.wait_for(rf"warning: trigger files cannot arrive: {re.escape(str(cache))}: not a folder$")
    d.wait_for("error: hotkey grab failed: NoDisplay, and no trigger file can arrive either$")
    d.wait_for(rf"warning: nothing to listen for until the X server or {re.escape(str(cache))} can be used$")
    log = d.log()
    assert "listening for" not in log and "falling back to trigger files" not in log, log
    assert d.alive()
    # Nothing was made or replaced in the user's place.
    if kind == "file":
        assert cache.read_text() == "not a folder\n"
    else:
        assert cache.is_symlink() and not (home.root / "nowhere").exists()
    # Once nothing is in the way, the daemon makes the folder, says so, and takes a trigger in it.
    cache.unlink()
    d.wait_for("info: listening for trigger files: ")
    assert cache.is_dir() and cache.stat().st_mode & 0o777 == 0o700
    (cache / TRIGGERS[4]).write_bytes(b"")
    d.wait_for("info: trigger file action: history")
    d.wait_for("info: action done: history")


def test_wake_words_without_a_model_are_not_claimed_to_listen(home, daemons):
    """Wake words turned on without a local model never run: with no X and no trigger folder
    either, nothing can reach the daemon, and it says so."""
    home.write_config({"voice_activation_enabled": True})
    cache = home.home / ".cache"
    cache.write_text("not a folder\n")
    d = daemons(home)
    d.wait_for(rf"warning: nothing to listen for until the X server or {re.escape(str(cache))} can be used$")
    assert "listening for" not in d.log(), d.log()
