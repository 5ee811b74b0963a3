"""The overlays on a real X server (Xvfb + openbox), driven by the test-only overlay_demo:
window properties, the persistent window's parking and reuse, the compositor probe, the X
error handler, and screenshots of the recording and command overlays."""
import os
import re
import subprocess
import time
from pathlib import Path

import pytest
from conftest import BOTH_DESKTOPS, Figures  # noqa: E402

BUILD_DIR = Path(os.environ.get("VY_BUILD_DIR") or Path(__file__).resolve().parents[2] / "build")
DEMO = BUILD_DIR / "tests" / "tools" / "overlay_demo"
XPROP = "/usr/bin/xprop"  # the real one, also when a stand-in is first on PATH


class Demo:
    """overlay_demo running in the background with its log in a file."""

    def __init__(self, home, *args, env=None):
        self.home = home
        self.log_path = home.tmp / f"demo-{time.monotonic_ns()}.log"
        self.sync = home.tmp / f"sync-{time.monotonic_ns()}"
        self.sync.mkdir()
        e = dict(home.env, VY_DEMO_SYNC=str(self.sync))
        if env:
            e.update(env)
        self.env = e
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([str(DEMO), *args], env=e, stdout=subprocess.PIPE,
                                     stderr=self._log, cwd=str(home.root))

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_for(self, pattern, timeout=60):
        # A window's first frame under the sanitizers on a busy machine takes more than 20 s.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, self.log())
            if m:
                return m
            if self.proc.poll() is not None:
                m = re.search(pattern, self.log())
                if m:
                    return m
                raise AssertionError(f"demo ended ({self.proc.returncode}) before {pattern!r}:\n{self.log()}")
            time.sleep(0.02)
        raise AssertionError(f"timed out waiting for {pattern!r}:\n{self.log()}")

    def go(self, name):
        (self.sync / name).touch()

    def finish(self, timeout=120):
        try:
            self.proc.wait(timeout)
        finally:
            self.stop()
        return self.proc.returncode

    def stop(self):
        if self._log.closed:
            return
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        assert self.proc.stdout.read() == b"", "nothing may go to standard output"
        self.proc.stdout.close()
        self._log.close()


@pytest.fixture
def demo_bin():
    assert DEMO.exists(), f"test tool missing: {DEMO}"
    return DEMO


def x(home, *args, check=True):
    r = subprocess.run(list(args), env=home.env, capture_output=True, text=True, timeout=30)
    if check:
        assert r.returncode == 0, f"{args}: {r.stderr}"
    return r.stdout


