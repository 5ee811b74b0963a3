"""Where the paste's keys go, and how long they wait, under several kinds of window manager:
openbox, the tests' own managers (tests/tools/test_wm.c: override-redirect frames or none, a
focus kept on the root, a focus kept at PointerRoot) and none. The keys wait only while a
manager has yet to deal with what was asked of it (a window closed, an activation): here the
manager is stopped (SIGSTOP) until the paste says it waits, so that keys that did not wait would
go to the wrong window or to none."""
import contextlib
import os
import signal
import subprocess
import sys
import time

import pytest

import test_listen as listen
from conftest import SOURCE_DIR, install_mic, tone_samples, wait_mic_read, wm_maps_a_probe, xclip_get
from test_paste import PASTES, TEXT, BackgroundPaste, input_focus, wrap
from wms import start_test_wm, stop_test_wm, test_wm_bin  # noqa: F401 (a fixture)

sys.path.insert(0, str(SOURCE_DIR / "tests"))
from cloud_service import CloudService  # noqa: E402

model_dir = listen.model_dir
daemons = listen.daemons

# id: test_wm's arguments; openbox is the tests' own desktop, and "none" runs no manager
MANAGERS = {
    "openbox": None,
    "override-redirect frames": ["--frames"],
    "no frames": [],
    # Every answer 700 ms late: a busy machine.
    "slow": ["--delay-ms", "700"],
    "focus on the root": ["--focus", "root"],
    "focus at PointerRoot": ["--focus", "pointerroot"],
    "none": None,
}
# Managers that give the X focus to the window they activate; under the others the keys go to
# the window under the pointer.
FOCUSING = ("openbox", "override-redirect frames", "no frames", "slow")


# The paste's focus wait has a bound of 3 s; one still waiting long past it (here five times as
# long, for a loaded machine) has another bound, whatever its warning says.
BOUND_DEADLINE = 15


class Manager:
    def __init__(self, kind, proc):
        self.kind = kind
        self.proc = proc
        self.focusing = kind in FOCUSING

    @contextlib.contextmanager
    def frozen(self):
        """Stops the manager (nothing without one); yields thaw(), which lets it go on, as the
        end of the block does."""
        thawed = []

        def thaw():
            if self.proc and not thawed:
                os.kill(self.proc.pid, signal.SIGCONT)
                thawed.append(True)
        if self.proc:
            os.kill(self.proc.pid, signal.SIGSTOP)
        try:
            yield thaw
        finally:
            thaw()


@pytest.fixture
def manager(request, xdisplay, home, test_wm_bin):  # noqa: F811
    kind = request.param
    openbox = [p for p in xdisplay._procs if p.args[0] == "openbox"]
    assert len(openbox) == 1, [p.args for p in xdisplay._procs]
    if kind == "openbox":
        yield Manager(kind, openbox[0])
        return
    openbox[0].terminate()
    openbox[0].wait(30)
    xdisplay._procs.remove(openbox[0])
    if kind == "none":
        yield Manager(kind, None)
        return
    wm = start_test_wm(xdisplay.name, home.env, test_wm_bin, *MANAGERS[kind])
    try:
        yield Manager(kind, wm)
    finally:
        os.kill(wm.pid, signal.SIGCONT)  # a test that failed while it was stopped
        stop_test_wm(wm)


def under(*kinds):
    return pytest.mark.parametrize("manager", list(kinds), indirect=True)


# The kinds every test runs under. Two more run where they matter: test_wm without frames, where
# the focus of a window it focused reverts to PointerRoot (keys follow the pointer) when the
# window ends, and a slow test_wm.
ALL = [k for k in MANAGERS if k not in ("no frames", "slow")]
WITH_A_MANAGER = [k for k in ALL if k != "none"]
FOCUSING_IN_FRAMES = [k for k in ALL if k in FOCUSING]


def xdo(home, *args):
    subprocess.run(["xdotool", *args], env=home.env, check=True, capture_output=True, timeout=20)


def window(manager, home, paste_targets, title, **kw):
    """A paste target; without a manager the test gives it the focus itself."""
    t = paste_targets(title, await_focus=manager.focusing, **kw)
    if manager.kind == "none":
        xdo(home, "windowfocus", "--sync", t.window_id)
    return t


def pointer_over(home, target):
    xdo(home, "mousemove", "--window", target.window_id, "10", "10")


