"""--research from the command line on Xvfb: the request is recorded from the real ALSA file
device, recognized by the tone model, queued as a job for a stand-in agent, and the process
waits for the job to end before it exits."""
import shutil
import time

from conftest import SOURCE_DIR, history_files, install_mic, record_with, tone_samples

TITLE = "VelmoranYorn"
AGENTS = SOURCE_DIR / "tests" / "research_agents"


def configure(home, tone_model_dir, pcm):
    install_mic(home, pcm)
    home.write_config({"model_path": str(tone_model_dir / "model.onnx"), "audio_device": "testmic",
                       "research_tool": "codex"})
    for name in ("codex", "claude", "notify-send"):
        home.add_bin(name, (AGENTS / ("notify-send" if name == "notify-send" else "agent")).read_text())


def research_files(home):
    return sorted(p.name for p in home.data.glob("research-*")) if home.data.exists() else []


def test_spoken_request_becomes_a_finished_job(home, xdisplay, paste_target, tone_model_dir, background):
    pcm = tone_samples("find tones")
    configure(home, tone_model_dir, pcm)
    (home.home / "agent-mode").write_text("slow")  # the agent takes a second
    rc, run = record_with(background, TITLE, len(pcm) / 4 / 16000 + 1.0, "--research")
    log = run.log()
    assert rc == 0, log
    # The process ended only after the job: report written by the agent, both notifications.
    reports = [p for p in home.data.glob("research-*.md")]
    assert len(reports) == 1, research_files(home)
    report = reports[0]
    assert report.read_text() == "# Report from codex\n\nanswer\n"
    assert f"info: research queued: {report}\n" in log
    notes = (home.home / "notify.log").read_text().splitlines()
    assert notes == [f"VelmoranYorn|{report}", "VelmoranYorn|Deep research complete"]
    prompt = report.with_name(report.name[:-3] + ".prompt.txt").read_text()
    assert prompt.endswith("Spoken request:\nfind tones")
    # The request's capture carries its transcript.
    files = history_files(home)
    base = files[0].rsplit(".", 1)[0]
    assert base.endswith("-research") and files == [f"{base}.opus", f"{base}.txt"]
    assert (home.data / "audio-history" / f"{base}.txt").read_text() == "find tones"
    # The focus went back to the window that had it.
    assert paste_target.has_focus()


def test_cancel_and_silence_queue_nothing(home, xdisplay, tone_model_dir, background):
    configure(home, tone_model_dir, b"")
    rc, run = record_with(background, TITLE, 0.3, "--research", key="Escape")
    assert rc == 0 and run.log().endswith("info: research cancelled\n")
    assert history_files(home) == [] and research_files(home) == []

    rc, run = record_with(background, TITLE, 0.3, "--research")
    assert rc == 0, run.log()
    assert research_files(home) == []
    files = history_files(home)
    assert len(files) == 1 and files[0].endswith("-research.opus")
    assert not (home.home / "notify.log").exists()


def test_unrecognized_request_queues_nothing(home, xdisplay, background, tmp_path):
    install_mic(home, tone_samples("hello"))
    home.write_config({"audio_device": "testmic"})  # no model, local mode
    rc, run = record_with(background, TITLE, 1.0, "--research")
    assert rc == 0
    assert "error: no transcription: cloud failed, no local model\n" in run.log()
    assert research_files(home) == []
