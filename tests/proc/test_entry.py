"""The command line: mode choice, usage text and version line."""
import pytest

from conftest import SOURCE_DIR  # noqa: F401


def usage_lines():
    return [
        "velmoranyorn - speech to text",
        "",
        "  --gui, -g         config gui (default)",
        "  --transcribe, -t  local transcription with overlay",
        "  --cloud, -c       cloud transcription with overlay",
        "  --command, -j     command mode (process selected text)",
        "  --conversation,-C spoken conversation with audio-model reply + TTS",
        "  --research, -r    deep research from a spoken request",
        "  --history         show recent saved transcript outputs",
        "  --snippets        open the snippets/clipboard search overlay",
        "  --player-reindex  headless: rescan player index roots, drop stale entries",
        "  --listen, -l      daemon: grab X11 hotkeys, pop overlay on press",
        "  --test, -T <f>    transcribe a raw f32le PCM file via cloud API",
        "  --test-local <f>  transcribe a raw f32le PCM file via local ONNX model",
        "  --conversation-e2e <text>",
        "                    round-trip Supertonic speech through local Parakeet",
        "  --retranscribe-history <base>",
        "                    rebuild a missing history .txt from saved audio",
        "  --selftest, -S    run self-test suite",
        "  --help, -h        this message",
        "",
        "listen mode grabs configured hotkeys globally via X11.",
        "set hotkey/command_hotkey/conversation_hotkey/research_hotkey/history_hotkey in ~/.velmoranyorn/config.json",
        "optional local wake words are controlled by voice_activation_enabled + wake_words",
    ]


@pytest.mark.parametrize("arg", ["-h", "--help"])
def test_help_prints_usage_exactly(home, vy_bin, arg):
    env = {k: v for k, v in home.env.items() if k != "HOME"}
    import subprocess
    r = subprocess.run([vy_bin, arg, "ignored", "--version"], env=env, capture_output=True, timeout=30)
    text = "\n".join(usage_lines()) + "\n"
    assert len(text.encode()) == 1281
    assert r.returncode == 0
    assert r.stdout == b""
    assert r.stderr == ("info: " + text + "\n").encode()


@pytest.mark.parametrize("arg", ["-v", "--version"])
def test_version_line(home, vy_bin, arg):
    home.write_config("{ not json")
    r = home.run(arg)
    assert r.returncode == 0
    assert r.stderr == b"velmoranyorn 0.1.0\n"
    assert r.stdout == b""


# Modes whose bodies stop early without their input file or words, so they are safe to run here;
# while a body is still missing it reports NotAvailable instead of MissingArg.
NEEDS_INPUT = ["-T", "--test", "--test-local", "--retranscribe-history", "--tts-wav"]
SETTINGS_WINDOW = ["", "--GUI", "-G", "notes.txt", "--transcribe=1", "-"]


def _ends_with_mode_error(stderr: bytes) -> bool:
    lines = stderr.decode(errors="replace").splitlines()
    return bool(lines) and lines[-1] in ("error: NotAvailable", "error: MissingArg")


@pytest.mark.parametrize("arg", NEEDS_INPUT)
def test_modes_without_input_fail_with_status_1(home, vy_bin, arg):
    r = home.run(arg)
    assert r.returncode == 1, r.stderr
    assert r.stdout == b""
    assert _ends_with_mode_error(r.stderr), r.stderr
    if b"NotAvailable" in r.stderr:
        assert r.stderr == b"error: NotAvailable\n"


@pytest.mark.parametrize("arg", SETTINGS_WINDOW)
def test_unknown_first_argument_opens_settings_window(home, vy_bin, arg):
    # No display here: the settings window cannot open; its own error line shows which mode ran,
    # and the mode fails with status 1 like every mode that fails.
    r = home.run(arg, "-T")
    assert r.returncode == 1, r.stderr
    assert b"error: settings window init failed\n" in r.stderr
    assert b"MissingArg" not in r.stderr


def _blocked_on_fifo_config(home, vy_bin, limits):
    """Starts the program with a FIFO as its configuration file: it blocks reading it, after the
    start code ran, so its limits and signal state can be read from /proc."""
    import os
    import resource
    import subprocess
    import time
    home.data.mkdir(mode=0o700)
    fifo = home.data / "config.json"
    os.mkfifo(fifo)

    def preexec():
        resource.setrlimit(resource.RLIMIT_STACK, limits)

    p = subprocess.Popen([vy_bin, "-T"], env=home.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=preexec)
    deadline = time.monotonic() + 20
    while True:
        try:
            w = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:
            assert time.monotonic() < deadline, "program never opened its configuration"
            assert p.poll() is None, p.communicate()
            time.sleep(0.01)
    return p, w


def _finish(p, w, text=b"{}"):
    import os
    os.write(w, text)
    os.close(w)
    out, err = p.communicate(timeout=30)
    return p.returncode, out, err


@pytest.mark.parametrize("soft,hard,expect", [
    (8 << 20, -1, 16 << 20),
    (1 << 20, 4 << 20, 4 << 20),
    (64 << 20, -1, 64 << 20),
])
def test_start_code_stack_limit_and_sigpipe_handler(home, vy_bin, soft, hard, expect):
    import resource
    if hard == -1:
        hard = resource.RLIM_INFINITY
    p, w = _blocked_on_fifo_config(home, vy_bin, (soft, hard))
    try:
        limits = open(f"/proc/{p.pid}/limits").read()
        status = open(f"/proc/{p.pid}/status").read()
    finally:
        rc, out, err = _finish(p, w)
    row = next(line for line in limits.splitlines() if line.startswith("Max stack size"))
    assert row.split()[3] == str(expect), row
    masks = {line.split(":")[0]: int(line.split()[1], 16) for line in status.splitlines()
             if line.startswith(("SigCgt", "SigIgn"))}
    sigpipe_bit = 1 << (13 - 1)
    assert masks["SigCgt"] & sigpipe_bit, "SIGPIPE has no handler"
    assert not masks["SigIgn"] & sigpipe_bit, "SIGPIPE is ignored (children would inherit that)"
    assert rc == 1 and _ends_with_mode_error(err), err


def test_write_to_closed_pipe_does_not_end_the_program(home, vy_bin):
    # Standard error is a pipe nobody reads: the error line fails with EPIPE, and the process
    # still ends with its own status (1) instead of being killed by SIGPIPE (-13).
    import os
    import subprocess
    r, w = os.pipe()
    os.close(r)
    try:
        p = subprocess.run([vy_bin, "-T"], env=home.env, stdout=subprocess.DEVNULL, stderr=w, timeout=30)
    finally:
        os.close(w)
    assert p.returncode == 1
