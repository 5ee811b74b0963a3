"""Wake words end to end: the listener thread opens the same ALSA file device as the warm
capture (each open of the "testmic" device reads the file from its start), hears the tone
model spell the configured wake phrase, and the daemon starts a dictation that records the
same file from its start and pastes what it recognized into the focused client."""
import time

from test_listen import base_config, daemons, key, model_dir, write_mic  # noqa: F401 (fixtures)


def test_wake_phrase_starts_a_dictation(home, xdisplay, paste_target, model_dir, daemons):
    write_mic(home, "hey")
    home.write_config(base_config(model_dir, voice_activation_enabled=True, wake_words="hey"))
    d = daemons(home)
    d.wait_for('info: voice activation listening for transcribe wake words "hey" plus command/research')
    d.wait_for("info: voice trigger: transcribe", timeout=30)
    d.wait_for(r"info: trigger-to-wake-capture-release: -?\d+ us")
    d.wait_for("info: action start: transcribe")
    d.wait_for(r"info: trigger-to-ui-ready: -?\d+ us")
    time.sleep(2.0)
    key(home, "Return")
    d.wait_for("info: typing: hey")
    d.wait_for("info: action done: transcribe")
    assert paste_target.wait_received(1) == ["hey"]
    # Heard once: the rest of the file is silence.
    time.sleep(2.0)
    assert d.count("info: voice trigger: ") == 1
