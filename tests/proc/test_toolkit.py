"""The window layer's real path on Xvfb: every primitive rasterised where it should be, real
keyboard, mouse and wheel input through the X server, full screen and the minimum size."""
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import set_auto_repeat

BUILD_DIR = Path(os.environ.get("VY_BUILD_DIR") or Path(__file__).resolve().parents[2] / "build")
DEMO = BUILD_DIR / "tests" / "tools" / "overlay_demo"


def run(home, *args):
    r = subprocess.run(list(args), env=home.env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, f"{args}: {r.stderr}"
    return r.stdout


@pytest.fixture
def shapes(home, xdisplay):
    assert DEMO.exists(), f"test tool missing: {DEMO}"
    log_path = home.tmp / "shapes.log"
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([str(DEMO), "shapes"], env=home.env, stdout=subprocess.DEVNULL, stderr=log)

    class Handle:
        def log(self):
            return log_path.read_text(errors="replace")

        def wait_for(self, pattern, timeout=15):
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                m = re.search(pattern, self.log())
                if m:
                    return m
                assert proc.poll() is None, f"demo ended early:\n{self.log()}"
                time.sleep(0.02)
            raise AssertionError(f"timed out waiting for {pattern!r}:\n{self.log()}")

        def wait_count(self, text, n, timeout=20):
            """Waits until text is in the log n times; whether it got there."""
            deadline = time.monotonic() + timeout
            while self.log().count(text) < n and time.monotonic() < deadline:
                time.sleep(0.05)
            return self.log().count(text) >= n

    h = Handle()
    h.proc = proc
    try:
        h.wait_for(r"shapes shown")
        out = run(home, "xdotool", "search", "--name", "^VelmoranYorn Shapes$")
        h.wid = int(out.split()[0])
        run(home, "xdotool", "windowactivate", "--sync", str(h.wid))
        yield h
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


def geometry(home, wid):
    out = run(home, "xwininfo", "-id", str(wid))
    get = lambda k: int(re.search(rf"{k}:\s+(-?\d+)", out).group(1))
    return get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")


def near(px, want, tol=30):
    return all(abs(a - b) <= tol for a, b in zip(px, want))


def test_primitives_land_where_drawn(home, shapes):
    ox, oy, w, h = geometry(home, shapes.wid)
    assert (w, h) == (640, 400)
    assert "=1024,1024" in run(home, "xprop", "-id", str(shapes.wid), "-f", "_NET_WM_ICON", "32c", "=$0,$1\n",
                               "_NET_WM_ICON")
    time.sleep(0.2)
    shot = home.tmp / "shapes.png"
    run(home, "import", "-window", "root", str(shot))
    from PIL import Image
    img = Image.open(shot).convert("RGB")
    px = lambda x, y: img.getpixel((ox + x, oy + y))
    checks = [
        ((70, 50), (255, 0, 0), "filled rectangle"),
        ((142, 50), (0, 255, 0), "outline, inside the rectangle"),
        ((190, 50), (0, 0, 0), "outline's hollow"),
        ((310, 50), (0, 0, 255), "rounded rectangle"),
        ((261, 21), (0, 0, 0), "rounded corner left out"),
        ((380 + 50, 22), (255, 255, 0), "rounded outline top edge"),
        ((430, 50), (0, 0, 0), "rounded outline's hollow"),
        ((120, 120), (0, 255, 255), "thick line"),
        ((120, 126), (0, 0, 0), "beyond the line's thickness"),
        ((300, 140), (255, 0, 255), "circle"),
        ((420, 140), (0, 0, 0), "ring's hole"),
        ((445, 140), (255, 255, 255), "ring"),
        ((40, 220), (255, 128, 0), "triangle"),
        ((110, 290), (0, 0, 0), "outside the triangle"),
        ((172, 212), (255, 0, 0), "texture, top-left texel"),
        ((228, 268), (255, 255, 255), "texture, bottom-right texel"),
        ((120, 340), (128, 0, 0), "alpha blending"),
    ]
    bad = [(what, px(*at), want) for at, want, what in checks if not near(px(*at), want)]
    assert not bad, bad
    text = sum(1 for x in range(260, 420) for y in range(220, 256) if sum(px(x, y)) > 600)
    assert text > 100, "TTF text drawn"
    default = sum(1 for x in range(260, 420) for y in range(270, 294) if sum(px(x, y)) > 400)
    assert default > 50, "built-in font drawn"


def test_real_keyboard_mouse_and_wheel_input(home, shapes):
    ox, oy, _, _ = geometry(home, shapes.wid)
    run(home, "xdotool", "type", "--delay", "30", "hi")
    shapes.wait_for(r"typed 104")
    shapes.wait_for(r"typed 105")
    # A typed line feed arrives on the Linefeed key, which the window library does not know: it
    # is Return, as a typed tab is Tab.
    run(home, "xdotool", "type", "--delay", "30", "a\nb\tc")
    shapes.wait_for(r"typed 99")
    assert shapes.log().count("key enter pressed") == 1, shapes.log()
    assert shapes.log().count("key tab pressed") == 1, shapes.log()
    run(home, "xdotool", "mousemove", str(ox + 50), str(oy + 60), "click", "1")
    shapes.wait_for(r"click 50 60")
    run(home, "xdotool", "click", "5")
    shapes.wait_for(r"wheel -1")
    # The exit key is switched off in this window: Escape is only a key.
    run(home, "xdotool", "key", "Escape")
    shapes.wait_for(r"escape pressed, close 0")
    # A held key is one press however long the server repeats it (typed characters repeat).
    set_auto_repeat(home.env["DISPLAY"], 250, 50)
    before = shapes.log().count("key h pressed")
    typed = shapes.log().count("typed 104")
    run(home, "xdotool", "keydown", "h")
    repeated = shapes.wait_count("typed 104", typed + 3)
    run(home, "xdotool", "keyup", "h")
    assert repeated, "the server repeated the key meanwhile"
    # Every event before it has been taken once a later key arrives.
    escapes = shapes.log().count("escape pressed")
    run(home, "xdotool", "key", "Escape")
    shapes.wait_count("escape pressed", escapes + 1)
    assert shapes.log().count("key h pressed") == before + 1
    run(home, "xdotool", "key", "q")
    assert shapes.proc.wait(10) == 0


def test_fullscreen_monitor_and_minimum_size(home, shapes):
    assert "monitor 1280x800" in shapes.log()
    run(home, "xdotool", "key", "f")
    shapes.wait_for(r"fullscreen on 1280x800")
    time.sleep(0.3)
    assert geometry(home, shapes.wid)[2:] == (1280, 800)
    run(home, "xdotool", "key", "f")
    shapes.wait_for(r"fullscreen off 640x400")
    time.sleep(0.3)
    assert geometry(home, shapes.wid)[2:] == (640, 400)
    # The window manager may not shrink it below its minimum size.
    run(home, "xdotool", "windowsize", "--sync", str(shapes.wid), "100", "100")
    time.sleep(0.3)
    _, _, w, h = geometry(home, shapes.wid)
    assert w >= 320 and h >= 200, (w, h)
    run(home, "xdotool", "windowsize", str(shapes.wid), "500", "300")
    deadline = time.monotonic() + 5
    while geometry(home, shapes.wid)[2:] != (500, 300) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert geometry(home, shapes.wid)[2:] == (500, 300), "resizable"


def test_real_back_end_skips_equal_frames(home, xdisplay):
    """The window layer's present logic on a real X server (unit tests that need DISPLAY): equal
    frames skipped, unseen windows not drawn, small changes drawn in part with the right pixels."""
    unit = BUILD_DIR / "unit_tests"
    r = subprocess.run([str(unit), "--gtest_filter=ToolkitPresent.*"], env=home.env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[  PASSED  ] 4 tests." in r.stdout, r.stdout
    assert "SKIPPED" not in r.stdout, r.stdout
