"""The small window manager of the tests (tests/tools/test_wm.c), for the tests of how the
program gets the focus back under managers other than openbox:

    from wms import test_wm_bin, start_test_wm, stop_test_wm

    def test_something(home, test_wm_bin):
        xvfb, n = start_free_xvfb()
        wm = start_test_wm(f":{n}", home.env, test_wm_bin, "--frames", "--focus", "root")
        ...
        assert stop_test_wm(wm) == ""   # it printed nothing: no unexpected X error
        stop_xvfb(xvfb, n)
"""
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import TOOLS_DIR, XConnection, wm_maps_a_probe


@pytest.fixture(scope="session")
def test_wm_bin(tmp_path_factory):
    """tests/tools/test_wm.c compiled once per test session (cc, libX11)."""
    out = tmp_path_factory.mktemp("test-wm") / "test_wm"
    subprocess.run(["cc", "-O1", "-o", str(out), str(TOOLS_DIR / "test_wm.c"), "-lX11"], check=True)
    return out


def start_test_wm(display_name, env, binary, *args, timeout=60):
    """Starts test_wm (with the options `args`) on the display and returns its Popen once it
    manages the screen and has mapped a probe window. `proc.check_window` is its check window
    id, `proc.stderr_path` the file that gets what it prints. RuntimeError, with what it printed,
    when it ends first (another manager runs) or is not ready within `timeout` seconds; it is
    stopped then."""
    folder = Path(tempfile.mkdtemp(prefix="test-wm-", dir=env.get("TMPDIR")))
    ready = folder / "ready"
    with open(folder / "stderr", "wb") as err:
        proc = subprocess.Popen([str(binary), "--ready-file", str(ready), *args],
                                env=dict(env, DISPLAY=display_name), stdout=subprocess.DEVNULL, stderr=err)
    proc.stderr_path = folder / "stderr"

    def failed(why):
        said = stop_test_wm(proc)
        return RuntimeError(f"test_wm {' '.join(args)} {why}: {said or 'it printed nothing'}")

    # The server resets when its last client leaves: a connection of ours stays open until the
    # manager runs, so that it never connects to a server in the middle of a reset.
    holder = XConnection(display_name)
    try:
        deadline = time.monotonic() + timeout
        while not ready.exists():
            if proc.poll() is not None:
                raise failed(f"ended with status {proc.returncode}")
            if time.monotonic() > deadline:
                raise failed(f"was not ready within {timeout} s")
            time.sleep(0.02)
        proc.check_window = int(ready.read_text())
        # Ready means its properties are set; the probe shows it also acts on requests.
        if not wm_maps_a_probe(display_name, max(1.0, deadline - time.monotonic()), lambda: proc.poll() is None):
            raise failed("did not map a window")
        return proc
    finally:
        holder.close()


def stop_test_wm(proc):
    """Ends test_wm (SIGTERM, SIGKILL after 5 s), reaps it and removes its files; returns what
    it printed (its X errors other than those about vanished windows, say)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
    proc.wait()
    folder = proc.stderr_path.parent
    said = proc.stderr_path.read_text(errors="replace").strip() if proc.stderr_path.exists() else ""
    shutil.rmtree(folder, ignore_errors=True)
    return said
