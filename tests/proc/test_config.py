"""The configuration file as the program sees it at start: a broken file gives exactly one warning
line and the defaults, a missing one gives none, and the mode runs in every case."""
import json
import os

import pytest

WARN = "warning: config load failed: {}, using defaults"


def _lines(r):
    return r.stderr.decode(errors="replace").splitlines()


def _mode_ran(r):
    # "-T" without its file fails in its own body: that line shows the mode ran after the load.
    return r.returncode == 1 and _lines(r)[-1] in ("error: NotAvailable", "error: MissingArg")


def _setup_text(text):
    def f(home):
        home.write_config(text)
    return f


def _setup_dir(home):
    (home.data / "config.json").mkdir(parents=True)


def _setup_legacy_broken(home):
    legacy = home.home / ".murrelant"
    legacy.mkdir()
    (legacy / "config.json").write_text('{"api_key": "k",')


def _setup_data_dir_is_file(home):
    home.data.write_text("not a folder")


BROKEN = [
    ("broken-json", _setup_text("{ not json"), "SyntaxError"),
    ("empty", _setup_text(""), "SyntaxError"),
    ("not-utf8", _setup_text(b'{"hotkey":"\xff"}'), "SyntaxError"),
    ("cut-at-65536", _setup_text(json.dumps({"hotkey": "x" * 70000})), "SyntaxError"),
    ("array", _setup_text("[1, 2]"), "InvalidJson"),
    ("string", _setup_text('"cloud"'), "InvalidJson"),
    ("folder", _setup_dir, "IsDir"),
    ("legacy-broken", _setup_legacy_broken, "SyntaxError"),
    ("data-dir-is-file", _setup_data_dir_is_file, "NotDir"),
]


@pytest.mark.parametrize("name,setup,error", BROKEN, ids=[b[0] for b in BROKEN])
def test_broken_config_warns_once_and_mode_runs(home, vy_bin, name, setup, error):
    setup(home)
    before = sorted(os.listdir(home.data)) if home.data.is_dir() else None
    r = home.run("-T")
    lines = _lines(r)
    assert lines[0] == WARN.format(error), r.stderr
    assert sum(1 for line in lines if line.startswith("warning:")) == 1, r.stderr
    assert _mode_ran(r), r.stderr
    assert r.stdout == b""
    # The broken file is left as it was; nothing is added.
    after = sorted(os.listdir(home.data)) if home.data.is_dir() else None
    assert after == before


def test_without_home_warns_no_home_dir(home, vy_bin):
    import subprocess
    env = {k: v for k, v in home.env.items() if k != "HOME"}
    r = subprocess.run([vy_bin, "-T"], env=env, capture_output=True, timeout=60, cwd=str(home.root))
    assert _lines(r)[0] == WARN.format("NoHomeDir")
    assert _mode_ran(r)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files without read permission")
def test_unreadable_config_warns_access_denied(home, vy_bin):
    home.write_config("{}")
    (home.data / "config.json").chmod(0)
    r = home.run("-T")
    assert _lines(r)[0] == WARN.format("AccessDenied")


GOOD = [
    ("missing", None),
    ("valid", {"api_key": "k", "mode": "cloud", "sample_rate": 48000}),
    ("wrong-types", {"sample_rate": "48000", "tts_steps": "8", "voice_activation_enabled": "true",
                     "hotkey": 5, "api_url": None, "mode": ["cloud"]}),
    ("empty-object", {}),
]


@pytest.mark.parametrize("name,content", GOOD, ids=[g[0] for g in GOOD])
def test_loadable_or_missing_config_is_silent(home, vy_bin, name, content):
    if content is not None:
        home.write_config(content)
    r = home.run("-T")
    assert not any(line.startswith("warning:") for line in _lines(r)), r.stderr
    assert _mode_ran(r), r.stderr
    if content is None:
        assert not home.data.exists(), "loading must not create the data folder"


def test_legacy_only_is_read_silently_and_left_alone(home, vy_bin):
    legacy = home.home / ".murrelant" / "config.json"
    legacy.parent.mkdir()
    legacy.write_text('{"conversation_hotkey": "ctrl+shift+alt+c"}')
    r = home.run("-T")
    assert not any(line.startswith("warning:") for line in _lines(r)), r.stderr
    assert legacy.read_text() == '{"conversation_hotkey": "ctrl+shift+alt+c"}'
    assert not home.data.exists()


def test_help_and_version_never_read_the_config(home, vy_bin):
    home.data.mkdir(mode=0o700)
    os.mkfifo(home.data / "config.json")  # reading it would block
    for arg in ("-h", "-v"):
        r = home.run(arg, timeout=20)
        assert r.returncode == 0
        assert b"warning" not in r.stderr
