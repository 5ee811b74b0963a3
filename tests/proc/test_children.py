"""Children end with the program, agents do not. A kill or a signal that ends --transcribe while
its ".opus" conversion runs ends the converter and what the converter started, and leaves no
".opus" that fails to decode: the WAV stays. A research agent started by --research finishes its
report after the program was killed. The watchdog that ends the children once the program is
gone holds none of the program's descriptors, also where close_range does not exist."""
import contextlib
import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import (SOURCE_DIR, TOOLS_DIR, VY_BIN, history_files, install_mic, read_wav_f32, record_with,
                      tone_samples, wait_mic_read)
from test_gui import wait_for
from test_listen_restarts import tasks_of

sys.path.insert(0, str(SOURCE_DIR / "tests"))
from cloud_service import CloudService  # noqa: E402

TITLE = "VelmoranYorn"


def ended(pid):
    """Gone, or a zombie waiting for whoever adopted it."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rfind(")") + 2] == "Z"


def holding_ffmpeg(home):
    """An ffmpeg stand-in that holds the Opus conversion: it converts for real, cuts its output
    to the first 300 bytes (the headers and no whole audio page: a file that does not decode),
    starts a grandchild and waits for it. "converting" holds its pid and the grandchild's. Other
    ffmpeg runs (none expected) go to the real one."""
    root = home.root
    script = root / "holding-ffmpeg"
    script.write_text(f"""#!/bin/sh
for a; do out="$a"; done
case "$out" in *opus*) ;; *) exec /usr/bin/ffmpeg "$@" ;; esac
/usr/bin/ffmpeg "$@" || exit $?
head -c 300 "$out" > '{root}/cut' && cat '{root}/cut' > "$out"
sleep 300 &
echo "$$ $!" > '{root}/conv.tmp' && mv '{root}/conv.tmp' '{root}/converting'
wait
""")
    script.chmod(0o755)
    return {"VELMORANYORN_FFMPEG_BIN": str(script)}


def decoded_seconds(path):
    """Seconds of 16 kHz mono audio that ffmpeg decodes from the file, or None when it fails."""
    r = subprocess.run(["/usr/bin/ffmpeg", "-v", "error", "-xerror", "-i", str(path), "-f", "s16le", "-ac", "1",
                        "-ar", "16000", "-"], capture_output=True, timeout=60)
    if r.returncode != 0 or r.stderr.strip():
        return None
    return len(r.stdout) / 2 / 16000


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["kill-9", "term"])
def test_signal_during_conversion_leaves_no_broken_opus(home, xdisplay, paste_target, tone_model_dir, background,
                                                       sig):
    pcm = tone_samples("hello world")
    install_mic(home, pcm)
    home.write_config({"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "testmic"})
    run = background("--transcribe", env=holding_ffmpeg(home))
    wid = run.window(TITLE)
    run.wait_log("info: overlay warmup frame ok")
    wait_mic_read(run, len(pcm) / 4 / 16000 + 0.5)  # the tones and a little silence
    run.key_to(wid, "Return")
    marker = home.root / "converting"
    assert wait_for(marker.exists, 60), run.log()
    converter, grandchild = (int(p) for p in marker.read_text().split())

    run.proc.send_signal(sig)
    run.proc.wait(timeout=30)
    assert wait_for(lambda: ended(converter) and ended(grandchild), 20), "the conversion outlived the program"

    folder = home.data / "audio-history"
    files = history_files(home)
    wavs = [f for f in files if f.endswith(".wav")]
    assert len(wavs) == 1, files  # the capture is kept as it was recorded
    samples, rate = read_wav_f32(folder / wavs[0])
    seconds = len(samples) / 4 / rate
    for opus in (f for f in files if f.endswith(".opus")):
        got = decoded_seconds(folder / opus)
        assert got is not None and abs(got - seconds) < 0.1, f"{opus} does not decode whole ({got} of {seconds} s)"


def test_research_agent_finishes_after_the_program_was_killed(home, xdisplay, paste_target, tone_model_dir,
                                                            background):
    pcm = tone_samples("find tones")
    install_mic(home, pcm)
    home.write_config({"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "testmic",
                       "research_tool": "codex"})
    home.add_bin("notify-send", "#!/bin/sh\nexit 0\n")
    # The agent notes its pid, waits until it is told to go on, then writes the report it was
    # asked for (the path after -o).
    release = home.root / "release"
    home.add_bin("codex", f"""#!/bin/sh
