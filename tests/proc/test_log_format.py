"""Standard error carries only the log format: the messages that libasound and GLFW would print
on their own arrive as "warning: alsa: ..." and "warning: toolkit: ..." lines."""
import re
import subprocess
import time

from conftest import VY_BIN

LOG_LINE = re.compile(r"^(error|warning|info): ")


def stray_lines(text):
    return [line for line in text.splitlines() if not LOG_LINE.match(line)]


def run_listen_until(home, env, pattern, timeout=20):
    """velmoranyorn --listen until its log shows pattern; returns the whole log."""
    log_path = home.root / f"listen-{time.monotonic_ns()}.log"
    with open(log_path, "wb") as log:
        p = subprocess.Popen([VY_BIN, "--listen"], env=env, stdout=subprocess.DEVNULL, stderr=log,
                             cwd=str(home.root))
        try:
            deadline = time.monotonic() + timeout
            while pattern not in log_path.read_text(errors="replace"):
                assert p.poll() is None, log_path.read_text(errors="replace")
                assert time.monotonic() < deadline, log_path.read_text(errors="replace")
                time.sleep(0.05)
        finally:
            p.terminate()
            p.wait(10)
    return log_path.read_text(errors="replace")


def test_library_messages_without_display_and_microphone_are_log_lines(home):
    # No DISPLAY (GLFW's complaint, once with its error number glued on) and an unknown ALSA
    # device (libasound's own "ALSA lib pcm.c:...: Unknown PCM" line).
    home.write_config({"audio_device": "nosuchmic"})
    text = run_listen_until(home, home.env, "listening for trigger files and wake words")
    assert stray_lines(text) == [], text
    assert "warning: alsa: Unknown PCM nosuchmic\n" in text
    assert "warning: toolkit: X11: The DISPLAY environment variable is missing\n" in text
    assert "warning: microphone pre-open failed, will open on demand: AlsaOpenFailed" in text


def test_broken_alsa_configuration_is_reported_with_the_library_reason(home):
    home.write_config({"audio_device": "testmic"})
    (home.home / ".asoundrc").write_text("pcm.testmic { type file \n")
    text = run_listen_until(home, home.env, "listening for trigger files and wake words")
    assert stray_lines(text) == [], text
    assert re.search(r"^warning: alsa: _toplevel_:\d+:\d+:", text, re.M), text
    # A message that comes with an error code ends with the library's description of it.
    assert re.search(r"^warning: alsa: function \S+ returned error: Invalid argument$", text, re.M), text


# libasound's message is cut to 1023 bytes after it was redacted: a key that a device name
# holds across the cut leaves no piece of itself.
def test_library_message_is_cut_after_redacting(home):
    key = "sk-alsa-5e1ec7ed9a0b3c"
    home.write_config({"api_key": key, "audio_device": "x" * 1000 + key})
    text = run_listen_until(home, home.env, "listening for trigger files and wake words")
    assert stray_lines(text) == [], text
    assert re.search(r"^warning: alsa: Unknown PCM x{1000}\[redacted\]$", text, re.M), text
    assert not [key[i:i + 6] for i in range(len(key) - 5) if key[i:i + 6] in text], text


def test_settings_window_without_display(home):
    r = home.run("--settings", timeout=30)
    err = r.stderr.decode(errors="replace")
    assert stray_lines(err) == [], err
    assert "warning: toolkit: X11: The DISPLAY environment variable is missing\n" in err