def find_window(home, title, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = subprocess.run(["xdotool", "search", "--name", f"^{re.escape(title)}$"], env=home.env,
                           capture_output=True, text=True)
        ids = r.stdout.split()
        if ids:
            return int(ids[0])
        time.sleep(0.05)
    raise AssertionError(f"no window titled {title!r}")


def wininfo(home, wid):
    # xwininfo walks up from the window to the root: a frame the window manager destroys during
    # that walk (it unparents the window as it unmaps it) fails the query, and the next one sees
    # the window's new place. Only the window's own loss is an error.
    for _ in range(50):
        r = subprocess.run(["xwininfo", "-id", str(wid)], env=home.env, capture_output=True, text=True, timeout=30)
        bad = re.search(r"Bad Window: (0x[0-9a-f]+)", r.stderr)
        if r.returncode == 0 or not bad or int(bad.group(1), 16) == wid:
            break
    assert r.returncode == 0, f"xwininfo -id {wid}: {r.stderr}"
    out = r.stdout
    info = {}
    for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height", "Depth", "Map State"):
        m = re.search(rf"{key}:\s+(\S+)", out)
        info[key] = m.group(1) if m else None
    return info


def wait_map_state(home, wid, state, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if wininfo(home, wid)["Map State"] == state:
            return
        time.sleep(0.02)
    raise AssertionError(f"window never {state}: {wininfo(home, wid)}")


def prop(home, wid, name, fmt=None):
    args = [XPROP, "-id", str(wid)]
    if fmt:
        args += ["-f", name, fmt[0], fmt[1]]
    return x(home, *args, name)


# An icon property's width and height and two of its first pixels (xprop reads no further).
ICON_HEAD = ("32c", "=$0,$1,$62,$63\n")


def icon_head(home, wid, name):
    """ICON_HEAD of the property, "" when the window has none by that name or it is empty."""
    out = prop(home, wid, name, ICON_HEAD)
    return out[out.index("="):].strip() if re.search(r"=\d", out) else ""


def wait_icon(home, wid, name, want, timeout=10):
    deadline = time.monotonic() + timeout
    while (got := icon_head(home, wid, name)) != want and time.monotonic() < deadline:
        time.sleep(0.02)
    assert got == want, (name, got, want)


def active_window(home):
    r = subprocess.run(["xdotool", "getactivewindow"], env=home.env, capture_output=True, text=True)
    return int(r.stdout.strip()) if r.returncode == 0 and r.stdout.strip() else None


def screenshot(home, name):
    path = home.tmp / name
    x(home, "import", "-window", "root", str(path))
    from PIL import Image
    return Image.open(path).convert("RGB")


def near(px, want, tol=40):
    return all(abs(a - b) <= tol for a, b in zip(px, want))


def send_key(home, key):
    x(home, "xdotool", "key", key)


@BOTH_DESKTOPS
def test_recording_overlay_window_and_screenshot(home, xdisplay, demo_bin):
    d = Demo(home, "record", "testmic")
    try:
        d.wait_for(r"info: demo: recording shown")
        wid = find_window(home, "VelmoranYorn")
        info = wininfo(home, wid)
        # Centred on the 1280 x 800 screen.
        assert (info["Width"], info["Height"]) == ("420", "130")
        assert (info["Absolute upper-left X"], info["Absolute upper-left Y"]) == ("430", "335")
        assert info["Map State"] == "IsViewable"
        assert "_NET_WM_STATE_ABOVE" in prop(home, wid, "_NET_WM_STATE")
        # Undecorated: Motif hints with the decorations flag and no decorations.
        assert re.search(r"=\s*0x2, 0x0, 0x0", prop(home, wid, "_MOTIF_WM_HINTS"))
        assert '"VelmoranYorn"' in prop(home, wid, "_NET_WM_NAME")
        assert "=1024,1024" in prop(home, wid, "_NET_WM_ICON", ("32c", "=$0,$1\n"))
        deadline = time.monotonic() + 5
        while active_window(home) != wid and time.monotonic() < deadline:
            time.sleep(0.05)
        assert active_window(home) == wid
        time.sleep(0.5)  # let the tone swell in the bars
        img = screenshot(home, "recording.png")
        ox, oy = 430, 335
        panel = img.getpixel((ox + 300, oy + 100))
        if xdisplay.desktop == "xcompmgr":
            # Composited: the panel (alpha 235) lets a little of what is below shine through.
            assert all(c * 235 // 255 - 3 <= p <= c * 235 // 255 + 20 + 3 for p, c in zip(panel, (26, 26, 38))), panel
        else:
            assert near(panel, (26, 26, 38), 6), panel  # opaque panel
        assert near(img.getpixel((ox + 3, oy + 60)), (240, 240, 240), 20)   # border
        assert near(img.getpixel((ox + 24, oy + 22)), (255, 77, 77), 30)    # recording dot
        # Every bar crosses the centre line y 65; first and last in the gradient's colours.
        first = img.getpixel((ox + 25 + 3, oy + 65))
        last = img.getpixel((ox + int(25 + 9.3 * 39) + 3, oy + 65))
        assert near(first, (77, 204, 255), 25), first
        assert near(last, (126, 104, 255), 25), last
        tall = sum(1 for i in range(40)
                   if near(img.getpixel((ox + int(25 + 9.3 * i) + 3, oy + 45)), (100, 150, 255), 80))
        assert tall >= 3, "a loud tone shows as tall bars"
        # Title text: light pixels right of the dot.
        light = sum(1 for px in range(ox + 36, ox + 130) for py in range(oy + 16, oy + 34)
                    if sum(img.getpixel((px, py))) > 500)
        assert light > 40
        send_key(home, "Return")
        d.wait_for(r"info: demo: result done samples \d+")
        assert d.finish() == 0
    finally:
        d.stop()


@BOTH_DESKTOPS
def test_escape_cancels_recording(home, xdisplay, demo_bin):
    d = Demo(home, "record")
    try:
        d.wait_for(r"recording shown")
        wid = find_window(home, "VelmoranYorn")
        x(home, "xdotool", "windowactivate", "--sync", str(wid))
        send_key(home, "Escape")
        d.wait_for(r"info: demo: result cancelled")
        assert d.finish() == 0
    finally:
        d.stop()


@BOTH_DESKTOPS
def test_command_overlay_screenshot_with_wrapped_preview(home, xdisplay, demo_bin):
    text = "Please rewrite this paragraph:\nIt has line breaks\tand tabs, and it is long enough " \
           "to fill all three lines of the preview box, which holds 174 bytes at most. " \
           "Anything after that is not shown at all."
    d = Demo(home, "command", text)
    try:
        d.wait_for(r"command shown")
        wid = find_window(home, "VelmoranYorn Command")
        info = wininfo(home, wid)
        assert (info["Width"], info["Height"]) == ("420", "220")
        assert (info["Absolute upper-left X"], info["Absolute upper-left Y"]) == ("430", "290")
        time.sleep(0.4)
        img = screenshot(home, "command.png")
        ox, oy = 430, 290
        assert near(img.getpixel((ox + 400, oy + 76)), (18, 18, 28), 6)    # preview fill
        assert near(img.getpixel((ox + 14, oy + 50)), (160, 160, 170), 25)  # preview border
        assert near(img.getpixel((ox + 200, oy + 88)), (160, 160, 170), 25)  # separator

        def text_pixels(x0, x1, y0, y1):
            return sum(1 for px in range(ox + x0, ox + x1) for py in range(oy + y0, oy + y1)
                       if sum(img.getpixel((px, py))) > 300)
        # Three preview lines, each with text.
        for top in (34, 48, 62):
            assert text_pixels(20, 400, top, top + 13) > 30, f"preview line at {top}"
        orange = sum(1 for px in range(ox + 36, ox + 170) for py in range(oy + 98, oy + 116)
                     if near(img.getpixel((px, py)), (255, 92, 0), 60))
        assert orange > 20, "orange 'Voice Command:' title while recording"
        send_key(home, "KP_Enter")
        d.wait_for(r"info: demo: result done")
        assert d.finish() == 0
    finally:
        d.stop()


# Milliseconds the spinner ran, for the timing tests: ended by Escape during 3 s of work, ended by
# the done flag of 0.7 s of work, and ended by the server's loss during 8 s of work.
SPINNER_ESCAPED = Figures("spinner ended by Escape")
SPINNER_DONE = Figures("spinner ended by its work")
SPINNER_AFTER_LOSS = Figures("spinner that lost its server")


@BOTH_DESKTOPS
@pytest.mark.parametrize("escape", [False, True])
def test_spinner_ends_on_done_flag_or_escape(home, xdisplay, demo_bin, escape):
    figures = SPINNER_ESCAPED if escape else SPINNER_DONE
    figures.ran()
    d = Demo(home, "spinner", "3000" if escape else "700")
    try:
        d.wait_for(r"spinner shown")
        if escape:
            wid = find_window(home, "VelmoranYorn")
            x(home, "xdotool", "windowactivate", "--sync", str(wid))
            send_key(home, "Escape")
            m = d.wait_for(r"spinner ended after (\d+) ms, done=(\d)")
            # Escape ended it before the work behind it.
            assert m.group(2) == "0"
        else:
            m = d.wait_for(r"spinner ended after (\d+) ms, done=(\d)")
            assert m.group(2) == "1"
        figures.append(int(m.group(1)))
        assert d.finish() == 0
    finally:
        d.stop()


@pytest.mark.timing
def test_spinner_ends_within_2_9_s_of_escape_and_not_before_its_work():
    assert all(ms < 2900 for ms in SPINNER_ESCAPED.read()), SPINNER_ESCAPED
    assert all(ms >= 600 for ms in SPINNER_DONE.read()), SPINNER_DONE


@BOTH_DESKTOPS
def test_spinner_ends_when_the_x_server_goes_away(home, xdisplay, demo_bin):
    """The spinner's window loses its server: the spinner returns at once (the work behind it
    goes on), and closing the dead window ends nothing else."""
    SPINNER_AFTER_LOSS.ran()
    d = Demo(home, "spinner", "8000")
    try:
        d.wait_for(r"spinner shown")
        time.sleep(0.3)
        xdisplay.kill_server()
        m = d.wait_for(r"spinner ended after (\d+) ms, done=(\d)")
        # Ended before the work behind it (8 s) was done; how soon is for the timing test.
        assert m.group(2) == "0"
        SPINNER_AFTER_LOSS.append(int(m.group(1)))
        assert d.finish() == 0, d.log()
    finally:
        d.stop()


@pytest.mark.timing
def test_spinner_ends_within_7_s_of_an_8_s_wait_when_the_server_goes_away():
    assert all(ms < 7000 for ms in SPINNER_AFTER_LOSS.read()), SPINNER_AFTER_LOSS


def pointer_window(home, px, py):
    x(home, "xdotool", "mousemove", str(px), str(py))
    out = x(home, "xdotool", "getmouselocation", "--shell")
    return int(re.search(r"WINDOW=(\d+)", out).group(1))


def frame_of(home, wid):
    out = x(home, "xwininfo", "-tree", "-id", str(wid))
    return int(re.search(r"Parent window id: (0x[0-9a-f]+)", out).group(1), 16)


def xprop_standin(home, supported, compositor):
    """A stand-in xprop on PATH answering the probe's two questions and logging each call."""
    calls = home.tmp / "xprop-calls"
    supported_line = "_NET_SUPPORTED(ATOM) = _NET_WM_STATE, _NET_WM_WINDOW_OPACITY" if supported \
        else "_NET_SUPPORTED(ATOM) = _NET_WM_STATE"
    cm_line = "_NET_WM_CM_S0(WINDOW): window id # 0x400001" if compositor \
        else "_NET_WM_CM_S0:  no such atom on any window."
    home.add_bin("xprop", f"""#!/bin/sh
echo "$*" >> "{calls}"
case "$*" in
  *_NET_SUPPORTED*) echo "{supported_line}" ;;
  *_NET_WM_CM_S0*) echo "{cm_line}" ;;
esac
""")
    return calls


@BOTH_DESKTOPS
@pytest.mark.parametrize("standin", [None, "opacity-only", "compositor"])
def test_persistent_window_parks_reveals_and_survives_escape(home, xdisplay, demo_bin, standin):
    """Without a compositor the parked window is unmapped (also when the window manager lists
    window opacity, since opacity 0 would not hide it); with one it stays mapped, fully
    transparent and click-through."""
    if standin == "opacity-only":
        xprop_standin(home, supported=True, compositor=False)
    elif standin == "compositor":
        xprop_standin(home, supported=True, compositor=True)
    # A real compositing manager is seen through its selection whatever xprop says; the
    # window manager (openbox) lists window opacity.
    by_opacity = standin == "compositor" or xdisplay.desktop == "xcompmgr"
    d = Demo(home, "persistent", "2")
    try:
        d.wait_for(r"info: demo: parked")
        assert "info: overlay prewarmed" in d.log()
        wid = find_window(home, "VelmoranYorn")

        def assert_parked():
            if by_opacity:
                wait_map_state(home, wid, "IsViewable")
                assert re.search(r"=\s*0\s*$", prop(home, wid, "_NET_WM_WINDOW_OPACITY"))
                # The pointer over the window reaches what lies below it.
                under = pointer_window(home, 430 + 210, 335 + 65)
                assert under not in (wid, frame_of(home, wid))
            else:
                wait_map_state(home, wid, "IsUnMapped")
                # Unmapped, the icon waits on the server in a property of the program's own: the
                # window manager that takes the window over again reads no 4 MiB before the reveal.
                wait_icon(home, wid, "_VY_PARKED_ICON", icon)
                assert icon_head(home, wid, "_NET_WM_ICON") == ""

        deadline = time.monotonic() + 10
        while not re.fullmatch(r"=1024,1024,\d+,\d+", icon := icon_head(
                home, wid, "_NET_WM_ICON" if by_opacity else "_VY_PARKED_ICON")) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert re.fullmatch(r"=1024,1024,\d+,\d+", icon), icon
        assert_parked()
        if by_opacity:
            assert wininfo(home, wid)["Depth"] == "32"  # transparent framebuffer
        for round_no, key, result in ((1, "Escape", "cancelled"), (2, "Return", "done")):
            d.go(f"reveal{round_no}")
            d.wait_for(rf"reveal {round_no} us \d+")
            assert "info: overlay reused: 420x130" in d.log()
            wait_map_state(home, wid, "IsViewable")
            if by_opacity:
                assert re.search(r"=\s*0xffffffff|=\s*4294967295", prop(home, wid, "_NET_WM_WINDOW_OPACITY"))
                assert pointer_window(home, 430 + 210, 335 + 65) in (wid, frame_of(home, wid))
            deadline = time.monotonic() + 5
            while active_window(home) != wid and time.monotonic() < deadline:
                time.sleep(0.05)
            assert active_window(home) == wid
            # Shown, the window has its own icon back, the same one.
            wait_icon(home, wid, "_NET_WM_ICON", icon)
            assert icon_head(home, wid, "_VY_PARKED_ICON") == ""
            time.sleep(0.2)
            send_key(home, key)
            # The Escape that cancelled round 1 must not cancel round 2.
            d.wait_for(rf"round {round_no} result {result}")
            d.wait_for(rf"parked again {round_no}")
            assert_parked()
        d.go("quit")
        assert d.finish() == 0
        assert d.log().count("info: overlay window ready") == 1
    finally:
        d.stop()


@BOTH_DESKTOPS
@pytest.mark.parametrize("case", ["both", "fails", "missing"])
def test_compositor_probe_runs_once_per_process(home, xdisplay, demo_bin, case):
    env = None
    calls = None
    if case == "both":
        calls = xprop_standin(home, supported=True, compositor=True)
    elif case == "fails":
        calls = home.tmp / "xprop-calls"
        home.add_bin("xprop", f'#!/bin/sh\necho "$*" >> "{calls}"\nexit 1\n')
    else:
        # A PATH with the shell and grep but no xprop.
        bindir = home.tmp / "noxprop"
        bindir.mkdir()
        for tool in ("sh", "grep"):
            (bindir / tool).symlink_to(subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True,
                                                      text=True).stdout.strip())
        env = {"PATH": str(bindir)}
    d = Demo(home, "probe", env=env)
    try:
        assert d.finish() == 0
        log = d.log()
        assert log.count("info: demo: window ready") == 2
        if case == "both":
            assert log.count("transparent 1 opacity 1") == 2
            assert "no compositor" not in log
            assert "transparent=true" in log
        elif xdisplay.desktop == "xcompmgr":
            # The compositing manager's selection is found without xprop; window opacity is
            # known only from xprop's answer.
            assert log.count("transparent 1 opacity 0") == 2
            assert "no compositor" not in log
        else:
            assert log.count("transparent 0 opacity 0") == 2
            assert log.count("info: no compositor detected, using opaque overlay\n") == 1
            assert "transparent=false" in log
        if calls is not None:
            lines = calls.read_text().splitlines()
            assert len(lines) == 2, lines  # two commands, once for the whole process
            assert "_NET_SUPPORTED" in lines[0] and "_NET_WM_CM_S0" in lines[1]
    finally:
        d.stop()


@BOTH_DESKTOPS
def test_x_error_handler_survives_toolkit_calls(home, xdisplay, demo_bin):
    d = Demo(home, "handler")
    try:
        rc = d.finish()
        assert "x errors 1 handler kept" in d.log(), d.log()
        assert rc == 0
    finally:
        d.stop()


def test_no_display_cancels_without_window(home, demo_bin):
    d = Demo(home, "record")
    try:
        assert d.finish() == 2
        log = d.log()
        assert "error: overlay window init failed" in log
        assert "overlay window ready" not in log
    finally:
        d.stop()
