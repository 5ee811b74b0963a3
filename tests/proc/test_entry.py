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
