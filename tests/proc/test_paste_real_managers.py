"""Where a dictation's text lands under real window managers from Debian, end to end: the listen
daemon's dictation (trigger file, the file microphone, the tone model, Return) and the one-shot
dictation, into real X clients (tests/tools/paste_target.c). Each manager hands the focus out in
its own way:

- fluxbox: stacking, click to focus, parks the focus on the root when no window has it;
- i3: tiling, the focus follows the mouse, parks the focus on a window of its own;
- xfwm4: with its focus-stealing prevention on (it may refuse a window's own request for the
  focus), in a session bus of its own;
- twm: no EWMH at all (no active window, no activation), the focus follows the pointer; once the
  program's overlay that had the focus closes, nobody gives the focus back;
- lwm: only its start (the daemon shows and closes its overlay there).

openbox and the tests' own small manager: test_paste_managers.py."""
import signal
import sys
import subprocess
import time

import pytest

import test_listen as listen
from conftest import SOURCE_DIR, install_mic, start_free_xvfb, stop_xvfb, tone_samples, wait_mic_read, xclip_get
from wms import focus_nowhere, input_focus, start_real_wm

sys.path.insert(0, str(SOURCE_DIR / "tests"))
from cloud_service import CloudService  # noqa: E402

model_dir = listen.model_dir
daemons = listen.daemons

MANAGERS = ["fluxbox", "i3", "xfwm4", "twm"]
WORDS = "hello world"
TITLE = "VelmoranYorn"


@pytest.fixture
def wm(request, home):
    """A fresh Xvfb display with the real window manager named by the parameter; sets DISPLAY
    in home.env."""
    xvfb, n = start_free_xvfb()
    try:
        manager = start_real_wm(request.param, f":{n}", home.env)
    except BaseException:
        stop_xvfb(xvfb, n)
        raise
    home.env["DISPLAY"] = manager.name
    yield manager
    manager.stop()
    stop_xvfb(xvfb, n)


@pytest.fixture
def xdisplay(wm):
    """This file's desktop is the real manager's: the paste targets open on it."""
    return wm


def under(*kinds):
    return pytest.mark.parametrize("wm", list(kinds), indirect=True)


def xdo(home, *args):
    subprocess.run(["xdotool", *args], env=home.env, check=True, capture_output=True, timeout=20)


def pointer_over(home, target):
    xdo(home, "mousemove", "--window", target.window_id, "10", "10")


def wait_focus_inside(wm, wid, timeout=30):
    deadline = time.monotonic() + timeout
    while not input_focus(wm.name, within=wid):
        assert time.monotonic() < deadline, f"window {wid} did not get the focus (it is {input_focus(wm.name)})"
        time.sleep(0.05)


def window(wm, home, paste_targets, title):
    """A paste target that has the focus: given by the manager as it maps it (or on activation),
    or under twm and lwm (which focus no window as they map it) by the pointer entering it."""
    if wm.ewmh and wm.kind != "lwm":
        return paste_targets(title)
    t = paste_targets(title, await_focus=False)
    pointer_over(home, t)
    wait_focus_inside(wm, t.window_id)
    return t


def give_focus(wm, home, target):
    """Gives the focus to the target while the pointer stays where it is."""
    if wm.ewmh:
        xdo(home, "windowactivate", "--sync", target.window_id)
    else:
        xdo(home, "windowfocus", "--sync", target.window_id)
    wait_focus_inside(wm, target.window_id)


