"""--selftest on this machine: a real X display with a window manager and a focused window,
real xclip and xdotool, the real ALSA file device, and the loopback cloud stand-in."""
import sys

from conftest import SOURCE_DIR, install_mic, xclip_get

sys.path.insert(0, str(SOURCE_DIR / "tests"))
from cloud_service import CloudService  # noqa: E402

KEY = "k" * 40


def test_everything_present_passes_all_six(home, xdisplay, paste_target):
    install_mic(home, b"")
    with CloudService({"/transcribe": {"do": "text", "text": "x" * 100}}) as svc:
        home.write_config({"api_url": svc.url, "api_key": KEY, "audio_device": "testmic", "mode": "cloud"})
        r = home.run("-S")
        assert r.returncode == 0 and r.stdout == b""
        err = r.stderr.decode()
        assert KEY[:8] not in err
        assert err == (
            "info: \n=== VelmoranYorn Self-Test ===\n\n"
            "info: [1] Config\n"
            f"info:   api_url: {svc.url}\n"
            "info:   mode: cloud\n"
            "info:   api_key: set (40 chars) OK\n"
            "info: [2] xdotool\n"
            f"info:   active window: {paste_target.window_id} OK\n"
            "info: [3] Clipboard\n"
            "info:   write+read: OK\n"
            "info: [4] Audio capture\n"
            "info:   device init: OK\n"
            "info: [5] API transcribe\n"
            f"info:   posting 64000 bytes to {svc.url}/transcribe...\n"
            f"info: POST {svc.url}/transcribe (16058 bytes streamed via curl, timeout=45s)\n"
            f"info:   response: \"{'x' * 60}\" OK\n"
            "info: [6] Paste mechanism\n"
            "info:   clipboard set+verify: OK\n"
            "info:   (skipping ctrl+v - would paste into terminal)\n"
            "info: === Results: 6 passed, 0 failed ===\n"), err
        # One second of 16000 samples, one mu-law byte each, behind the 58-byte header.
        assert svc.requests[0]["body_len"] == 16058
        assert xclip_get(home) == b"VELMORANYORN_PASTE_TEST"
        assert paste_target.pastes() == []


def test_no_key_and_a_clipboard_that_adds_a_line_feed(home, xdisplay, paste_target):
    install_mic(home, b"")
    home.write_config({"audio_device": "testmic"})
    # A reader that adds a line feed: both read-backs differ from what was written.
    home.add_bin("xclip", '#!/bin/sh\nfor a in "$@"; do [ "$a" = -o ] && { /usr/bin/xclip "$@"; r=$?; '
                          'echo; exit $r; }; done\nexec /usr/bin/xclip "$@"\n')
    r = home.run("--selftest")
    assert r.returncode == 0
    lines = r.stderr.decode().splitlines()
    assert "info:   api_key: MISSING - FAIL" in lines
    assert "error:   FAIL: clipboard mismatch got 25 bytes" in lines
    assert "info:   SKIP: no api_key" in lines
    assert "info:   FAIL: clipboard content mismatch after set" in lines
    assert lines[-1] == "info: === Results: 2 passed, 3 failed ==="


def test_without_a_display_or_microphone(home):
    home.write_config({"audio_device": "no-such-pcm"})
    r = home.run("--selftest")
    assert r.returncode == 0
    lines = r.stderr.decode().splitlines()
    assert "warning: alsa: Unknown PCM no-such-pcm" in lines
    assert "info:   FAIL: cannot get active window" in lines
    assert any(l.startswith("error:   FAIL: write: ") for l in lines), lines
    assert "error:   FAIL: AlsaOpenFailed" in lines
    assert lines[-3:] == ["info: [6] Paste mechanism", lines[-2], "info: === Results: 0 passed, 5 failed ==="]
    assert lines[-2].startswith("error:   FAIL: clipboard set: ")


# The line that shows the start of the service's answer cuts it after redacting it: a key the
# answer quotes across the cut leaves no piece of itself in the log.
def test_response_line_shows_no_piece_of_a_key_across_its_cut(home):
    key = "sk-selftest-4e1d9c7b2a/0f8+e63=="
    for at in (45, 55, 59):
        with CloudService({"/transcribe": {"do": "text", "text": "x" * at + key + " after"}}) as svc:
            home.write_config({"api_url": svc.url, "api_key": key, "audio_device": "no-such-pcm"})
            r = home.run("--selftest")
            err = r.stderr.decode()
            assert r.returncode == 0, err
            shown = ("x" * at + "[redacted] after")[:60]
            assert f'info:   response: "{shown}" OK' in err.splitlines(), err
            assert not [key[i:i + 6] for i in range(len(key) - 5) if key[i:i + 6] in err], err


# A key that no request would send (a control character inside it) fails the configuration
# check instead of passing it, and the transcription check says why once, without retrying.
def test_a_key_that_cannot_be_sent_fails_the_config_check(home):
    with CloudService() as svc:
        home.write_config({"api_url": svc.url, "api_key": "sk-selftest-4e1d\u00859c7b2a", "audio_device": "no-such-pcm"})
        r = home.run("--selftest")
    lines = r.stderr.decode().splitlines()
    assert r.returncode == 0, lines
    assert "info:   api_key: set, but it holds a control character (U+0085) - FAIL" in lines, lines
    assert [l for l in lines if "not sent" in l] == ["error: the API key holds a control character (U+0085): not sent"]
    assert svc.requests == []
