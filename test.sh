#!/usr/bin/env bash
# Sets up, builds and runs every test: ./test.sh
#   1. the plain build (./build) and all its tests;
#   2. the sanitizer pass (./build-san, scripts/sanitize.sh): AddressSanitizer and
#      UndefinedBehaviorSanitizer over the unit tests, the fuzz corpora and the process tests;
# Tests that assert how long something took hold only on a quiet machine: neither pass runs them
# (scripts/timing-tests.sh does).
#   3. a short fuzzing run of every reader of outside bytes (from ./build-san, scripts/fuzz.sh),
#      beside the sanitizer pass's tests.
# Arguments go to both ctest runs (e.g. ./test.sh -R Snippets) and then skip the fuzzing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"

# The sanitizer tree compiles at the lowest priority while the plain pass's tests run: those
# tests mostly wait, and the compiler takes the processor time they leave. (Started beside the
# plain build instead, it slowed that build from 151 to 217 s on 8 cores, and the sanitizer tree
# was done no sooner.)
san_log="$(mktemp)"
# In a process group of its own (job control on for this one start), so that stopping the
# command stops the compilers too.
set -m
nice -n 19 "$here/scripts/sanitize.sh" --build-only >"$san_log" 2>&1 &
san_build=$!
set +m
fuzz=""
cleanup() {
  kill -- "-$san_build" 2>/dev/null || true
  [ -z "$fuzz" ] || kill -- "-$fuzz" 2>/dev/null || true
  rm -f "$san_log"
}
trap cleanup EXIT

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

# The fuzzing lasts a set time per target: it runs beside the sanitizer pass's tests rather than
# after them. Its targets were built with the rest of ./build-san.
fuzz_log="$here/build-san/fuzz-runs/fuzz.log"
if [ "$#" -eq 0 ]; then
  mkdir -p "$(dirname "$fuzz_log")"
  set -m
  VY_FUZZ_BUILT=1 "$here/scripts/fuzz.sh" 30 >"$fuzz_log" 2>&1 &
  fuzz=$!
  set +m
fi
san=0
"$here/scripts/sanitize.sh" --no-build "$@" || san=$?
if [ -n "$fuzz" ]; then
  fuzzed=0
  wait "$fuzz" || fuzzed=$?
  fuzz=""
  cat "$fuzz_log" >&2
  if [ "$fuzzed" -ne 0 ]; then
    echo "error: the fuzzing run failed" >&2
    [ "$san" -ne 0 ] || san=$fuzzed
  fi
fi
exit "$san"
