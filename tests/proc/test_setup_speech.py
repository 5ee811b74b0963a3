"""Speech on a machine that has only what scripts/setup.sh installs: no speech models are
shipped, so `--say` falls back to the platform's speech programs, and the set-up must provide
the one that the fallback runs. The program gets a PATH made only of the commands of the
set-up's packages and of Debian's essential ones, as a fresh Debian 12 set up by the README has."""
import os
import subprocess

import pytest

from conftest import SOURCE_DIR, VY_BIN

SETUP = SOURCE_DIR / "scripts" / "setup.sh"
BIN_DIRS = ("/usr/bin", "/bin", "/usr/sbin", "/sbin")


def setup_packages():
    """The PACKAGES list of the set-up script, as bash reads it."""
    out = subprocess.run(
        ["bash", "-c", 'eval "$(sed -n "/^PACKAGES=(/,/^)/p" "$1")"; printf "%s\\n" "${PACKAGES[@]}"', "bash",
         str(SETUP)], capture_output=True, text=True, check=True, timeout=30).stdout.split()
    assert "espeak-ng" in out, out  # the list was found
    return out


def essential_packages():
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Essential}\\n"], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    return [line.split()[0] for line in out.splitlines() if line.endswith(" yes")]


def usr_merged(path):
    """/bin/sh and /usr/bin/sh are one file on Debian 12."""
    return "/usr" + path if path.startswith(("/bin/", "/sbin/")) else path


def commands_of(packages, bindir):
    """Links every command that the packages install into bindir, also those that the
    alternatives system points at a file of theirs (`which`, say); returns their names."""
    listed, owned = set(), set()
    for pkg in packages:
        files = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True, timeout=30)
        assert files.returncode == 0, f"{pkg} is not installed: run scripts/setup.sh\n{files.stderr}"
        for p in files.stdout.splitlines():
            listed.add(usr_merged(p))
            owned.add(os.path.realpath(p))
    names = set()
    for d in BIN_DIRS:
        for entry in os.scandir(d):
            path = usr_merged(os.path.join(d, entry.name))
            real = os.path.realpath(path)
            chosen = os.path.islink(path) and os.readlink(path).startswith("/etc/alternatives/")
            if (path in listed or (chosen and real in owned)) and os.path.isfile(real) and os.access(real, os.X_OK):
                if entry.name not in names:
                    names.add(entry.name)
                    os.symlink(path, bindir / entry.name)
    return names


# With a long TMPDIR the text file's path passes the 199 bytes that espeak reads of its -f
# argument: it is still spoken.
@pytest.mark.parametrize("without,tmpdir_name", [(None, None), (None, "t" * 200), ("espeak-ng-espeak", None)],
                         ids=["all", "all-long-tmpdir", "without-espeak"])
def test_say_speaks_with_only_the_set_ups_packages(home, without, tmpdir_name):
    packages = [p for p in setup_packages() if p != without]
    bindir = home.root / "pathbin"
    bindir.mkdir()
    commands = commands_of(packages + essential_packages(), bindir)
    # Any sound device will do: the test is about finding a speech program, not a sound card.
    (home.home / ".asoundrc").write_text(
        f'pcm.!default {{ type file slave.pcm "null" file "{home.root}/out.raw" format "raw" }}\n')
    env = dict(home.env, PATH=str(bindir))
    if tmpdir_name:
        (home.tmp / tmpdir_name).mkdir()
        env["TMPDIR"] = str(home.tmp / tmpdir_name)
    r = subprocess.run([VY_BIN, "--say", "hello from a fresh machine"], env=env, capture_output=True, text=True,
                       timeout=120)
    if without is None:
        assert "espeak" in commands
        assert r.returncode == 0, r.stderr
        assert "NoTtsBackend" not in r.stderr and "error:" not in r.stderr, r.stderr
    else:
        # The same machine without it has nothing that speaks: this is what the test tells apart.
        assert "espeak" not in commands and "spd-say" not in commands
        assert r.returncode == 1 and "error: NoTtsBackend" in r.stderr, r.stderr
