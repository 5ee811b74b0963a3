"""No paste waits without bound and none goes astray: the window to go back to is never a hidden
one or one of the program's own overlays, an activation that hangs is cut after 2 s, and when
neither the paste nor the clipboard works the log says where the text is kept."""
import os
import subprocess
import time

from conftest import Background, install_mic, record_with, tone_samples, wait_mic_read
from test_listen import base_config, daemons, key, model_dir, record_until_read, trigger, write_mic  # noqa: F401

TITLE = "VelmoranYorn"


def xdotool_recorder(home):
    """xdotool on PATH that notes each call's arguments, one line each, then runs the real one."""
    calls = home.root / "xdotool.calls"
    calls.touch()
    home.add_bin("xdotool", f'#!/bin/sh\necho "$*" >> "{calls}"\nexec /usr/bin/xdotool "$@"\n')
    return calls


def activations(calls):
    return [line for line in calls.read_text().splitlines() if line.startswith("windowactivate")]


def windows(home, title, visible=False):
    args = ["/usr/bin/xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", f"^{title}$"]
    return subprocess.run(args, env=home.env, capture_output=True, text=True).stdout.split()


def new_window(home, title, known, visible=False, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        fresh = [w for w in windows(home, title, visible) if w not in known]
        if fresh:
            return fresh[0]
        time.sleep(0.05)
    raise AssertionError(f"no new window {title!r}")


def configure_oneshot(home, tone_model_dir, pcm):
    install_mic(home, pcm)
    home.write_config({"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "testmic"})


def judge(home, driver, wid):
    """What returnWindow makes of a window id, asked by a process of this program: the test
    driver started under the program's name."""
    exe = home.root / "velmoranyorn"
    if not exe.exists():
        exe.symlink_to(driver)
    r = subprocess.run([str(exe), "return-window", wid], env=home.env, capture_output=True, timeout=30)
    return r.stdout.split(b"\n")[0].decode()


def test_return_window_keeps_only_shown_foreign_or_decorated_windows(home, xdisplay, paste_target,
                                                                     desktop_driver_bin, background, model_dir,
                                                                     daemons):
    # The settings window is ours but decorated: a window the user works in.
    background("--settings")
    sid = new_window(home, "VelmoranYorn", [], visible=True)
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: overlay prewarmed")
    d.wait_for("info: listening for hotkeys and wake words")
    parked = next(i for i in windows(home, "VelmoranYorn") if i != sid)
    cases = {
        f"{paste_target.window_id}\n": "ok",
        sid: "ok",
        parked: "absent",
        "0": "absent",
        "4194303": "absent",  # no such window: X reports BadWindow, the caller lives on
    }
    for wid, want in cases.items():
        assert judge(home, desktop_driver_bin, wid) == want, wid
    # The daemon's overlay showing the history pick list: shown, but one of ours.
    trigger(home, 4)
    d.wait_for(r"overlay (reused|init)")
    time.sleep(0.5)
    shown = windows(home, "VelmoranYorn History", visible=True)
    assert shown, d.log()
    assert judge(home, desktop_driver_bin, shown[0]) == "absent"
    # The same window asked about by another program is an ordinary undecorated window.
    r = subprocess.run([str(desktop_driver_bin), "return-window", shown[0]], env=home.env, capture_output=True,
                       timeout=30)
    assert r.stdout.startswith(b"ok\n")
    key(home, "Escape")
    d.wait_for("info: action done: history$")
    # A window that is not shown (withdrawn) is nothing to go back to.
    subprocess.run(["/usr/bin/xdotool", "windowunmap", "--sync", paste_target.window_id], env=home.env,
                   check=True, timeout=10)
    assert judge(home, desktop_driver_bin, paste_target.window_id) == "absent"


def test_oneshot_activation_that_hangs_is_cut_after_two_seconds(home, xdisplay, paste_target, tone_model_dir,
                                                               background):
    # An activation that never returns, as "windowactivate --sync" does for a window that is
    # never shown; the one-shot mode used to wait for it without a limit.
    calls = home.root / "xdotool.calls"
    home.add_bin("xdotool", f'#!/bin/sh\necho "$*" >> "{calls}"\n'
                            'if [ "$1" = windowactivate ]; then exec sleep 60; fi\nexec /usr/bin/xdotool "$@"\n')
    pcm = tone_samples("yes")
    configure_oneshot(home, tone_model_dir, pcm)
    run = background("--transcribe")
    wid = run.window(TITLE)
    run.wait_log("info: overlay warmup frame ok")
    wait_mic_read(run, len(pcm) / 4 / 16000 + 0.5)
    run.key_to(wid, "Return")
    assert run.finish(timeout=20) == 0, run.log()
    assert activations(calls) == [f"windowactivate --sync {paste_target.window_id}"]
    assert f"warning: activating window {paste_target.window_id} was cut after 2 s\n" in run.log()
    assert paste_target.wait_received(1) == ["yes"], run.log()


def test_oneshot_window_withdrawn_during_the_recording_is_not_activated(home, xdisplay, paste_target,
                                                                        tone_model_dir, background):
    # The window to go back to is judged again when the paste happens: one withdrawn meanwhile
    # used to get an activation that waited its full 2 s for nothing, with no word in the log.
    calls = xdotool_recorder(home)
    pcm = tone_samples("yes")
    configure_oneshot(home, tone_model_dir, pcm)
    run = background("--transcribe")
    wid = run.window(TITLE)
    run.wait_log("info: overlay warmup frame ok")
    subprocess.run(["/usr/bin/xdotool", "windowunmap", "--sync", paste_target.window_id], env=home.env,
                   check=True, timeout=10)
    wait_mic_read(run, len(pcm) / 4 / 16000 + 0.5)
    run.key_to(wid, "Return")
    assert run.finish(timeout=20) == 0, run.log()
    log = run.log()
    assert "info: result: yes\n" in log
    assert f"warning: window {paste_target.window_id} is no longer shown; not activating it\n" in log, log
    assert activations(calls) == [], calls.read_text()


def test_oneshot_never_goes_back_to_a_parked_overlay(home, xdisplay, paste_target, tone_model_dir, model_dir,
                                                    background, daemons):
    calls = xdotool_recorder(home)
    pcm = tone_samples("yes")
    configure_oneshot(home, tone_model_dir, pcm)
    d = daemons(home)
    d.wait_for("info: overlay prewarmed")
    d.wait_for("info: listening for hotkeys and wake words")
    overlay = windows(home, "VelmoranYorn")[0]
    # The parked overlay is made the active window, as it was after a closed pick list.
    subprocess.run(["/usr/bin/xdotool", "windowfocus", overlay], env=home.env, capture_output=True, timeout=10)
    subprocess.run(["xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW",
                    overlay], env=home.env, check=True, timeout=10)
    run = background("--transcribe")
    wid = new_window(home, TITLE, [overlay])
    run.wait_log("info: overlay warmup frame ok")
    wait_mic_read(run, len(pcm) / 4 / 16000 + 0.5)
    subprocess.run(["/usr/bin/xdotool", "windowactivate", "--sync", wid], env=home.env, capture_output=True,
                   timeout=10)
    time.sleep(0.2)
    subprocess.run(["/usr/bin/xdotool", "key", "Return"], env=home.env, check=True, timeout=10)
    assert run.finish(timeout=20) == 0, run.log()
    assert "info: result: yes" in run.log()
    assert not any(overlay in a for a in activations(calls)), calls.read_text()


def test_cancelled_dictation_without_a_focused_window_activates_nothing(home, xdisplay, model_dir, daemons):
    calls = xdotool_recorder(home)
    write_mic(home, "hi")
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: overlay prewarmed")
    d.wait_for("info: listening for hotkeys and wake words")
    trigger(home, 0)
    d.wait_for(r"trigger-to-ui-ready: -?\d+ us")
    time.sleep(0.5)
    key(home, "Escape")
    d.wait_for("info: recording cancelled")
    d.wait_for("info: action done: transcribe$")
    assert activations(calls) == [], calls.read_text()


def path_without(home, *missing):
    """A folder of links to every program on PATH except the missing ones; PATH is only it."""
    d = home.root / "path-without"
    d.mkdir()
    for folder in os.environ["PATH"].split(":"):
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            if name in missing or (d / name).exists():
                continue
            os.symlink(os.path.join(folder, name), d / name)
    return str(d)


def test_without_xclip_the_log_names_the_file_that_keeps_the_transcript(home, xdisplay, paste_target,
                                                                        tone_model_dir, background):
    pcm = tone_samples("yes")
    configure_oneshot(home, tone_model_dir, pcm)
    rc, run = record_with(background, TITLE, len(pcm) / 4 / 16000 + 1.0, "--transcribe",
                          env={"PATH": path_without(home, "xclip")})
    log = run.log()
    assert rc == 0, log
    assert "error: xclip not found on PATH: install the xclip package\n" in log
    assert "warning: paste failed: FileNotFound, copying to clipboard\n" in log
    kept = home.data / "audio-history"
    txt = next(kept.glob("*-local.txt"))
    assert f"error: clipboard copy failed too: FileNotFound; the text is kept in {txt}\n" in log
    assert txt.read_text() == "yes"


def test_daemon_without_xclip_names_the_file_that_keeps_the_transcript(home, xdisplay, paste_target, model_dir,
                                                                       daemons):
    write_mic(home, "hello world")
    home.write_config(base_config(model_dir))
    d = daemons(home, env={"PATH": path_without(home, "xclip")})
    d.wait_for("info: listening for hotkeys and wake words")
    key(home, "ctrl+shift+d")
    d.wait_for("info: hotkey trigger: transcribe")
    record_until_read(d, 4.3)
    key(home, "Return")
    d.wait_for("info: typing: hello world")
    d.wait_for("warning: paste failed: FileNotFound, falling back to clipboard only")
    txt = next((home.data / "audio-history").glob("*-transcribe.txt"))
    d.wait_for(f"error: clipboard copy failed too: FileNotFound; the text is kept in {txt}$")
    d.wait_for("info: action done: transcribe")
    assert txt.read_text() == "hello world"
    # A failed paste is never reported as complete.
    assert "info: paste complete" not in d.log()
