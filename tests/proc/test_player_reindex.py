"""`velmoranyorn --player-reindex` in a temporary HOME: it rescans every root of every index in
the state file, keeps what was known, drops roots that vanished, saves, and logs its summary."""
import os


def write_state(home, text):
    home.data.mkdir(mode=0o700, exist_ok=True)
    (home.data / "player_playlist.m3u").write_text(text)


def touch(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x")
    return str(path.resolve())


def test_reindex_scans_every_index_and_saves(home):
    media = home.root / "media"
    a = touch(media / "a" / "one.mp3")
    b = touch(media / "a" / "deeper" / "two.MKV")
    touch(media / "a" / ".hidden" / "no.mp3")
    touch(media / "a" / "notes.txt")
    c = touch(media / "b" / "three.flac")
    gone_root = home.root / "vanished"
    known = "/old/library/entry.ogg"
    write_state(home, "#velmoranyorn-player-v2\n#include_audio:0\n"
                f"[I]First\n{media / 'a'}\n{gone_root}\n[/I]\n[I]Second\n{media / 'b'}\n[/I]\n"
                f"[L]\n{known}\n[/L]\n[M]\n12.5\t{known}\n[/M]\n[P]Queue\n{known}\n[/P]\n")

    r = home.run("--player-reindex")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    assert b"info: player reindex: 4 items (3 added)\n" in r.stderr

    text = (home.data / "player_playlist.m3u").read_text()
    lines = text.split("\n")
    assert lines[0] == "#velmoranyorn-player-v2"
    assert "#include_audio:1" in lines and "#include_video:1" in lines
    scan = [l for l in lines if l.startswith("#last_scan_ns:")]
    assert len(scan) == 1 and int(scan[0].split(":")[1]) > 0
    lib = lines[lines.index("[L]") + 1:lines.index("[/L]")]
    assert lib[0] == known and sorted(lib[1:]) == sorted([a, b, c])
    assert lines[lines.index("[M]") + 1] == f"12.500\t{known}"
    first = lines[lines.index("[I]First") + 1:lines.index("[/I]")]
    assert first == [str((media / "a").resolve())]  # the vanished root was dropped

    # A second run finds nothing new.
    r = home.run("--player-reindex")
    assert r.returncode == 0
    assert b"info: player reindex: 4 items (0 added)\n" in r.stderr


def test_reindex_without_state_file_or_roots(home):
    r = home.run("--player-reindex")
    assert r.returncode == 0, r.stderr
    assert b"info: player reindex: 0 items (0 added)\n" in r.stderr
    text = (home.data / "player_playlist.m3u").read_text()
    assert "[I]Local Media\n[/I]\n[L]\n[/L]\n[M]\n[/M]\n[P]Queue\n[/P]\n" in text


def test_reindex_default_root_is_the_music_folder(home):
    song = touch(home.home / "Music" / "song.opus")
    r = home.run("--player-reindex")
    assert r.returncode == 0, r.stderr
    assert b"info: player reindex: 1 items (1 added)\n" in r.stderr
    assert song in (home.data / "player_playlist.m3u").read_text()


def test_reindex_fails_without_home_and_keeps_an_unreadable_file(home):
    env = dict(home.env)
    del env["HOME"]
    import subprocess
    from conftest import VY_BIN
    r = subprocess.run([VY_BIN, "--player-reindex"], env=env, capture_output=True, timeout=60)
    assert r.returncode == 1
    assert b"error: EnvironmentVariableNotFound\n" in r.stderr

    # A state file over the size limit is an error, and it is left exactly as it was.
    home.data.mkdir(mode=0o700, exist_ok=True)
    big = home.data / "player_playlist.m3u"
    with open(big, "wb") as f:
        f.write(b"#velmoranyorn-player-v2\n")
        f.truncate(64 * 1024 * 1024 + 1)
    r = home.run("--player-reindex")
    assert r.returncode == 1
    assert b"error: FileTooBig\n" in r.stderr
    assert os.path.getsize(big) == 64 * 1024 * 1024 + 1


def test_reindex_skips_a_folder_it_may_not_read(home):
    """Root reads every folder, so the scan runs as an ordinary user (nobody, through setpriv)
    on a tree where one folder is closed to it: that folder is left out with one warning and the
    folders listed after it are still scanned."""
    import pwd
    import shutil
    import subprocess
    import tempfile
    from conftest import VY_BIN
    as_root = os.geteuid() == 0
    if as_root:
        # pytest's and the suite's private temporary folders are closed to other users; this
        # tree must be reachable (it is removed at the end).
        base = os.path.realpath(tempfile.mkdtemp(prefix="vy-nobody-", dir="/tmp"))
        os.chmod(base, 0o755)
    else:
        base = str(home.root / "shared")
        os.mkdir(base)
    try:
        root = os.path.join(base, "home")
        media = os.path.join(root, "media")
        files = {}
        for rel in ("a/one.mp3", "locked/inner/secret.mp3", "m/two.flac", "z/three.ogg"):
            p = os.path.join(media, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(b"x")
            files[rel] = p
        data = os.path.join(root, ".velmoranyorn")
        os.mkdir(data, 0o700)  # as the program makes it
        with open(os.path.join(data, "player_playlist.m3u"), "w") as f:
            f.write(f"#velmoranyorn-player-v2\n[I]Main\n{media}\n[/I]\n")
        locked = os.path.join(media, "locked")
        if as_root:
            nobody = pwd.getpwnam("nobody")
            for dirpath, dirnames, filenames in os.walk(root):
                for name in [dirpath] + [os.path.join(dirpath, n) for n in filenames]:
                    os.chown(name, nobody.pw_uid, nobody.pw_gid)
        os.chmod(locked, 0)
        env = dict(home.env, HOME=root, TMPDIR=base)
        argv = [VY_BIN, "--player-reindex"]
        if as_root:
            argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + argv
        r = subprocess.run(argv, env=env, capture_output=True, timeout=60, cwd=base)
        assert r.returncode == 0, r.stderr
        assert b"info: player reindex: 3 items (3 added)\n" in r.stderr
        warnings = [l for l in r.stderr.split(b"\n") if l.startswith(b"warning: ")]
        assert warnings == [f"warning: player: scan skipped folder {locked} (AccessDenied)".encode()]
        text = open(os.path.join(data, "player_playlist.m3u")).read()
        lines = text.split("\n")
        lib = lines[lines.index("[L]") + 1:lines.index("[/L]")]
        want = [files[k] for k in ("a/one.mp3", "m/two.flac", "z/three.ogg")]
        assert sorted(lib) == sorted(want)
    finally:
        locked = os.path.join(base, "home", "media", "locked")
        if os.path.isdir(locked):
            os.chmod(locked, 0o755)
        shutil.rmtree(base, ignore_errors=True)