def start_daemon(home, model_dir, daemons):
    listen.write_mic(home, WORDS)
    home.write_config(listen.base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: listening for hotkeys and wake words")
    return d


def dictate(home, d, during=None):
    """A dictation by trigger file, ended with Return once the words are read; during() runs
    while it records, just before Return."""
    listen.trigger(home, 0)
    d.wait_for("info: trigger file action: transcribe$")
    listen.record_until_read(d, 4.3)
    if during:
        during()
    listen.press_until(home, d, "Return", r"info: captured \d+ samples")


@under(*MANAGERS, "lwm")
def test_the_text_lands_in_the_window_focused_before_the_dictation(wm, home, paste_targets, model_dir, daemons):
    """Under twm nothing gives the focus back once the overlay closes: the program gives it back
    to the window that had it. lwm passes the paste's question to the manager on with a border
    width of its own: it is answered all the same, and nothing waits for the bound."""
    d = start_daemon(home, model_dir, daemons)
    other = window(wm, home, paste_targets, "other window")
    target = window(wm, home, paste_targets, "dictation target")
    dictate(home, d)
    d.wait_for("info: action done: transcribe$", timeout=60)
    log = d.log()
    assert target.wait_received(1) == [WORDS], log
    assert other.received() == [], log
    assert "info: paste complete" in log and "did not" not in log, log


@under(*MANAGERS)
def test_with_no_window_shown_the_keys_go_where_the_manager_puts_the_focus(wm, home, model_dir, daemons):
    """Nothing is shown but the overlay: the keys go out, within the bound, to wherever the
    manager puts the focus once the overlay closes. twm leaves the focus at PointerRoot, and the program puts
    it back there, not on nothing (None)."""
    d = start_daemon(home, model_dir, daemons)
    before = input_focus(wm.name)
    dictate(home, d)
    d.wait_for("info: action done: transcribe$", timeout=60)
    log = d.log()
    # Nobody fetches the text: no paste is reported, and the text stays on the clipboard.
    assert "warning: paste: no window took the text within 5 s; it stays on the clipboard" in log, log
    assert "paste complete" not in log and "did not" not in log, log
    assert xclip_get(home) == WORDS.encode(), log
    if not wm.ewmh:
        assert (before, input_focus(wm.name)) == ("PointerRoot", "PointerRoot"), log


@under(*MANAGERS)
def test_a_window_closed_during_the_dictation_leaves_the_text_to_the_other_window(wm, home, paste_targets,
                                                                                model_dir, daemons):
    """The dictation's window closes while it records; the other window gets the text: from the
    manager, which gives it the focus, or under twm from the pointer over it, where the program
    leaves the keys when the window it would give the focus back to is gone."""
    d = start_daemon(home, model_dir, daemons)
    target = window(wm, home, paste_targets, "dictation target")
    other = window(wm, home, paste_targets, "other window")
    pointer_over(home, other)
    give_focus(wm, home, target)
    dictate(home, d, during=target.stop)
    d.wait_for("info: action done: transcribe$", timeout=60)
    log = d.log()
    assert other.wait_received(1) == [WORDS], log
    assert "info: paste complete" in log and "did not" not in log, log


@under(*[m for m in MANAGERS if m != "twm"])
def test_with_the_manager_stopped_no_key_is_pressed_and_the_text_stays_on_the_clipboard(wm, home, paste_targets,
                                                                                      model_dir, daemons):
    """The manager stops before Return and never gives the window the focus back: no key is
    pressed (it would land wherever the focus is), the paste fails within its bound, while the
    manager is still stopped, and the text stays on the clipboard."""
    d = start_daemon(home, model_dir, daemons)
    other = window(wm, home, paste_targets, "other window")
    target = window(wm, home, paste_targets, "dictation target")
    try:
        dictate(home, d, during=wm.freeze)
        # The action ends, the paste given up, while the manager is still stopped.
        d.wait_for("info: action done: transcribe$", timeout=120)
        clip = xclip_get(home)
    finally:
        wm.thaw()
    log = d.log()
    assert "warning: paste failed: PasteFailed; the text is on the clipboard" in log, log
    assert f"warning: paste: window {target.window_id} did not get the focus within 3 s; no keys pressed" in log
    assert "paste complete" not in log, log
    assert clip == WORDS.encode(), log
    assert target.received() == [] and other.received() == [], log


@under("twm")
def test_under_twm_stopped_the_program_gives_the_focus_back_itself(wm, home, paste_targets, model_dir, daemons):
    """twm gives no window the focus back after the overlay, stopped or not: the program does it
    itself, so a stopped twm changes nothing and the text reaches the window."""
    d = start_daemon(home, model_dir, daemons)
    other = window(wm, home, paste_targets, "other window")
    target = window(wm, home, paste_targets, "dictation target")
    try:
        dictate(home, d, during=wm.freeze)
        d.wait_for("info: action done: transcribe$", timeout=120)
        received = target.wait_received(1)
    finally:
        wm.thaw()
    log = d.log()
    assert received == [WORDS], log
    assert other.received() == [], log
    assert "info: paste complete" in log, log


@under("twm")
def test_under_twm_a_dictation_started_with_the_focus_on_nothing_goes_under_the_pointer(wm, home, paste_targets,
                                                                                         model_dir, daemons):
    """The focus was on nothing (None) when the dictation started, as a window that held it
    explicitly leaves it when it closes. No window is remembered, and under twm keys follow the
    pointer: the program gives the focus to the pointer, and the window under it gets the text
    (it is never pressed while the focus is on nothing: test_paste_focus_none.py)."""
    d = start_daemon(home, model_dir, daemons)
    other = window(wm, home, paste_targets, "window under the pointer")
    focus_nowhere(wm.name)
    dictate(home, d)
    d.wait_for("info: action done: transcribe$", timeout=60)
    log = d.log()
    assert other.wait_received(1) == [WORDS], log
    assert "info: paste: giving the focus back to the pointer" in log, log
    assert "info: paste complete" in log, log


def one_shot_dictation(wm, home, tone_model_dir, background, mode="--transcribe", during=None):
    """One `--transcribe` (or `--cloud`, from the stand-in service) of WORDS, ended with Return
    once they are read; during() runs just before Return. Returns its log."""
    pcm = tone_samples(WORDS)
    install_mic(home, pcm)
    with CloudService({"/transcribe": {"do": "text", "text": WORDS}}) as service:
        home.write_config({"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "testmic",
                           **({"api_url": service.url, "api_key": "sk-one-shot"} if mode == "--cloud" else {})})
        run = background(mode)
        wid = run.window(TITLE)
        run.wait_log("info: overlay warmup frame ok")
        wait_mic_read(run, len(pcm) / 4 / 16000 + 0.5)
        # The overlay reads keys once it holds the focus (after its first frames).
        wait_focus_inside(wm, wid)
        if during:
            during()
        xdo(home, "key", "Return")
        assert run.finish() == 0, run.log()
    return run.log()


@under(*MANAGERS)
def test_a_one_shot_dictation_lands_in_the_window_focused_before_it(wm, home, paste_targets, tone_model_dir,
                                                                    background):
    """The one-shot mode finds its window through the active window (which twm never names)
    and closes its overlay for good (not hidden for the next dictation, as the daemon's)."""
    other = window(wm, home, paste_targets, "other window")
    target = window(wm, home, paste_targets, "dictation target")
    log = one_shot_dictation(wm, home, tone_model_dir, background)
    assert target.wait_received(1) == [WORDS], log
    assert other.received() == [], log


@pytest.mark.parametrize("mode", ["--transcribe", "--cloud"])
@under("twm")
def test_under_twm_a_one_shot_dictation_goes_back_to_the_focused_window_not_the_pointer(wm, home, paste_targets,
                                                                                       tone_model_dir, background,
                                                                                       mode):
    """twm names no active window: the one-shot takes the window that holds the X focus (given
    it explicitly, while the pointer rests over another window) and gives the focus back there."""
    a = window(wm, home, paste_targets, "focused window")
    b = window(wm, home, paste_targets, "window under the pointer")
    xdo(home, "windowmove", "--sync", b.window_id, "600", "400")
    pointer_over(home, b)
    give_focus(wm, home, a)
    log = one_shot_dictation(wm, home, tone_model_dir, background, mode)
    assert a.wait_received(1) == [WORDS], log
    assert b.received() == [], log
    assert f"info: paste: giving the focus back to window {a.window_id}" in log, log


@under(*[m for m in MANAGERS if m != "twm"])
def test_a_cloud_one_shot_with_the_manager_stopped_presses_no_key(wm, home, paste_targets, tone_model_dir,
                                                                 background):
    """`--cloud` goes back to the window it was started over, as the other modes: with the
    manager stopped before Return that window never gets the focus back, and no key goes to the
    window under the pointer (or to none) as if pasted."""
    a = window(wm, home, paste_targets, "focused window")
    b = window(wm, home, paste_targets, "window under the pointer")
    if wm.kind != "i3":  # i3 lays the two out side by side itself
        xdo(home, "windowmove", "--sync", b.window_id, "600", "400")
    pointer_over(home, b)
    give_focus(wm, home, a)
    try:
        log = one_shot_dictation(wm, home, tone_model_dir, background, "--cloud", during=wm.freeze)
    finally:
        wm.thaw()
    assert f"warning: paste: window {a.window_id} did not get the focus within 3 s; no keys pressed\n" in log, log
    assert "warning: auto-paste failed: PasteFailed\n" in log, log
    assert xclip_get(home) == WORDS.encode(), log
    assert a.received() == [] and b.received() == [], log


def overlay_shown(home):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"], env=home.env,
                          capture_output=True, text=True, timeout=20).stdout.split()


@pytest.mark.parametrize("wm", ["lwm"], indirect=True)
def test_under_lwm_the_daemon_shows_and_closes_its_overlay_and_ends_on_a_stop_signal(wm, home, model_dir,
                                                                                   daemons):
    """The window library meets lwm as it meets the others: the overlay shows, closes on Escape,
    and a stop signal ends the daemon with its own status."""
    d = start_daemon(home, model_dir, daemons)
    listen.trigger(home, 0)
    d.wait_for("info: trigger file action: transcribe$")
    listen.record_until_read(d, 1.0)
    assert listen.wait_until(lambda: overlay_shown(home), 30), d.log()
    listen.escape_overlay(home, d, "transcribe")
    assert listen.wait_until(lambda: not overlay_shown(home), 30), d.log()
    d.proc.send_signal(signal.SIGTERM)
    assert d.proc.wait(30) == 128 + signal.SIGTERM, d.log()
