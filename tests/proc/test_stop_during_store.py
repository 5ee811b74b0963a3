"""A stop signal that comes while a one-shot mode stores its recording, in every mode that
records: the program is held inside the store (a LD_PRELOAD shim holds the WAV's fsync until
the test lets it go), the signal is sent there, and once the store is done the process ends
with 128 + the signal: the recording is kept whole, and nothing is recognized, sent, pasted
or queued after it."""
import signal
import sys
import time

import pytest

from conftest import (SOURCE_DIR, build_preload_shim, history_files, install_mic, read_wav_f32, tone_samples, wait_mic_read,
                      xclip_set)

sys.path.insert(0, str(SOURCE_DIR / "tests"))
from cloud_service import CloudService  # noqa: E402

RATE = 16000
AGENTS = SOURCE_DIR / "tests" / "research_agents"


@pytest.fixture(scope="module")
def held_store_shim(tmp_path_factory):
    return build_preload_shim("held_store.c", tmp_path_factory.mktemp("shim"))


def local_model(home, tone_model_dir, svc):
    home.write_config({"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "testmic"})


def cloud(home, tone_model_dir, svc):
    home.write_config({"api_key": "sk-held-store", "api_url": svc.url, "audio_device": "testmic"})


def research(home, tone_model_dir, svc):
    home.write_config({"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "testmic",
                       "research_tool": "codex"})
    for name in ("codex", "claude", "notify-send"):
        home.add_bin(name, (AGENTS / ("notify-send" if name == "notify-send" else "agent")).read_text())


def selection(home, tone_model_dir, svc):
    cloud(home, tone_model_dir, svc)
    xclip_set(home, b"the selected text")


# mode, its overlay's title, the capture's tag in the history, its set-up, the signal sent.
MODES = [
    ("--transcribe", "VelmoranYorn", "local", local_model, signal.SIGTERM),
    ("--cloud", "VelmoranYorn", "cloud", cloud, signal.SIGINT),
    ("--command", "VelmoranYorn Command", "command", selection, signal.SIGHUP),
    ("--research", "VelmoranYorn", "research", research, signal.SIGTERM),
    ("--conversation", "VelmoranYorn", "conversation", cloud, signal.SIGTERM),
]


@pytest.mark.parametrize("mode,title,tag,setup,sig", MODES, ids=[m[0][2:] for m in MODES])
def test_a_signal_during_the_store_ends_the_mode_once_the_recording_is_kept(
        home, xdisplay, paste_target, tone_model_dir, background, held_store_shim, mode, title, tag, setup, sig):
    # Such a signal used to be noted and then forgotten once the store gave the signals their
    # default action back: the mode recognized, sent and pasted, and only then ended.
    raw = install_mic(home, tone_samples("hello world"))
    history = home.data / "audio-history"
    mark, gate = home.root / "held", home.root / "go-on"
    env = {"LD_PRELOAD": str(held_store_shim), "HELD_STORE_DIR": str(history), "HELD_STORE_MARK": str(mark),
           "HELD_STORE_GATE": str(gate),
           "ASAN_OPTIONS": f"{home.env.get('ASAN_OPTIONS', '')}:verify_asan_link_order=0"}
    answers = {"/transcribe": {"do": "text", "text": "hello world"},
               "/command": {"do": "text", "text": "a result"}}
    with CloudService(answers) as svc:
        setup(home, tone_model_dir, svc)
        run = background(mode, env=env)
        wid = run.window(title)
        run.wait_log("info: overlay warmup frame ok")
        wait_mic_read(run, 1.0)
        run.key_to(wid, "Return")
        deadline = time.monotonic() + 60
        while not mark.exists():
            assert run.proc.poll() is None, f"ended ({run.proc.returncode}) before the store:\n{run.log()}"
            assert time.monotonic() < deadline, f"the store was never reached:\n{run.log()}"
            time.sleep(0.02)
        run.proc.send_signal(sig)
        gate.touch()
        rc = run.proc.wait(60)
        run.stop()
        requests = list(svc.requests)
    log = run.log()
    assert rc == 128 + sig, log
    files = history_files(home)
    assert len(files) == 1 and files[0].endswith(f"-{tag}.wav"), files
    samples, rate = read_wav_f32(history / files[0])
    assert rate == RATE and len(samples) >= 4 * RATE * 0.9
    assert samples == raw.read_bytes()[:len(samples)]
    assert requests == [], log
    assert "info: result" not in log
    assert paste_target.pastes() == []
    assert not [p for p in home.data.glob("research-*")], log
    assert log.endswith(f"info: ending on signal {int(sig)}\n"), log
