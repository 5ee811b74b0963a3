#!/usr/bin/env bash
# The process tests that assert how long something took (marked `timing`), which the test command
# leaves out because they hold only on a quiet machine. Builds ./build-timing with them switched
# on and runs every process test file (a file's timing checks read figures its other tests
# gathered). Extra arguments go to ctest (e.g. -R xloss).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$here" -B "$here/build-timing" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVY_TIMING_TESTS=ON \
  -DVY_BENCH=OFF >/dev/null
cmake --build "$here/build-timing" -j "$(nproc)" >&2
cd "$here/build-timing"
ctest --output-on-failure -j "$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))" -R '^py_' "$@"
