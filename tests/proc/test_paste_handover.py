"""The clipboard of a paste is handed over by events: the window's fetch of the words puts back
what the user had copied (every kind of it), a window that never fetches leaves the words on
the clipboard and fails the paste, a clipboard manager's fetch is not the window's, and a copy
made meanwhile is never written over. Windows of our own (tests/tools/paste_target.c) fetch
late or never; tests/tools/clip_owner.c offers several kinds, clip_manager.c is a clipboard
manager."""
import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import xclip_set
from test_paste import PASTES, BackgroundPaste

TEXT = "dictated wörds"
PREVIOUS = b"a copied password"
TAKEN = "info: paste: the window took the text; the previous clipboard is back\n"
NOT_TAKEN = "warning: paste: no window took the text within 5 s; it stays on the clipboard\n"
NOT_KNOWN = "whether the window got it is not known"


def read_target(home, target):
    r = subprocess.run(["timeout", "10", "xclip", "-selection", "clipboard", "-o", "-t", target], env=home.env,
                       capture_output=True)
    return r.stdout if r.returncode == 0 else None


def offered_targets(home):
    out = read_target(home, "TARGETS")
    return set(out.decode().split()) if out is not None else set()


def wait_for(pred, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)


class ClipOwner:
    """clip_owner offering {target: bytes}; stop() ends it."""

    def __init__(self, binary, home, offers, env=None):
        self.ready = home.root / f"clip-owner-{time.monotonic_ns()}.ready"
        args = []
        for i, (target, data) in enumerate(offers.items()):
            f = home.root / f"offer-{time.monotonic_ns()}-{i}"
            f.write_bytes(data)
            args.append(f"{target}={f}")
        self.proc = subprocess.Popen([str(binary), str(self.ready), *args], env={**home.env, **(env or {})},
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.ready.exists() and self.ready.read_text().endswith("\n") or self.proc.poll() is not None,
                 what="the clipboard owner")
        assert self.proc.poll() is None, "clip_owner ended"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class ClipManager:
    """clip_manager with its record of events."""

    def __init__(self, binary, home, mode=None):
        self.record = home.root / f"clip-manager-{time.monotonic_ns()}.rec"
        self.record.touch()
        self.proc = subprocess.Popen([str(binary), str(self.record), *([mode] if mode else [])], env=home.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: "ready" in self.lines() or self.proc.poll() is not None, what="the clipboard manager")

    def lines(self):
        return self.record.read_text().splitlines()

    def fetched(self):
        return [line for line in self.lines() if line.startswith("fetched")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def clip_processes():
    started = []
    yield started
    for p in started:
        p.stop()


@pytest.mark.parametrize("delay_ms", [300, 2500])
@pytest.mark.parametrize("kind", list(PASTES))
def test_a_window_that_fetches_late_gets_the_words_then_the_previous_clipboard_is_back(
        xdisplay, home, desktop, paste_targets, kind, delay_ms):
    """A busy application, or one over ssh -X, fetches the clipboard long after its key: it gets
    the words, never what the user had copied, and the copy is back once it has them."""
    target = paste_targets("slow window", env={"PASTE_DELAY_MS": str(delay_ms)})
    desktop.set_clipboard(PREVIOUS)
    r = desktop.run(PASTES[kind], target.window_id, input=TEXT.encode())
    assert r.status == "ok", r.stderr
    assert target.wait_received(1) == [TEXT]
    assert r.stderr.endswith(TAKEN), r.stderr
    assert desktop.clipboard() == PREVIOUS


@pytest.mark.parametrize("kind", list(PASTES))
def test_a_window_that_never_fetches_fails_the_paste_and_the_words_stay(xdisplay, home, desktop, paste_targets,
                                                                        kind):
    """A window that ignores the chord (xterm on ctrl+v): the paste is not reported done, and the
    words stay on the clipboard after the program has ended, for the user to paste."""
    target = paste_targets("deaf window", env={"PASTE_NEVER": "1"})
    desktop.set_clipboard(PREVIOUS)
    r = desktop.run(PASTES[kind], target.window_id, input=TEXT.encode())
    assert r.status == "error PasteFailed", r.stderr
    assert NOT_TAKEN in r.stderr
    assert target.ignored_keys() != []
    assert desktop.clipboard() == TEXT.encode()


@pytest.mark.parametrize("kind", list(PASTES))
def test_a_window_that_reads_through_a_helper_of_its_own_takes_the_words(xdisplay, home, desktop, paste_targets,
                                                                         kind):
    """Some programs fetch the clipboard through a helper they start (the settings window reads
    it through xclip): the helper's fetch is the window's."""
    target = paste_targets("window with a helper", env={"PASTE_VIA_HELPER": "1"})
    desktop.set_clipboard(PREVIOUS)
    r = desktop.run(PASTES[kind], target.window_id, input=TEXT.encode())
    assert r.status == "ok", r.stderr
    assert target.wait_received(1) == [TEXT]
    assert TAKEN in r.stderr
    assert desktop.clipboard() == PREVIOUS


def several_kinds():
    png = bytes(range(256)) * 4096  # 1 MiB: more than one request holds
    return {
        "UTF8_STRING": "copied text ✓".encode(),
        "text/html": b"<b>copied</b> text",
        "text/uri-list": b"file:///tmp/a%20b.txt\r\n",
        "image/png": png,
        "application/x-with-nul": b"a\x00b\x00\xff",
    }


def test_everything_the_user_had_copied_comes_back_whole(xdisplay, home, desktop, paste_target, clip_tools,
                                                         clip_processes):
    """An owner that offers several kinds (text, HTML, a file list, an image, binary data): each
    comes back byte for byte, after the owner itself has gone."""
    offers = several_kinds()
    owner = ClipOwner(clip_tools["clip_owner"], home, offers)
    clip_processes.append(owner)
    r = desktop.run("paste-text", paste_target.window_id, input=TEXT.encode())
    assert r.status == "ok", r.stderr
    assert paste_target.wait_received(1) == [TEXT]
    # The owner lost the clipboard to the paste and ended; what it offered is held for it.
    owner.proc.wait(10)
    assert set(offers) <= offered_targets(home)
    for target, data in offers.items():
        assert read_target(home, target) == data, target


def test_an_image_alone_comes_back(xdisplay, home, desktop, paste_target):
    """An image editor or a browser offers a copied image as image/png alone: several
    megabytes, which the dictation's text must not replace for good."""
    image = os.urandom(6 * 1024 * 1024)
    f = home.root / "copied.png"
    f.write_bytes(image)
    subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-i", str(f)], env=home.env, check=True,
                   timeout=20)
    r = desktop.run("transcribe-paste", paste_target.window_id, input=TEXT.encode())
    assert r.status == "ok", r.stderr
    assert paste_target.wait_received(1) == [TEXT]
    assert "image/png" in offered_targets(home)
    assert read_target(home, "image/png") == image