def pointer_over_no_window(home):
    xdo(home, "mousemove", "0", "0")
    out = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=home.env, capture_output=True, text=True,
                         check=True, timeout=20).stdout
    root = subprocess.run(["xwininfo", "-root"], env=home.env, capture_output=True, text=True, check=True,
                          timeout=20).stdout.split("Window id: ")[1].split()[0]
    assert f"WINDOW={int(root, 16)}\n" in out, out


@pytest.mark.parametrize("slow", [False, True], ids=["manager answers", "manager slow"])
@pytest.mark.parametrize("kind", list(PASTES))
@under(*ALL)
def test_the_keys_go_back_to_the_window_they_were_meant_for(manager, home, desktop_driver_bin, paste_targets, kind,
                                                            slow):
    """The window the dictation started over is activated again and gets the text, another
    window having taken the focus meanwhile. Under a manager that keeps the focus on the root or
    at PointerRoot the keys go to the window under the pointer (here the window); without a
    manager nothing moves the focus, and the keys go at once to the window that has it."""
    if slow and manager.kind == "none":
        pytest.skip("nothing to be slow without a window manager")
    a = window(manager, home, paste_targets, "dictation target")
    b = window(manager, home, paste_targets, "other window")
    pointer_over(home, a)
    waiting = f"info: paste: waiting for window {a.window_id} to get the focus\n"
    with manager.frozen() as thaw:
        if not slow:
            thaw()
        run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind], a.window_id)
        if slow:
            # A paste that does not wait has pressed its keys before it could say so.
            run.wait_until(lambda: waiting in run.stderr() or b.pastes())
            thaw()
        status = run.status()
    err = run.stderr()
    meant, other = (b, a) if manager.kind == "none" else (a, b)
    assert (status, meant.wait_received(1)) == ("ok", [TEXT]), err
    assert other.received() == [], err
    assert (waiting in err) == slow, err


@pytest.mark.parametrize("given", ["no window", "the closed window"])
@pytest.mark.parametrize("kind", list(PASTES))
@under(*ALL)
def test_after_the_focused_window_closed_the_keys_go_where_the_manager_puts_the_focus(
        manager, home, desktop_driver_bin, paste_targets, kind, given):
    """The window that had the focus closes (the recording overlay; or the window the dictation
    was for, closed during the recording) and the manager gives the focus to the next window.
    Keys pressed before it has done so reached the window under the pointer (here none) or the
    manager's own focus holder, and the text was lost. Under the managers that leave the keys
    to the pointer, and without a manager, the pointer is over the next window."""
    a = window(manager, home, paste_targets, "next window")
    closing = window(manager, home, paste_targets, "closing window")
    if manager.focusing:
        pointer_over_no_window(home)
    else:
        pointer_over(home, a)
    waiting = "info: paste: waiting for the window manager to move the focus\n"
    with manager.frozen() as thaw:
        closing.stop()
        if manager.focusing:
            deadline = time.monotonic() + 30
            while input_focus(home) == closing.window_id:
                assert time.monotonic() < deadline
                time.sleep(0.02)
        run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind],
                              *([closing.window_id] if given != "no window" else []))
        if manager.proc:
            run.wait_until(lambda: waiting in run.stderr() or a.pastes())
        thaw()
        status = run.status()
    err = run.stderr()
    assert (status, a.wait_received(1)) == ("ok", [TEXT]), err
    assert (waiting in err) == (manager.proc is not None), err
    assert "did not" not in err, err


@pytest.mark.parametrize("given", ["no window", "the closed window"])
@pytest.mark.parametrize("kind", list(PASTES))
@under(*ALL)
def test_with_no_window_to_go_to_the_keys_go_at_once(manager, home, desktop, desktop_driver_bin, paste_targets,
                                                     kind, given):
    """No window is shown (the last one closed during the recording): whatever the manager does
    with the focus then, nobody will get it, and the keys go out at once. No window fetches the
    text: the paste fails and the text stays on the clipboard."""
    closing = window(manager, home, paste_targets, "closing window")
    closing.stop()
    run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind], *([closing.window_id] if given != "no window" else []))
    status = run.status()
    err = run.stderr()
    assert status == "error PasteFailed", err
    assert "warning: paste: no window took the text within 5 s; it stays on the clipboard\n" in err
    assert "waiting" not in err and "did not" not in err, err
    assert xclip_get(home) == TEXT.encode()
    # What a dictation finds as the window to go back to: none (the root, which a manager may
    # name active when nobody has the focus, is no window to go back to).
    assert desktop.run("active-window").status == "absent"


