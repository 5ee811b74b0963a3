#!/usr/bin/env bash
# How many tests ctest runs at once: VY_TEST_JOBS, or twice the processors this process may use.
# Most process tests spend their time waiting (on a window manager, a child, a stand-in service,
# a deadline), so two per processor keep the processors busy without starving any test.
set -euo pipefail
echo "${VY_TEST_JOBS:-$(( 2 * $(nproc) ))}"
