"""--history on a real X server: the newest captures with their transcripts; Down then C
copies the second one's transcript to the clipboard as another client reads it."""
import subprocess
import time

from test_snippets_overlay import finish, start, wait_window
from test_listen import wait_until
from conftest import BOTH_DESKTOPS  # noqa: E402


@BOTH_DESKTOPS
def test_down_then_c_copies_a_transcript(home, xdisplay, paste_target):
    hist = home.data / "audio-history"
    hist.mkdir(parents=True)
    for base, text in [("1700000000000000001-transcribe", "older words"),
                       ("1700000000000000002-command", "copied result text"),
                       ("1700000000000000003-transcribe", None)]:
        (hist / f"{base}.wav").write_bytes(b"RIFF")
        if text is not None:
            (hist / f"{base}.txt").write_text(text)
    p, log = start(home, "--history")
    try:
        wait_window(home, "VelmoranYorn History")
        time.sleep(0.3)
        # The newest has no transcript: C does nothing there.
        subprocess.run(["xdotool", "key", "c"], env=home.env, check=True, timeout=30)
        time.sleep(0.3)
        assert p.poll() is None
        subprocess.run(["xdotool", "key", "Down"], env=home.env, check=True, timeout=30)
        time.sleep(0.2)
        subprocess.run(["xdotool", "key", "c"], env=home.env, check=True, timeout=30)
        assert finish(p) == 0
    finally:
        if p.poll() is None:
            p.kill()
    text = log.read_text()
    assert "info: history copied to clipboard (18 bytes)" in text, text
    r = subprocess.run(["timeout", "5", "xclip", "-selection", "clipboard", "-o"], env=home.env, capture_output=True)
    assert r.stdout == b"copied result text"
    assert wait_until(paste_target.has_focus)


@BOTH_DESKTOPS
def test_clipboard_failure_is_the_mode_error(home, xdisplay):
    hist = home.data / "audio-history"
    hist.mkdir(parents=True)
    (hist / "1700000000000000001-transcribe.txt").write_text("words")
    home.add_bin("xclip", "#!/bin/sh\nexit 3\n")
    p, log = start(home, "--history")
    wait_window(home, "VelmoranYorn History")
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", "Return"], env=home.env, check=True, timeout=30)
    assert finish(p) == 1
    assert "error: ClipboardWriteFailed" in log.read_text()