def test_what_is_past_the_bound_is_named_and_the_rest_comes_back(xdisplay, home, desktop, paste_target, clip_tools,
                                                                 clip_processes):
    """A kind past the bound is given up as soon as its owner announces its size; the kinds
    offered after it still come back (each way a size can be announced is held by a unit test)."""
    big = b"x" * (33 * 1024 * 1024)
    clip_processes.append(ClipOwner(clip_tools["clip_owner"], home,
                                    {"application/octet-stream": big, "UTF8_STRING": b"small text",
                                     "text/html": b"<b>small</b>"}))
    r = desktop.run("paste-text", paste_target.window_id, input=TEXT.encode())
    assert r.status == "ok", r.stderr
    assert ("warning: clipboard: not kept of what was copied before: application/octet-stream (too large)\n"
            in r.stderr)
    assert paste_target.wait_received(1) == [TEXT]
    assert read_target(home, "UTF8_STRING") == b"small text"
    assert read_target(home, "text/html") == b"<b>small</b>"
    assert "application/octet-stream" not in offered_targets(home)


@pytest.mark.parametrize("window", ["late", "never"])
@pytest.mark.parametrize("manager", ["fetches new clipboards", "polls"])
def test_a_clipboard_manager_s_fetch_is_not_the_window_s(xdisplay, home, desktop, paste_targets, clip_tools,
                                                         clip_processes, manager, window):
    """A clipboard manager fetches every new clipboard at once, or fetches it again and again:
    its fetches are not the window's. A window that fetches late still gets the words and the
    copy comes back; one that never fetches still fails the paste."""
    mode = {"fetches new clipboards": None, "polls": "poll=100"}[manager]
    m = ClipManager(clip_tools["clip_manager"], home, mode)
    clip_processes.append(m)
    env = {"PASTE_DELAY_MS": "1000"} if window == "late" else {"PASTE_NEVER": "1"}
    target = paste_targets("window", env=env)
    desktop.set_clipboard(PREVIOUS)
    before = len(m.fetched())
    r = desktop.run("paste-text", target.window_id, input=TEXT.encode())
    # The manager did fetch the words.
    assert len(m.fetched()) > before
    if window == "late":
        assert r.status == "ok", r.stderr
        assert target.wait_received(1) == [TEXT]
        assert TAKEN in r.stderr
        assert desktop.clipboard() == PREVIOUS
    else:
        assert r.status == "error PasteFailed", r.stderr
        assert NOT_TAKEN in r.stderr
        # A tool that fetches again and again after the keys is named as what it is (a manager
        # that fetches each new clipboard once may be slow enough to come after the keys too).
        if mode is not None:
            assert "info: paste: other programs than the window's fetched the text" in r.stderr
        assert desktop.clipboard() == TEXT.encode()


