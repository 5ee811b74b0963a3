"""--selftest on this machine: a real X display with a window manager and a focused window,
real xclip and xdotool, the real ALSA file device, and the loopback cloud stand-in."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, VY_BIN, install_mic, xclip_get
from test_listen_bounds import UserTree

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


# What PATH holds, folder by folder, before the folder of the other tools the self-test runs, and
# whether xdotool is then missing ("missing"), runs ("runs") or is there but may not be run
# ("refused"). The self-test runs as a user who may not enter the folder "shut", which holds an
# xdotool: what lies behind it is unknown to that user, as it is to a shell.
XDOTOOL_ON_PATH = {
    "a folder of its name": ("folder", "missing"),
    "a link to a folder": ("link-to-folder", "missing"),
    "a dangling link after a shut folder": ("shut:dangling", "missing"),
    "a link to a folder, then the real one": ("link-to-folder:real", "runs"),
    "a dangling link after a shut folder, then the real one": ("shut:dangling:real", "runs"),
    # The tool is there, but not one this user may run: a refusal, not a tool to install.
    "a file without execute permission": ("not-executable", "refused"),
    "a link into the shut folder": ("link-into-shut", "refused"),
}


@pytest.mark.parametrize("case", list(XDOTOOL_ON_PATH))
def test_xdotool_is_named_missing_only_where_no_path_entry_is_it(home, xdisplay, paste_target, case):
    folders, outcome = XDOTOOL_ON_PATH[case]
    as_root = os.geteuid() == 0
    setpriv = shutil.which("setpriv")
    if as_root and not setpriv:
        pytest.skip("root enters every folder and setpriv is missing to run the self-test as another user")
    tree = UserTree(home)
    # Open to all, so that the other user can read PATH's folders (pytest's are closed to others).
    base = Path(tempfile.mkdtemp(prefix="vy-xdotool-path-", dir="/tmp"))
    try:
        os.chmod(base, 0o755)
        for name in ("tools", "shut", "folder", "link-to-folder", "dangling", "real", "not-executable",
                     "link-into-shut"):
            (base / name).mkdir(mode=0o755)
        # Only the tools the self-test runs besides xdotool: the real PATH holds xdotool too.
        for tool in ("timeout", "xclip"):
            (base / "tools" / tool).symlink_to(shutil.which(tool))
        (base / "real" / "xdotool").symlink_to(shutil.which("xdotool"))
        (base / "shut" / "xdotool").symlink_to(shutil.which("xdotool"))
        (base / "folder" / "xdotool").mkdir()
        (base / "link-to-folder" / "xdotool").symlink_to(base / "tools")
        (base / "dangling" / "xdotool").symlink_to(base / "nothing-here")
        (base / "not-executable" / "xdotool").write_text("#!/bin/sh\necho 1\n")
        (base / "not-executable" / "xdotool").chmod(0o644)
        (base / "link-into-shut" / "xdotool").symlink_to(base / "shut" / "xdotool")
        (tree.data / "config.json").write_text(json.dumps({"audio_device": "no-such-pcm"}))
        tree.give(tree.data / "config.json")
        # Root enters every folder: it runs the program as nobody, for whom root's 0700 is shut.
        (base / "shut").chmod(0o700 if as_root else 0o000)
        prefix = (setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups") if as_root else ()
        path = ":".join(str(base / d) for d in [*folders.split(":"), "tools"])
        r = subprocess.run([*prefix, VY_BIN, "--selftest"], env=dict(tree.env, PATH=path),
                           capture_output=True, timeout=60, cwd=str(base))
    finally:
        (base / "shut").chmod(0o700)
        shutil.rmtree(base)
        tree.cleanup()
    err = r.stderr.decode()
    assert r.returncode == 0, err
    lines = err.splitlines()
    hint = "error: xdotool not found on PATH: install the xdotool package"
    assert lines.count(hint) == (1 if outcome == "missing" else 0), err
    window = lines[lines.index("info: [2] xdotool") + 1:lines.index("info: [3] Clipboard")]
    if outcome == "runs":
        assert window == [f"info:   active window: {paste_target.window_id} OK"], err
    else:
        assert window[-1] == "info:   FAIL: cannot get active window", err