@pytest.mark.parametrize("kind", list(PASTES))
@under(*WITH_A_MANAGER)
def test_a_shown_window_the_manager_never_activates_gets_no_keys(manager, home, desktop, desktop_driver_bin,
                                                                 paste_targets, kind):
    """The manager stays stopped: the window never gets the focus, no key is pressed (it would
    land in the other window, or under the pointer), and the text stays on the clipboard. The
    paste gives up within its bound, while the manager is still stopped."""
    a = window(manager, home, paste_targets, "dictation target")
    b = window(manager, home, paste_targets, "other window")
    pointer_over(home, a)
    with manager.frozen():
        run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind], a.window_id)
        try:
            run.proc.wait(BOUND_DEADLINE)
        except subprocess.TimeoutExpired:
            run.proc.kill()
            raise AssertionError(f"still waiting {BOUND_DEADLINE} s after it started:\n{run.stderr()}") from None
        result, err = run.status(), run.stderr()
    assert result == "error PasteFailed", err
    assert f"warning: paste: window {a.window_id} did not get the focus within 3 s; no keys pressed\n" in err
    assert a.received() == [] and b.received() == [], err
    assert desktop.clipboard() == TEXT.encode()


@under("focus on the root", "focus at PointerRoot", "openbox")
def test_a_wait_that_starts_past_the_bound_still_hears_the_manager_out(manager, home, desktop_driver_bin,
                                                                       paste_targets):
    """Clipboard helpers slower than the paste's whole bound (a loaded machine): the wait for the
    focus starts past the bound, and the manager still gets a moment to answer. Under the
    managers that leave the keys to the pointer, that answer lets the keys go to the window under
    the pointer; under openbox, with no window to go back to, it says the manager is done with
    the focus. A wait that ended at once failed the paste, or warned that the manager did not
    answer."""
    a = window(manager, home, paste_targets, "dictation target")
    pointer_over(home, a)
    # The write takes longer than the bound, within its own limit.
    wrap(home, "xclip", 'case " $* " in *" -o "*) ;; *) sleep 3.5;; esac')
    run = BackgroundPaste(home, desktop_driver_bin, PASTES["full"], *([] if manager.focusing else [a.window_id]))
    status = run.status()
    err = run.stderr()
    assert (status, a.wait_received(1)) == ("ok", [TEXT]), err
    assert "did not" not in err, err


@pytest.mark.parametrize("kind", list(PASTES))
@under(*WITH_A_MANAGER)
def test_a_window_that_keeps_its_focus_in_a_proxy_child_gets_the_keys(manager, home, desktop_driver_bin,
                                                                      paste_targets, kind):
    """A toolkit that keeps the focus in an input-only child and takes part in WM_TAKE_FOCUS:
    the focus in the child is the window's."""
    a = window(manager, home, paste_targets, "dictation target", focus_child=True)
    b = window(manager, home, paste_targets, "other window")
    pointer_over(home, a)
    run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind], a.window_id)
    status = run.status()
    err = run.stderr()
    assert (status, a.wait_received(1)) == ("ok", [TEXT]), err
    assert b.received() == [] and "waiting" not in err, err


@pytest.mark.parametrize("kind", list(PASTES))
@under(*FOCUSING_IN_FRAMES)
def test_a_window_with_a_modal_dialog_gets_the_text_in_its_dialog(manager, home, desktop_driver_bin, paste_targets,
                                                                  kind):
    """A modal dialog opened over the window during the recording: asked to activate the window,
    the manager focuses the dialog (the window takes no input while it is up), and the text goes
    into the dialog, as the user sees it focused."""
    a = window(manager, home, paste_targets, "dictation target")
    dialog = window(manager, home, paste_targets, "its dialog", dialog_for=a.window_id)
    b = window(manager, home, paste_targets, "other window")
    run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind], a.window_id)
    status = run.status()
    err = run.stderr()
    assert (status, dialog.wait_received(1)) == ("ok", [TEXT]), err
    assert a.received() == [] and b.received() == [], err
    assert "waiting" not in err, err


