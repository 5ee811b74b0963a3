"""The set-up's mirror lookup (scripts/debian-mirror.sh) against the apt sources a Debian 12
machine can have: the deb822 file of current images, the installer's one-line sources.list, and
none at all."""
import subprocess
from pathlib import Path

import pytest

from conftest import SOURCE_DIR

HELPER = SOURCE_DIR / "scripts" / "debian-mirror.sh"

DEB822_SECURITY_FIRST = """\
Types: deb
URIs: http://security.example.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

# a mirror that was switched off; Enabled comes before URIs here
Types: deb
Enabled: no
URIs: http://disabled.example.org/debian
Suites: bookworm
Components: main

Types: deb deb-src
# http://snapshot.example.org/archive/debian/20250520T000000Z
URIs: http://mirror.example.org/debian http://second.example.org/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""

THIRD_PARTY_DEB822 = """\
Types: deb
URIs: https://packages.example.com/node_20.x
Suites: nodistro
Components: main
Signed-By: /usr/share/keyrings/nodesource.gpg
"""

# A third-party repository that names its suite after the release, read before the system's own.
THIRD_PARTY_SAME_SUITE = """\
Types: deb
URIs: https://download.example.com/linux/repo
Suites: bookworm
Components: stable
Signed-By: /etc/apt/keyrings/vendor.asc
"""

ONE_LINE = """\
# deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD]/ bookworm main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://security.example.org/debian-security bookworm-security main
deb-src http://mirror.example.org/debian bookworm-updates main
deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://mirror.example.org/debian/ bookworm main non-free-firmware
deb http://other.example.org/debian bookworm main
"""

INSTALLER_PLAIN = "deb http://mirror.example.org/debian bookworm main\n"


def lookup(etc: Path, *extra: str, fn: str = "debian_mirror"):
    return subprocess.run(
        ["bash", "-c", f'set -euo pipefail; . "$0"; {fn} "$@"', str(HELPER), str(etc), *extra],
        capture_output=True, text=True, timeout=30)


def make_etc(tmp_path: Path, files: dict) -> Path:
    etc = tmp_path / "apt"
    (etc / "sources.list.d").mkdir(parents=True)
    for name, text in files.items():
        (etc / name).write_text(text)
    return etc


@pytest.mark.parametrize("files, expected", [
    # deb822 with security first, a disabled stanza and a third-party file: the main archive.
    ({"sources.list.d/debian.sources": DEB822_SECURITY_FIRST,
      "sources.list.d/nodesource.sources": THIRD_PARTY_DEB822},
     "http://mirror.example.org/debian"),
    # One-line entries with [options] (one-word and spaced), comments, deb-src and security.
    ({"sources.list": ONE_LINE}, "http://mirror.example.org/debian/"),
    # What debootstrap and the installer write: one plain line.
    ({"sources.list": INSTALLER_PLAIN}, "http://mirror.example.org/debian"),
    # One-line entries in sources.list.d/*.list only.
    ({"sources.list.d/debian.list": INSTALLER_PLAIN}, "http://mirror.example.org/debian"),
    # A vendor repository with the release's suite name loses against Debian's archive.
    ({"sources.list.d/a-vendor.sources": THIRD_PARTY_SAME_SUITE, "sources.list": INSTALLER_PLAIN},
     "http://mirror.example.org/debian"),
])
def test_mirror_from_each_sources_form(tmp_path, files, expected):
    r = lookup(make_etc(tmp_path, files))
    assert r.returncode == 0, r.stderr
    assert r.stdout == expected + "\n"
    assert r.stderr == ""


def test_security_suite_on_request(tmp_path):
    etc = make_etc(tmp_path, {"sources.list.d/debian.sources": DEB822_SECURITY_FIRST})
    r = lookup(etc, "bookworm-security")
    assert (r.returncode, r.stdout) == (0, "http://security.example.org/debian-security\n")


@pytest.mark.parametrize("files", [
    {},
    {"sources.list": ""},
    # Only entries that cannot serve the main archive: security, a CD, a switched-off stanza.
    {"sources.list": "deb http://security.example.org/debian-security bookworm-security main\n"
                     "deb cdrom:[Debian 12]/ bookworm main\n#deb http://mirror.example.org/debian bookworm main\n",
     "sources.list.d/nodesource.sources": THIRD_PARTY_DEB822,
     "sources.list.d/off.sources": "Types: deb\nURIs: http://mirror.example.org/debian\nSuites: bookworm\n"
                                   "Components: main\nEnabled: no\n"},
])
def test_no_mirror_is_a_clear_error(tmp_path, files):
    etc = make_etc(tmp_path, files)
    assert lookup(etc).stdout == ""
    r = lookup(etc, fn="require_debian_mirror")
    assert r.returncode == 1
    assert r.stdout == ""
    assert "no Debian mirror found in " + str(etc) + "/sources.list" in r.stderr
    assert "deb http://deb.debian.org/debian bookworm main" in r.stderr