def test_a_manager_that_takes_the_clipboard_over_is_not_a_failed_paste(xdisplay, home, desktop, paste_targets,
                                                                       clip_tools, clip_processes):
    """Some managers take every new clipboard over to keep it alive: the window then fetches
    from the manager. Whether it did, the program cannot know: it says so, reports no failure,
    and puts nothing back over the manager's copy."""
    m = ClipManager(clip_tools["clip_manager"], home, "take")
    clip_processes.append(m)
    target = paste_targets("window", env={"PASTE_DELAY_MS": "1000"})
    desktop.set_clipboard(PREVIOUS)
    wait_for(lambda: "took" in m.lines(), what="the manager to take the copy")
    r = desktop.run("paste-text", target.window_id, input=TEXT.encode())
    assert r.status == "ok", r.stderr
    assert NOT_KNOWN in r.stderr and "no window took" not in r.stderr, r.stderr
    assert target.wait_received(1) == [TEXT]
    assert desktop.clipboard() == TEXT.encode()


@pytest.mark.parametrize("kind", list(PASTES))
def test_a_copy_made_while_the_window_is_slow_is_not_written_over(xdisplay, home, desktop_driver_bin, desktop,
                                                                   paste_targets, kind):
    """The user copies something else while the window has not fetched the words yet: the new
    copy stays, before and after the program ends."""
    target = paste_targets("slow window", env={"PASTE_DELAY_MS": "1500"})
    desktop.set_clipboard(PREVIOUS)
    run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind], target.window_id)
    # The key is out once the window saw it; the fetch comes 1.5 s later.
    wait_for(lambda: target.delayed_keys() or run.proc.poll() is not None, what="the paste key")
    xclip_set(home, b"copied meanwhile")
    status = run.status()
    err = run.stderr()
    assert status == "ok", err
    assert NOT_KNOWN in err, err
    assert desktop.clipboard() == b"copied meanwhile"
    assert target.wait_received(1) == ["copied meanwhile"]


def holders(home):
    """The clipboard holders on this test's display (other tests run beside it)."""
    r = subprocess.run(["pgrep", "-f", "--", "--clipboard-holder"], capture_output=True, text=True)
    mine = set()
    for pid in r.stdout.split():
        try:
            env = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"DISPLAY={home.env['DISPLAY']}".encode() in env:
            mine.add(pid)
    return mine


@pytest.mark.parametrize("moment", ["holder started", "clipboard taken", "key pressed"])
def test_a_one_shot_killed_at_any_moment_leaves_the_words_or_the_previous_clipboard(
        xdisplay, home, desktop_driver_bin, desktop, paste_targets, clip_tools, clip_processes, moment):
    """The one-shot is killed (kill -9) at each step of its paste: the clipboard then holds the
    words or what the user had copied, never nothing; a window that fetches after the kill gets
    the words; and no holder is left once something else is copied."""
    from test_paste import TEXT as WORDS
    watcher = ClipManager(clip_tools["clip_manager"], home, "watch")
    clip_processes.append(watcher)
    target = paste_targets("slow window", env={"PASTE_DELAY_MS": "1000"})
    desktop.set_clipboard(PREVIOUS)
    wait_for(lambda: any(line.startswith("owner ") for line in watcher.lines()), what="the first owner")
    owners_before = len(watcher.lines())
    before = holders(home)
    run = BackgroundPaste(home, desktop_driver_bin, "transcribe-paste", target.window_id)
    if moment == "holder started":
        wait_for(lambda: holders(home) - before or run.proc.poll() is not None, what="the holder")
    elif moment == "clipboard taken":
        wait_for(lambda: len(watcher.lines()) > owners_before or run.proc.poll() is not None, what="the offer")
    else:
        wait_for(lambda: target.delayed_keys() or run.proc.poll() is not None, what="the key")
    assert run.proc.poll() is None, run.stderr()
    run.proc.kill()
    run.proc.wait()
    if moment == "key pressed":
        # The key went out: the window fetches the words a second later, and they stay.
        assert target.wait_received(1) == [WORDS]
        assert desktop.clipboard() == WORDS.encode()
    else:
        wait_for(lambda: desktop.clipboard() in (PREVIOUS, WORDS.encode()), what="a clipboard with content")
    xclip_set(home, b"copied after")
    wait_for(lambda: not (holders(home) - before), what="the holders to end")


