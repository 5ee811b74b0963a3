"""--snippets on a real X server: the pick list opens in front of a real X client, typing
narrows it, Enter pastes the pick into the client that had the focus and stores it again."""
import json
import subprocess
import time

import pytest

from test_listen import VY_BIN, wait_until
from conftest import BOTH_DESKTOPS  # noqa: E402


def write_snippets(home, items):
    home.data.mkdir(mode=0o700, exist_ok=True)
    with open(home.data / "snippets.jsonl", "w") as f:
        for ts, src, text in items:
            f.write(json.dumps({"ts": ts, "src": src, "text": text}) + "\n")


def start(home, *args):
    log = home.root / f"overlay-{time.monotonic_ns()}.log"
    f = open(log, "wb")
    p = subprocess.Popen([VY_BIN, *args], env=home.env,
                         stdout=subprocess.DEVNULL, stderr=f, cwd=str(home.root))
    return p, log


def wait_window(home, title, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=home.env,
                           capture_output=True, text=True)
        if r.stdout.strip():
            return r.stdout.split()[0]
        time.sleep(0.05)
    raise AssertionError(f"no window {title!r}")


def finish(p, timeout=30):
    try:
        return p.wait(timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


@BOTH_DESKTOPS
def test_typing_filters_and_enter_pastes_into_the_focused_client(home, xdisplay, paste_target):
    now = int(time.time() * 1000)
    write_snippets(home, [(now - 5000, "clipboard", "alpha one"), (now - 4000, "transcribe", "the world is wide"),
                          (now - 3000, "command", "beta two"), (now - 2000, "clipboard", "worldly matters")])
    p, log = start(home, "--snippets")
    try:
        wait_window(home, "VelmoranYorn Snippets")
        time.sleep(0.3)
        subprocess.run(["xdotool", "type", "--delay", "30", "wor"], env=home.env, check=True, timeout=30)
        time.sleep(0.3)
        # Newest first: "worldly matters", then "the world is wide".
        subprocess.run(["xdotool", "key", "Down"], env=home.env, check=True, timeout=30)
        time.sleep(0.2)
        subprocess.run(["xdotool", "key", "Return"], env=home.env, check=True, timeout=30)
        assert finish(p) == 0
    finally:
        if p.poll() is None:
            p.kill()
    text = log.read_text()
    assert "info: snippet pasted (17 bytes)" in text, text
    if "warning: snippet paste failed: " in text:
        # A machine too busy for the clipboard's read-back: the pick is left on the clipboard.
        r = subprocess.run(["timeout", "10", "xclip", "-selection", "clipboard", "-o"], env=home.env,
                           capture_output=True)
        assert r.stdout == b"the world is wide"
    else:
        assert paste_target.wait_received(1) == ["the world is wide"], text
    lines = [json.loads(x) for x in (home.data / "snippets.jsonl").read_text().splitlines()]
    assert (lines[-1]["src"], lines[-1]["text"]) == ("paste", "the world is wide")


@BOTH_DESKTOPS
def test_escape_closes_and_gives_the_focus_back(home, xdisplay, paste_target):
    p, log = start(home, "--snippets")
    wait_window(home, "VelmoranYorn Snippets")
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", "Return", "Escape"], env=home.env, check=True, timeout=30)
    assert finish(p) == 0
    assert paste_target.received() == []
    assert wait_until(paste_target.has_focus)
    assert not (home.data / "snippets.jsonl").exists()


def test_unreadable_store_opens_no_window(home):
    home.data.mkdir(mode=0o700)
    (home.data / "snippets.jsonl").mkdir()  # a folder where the file should be
    r = home.run("--snippets", timeout=30)
    assert r.returncode == 0
    assert b"error: snippets load failed: " in r.stderr
    assert b"overlay init" not in r.stderr


@pytest.mark.parametrize("mode,title", [("--snippets", "VelmoranYorn Snippets"),
                                        ("--history", "VelmoranYorn History")])
@BOTH_DESKTOPS
def test_lost_x_server_ends_the_pick_list_with_status_1(home, xdisplay, mode, title):
    items = [(1700000000, "transcribe", "kept words")]
    write_snippets(home, items)
    store = (home.data / "snippets.jsonl").read_bytes()
    p, log = start(home, mode)
    try:
        wait_window(home, title)
        time.sleep(0.3)
        xdisplay.kill_server()
        rc = finish(p, 20)
    finally:
        if p.poll() is None:
            p.kill()
    text = log.read_text()
    assert rc == 1, text
    assert text.endswith("error: X11 connection lost\n"), text
    assert "XIO" not in text
    assert (home.data / "snippets.jsonl").read_bytes() == store
