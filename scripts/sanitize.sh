#!/usr/bin/env bash
# The sanitizer pass alone: builds the program, the unit tests, the test tools and the fuzz
# targets with AddressSanitizer and UndefinedBehaviorSanitizer into ./build-san, then runs the
# unit tests, the fuzz corpora and the process tests (none that asserts timing) against it.
# Extra arguments go to ctest (e.g. -R Snippets); --build-only builds and runs nothing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$here" -B "$here/build-san" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVY_SANITIZE=ON \
  -DVY_BENCH=OFF >/dev/null
cmake --build "$here/build-san" -j "$(nproc)" >&2
if [ "${1:-}" = --build-only ]; then
  exit 0
fi
cd "$here/build-san"
ctest --output-on-failure -j "$("$here/scripts/test-jobs.sh")" "$@"