prev=""; for a; do [ "$prev" = "-o" ] && out="$a"; prev="$a"; done
echo $$ > '{home.root}/agent.tmp' && mv '{home.root}/agent.tmp' '{home.root}/agent'
while [ ! -e '{release}' ]; do sleep 0.05; done
printf '# Report from codex\\n\\nanswer\\n' > "$out"
""")
    run = background("--research")
    wid = run.window(TITLE)
    run.wait_log("info: overlay warmup frame ok")
    wait_mic_read(run, len(pcm) / 4 / 16000 + 0.5)
    run.key_to(wid, "Return")
    agent_pid = home.root / "agent"
    assert wait_for(agent_pid.exists, 60), run.log()
    agent = int(agent_pid.read_text())

    run.proc.kill()
    run.proc.wait(timeout=30)
    assert not ended(agent), "the research agent ended with the program"
    release.write_text("")
    assert wait_for(lambda: [p.read_text() for p in home.data.glob("research-*.md")] ==
                    ["# Report from codex\n\nanswer\n"], 30), run.log()
    assert wait_for(lambda: ended(agent), 20)


def fd_links(pid):
    """{descriptor number: link target} of a running process."""
    out = {}
    for p in Path(f"/proc/{pid}/fd").iterdir():
        try:
            out[int(p.name)] = str(p.readlink())
        except OSError:
            pass
    return out


def test_curl_gets_only_its_own_descriptors_while_the_microphone_is_open(home, xdisplay, paste_target,
                                                                         background):
    """The microphone (the sound library opens the file device's input itself) and whatever
    else is open stays out of a child: the cloud request's curl holds 0-2 and its private 3."""
    from test_cloud_mode import configure  # noqa: E402
    listing = home.root / "curl-fds.txt"
    home.add_bin("curl", f"""#!/bin/sh
ls -l /proc/self/fd > '{listing}.tmp' && mv '{listing}.tmp' '{listing}'
cat > /dev/null
printf '{{"text":"from the stand-in"}}\\n200'
""")
    configure(home, "http://127.0.0.1:9")
    rc, run = record_with(background, TITLE, 1.0, "--cloud")
    assert rc == 0, run.log()
    assert paste_target.wait_received(1) == ["from the stand-in"], run.log()
    text = listing.read_text()
    fds = sorted(int(line.split(" -> ")[0].split()[-1]) for line in text.splitlines()
                 if " -> " in line and not line.split(" -> ")[1].startswith("/proc/"))
    assert fds == [0, 1, 2, 3], text
    assert "in.raw" not in text, text


@pytest.mark.parametrize("closed", [(0, 1), (0, 1, 2)], ids=["in-out", "all"])
def test_a_daemon_started_with_closed_standard_streams(home, xdisplay, closed):
    """Closed standard streams are opened on /dev/null at start, so no descriptor of ours (a
    pipe, the X connection, a file) takes their numbers; an open standard error still logs."""
    from test_listen import VY_BIN, base_config, tone_model  # noqa: E402
    models = home.root / "model"
    models.mkdir()
    tone_model.write_model(str(models))
    install_mic(home, b"")
    home.write_config(base_config(models))
    log_path = home.root / "daemon.log"
    with open(log_path, "wb") as log:
        def close_them():
            import os
            for fd in closed:
                os.close(fd)
        proc = subprocess.Popen([str(VY_BIN), "--listen"], env=home.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=log, preexec_fn=close_them, cwd=str(home.root))
    try:
        if 2 in closed:
            # Ready once it watches the trigger folder.
            wait_for(lambda: "anon_inode:inotify" in fd_links(proc.pid).values() or proc.poll() is not None,
                     30)
        else:
            wait_for(lambda: "info: listening for hotkeys and wake words" in log_path.read_text()
                     or proc.poll() is not None, 30)
        assert proc.poll() is None, log_path.read_text()
        links = fd_links(proc.pid)
        assert [links.get(fd) for fd in closed] == ["/dev/null"] * len(closed), links
        if 2 not in closed:
            assert links[2] == str(log_path)
    finally:
        proc.terminate()
        proc.wait(timeout=30)


@pytest.fixture(scope="session")
def no_close_range_bin(tmp_path_factory):
    """tests/tools/no_close_range.c compiled once per test session (cc)."""
    out = tmp_path_factory.mktemp("no-close-range") / "no_close_range"
    subprocess.run(["cc", "-O1", "-o", str(out), str(TOOLS_DIR / "no_close_range.c")], check=True)
    return out


def read_to_end(stream, timeout):
    """What a pipe gives up to its end of file; None when it is still open after `timeout` s."""
    fd = stream.fileno()
    os.set_blocking(fd, False)
    data, deadline = b"", time.monotonic() + timeout
    while True:
        if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
            return None
        chunk = os.read(fd, 65536)
        if not chunk:
            return data
        data += chunk


def reader_gone(stream, timeout):
    """Whether the read end of the pipe we write to is closed everywhere within `timeout` s."""
    poller = select.poll()
    poller.register(stream.fileno(), select.POLLOUT)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(events & select.POLLERR for _, events in poller.poll(0)):
            return True
        time.sleep(0.02)
    return False


@pytest.mark.parametrize("kernel", ["close_range", "without close_range"])
def test_the_watchdog_holds_none_of_the_programs_descriptors(home, tmp_path, no_close_range_bin, kernel):
    """The child watchdog (a task that shares the program's memory and ends the children's
    groups once the program is gone) outlives the program by a moment, longer on a loaded
    machine: here it is held up. Had it kept the standard streams, whoever reads the program's
    output to its end (a shell pipe, a caller waiting for end of file) would wait for the
    watchdog as well. Where close_range fails (a kernel before 5.9, a sandbox whose system call
    filter does not know it: tests/tools/no_close_range.c) the watchdog closes its descriptors
    another way, and the program and its children work all the same."""
    pcm = tmp_path / "in.f32"
    pcm.write_bytes(b"\0\0\x80\x3e" * 1600)
    prefix = [str(no_close_range_bin)] if kernel == "without close_range" else []
    answer = {"/transcribe": {"do": "stall", "then": {"do": "text", "text": "from the cloud"}}}
    with CloudService(answer) as service:
        home.write_config({"api_url": service.url, "api_key": "sk-watchdog"})
        proc = subprocess.Popen([*prefix, VY_BIN, "--test", str(pcm)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=home.env, cwd=str(home.root))
        held = None
        try:
            # The request is out: curl runs, and the watchdog was started before it.
            assert wait_for(lambda: service.requests or proc.poll() is not None, 60) and proc.poll() is None
            # It names itself once it has closed its copy of the descriptor table.
            found = wait_for(lambda: [t for t, name in tasks_of(proc.pid) if name == "vy-watchdog"], 30)
            assert found, "no watchdog"
            held = found[0]
            os.kill(held, signal.SIGSTOP)
            watchdog_fds = fd_links(held)
            service.release()
            status = proc.wait(60)
            err = read_to_end(proc.stderr, 30)
            assert err is not None, "standard error still open 30 s after the program ended"
            assert read_to_end(proc.stdout, 30) == b"", "standard output still open after the program ended"
            assert reader_gone(proc.stdin, 30), "standard input still open after the program ended"
        finally:
            if held:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(held, signal.SIGCONT)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    lines = err.decode().splitlines()
    assert (status, lines[-1]) == (0, "from the cloud"), lines
    assert watchdog_fds == {}, watchdog_fds
