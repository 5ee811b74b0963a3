"""The standalone player window on a real X server: tracks from the arguments, a stand-in ffplay
that records its arguments, a screenshot, and the window's close request ending the mode."""
import shutil
import subprocess
import time
from pathlib import Path

import pytest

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


# An ffplay that, like an older release, does not know "-hwaccel": it says so on standard error
# and exits at once, as the real one does; given the other arguments it records them and plays.
FFPLAY_NO_HWACCEL = """#!/bin/sh
echo x >> "$HOME/ffplay-starts"
for a in "$@"; do
  if [ "$a" = "-hwaccel" ]; then
    echo "Failed to set value 'auto' for option 'hwaccel': Option not found" >&2
    exit 1
  fi
done
printf '%s\\n' "$@" > "$HOME/.ffplay-args.$$.part" && mv "$HOME/.ffplay-args.$$.part" "$HOME/ffplay-args.$$"
exec sleep 600
"""


def test_video_plays_without_hwaccel_when_ffplay_refuses_it(home, xdisplay, background):
    home.add_bin("ffplay", FFPLAY_NO_HWACCEL)
    a = home.root / "a.mkv"
    b = home.root / "b.mp4"
    a.write_bytes(b"x")
    b.write_bytes(b"x")
    run = background("--player", str(a), str(b), env={"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay")})
    wid = run.window("VelmoranYorn Player")
    records = wait_for(lambda: sorted(Path(home.home).glob("ffplay-args.*")))
    assert records, run.log()
    args = records[0].read_text().splitlines()
    assert args[-1] == str(a) and "-hwaccel" not in args, args
    assert "-framedrop" in args, args
    run.wait_log("warning: player: ffplay refused hardware decoding (Failed to set value 'auto' for option "
                 "'hwaccel': Option not found); playing without it")
    assert "died quickly" not in run.log(), run.log()
    # The answer is kept: the next video goes straight to a launch without the option.
    starts = (home.home / "ffplay-starts").read_text().count("x")
    assert starts == 2, run.log()
    run.key_to(wid, "n")
    records = wait_for(lambda: len(list(Path(home.home).glob("ffplay-args.*"))) == 2 and
                       sorted(Path(home.home).glob("ffplay-args.*"), key=lambda p: p.stat().st_mtime_ns))
    assert records, run.log()
    args = records[-1].read_text().splitlines()
    assert args[-1] == str(b) and "-hwaccel" not in args, args
    assert (home.home / "ffplay-starts").read_text().count("x") == 3, run.log()
    run.key_to(wid, "q")
    assert run.finish(timeout=30) == 0, run.log()


# ffplay's lines are kept up to 200 bytes: the tests that match a whole line naming a track keep
# their tracks in a HOME directly under /tmp, so that TMPDIR and the user's name do not cut it.
SHORT_HOME = pytest.mark.parametrize("home", ["short"], indirect=True)


@SHORT_HOME
def test_track_that_dies_at_once_says_why(home, xdisplay, background):
    home.add_bin("ffplay", """#!/bin/sh
eval "last=\\${$#}"
echo "$last: Invalid data found when processing input" >&2
exit 1
""")
    song = home.root / "broken.mp3"
    song.write_bytes(b"x")
    run = background("--player", str(song), env={"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay")})
    wid = run.window("VelmoranYorn Player")
    run.wait_log("warning: player: track died quickly (frame=")
    run.wait_log(f"warning: player: ffplay: {song}: Invalid data found when processing input\n")
    run.key_to(wid, "q")
    assert run.finish(timeout=30) == 0, run.log()


def test_real_ffplay_plays_a_video_with_subtitles(home, xdisplay, background):
    clip = home.root / "clip.mkv"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=8:size=160x120:rate=25",
                    "-c:v", "mpeg4", str(clip)], check=True, timeout=120)
    (home.root / "clip.srt").write_text("1\n00:00:00,000 --> 00:00:08,000\nhello there\n")
    run = background("--player", str(clip))
    wid = run.window("VelmoranYorn Player")
    run.wait_log(f"info: play: {clip}")
    # The video's own window shows up: ffplay took the arguments, opened the file and the
    # subtitle filter, and plays.
    video = run.window("clip.mkv", timeout=60)
    assert "died quickly" not in run.log(), run.log()
    assert "ffplay: " not in run.log(), run.log()
    # The video's window takes the focus once the window manager maps it; a key meant for the
    # player must not reach ffplay in between (its own "q" would end the track).
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        active = subprocess.run(["xdotool", "getactivewindow"], env=run.env, capture_output=True, text=True)
        if active.stdout.strip() == video:
            break
        time.sleep(0.05)
    run.key_to(wid, "q")
    assert run.finish(timeout=30) == 0, run.log()


