#!/usr/bin/env bash
# Sets up, builds and runs every test: ./test.sh
#   1. the plain build (./build) and all its tests;
#   2. the sanitizer pass (./build-san, scripts/sanitize.sh): AddressSanitizer and
#      UndefinedBehaviorSanitizer over the unit tests, the fuzz corpora and the process tests;
# Tests that assert how long something took hold only on a quiet machine: neither pass runs them
# (scripts/timing-tests.sh does).
#   3. a short fuzzing run of every reader of outside bytes (from ./build-san, scripts/fuzz.sh).
# Arguments go to both ctest runs (e.g. ./test.sh -R Snippets) and then skip the fuzzing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
# A test that fails counts at once: none gets a second run.
(cd "$here/build" && ctest --output-on-failure -j "$(nproc)" "$@")
"$here/scripts/sanitize.sh" "$@"
if [ "$#" -eq 0 ]; then
  "$here/scripts/fuzz.sh" 30
fi
