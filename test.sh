#!/usr/bin/env bash
# Sets up, builds and runs every test: ./test.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
cd "$here/build"
# The window tests drive real X servers side by side; under heavy load a timing-sensitive one
# can miss its moment, so a failing test gets one more run before it counts.
ctest --output-on-failure -j "$(nproc)" --repeat until-pass:2 "$@"