def test_failed_agents_are_reported_as_failures(home, xdisplay, background):
    home.add_bin("ffplay", FFPLAY)
    home.add_bin("codex", "#!/bin/sh\nexit 3\n")
    clip = home.root / "clip.mkv"
    clip.write_bytes(b"x")
    run = background("--player", str(clip), env={"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay")})
    wid = run.window("VelmoranYorn Player")
    run.wait_log(f"info: play: {clip}")
    run.key_to(wid, "u")
    run.wait_log("info: subtitle agent PID: ")
    run.wait_log("error: subtitle agent: codex exited with status 3\n")
    run.key_to(wid, "slash")
    subprocess.run(["xdotool", "type", "--delay", "20", "lofi"], env=home.env, check=True, timeout=20)
    subprocess.run(["xdotool", "key", "Return", "d"], env=home.env, check=True, timeout=20)
    run.wait_log("info: download agent PID: ")
    run.wait_log("error: download agent: codex exited with status 3\n")
    run.key_to(wid, "q")
    assert run.finish(timeout=30) == 0, run.log()


def test_short_tracks_that_play_to_their_end_advance(home, xdisplay, background):
    # Two real 3 s tracks (their length comes from the real ffprobe) and a player stand-in that
    # plays for 3 s and exits 0, as ffplay does at the end of a file.
    home.add_bin("ffplay", """#!/bin/sh
printf '%s\\n' "$@" > "$HOME/.ffplay-args.$$.part" && mv "$HOME/.ffplay-args.$$.part" "$HOME/ffplay-args.$$"
sleep 3
""")
    tracks = [home.root / "one.m4a", home.root / "two.m4a"]
    for t in tracks:
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", str(t)],
                       check=True, timeout=120)
    run = background("--player", *map(str, tracks), env={"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay")})
    wid = run.window("VelmoranYorn Player")
    run.wait_log("info: player: track ended, advancing\n", timeout=60)
    run.wait_log(f"info: play: {tracks[1]}\n")
    records = wait_for(lambda: len(list(Path(home.home).glob("ffplay-args.*"))) >= 2)
    assert records, run.log()
    assert "died quickly" not in run.log(), run.log()
    run.key_to(wid, "q")
    assert run.finish(timeout=30) == 0, run.log()


def sox_tone(path, seconds):
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", str(path), "synth", str(seconds), "sine", "440"],
                   check=True, timeout=60)


def starts(home):
    p = home.home / "ffplay-starts"
    return p.read_text().count("x") if p.exists() else 0


def no_second_start(home, seconds=3.0):
    """True when no second ffplay starts within `seconds` (a spinning playlist restarts it about
    twice a second)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if starts(home) > 1:
            return False
        time.sleep(0.05)
    return starts(home) == 1


# Tracks shorter than the time it takes to notice an ended ffplay, every one of which fails: the
# real ffplay of Debian 12 without a usable sound device ("Failed to open file ..." and status 0)
# and a stand-in for one that cannot read the file (status 1). The first failure shows ffplay's
# reason and stops the playlist: no "track ended", no restart of ffplay and ffprobe twice a second.
@pytest.mark.parametrize("ffplay,env,reason", [
    ('exec "{real}" "$@"', {"SDL_AUDIODRIVER": "alsa", "AUDIODEV": "vy-no-such-device"},
     "No more combinations to try, audio open failed"),
    ('eval "last=\\${{$#}}"\necho "$last: Invalid data found when processing input" >&2\nexit 1', {},
     "{track}: Invalid data found when processing input"),
], ids=["real-ffplay-no-sound-device", "invalid-data-status-1"])
@SHORT_HOME
def test_short_tracks_that_all_fail_stop_at_the_first(home, xdisplay, background, ffplay, env, reason):
    home.add_bin("ffplay", "#!/bin/sh\necho x >> \"$HOME/ffplay-starts\"\n" +
                 ffplay.format(real=shutil.which("ffplay")) + "\n")
    tracks = [home.root / "one.wav", home.root / "two.wav"]
    for t in tracks:
        sox_tone(t, 0.3)
    run = background("--player", *map(str, tracks),
                     env={"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay"), **env})
    wid = run.window("VelmoranYorn Player")
    run.wait_log("warning: player: track died quickly (frame=", timeout=60)
    run.wait_log(f"warning: player: ffplay: {reason.format(track=tracks[0])}\n")
    assert no_second_start(home), run.log()
    log = run.log()
    assert "track ended, advancing" not in log, log
    assert f"info: play: {tracks[1]}" not in log, log
    run.key_to(wid, "q")
    assert run.finish(timeout=30) == 0, run.log()


# A short real track that plays through (SDL's dummy sound driver plays it in real time) still
# ends and advances. So does one whose ffplay ends before the probe has told its length: the end
# waits for the probe rather than take the track for one of unknown length that died.
@pytest.mark.parametrize("probe", ["real", "slow"])
def test_short_track_that_plays_through_advances(home, xdisplay, background, probe):
    home.add_bin("ffplay", "#!/bin/sh\necho x >> \"$HOME/ffplay-starts\"\nexec \"%s\" \"$@\"\n" % shutil.which("ffplay"))
    env = {"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay"), "SDL_AUDIODRIVER": "dummy"}
    if probe == "slow":
        home.add_bin("ffprobe", "#!/bin/sh\nsleep 2\nexec \"%s\" \"$@\"\n" % shutil.which("ffprobe"))
        env["VELMORANYORN_FFPROBE_BIN"] = str(home.home / "bin" / "ffprobe")
    tracks = [home.root / "one.wav", home.root / "two.wav"]
    for t in tracks:
        sox_tone(t, 0.3)
    run = background("--player", *map(str, tracks), env=env)
    wid = run.window("VelmoranYorn Player")
    run.wait_log("info: player: track ended, advancing\n", timeout=60)
    run.wait_log(f"info: play: {tracks[1]}\n")
    log = run.log()
    assert "died quickly" not in log and "playback failed" not in log and "ffplay: " not in log, log
    run.key_to(wid, "q")
    assert run.finish(timeout=30) == 0, run.log()


# A video that fails on an ffplay that knows "-hwaccel": its name holds the word, ffplay's line
# about it too, but ffplay did not refuse the option. The track fails with ffplay's reason; it
# is not played again without hardware decoding, and the next video is still asked for it.
@SHORT_HOME
def test_hwaccel_in_a_file_name_is_no_refusal_of_the_option(home, xdisplay, background):
    home.add_bin("ffplay", """#!/bin/sh
