"""No paste waits without bound and none goes astray: the window to go back to is never a hidden
one or one of the program's own overlays, giving the focus back is bounded even while the window
manager is stopped, and when neither the paste nor the clipboard works the log says where the
text is kept."""
import os
import signal
import subprocess
import time

from conftest import Background, build_preload_shim, install_mic, record_with, tone_samples, wait_mic_read
from test_listen import base_config, daemons, key, model_dir, press_until, record_until_read, trigger, write_mic  # noqa: F401,E501

TITLE = "VelmoranYorn"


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


def wait_focus(home, wid):
    """Until the X input focus is in window wid: a key pressed then reaches it."""
    deadline = time.monotonic() + 30
    while subprocess.run(["/usr/bin/xdotool", "getwindowfocus"], env=home.env, capture_output=True,
                         text=True).stdout.strip() != wid:
        assert time.monotonic() < deadline, f"window {wid} did not get the focus"
        time.sleep(0.05)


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
    deadline = time.monotonic() + 30
    while not (shown := windows(home, "VelmoranYorn History", visible=True)):
        assert time.monotonic() < deadline, d.log()
        time.sleep(0.05)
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


def test_oneshot_with_the_window_manager_stopped_keeps_the_text_on_the_clipboard(home, xdisplay, paste_target,
                                                                                 tone_model_dir, background):
    """The window manager stops before Return and stays stopped: the window never gets the focus
    back. Going back to it and waiting for its focus share one bound; no key is pressed (it would
    reach whatever has the focus) and the words stay on the clipboard."""
    pcm = tone_samples("yes")
    configure_oneshot(home, tone_model_dir, pcm)
    run = background("--transcribe")
    wid = run.window(TITLE)
    run.wait_log("info: overlay warmup frame ok")
    wait_mic_read(run, len(pcm) / 4 / 16000 + 0.5)
    run.key_to(wid, "shift")  # once the overlay has the focus
    wait_focus(home, wid)
    wm = [p for p in xdisplay._procs if p.args[0] == "openbox"][0]
    os.kill(wm.pid, signal.SIGSTOP)
    try:
        subprocess.run(["/usr/bin/xdotool", "key", "Return"], env=home.env, check=True, timeout=10)
        assert run.finish(timeout=60) == 0, run.log()
    finally:
        os.kill(wm.pid, signal.SIGCONT)
    log = run.log()
    assert "info: result: yes\n" in log, log
    assert f"warning: paste: window {paste_target.window_id} did not get the focus within 3 s; no keys pressed\n" \
        in log, log
    assert paste_target.received() == []
    clip = subprocess.run(["timeout", "5", "xclip", "-selection", "clipboard", "-o"], env=home.env,
                          capture_output=True, timeout=20)
    assert clip.stdout == b"yes", log


def test_oneshot_window_withdrawn_during_the_recording_is_not_activated(home, xdisplay, paste_target,
                                                                        tone_model_dir, background,
                                                                        activation_requests):
    # The window to go back to is judged again when the paste happens: one withdrawn meanwhile
    # used to get an activation that waited its full 2 s for nothing, with no word in the log.
    requests = activation_requests()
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
    requests.close()
    assert paste_target.window_id not in requests.windows()


def test_oneshot_never_goes_back_to_a_parked_overlay(home, xdisplay, paste_target, tone_model_dir, model_dir,
                                                    background, daemons, activation_requests):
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
    requests = activation_requests()
    run = background("--transcribe")
    wid = new_window(home, TITLE, [overlay])
    run.wait_log("info: overlay warmup frame ok")
    wait_mic_read(run, len(pcm) / 4 / 16000 + 0.5)
    subprocess.run(["/usr/bin/xdotool", "windowactivate", "--sync", wid], env=home.env, capture_output=True,
                   timeout=10)
    wait_focus(home, wid)
    subprocess.run(["/usr/bin/xdotool", "key", "Return"], env=home.env, check=True, timeout=10)
    assert run.finish(timeout=20) == 0, run.log()
    assert "info: result: yes" in run.log()
    requests.close()
    assert overlay not in requests.windows(), requests.windows()


def test_cancelled_dictation_without_a_focused_window_activates_nothing(home, xdisplay, model_dir, daemons,
                                                                        activation_requests):
    requests = activation_requests()
    write_mic(home, "hi")
    home.write_config(base_config(model_dir))
    d = daemons(home)
    d.wait_for("info: overlay prewarmed")
    d.wait_for("info: listening for hotkeys and wake words")
    trigger(home, 0)
    d.wait_for(r"trigger-to-ui-ready: -?\d+ us")
    press_until(home, d, "Escape", "info: recording cancelled")
    d.wait_for("info: action done: transcribe$")
    requests.close()
    # The overlay may ask for its own activation; nothing else is asked for.
    overlays = windows(home, TITLE)
    assert [w for w in requests.windows() if w not in overlays] == [], (requests.windows(), overlays)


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


def no_paste_env(home, tmp_path):
    """A paste that cannot offer its words (no descriptors for the socket to its clipboard
    holder) and a copy that cannot run (no xclip)."""
    shim = build_preload_shim("no_socketpair.c", tmp_path)
    return {"PATH": path_without(home, "xclip"), "LD_PRELOAD": str(shim),
            "ASAN_OPTIONS": f"{home.env.get('ASAN_OPTIONS', '')}:verify_asan_link_order=0"}


def test_without_xclip_the_log_names_the_file_that_keeps_the_transcript(home, xdisplay, paste_target,
                                                                        tone_model_dir, background, tmp_path):
    pcm = tone_samples("yes")
    configure_oneshot(home, tone_model_dir, pcm)
    rc, run = record_with(background, TITLE, len(pcm) / 4 / 16000 + 1.0, "--transcribe",
                          env=no_paste_env(home, tmp_path))
    log = run.log()
    assert rc == 0, log
    assert "error: xclip not found on PATH: install the xclip package\n" in log
    assert "warning: paste failed: ProcessFdQuotaExceeded, copying to clipboard\n" in log
    kept = home.data / "audio-history"
    txt = next(kept.glob("*-local.txt"))
    assert f"error: clipboard copy failed too: FileNotFound; the text is kept in {txt}\n" in log
    assert txt.read_text() == "yes"


def test_daemon_without_xclip_names_the_file_that_keeps_the_transcript(home, xdisplay, paste_target, model_dir,
                                                                       daemons, tmp_path):
    write_mic(home, "hello world")
    home.write_config(base_config(model_dir))
    d = daemons(home, env=no_paste_env(home, tmp_path))
    d.wait_for("info: listening for hotkeys and wake words")
    key(home, "ctrl+shift+d")
    d.wait_for("info: hotkey trigger: transcribe")
    record_until_read(d, 4.3)
    key(home, "Return")
    d.wait_for("info: typing: hello world")
    d.wait_for("warning: paste failed: ProcessFdQuotaExceeded, falling back to clipboard only")
    txt = next((home.data / "audio-history").glob("*-transcribe.txt"))
    d.wait_for(f"error: clipboard copy failed too: FileNotFound; the text is kept in {txt}$")
    d.wait_for("info: action done: transcribe")
    assert txt.read_text() == "hello world"
    # A failed paste is never reported as complete.
    assert "info: paste complete" not in d.log()
