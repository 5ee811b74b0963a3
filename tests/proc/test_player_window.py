"""The standalone player window on a real X server: tracks from the arguments, a stand-in ffplay
that records its arguments, a screenshot, and the window's close request ending the mode."""
import subprocess
import time
from pathlib import Path

# Each record appears whole (renamed into place): the tests read them as soon as they exist.
FFPLAY = """#!/bin/sh
printf '%s\\n' "$@" > "$HOME/.ffplay-args.$$.part" && mv "$HOME/.ffplay-args.$$.part" "$HOME/ffplay-args.$$"
exec sleep 600
"""


def wait_for(pred, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()


def test_player_window_plays_first_track_and_closes(home, xdisplay, background):
    home.add_bin("ffplay", FFPLAY)
    song = home.root / "song one.mp3"
    song.write_bytes(b"x")
    clip = home.root / "clip.mkv"
    clip.write_bytes(b"x")
    run = background("--player", str(song), "-x", str(clip), env={"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay")})
    wid = run.window("VelmoranYorn Player")
    records = wait_for(lambda: sorted(Path(home.home).glob("ffplay-args.*")))
    assert records, run.log()
    args = records[0].read_text().splitlines()
    # The first track is the first argument that is not an option; audio plays without display.
    assert args[0] == "-nodisp"
    assert args[-1] == str(song)
    assert ["-window_title", "song one.mp3"] == args[args.index("-window_title"):args.index("-window_title") + 2]
    run.wait_log(f"info: play: {song}")

    shot = home.root / "player.png"

    def mean_colour():
        subprocess.run(["import", "-window", wid, str(shot)], env=home.env, check=True, timeout=30)
        px = subprocess.run(["convert", str(shot), "-resize", "1x1!", "-format",
                             "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]", "info:"],
                            capture_output=True, text=True, check=True).stdout.strip()
        return tuple(int(v) for v in px.split(","))

    # Mostly the window's dark blue background, once its first frame is on screen (a loaded
    # machine under the sanitizers can take many seconds to draw it).
    def blue():
        r, g, b = colour = mean_colour()
        return colour if b > r and b > 30 and r < 60 else None

    assert wait_for(blue, 60), mean_colour()

    # The window manager's close request ends the mode and stops playback.
    run.key_to(wid, "alt+F4")
    assert run.finish(timeout=30) == 0, run.log()
    pid = int(records[0].name.split(".")[1])
    assert wait_for(lambda: not Path(f"/proc/{pid}").exists() or "Z" in Path(f"/proc/{pid}/stat").read_text().split()[2], 10)


CODEX = """#!/bin/sh
printf '%s\\n' "$@" > "$HOME/.codex-args.$$.part" && mv "$HOME/.codex-args.$$.part" "$HOME/codex-args.$$"
"""


def test_fast_query_typing_loses_no_letter(home, xdisplay, background):
    home.add_bin("codex", CODEX)
    run = background("--player")
    wid = run.window("VelmoranYorn Player")
    run.key_to(wid, "space")  # the window has the keyboard (nothing to play)
    time.sleep(0.3)
    # The search key, then a query typed without delay, Enter and the download key in one burst.
    subprocess.run(["xdotool", "key", "slash"], env=home.env, check=True, timeout=20)
    subprocess.run(["xdotool", "type", "--delay", "0", "lofi beats 2024 remastered"], env=home.env, check=True,
                   timeout=20)
    subprocess.run(["xdotool", "key", "--delay", "0", "Return", "d"], env=home.env, check=True, timeout=20)
    records = wait_for(lambda: sorted(Path(home.home).glob("codex-args.*")))
    assert records, run.log()
    prompt = records[0].read_text()
    assert "'lofi beats 2024 remastered'" in prompt, prompt
    run.key_to(wid, "q")
    assert run.finish(timeout=30) == 0, run.log()


def test_lost_x_server_stops_playback_and_ends_with_status_1(home, xdisplay, background):
    home.add_bin("ffplay", FFPLAY)
    song = home.root / "song.mp3"
    song.write_bytes(b"x")
    run = background("--player", str(song), env={"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay")})
    run.window("VelmoranYorn Player")
    records = wait_for(lambda: sorted(Path(home.home).glob("ffplay-args.*")))
    assert records, run.log()
    pid = int(records[0].name.split(".")[1])
    time.sleep(0.3)
    xdisplay.kill_server()
    assert run.finish(timeout=20) == 1, run.log()
    assert run.log().endswith("error: X11 connection lost\n"), run.log()
    # The player it started does not go on playing without its window.
    assert wait_for(lambda: not Path(f"/proc/{pid}").exists() or "Z" in Path(f"/proc/{pid}/stat").read_text().split()[2], 10)