echo x >> "$HOME/ffplay-starts"
printf '%s\\n' "$@" > "$HOME/.ffplay-args.$$.part" && mv "$HOME/.ffplay-args.$$.part" "$HOME/ffplay-args.$$"
eval "last=\\${$#}"
case "$last" in
  *broken*) echo "$last: Invalid data found when processing input" >&2; exit 1 ;;
esac
exec sleep 600
""")
    broken = home.root / "hwaccel broken.mkv"
    good = home.root / "good.mp4"
    broken.write_bytes(b"x")
    good.write_bytes(b"x")
    run = background("--player", str(broken), str(good),
                     env={"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay")})
    wid = run.window("VelmoranYorn Player")
    run.wait_log(f"warning: player: ffplay: {broken}: Invalid data found when processing input\n")
    assert no_second_start(home), run.log()
    assert "refused hardware decoding" not in run.log(), run.log()
    run.key_to(wid, "n")
    records = wait_for(lambda: len(list(Path(home.home).glob("ffplay-args.*"))) == 2 and
                       sorted(Path(home.home).glob("ffplay-args.*"), key=lambda p: p.stat().st_mtime_ns))
    assert records, run.log()
    args = records[-1].read_text().splitlines()
    assert args[-1] == str(good) and args[args.index("-hwaccel") + 1] == "auto", args
    run.key_to(wid, "q")
    assert run.finish(timeout=30) == 0, run.log()


# The settings window's Player tab, the same fault: its playlist of two short tracks whose real
# ffplay finds no usable sound device. The probe tells the tracks' length (0.3 s), and the clock
# says the end was reached when the exit is noticed; ffplay's own line says it failed. The tab
# stops at the first track with its failure status, and the log names ffplay's reason.
def test_player_tab_stops_at_a_short_track_whose_ffplay_fails(home, xdisplay, background):
    home.add_bin("ffplay", "#!/bin/sh\necho x >> \"$HOME/ffplay-starts\"\nexec \"%s\" \"$@\"\n" % shutil.which("ffplay"))
    tracks = [home.root / "one.wav", home.root / "two.wav"]
    for t in tracks:
        sox_tone(t, 0.3)
    home.data.mkdir(parents=True, exist_ok=True)
    (home.data / "player_playlist.m3u").write_text("".join(f"{t}\n" for t in tracks))  # the queue
    run = background(env={"VELMORANYORN_FFPLAY_BIN": str(home.home / "bin" / "ffplay"),
                          "SDL_AUDIODRIVER": "alsa", "AUDIODEV": "vy-no-such-device"})
    wid = run.window("VelmoranYorn")
    run.wait_log("info: player: restored selection index=0\n", timeout=60)
    run.key_to(wid, "F4")
    run.key_to(wid, "space")
    run.wait_log("info: player: launching one.wav at 0.0s\n")
    run.wait_log("warning: player: ffplay: No more combinations to try, audio open failed\n", timeout=60)
    run.wait_log("warning: player: track died too quickly (")
    assert no_second_start(home), run.log()
    assert "advancing to next track" not in run.log(), run.log()
    run.key_to(wid, "alt+F4")
    assert run.finish(timeout=60) == 0, run.log()