@under("openbox", "override-redirect frames")
def test_a_daemon_dictation_with_no_window_shown_pastes_at_once(manager, home, model_dir, daemons):
    """Nothing is shown but the dictation's overlay: when it closes the manager parks the focus
    on a window of its own. Nobody will get the focus, and the keys go out at once."""
    listen.write_mic(home, "hello world")
    home.write_config(listen.base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    listen.trigger(home, 0)
    d.wait_for("info: trigger file action: transcribe$")
    listen.record_until_read(d, 4.3)
    listen.press_until(home, d, "Return", r"info: captured \d+ samples")
    d.wait_for("warning: paste failed: PasteFailed; the text is on the clipboard")
    d.wait_for("info: action done: transcribe$")
    log = d.log()
    assert "info: typing: hello world" in log, log
    assert "waiting" not in log and "did not" not in log and "paste complete" not in log, log
    assert xclip_get(home) == b"hello world"


@pytest.mark.parametrize("kind", list(PASTES))
@under(*FOCUSING_IN_FRAMES)
def test_a_dialog_that_is_not_modal_does_not_take_the_window_s_text(manager, home, desktop_driver_bin,
                                                                     paste_targets, kind):
    """The user focused a dialog of the window that is not modal (a find window) during the
    recording. Asked to activate the window, the manager focuses the window itself: the keys
    wait for it, even while the manager is slow, and do not go into the dialog."""
    a = window(manager, home, paste_targets, "dictation target")
    dialog = window(manager, home, paste_targets, "find window", mode=f"transient-for={a.window_id}")
    waiting = f"info: paste: waiting for window {a.window_id} to get the focus\n"
    with manager.frozen() as thaw:
        run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind], a.window_id)
        run.wait_until(lambda: waiting in run.stderr() or dialog.pastes())
        thaw()
        status = run.status()
    err = run.stderr()
    assert (status, a.wait_received(1)) == ("ok", [TEXT]), err
    assert dialog.received() == [], err


@pytest.mark.parametrize("kind", list(PASTES))
@under(*FOCUSING_IN_FRAMES, "no frames")
def test_a_window_that_takes_the_focus_itself_is_waited_for(manager, home, desktop_driver_bin, paste_targets, kind):
    """A window that takes the focus itself when the manager offers it (input hint False and
    WM_TAKE_FOCUS) is slow to take it, after the window that had the focus closed. Until it has,
    the focus is where the closed window's focus reverted to: PointerRoot, where keys reach the
    window under the pointer (another one here), or with frames the frame and then none. The
    keys wait for the window, after the manager's answer too."""
    other = window(manager, home, paste_targets, "under the pointer")
    hold = home.root / "hold-the-focus"
    a = window(manager, home, paste_targets, "dictation target", mode=f"takes-focus={hold}")
    closing = window(manager, home, paste_targets, "closing window")
    # Apart from the others, which the activation raises over it.
    xdo(home, "windowmove", "--sync", other.window_id, "40", "500")
    pointer_over(home, other)
    if manager.kind == "no frames":
        # test_wm gave it the focus to revert to PointerRoot.
        assert input_focus(home, raw=True) == closing.window_id
    else:
        # Focused so that its end reverts the focus to its parent, a frame.
        xdo(home, "windowfocus", "--sync", closing.window_id)
    hold.touch()
    closing.stop()
    if manager.kind == "no frames":
        # Keys follow the pointer until the window takes the focus ("1": PointerRoot).
        deadline = time.monotonic() + 30
        while input_focus(home, raw=True) != "1":
            assert time.monotonic() < deadline, input_focus(home, raw=True)
            time.sleep(0.02)
    waiting = f"info: paste: waiting for window {a.window_id} to get the focus\n"
    run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind], a.window_id)
    run.wait_until(lambda: waiting in run.stderr() or other.pastes())
    hold.unlink()
    status = run.status()
    err = run.stderr()
    assert (status, a.wait_received(1)) == ("ok", [TEXT]), err
    assert other.received() == [], err


