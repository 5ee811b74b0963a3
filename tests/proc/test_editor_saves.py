"""The settings window's editor saves on a real X server (Xvfb + openbox): a kill -9 landed inside
a Control+S (the program paused at a chosen system call of the save by strace) leaves the old or
the new text whole, and at close neither a file another program changed meanwhile nor any of
several unsaved untitled texts is lost; a stop signal keeps unsaved text as a lost X server does."""
import os
import signal
import stat
import subprocess
import time

import pytest

from conftest import VY_BIN, own_lines
from xpointer import pointer_to

ACCENT = (74, 198, 255)
# x86-64 system call numbers, as /proc/<tid>/syscall shows them.
SYSCALLS = {"fsync": (74, 75), "rename": (82, 264, 316)}
# One line of 10,400 bytes: the click into the text puts the cursor at its end.
OLD = "".join(f"old text {i:05d}; " for i in range(650))
TYPED = "new text "


def xdo(home, *args, check=True):
    return subprocess.run(["xdotool", *args], env=home.env, capture_output=True, timeout=20, check=check)


def wait_for(pred, timeout=30, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


class Window:
    """The settings window process (optionally started under strace) and its X window."""

    def __init__(self, home, strace=None):
        self.home = home
        self.err_path = home.root / f"gui-{time.monotonic_ns()}.err"
        self.err = open(self.err_path, "wb")
        argv = [VY_BIN]
        if strace:
            argv = ["strace", "-f", "-o", "/dev/null", *strace, "--", VY_BIN]
        self.proc = subprocess.Popen(argv, env=home.env, stdout=subprocess.DEVNULL, stderr=self.err,
                                     cwd=str(home.root))
        self.pid = self.proc.pid
        if strace:
            def child():
                # strace forks test children of its own first: take the one running the program.
                try:
                    kids = open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read().split()
                except OSError:
                    return None
                for k in kids:
                    try:
                        if os.path.samefile(f"/proc/{k}/exe", VY_BIN):
                            return int(k)
                    except OSError:
                        continue
                return None

            self.pid = wait_for(child, 20)
            assert self.pid, "strace started no program"

        def find():
            r = xdo(home, "search", "--onlyvisible", "--name", "^VelmoranYorn$", check=False)
            ids = r.stdout.split()
            return ids[0].decode() if ids else None

        # A first frame under strace and the sanitizers on a loaded machine takes long.
        self.wid = wait_for(find, 120)
        assert self.wid, "window did not appear"
        xdo(home, "windowactivate", "--sync", self.wid, check=False)

    def key(self, *keys):
        for k in keys:
            xdo(self.home, "key", "--delay", "60", k)

    def type(self, text):
        xdo(self.home, "type", "--delay", "30", "--", text)

    def click_text(self):
        """A click into the editor's text (the window fills the 1280 x 800 screen), repeated
        until the text shows as focused (its accent border): the loading screen takes none."""
        shot = self.home.root / "focus.png"

        def focused():
            pointer_to(self.home.env, 700, 400)
            xdo(self.home, "click", "1")
            subprocess.run(["import", "-window", "root", str(shot)], env=self.home.env, check=True, timeout=30)
            out = subprocess.run(["convert", str(shot), "-format", "%[fx:int(255*p{277,400}.r)],"
                                  "%[fx:int(255*p{277,400}.g)],%[fx:int(255*p{277,400}.b)]", "info:"],
                                 capture_output=True, check=True, timeout=30).stdout.decode()
            rgb = [int(v) for v in out.split(",")]
            return all(abs(a - b) <= 4 for a, b in zip(rgb, ACCENT))

        assert wait_for(focused, 30, 0.2), "the editor text never took the focus"

    def open_first_file(self):
        """Control+Tab gives the keys to the browser (at ~/.velmoranyorn), Enter opens its first
        entry; a click gives the keys back to the text."""
        self.key("ctrl+Tab", "Return")
        self.click_text()

    def close(self):
        xdo(self.home, "windowactivate", "--sync", self.wid, check=False)
        xdo(self.home, "key", "--delay", "60", "alt+F4")
        return self.wait()

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        finally:
            self.stop()

    def stop(self):
        # A tracer that ends detaches its program, which would run on: end the program first.
        if self.pid != self.proc.pid and not ended(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()

    def log(self):
        return own_lines(self.err_path.read_bytes().decode("utf-8", "replace"))


def paused_in(pid, call):
    """True while a thread of the process is stopped by the tracer inside the given call."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for tid in tids:
        try:
            nr = open(f"/proc/{pid}/task/{tid}/syscall").read().split()[0]
            state = [l for l in open(f"/proc/{pid}/task/{tid}/status") if l.startswith("State:")][0]
        except (OSError, IndexError):
            continue
        if nr.isdigit() and int(nr) in SYSCALLS[call] and "(tracing stop)" in state:
            return True
    return False


def ended(pid):
    """The process is gone or a zombie (its tracer may sit out its delay before reaping it)."""
    try:
        return any(l.startswith("State:") and "Z" in l for l in open(f"/proc/{pid}/status"))
    except OSError:
        return True


def temporaries(folder, name):
    return [p for p in folder.iterdir() if p.name.startswith(f".{name}.tmp-")]


@pytest.fixture
def gui_home(home, xdisplay):
    home.data.mkdir(mode=0o700)
    return home


# Where the save is paused, and what the file must hold after the kill there.
PAUSES = [
    ("fsync", "delay_enter", "old"),    # the temporary file written, not yet on the disk
    ("rename", "delay_enter", "old"),   # the temporary file complete, not yet renamed
    ("rename", "delay_exit", "new"),    # renamed, the folder not yet synced
]


@pytest.mark.parametrize("call,when,expect", PAUSES, ids=[f"{c}-{w}" for c, w, _ in PAUSES])
def test_kill_nine_inside_a_save_leaves_a_whole_text(gui_home, call, when, expect):
    """A kill between the truncation and the write of a save left a 10,400-byte file empty.
    The window is paused inside its Control+S for 60 s at one system call of the save (strace),
    killed with SIGKILL while it is seen stopped there, and the file holds the old text or the
    new one, whole, with its mode."""
    home = gui_home
    note = home.data / "note.md"
    note.write_text(OLD)
    os.chmod(note, 0o640)
    calls = "rename,renameat,renameat2" if call == "rename" else "fsync,fdatasync"
    win = Window(home, strace=["-e", f"trace={calls}", "-e", f"inject={calls}:{when}=60000000"])
    try:
        win.open_first_file()
        win.type(TYPED)
        new = OLD + TYPED
        win.key("ctrl+s")

        def at_the_pause():
            if not paused_in(win.pid, call):
                return False
            tmp = temporaries(home.data, "note.md")
            if expect == "old":  # the temporary file is complete, the file still the old one
                return len(tmp) == 1 and tmp[0].stat().st_size == len(new) and note.read_text() == OLD
            return not tmp and note.read_text() == new

        assert wait_for(at_the_pause, 50), "the save never reached the paused call"
        os.kill(win.pid, signal.SIGKILL)
        # The program dies at once (a pending SIGKILL skips the paused call); its tracer would
        # sit out the rest of the delay before reaping it: end the tracer too.
        win.proc.kill()
        win.proc.wait(30)
        assert wait_for(lambda: ended(win.pid), 30)
    finally:
        win.stop()
    assert note.read_text() == (OLD if expect == "old" else OLD + TYPED)
    assert stat.S_IMODE(os.stat(note).st_mode) == 0o640


def test_close_keeps_a_changed_file_and_every_untitled_text(gui_home):
    """An open, edited file that another program rewrote is not written over at close: ours goes
    to note.md.unsaved-1 (0600) and the log says so. Two unsaved untitled tabs both survive: the
    first in the draft (restored by the next start), the second as untitled.md."""
    home = gui_home
    note = home.data / "note.md"
    note.write_text("original\n")
    draft = home.data / "editor-draft.txt"
    win = Window(home)
    try:
        win.click_text()
        win.type("u")
        win.type("ntitled one")
        win.key("ctrl+n")
        win.click_text()
        win.type("untitled two")
        win.open_first_file()
        win.type("mine ")
        # The other program writes while the window has our edit.
        other = home.root / "other.tmp"
        other.write_text("the other program's text\n")
        os.replace(other, note)
    finally:
        rc = win.close()
    log = win.log()
    assert rc == 0, log
    assert note.read_text() == "the other program's text\n"
    kept = home.data / "note.md.unsaved-1"
    assert kept.read_text() == "original\nmine "  # the click put the cursor at the end
    assert stat.S_IMODE(os.stat(kept).st_mode) == 0o600
    assert f"warning: {note} changed on disk since the editor read it; the editor's text was saved to {kept}" in log
    assert draft.read_text() == "untitled one"
    assert (home.data / "untitled.md").read_text() == "untitled two"
    assert f"info: unsaved untitled text kept in {draft}" in log
    assert f"info: unsaved untitled text kept in {home.data / 'untitled.md'}" in log
    # The next start restores the draft into its first tab: a save names it untitled-2.md.
    win = Window(home)
    try:
        restored = home.data / "untitled-2.md"

        def saved():
            win.key("ctrl+s")
            return wait_for(lambda: restored.exists() and restored.read_text() == "untitled one", 2)

        assert wait_for(saved, 30, 0)
    finally:
        rc = win.close()
    assert rc == 0, win.log()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_stop_signal_keeps_the_unsaved_text_as_an_x_loss_does(gui_home, sig):
    """A closed terminal, a logout or a service manager's stop used to end the window by the
    signal with the unsaved untitled text gone; it now goes to the draft, as when the X server
    is lost, and the status is 128 + the signal."""
    home = gui_home
    draft = home.data / "editor-draft.txt"
    saved = home.data / "untitled.md"
    win = Window(home)
    try:
        win.click_text()
        win.type("kept across the stop")
        # Key events are handled in the order they came: once a second tab's text is saved by
        # Control+S, the first tab holds everything typed into it.
        win.key("ctrl+n")
        win.click_text()
        win.type("x")
        win.key("ctrl+s")
        assert wait_for(lambda: saved.exists() and saved.read_text() == "x"), win.log()
        assert not draft.exists()
        win.proc.send_signal(sig)
        rc = win.wait()
    finally:
        win.stop()
    log = win.log()
    assert rc == 128 + sig, log
    assert draft.read_text() == "kept across the stop"
    assert f"info: unsaved untitled text kept in {draft}" in log
    assert saved.read_text() == "x"
