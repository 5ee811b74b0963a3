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

# The sanitizer tree compiles at the lowest priority while the plain pass's tests run: those
# tests mostly wait, and the compiler takes the processor time they leave.
san_log="$(mktemp)"
# In a process group of its own (job control on for this one start), so that stopping the
# command stops the compilers too.
set -m
nice -n 19 "$here/scripts/sanitize.sh" --build-only >"$san_log" 2>&1 &
san_build=$!
set +m
trap 'kill -- "-$san_build" 2>/dev/null || true; rm -f "$san_log"' EXIT

# A test that fails counts at once: none gets a second run.
plain=0
(cd "$here/build" && ctest --output-on-failure -j "$("$here/scripts/test-jobs.sh")" "$@") || plain=$?
if ! wait "$san_build"; then
  cat "$san_log" >&2
  echo "error: the sanitizer build failed" >&2
  exit 1
fi
if [ "$plain" -ne 0 ]; then
  exit "$plain"
fi
"$here/scripts/sanitize.sh" "$@"
if [ "$#" -eq 0 ]; then
  "$here/scripts/fuzz.sh" 30
fi