def test_a_one_shot_killed_while_the_previous_clipboard_is_read_leaves_it_with_its_owner(
        xdisplay, home, desktop_driver_bin, desktop, paste_target, clip_tools, clip_processes):
    """The program that copied is slow to hand over what it offers, and the one-shot is stopped
    meanwhile: the holder takes nothing, and the copy stays with its owner."""
    owner = ClipOwner(clip_tools["clip_owner"], home, {"UTF8_STRING": PREVIOUS}, env={"CLIP_OWNER_DELAY_MS": "1000"})
    clip_processes.append(owner)
    before = holders(home)
    run = BackgroundPaste(home, desktop_driver_bin, "transcribe-paste", paste_target.window_id)
    wait_for(lambda: holders(home) - before or run.proc.poll() is not None, what="the holder")
    assert run.proc.poll() is None, run.stderr()
    run.proc.kill()
    run.proc.wait()
    wait_for(lambda: not (holders(home) - before), what="the holder to end")
    assert owner.proc.poll() is None, "the owner lost the clipboard"
    assert desktop.clipboard() == PREVIOUS
    assert paste_target.received() == []


@pytest.mark.parametrize("kind", list(PASTES))
def test_a_window_that_fetches_twice_gets_the_words_both_times(xdisplay, home, desktop, paste_targets, kind):
    """Some applications read the clipboard again for the same paste: the window that took the
    words gets them again, while everybody else gets what the user had copied."""
    target = paste_targets("window", env={"PASTE_TWICE": "1"})
    desktop.set_clipboard(PREVIOUS)
    r = desktop.run(PASTES[kind], target.window_id, input=TEXT.encode())
    assert r.status == "ok", r.stderr
    assert target.wait_received(2) == [TEXT, TEXT]
    assert desktop.clipboard() == PREVIOUS


def test_a_clipboard_tool_the_window_s_program_started_earlier_is_not_the_window(xdisplay, home, desktop,
                                                                                 paste_targets, clip_tools):
    """A window manager or a terminal runs a clipboard tool that fetches the clipboard again and
    again: the window's program started it before the paste, so its fetches are not the
    window's, and a paste that the window ignored fails."""
    record = home.root / "child-tool.rec"
    target = paste_targets("deaf window", env={"PASTE_NEVER": "1",
                                               "PASTE_CHILD": f"exec {clip_tools['clip_manager']} {record} poll=100"})
    try:
        wait_for(lambda: record.exists() and "ready" in record.read_text(), what="the clipboard tool")
        desktop.set_clipboard(PREVIOUS)
        r = desktop.run("paste-text", target.window_id, input=TEXT.encode())
        assert r.status == "error PasteFailed", r.stderr
        assert NOT_TAKEN in r.stderr
        assert record.read_text().count("fetched") > 10
        assert desktop.clipboard() == TEXT.encode()
    finally:
        subprocess.run(["pkill", "-f", str(record)])


def test_the_holder_is_no_option_for_the_user(home):
    """Started by hand, without the program's socket, the holder's option says what it is."""
    from conftest import VY_BIN
    r = subprocess.run([VY_BIN, "--clipboard-holder"], env=home.env, capture_output=True, text=True, timeout=30,
                       stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stderr) == (2, "error: --clipboard-holder is started by the program itself when it "
                                           "pastes\n")


def test_a_window_that_polls_the_clipboard_does_not_keep_the_words(xdisplay, home, desktop, paste_targets):
    """A window that fetches the clipboard again and again after the paste: the words are its
    own for a moment after its first fetch, not for as long as it keeps asking."""
    target = paste_targets("polling window", env={"PASTE_AGAIN_MS": "150"})
    desktop.set_clipboard(PREVIOUS)
    r = desktop.run("paste-text", target.window_id, input=TEXT.encode())
    assert r.status == "ok", r.stderr
    got = target.wait_received(5)
    assert got[0] == TEXT and got[-1] == PREVIOUS.decode(), got


@pytest.mark.parametrize("kind", list(PASTES))
def test_a_key_run_that_does_not_end_pastes_once(xdisplay, home, desktop, paste_target, kind):
    """xdotool presses the chord and then never ends (a stalled X server): it is killed, and
    no other chord is pressed and nothing typed, which would paste the text twice; the window's
    fetch decides, and the keys it held down are let go."""
    log = home.home / "xdotool.log"
    home.add_bin("xdotool", f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{log}"\n'
                            'case "$1" in key) /usr/bin/xdotool "$@"; exec sleep 100000;; esac\n'
                            'exec /usr/bin/xdotool "$@"\n')
    desktop.set_clipboard(PREVIOUS)
    r = desktop.run(PASTES[kind], paste_target.window_id, input=TEXT.encode())
    assert r.status == "ok", r.stderr
    assert "did not end within 5000 ms; killed" in r.stderr
    assert paste_target.wait_received(1) == [TEXT]
    keys = [line for line in log.read_text().splitlines() if line.startswith("key")]
    assert len([k for k in keys if k.startswith("key ")]) == 1 and "keyup ctrl shift v" in keys, keys
    assert paste_target.typed() == "" and len(paste_target.pastes()) == 1
    assert desktop.clipboard() == PREVIOUS
