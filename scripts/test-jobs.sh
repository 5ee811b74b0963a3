#!/usr/bin/env bash
# How many tests ctest runs at once: VY_TEST_JOBS, or one and a half per processor this process
# may use. Most process tests spend their time waiting (on a window manager, a child, a stand-in
# service, a deadline), so more tests than processors keep the processors busy. Two per processor
# kept them just as busy but made every process dearer (each switch between them costs the
# kernel): on 8 cores the plain pass took 277 s at -j16, 244-256 s at -j12, 247 s at -j10 and
# 257 s at -j8; the sanitizer pass 408-434 s at -j16 and 397 s at -j12.
set -euo pipefail
echo "${VY_TEST_JOBS:-$(( $(nproc) * 3 / 2 ))}"