@pytest.mark.parametrize("kind", list(PASTES))
@under("focus at PointerRoot")
def test_a_window_that_takes_the_focus_itself_gets_the_keys_under_the_pointer(manager, home, desktop_driver_bin,
                                                                             paste_targets, kind):
    """A manager that keeps the focus at PointerRoot never offers a window the focus, so a
    window that only takes it when offered (input hint False and WM_TAKE_FOCUS) never has it:
    with the pointer in it, the keys reach it all the same, and go at once."""
    a = window(manager, home, paste_targets, "dictation target", mode=f"takes-focus={home.root / 'no-hold'}")
    other = window(manager, home, paste_targets, "other window")
    xdo(home, "windowmove", "--sync", other.window_id, "40", "500")
    pointer_over(home, a)
    run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind], a.window_id)
    status = run.status()
    err = run.stderr()
    assert (status, a.wait_received(1)) == ("ok", [TEXT]), err
    assert other.received() == [], err
    assert "did not get the focus" not in err, err


def wm_check(home):
    """The window _NET_SUPPORTING_WM_CHECK on the root names (decimal), or None."""
    out = subprocess.run(["xprop", "-root", "-notype", "_NET_SUPPORTING_WM_CHECK"], env=home.env,
                         capture_output=True, text=True, timeout=20).stdout
    _, _, value = out.partition("# ")
    return str(int(value.split()[0], 16)) if value.strip() else None


def exists(home, wid):
    return subprocess.run(["xwininfo", "-id", wid], env=home.env, capture_output=True, timeout=20).returncode == 0


@pytest.mark.parametrize("kind", list(PASTES))
@under("openbox", "no frames")
def test_a_manager_that_was_killed_is_not_waited_for(manager, home, desktop_driver_bin, paste_targets, kind):
    """A manager killed (kill -9) leaves its _NET_SUPPORTING_WM_CHECK on the root, naming its
    check window, which went with its connection. Nobody moves the focus any more: the paste
    goes on at once, as on a desktop without a manager, instead of waiting its whole bound for
    an activation that never comes and failing."""
    a = window(manager, home, paste_targets, "dictation target")
    b = window(manager, home, paste_targets, "other window")
    pointer_over(home, a)
    check = wm_check(home)
    assert check and exists(home, check)
    # Not reaped here: the fixtures that started it do that.
    os.kill(manager.proc.pid, signal.SIGKILL)
    deadline = time.monotonic() + 30
    while exists(home, check):
        assert time.monotonic() < deadline, "the killed manager's check window is still there"
        time.sleep(0.02)
    assert wm_check(home) == check
    run = BackgroundPaste(home, desktop_driver_bin, PASTES[kind], a.window_id)
    status = run.status()
    err = run.stderr()
    assert status == "ok", err
    assert "did not" not in err, err
    # Wherever the focus was left (at PointerRoot, here over the window, or in the other window).
    deadline = time.monotonic() + 10
    while not (a.pastes() or b.pastes()) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert a.received() + b.received() == [TEXT], err


@under("slow")
def test_a_cloud_dictation_waits_for_the_manager_to_give_the_focus_back(manager, home, paste_targets, background):
    """--cloud presses its key in whatever window has the focus once its overlay has closed. A
    slow manager gives the focus back to the window the user was in a moment later; until then
    it is at PointerRoot, where the overlay's focus reverted, and the key reached the window
    under the pointer: here none, and the words were lost."""
    target = window(manager, home, paste_targets, "dictation target")
    pointer_over_no_window(home)
    with CloudService({"/transcribe": {"do": "text", "text": "cloud words"}}) as service:
        install_mic(home, tone_samples("hi"))
        home.write_config({"api_url": service.url, "api_key": "sk-slow-wm", "audio_device": "testmic"})
        run = background("--cloud")
        overlay = run.window("VelmoranYorn")
        run.wait_log("info: overlay warmup frame ok")
        wait_mic_read(run, 1.0)
        # The manager has given the overlay the focus (after which it asks for it no more) and
        # answered every request of its start (a probe window it maps and lets go of after
        # them): what it has to answer once the overlay closes fits in the paste's bound.
        deadline = time.monotonic() + 60
        while input_focus(home) != overlay:
            assert time.monotonic() < deadline, "the overlay did not get the focus"
            time.sleep(0.05)
        assert wm_maps_a_probe(home.env["DISPLAY"], 60, lambda: manager.proc.poll() is None, ask_again=False)
        run.key_to(overlay, "Return")
        rc = run.finish()
    log = run.log()
    assert rc == 0, log
    assert target.wait_received(1) == ["cloud words"], log
    assert "did not" not in log, log
