"""The build's configuration step is repeatable: scripts/build.sh, scripts/sanitize.sh and
scripts/fuzz.sh configure their tree on every run, and a second configure that changed a compile
command would rebuild the whole tree each time."""
import subprocess

import pytest

from conftest import SOURCE_DIR


def compile_commands(build):
    out = subprocess.run(["ninja", "-C", str(build), "-t", "commands"], capture_output=True, text=True,
                         check=True, timeout=120).stdout
    return sorted(line for line in out.splitlines() if " -c " in line)


@pytest.mark.parametrize("options", [[], ["-DVY_SANITIZE=ON", "-DVY_BENCH=OFF"]], ids=["plain", "sanitizer"])
def test_a_second_configure_keeps_every_compile_command(tmp_path, options):
    build = tmp_path / "build"

    def configure():
        subprocess.run(["cmake", "-S", str(SOURCE_DIR), "-B", str(build), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", *options],
                       capture_output=True, check=True, timeout=300)
        return compile_commands(build)

    first = configure()
    assert first, "no compile commands"
    second = configure()
    changed = sorted(set(first) ^ set(second))
    assert not changed, "\n".join(changed[:4])
