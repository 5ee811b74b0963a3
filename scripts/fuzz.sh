#!/usr/bin/env bash
# Fuzzes the readers of outside bytes with afl-fuzz (AFL++), each target from the sanitizer build
# (./build-san: AddressSanitizer, UndefinedBehaviorSanitizer and g++'s block coverage).
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#
# SECONDS per target (default 30); TARGET is a folder name under tests/fuzz/corpus/ (default:
# all). Targets run VY_FUZZ_JOBS at a time (default: one per processor, at least 2). Each run
# starts from the target's seed corpus; what it finds stays in build-san/fuzz-runs/<target>/
# (with VY_FUZZ_KEEP=1 the next run resumes from there). Any crash fails the run: fix the bug,
# then add the input to tests/fuzz/corpus/<target>/ so that the test suite replays it from then
# on.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
shift || true
jobs="${VY_FUZZ_JOBS:-$(nproc)}"
[ "$jobs" -ge 2 ] || jobs=2
build="$here/build-san"

# Debian's AFL++ compiler wrappers do not serve here (the GCC plugin of afl-g++-fast refuses
# Debian's current g++ 12 build as another version; Debian 12's clang lacks std::expected), so
# the targets carry g++'s own block coverage and link the AFL++ runtime (cmake/fuzz.cmake).
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVY_SANITIZE=ON -DVY_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_targets >&2

if [ "$#" -eq 0 ]; then
  set -- $(cd "$here/tests/fuzz/corpus" && ls)
fi

export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_FAST_CAL=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
# afl-fuzz needs a sanitizer error to end in abort() to see it as a crash.
export ASAN_OPTIONS="abort_on_error=1:symbolize=0:detect_leaks=0"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"

run_one() {  # run_one TARGET
  local t="$1" out="$build/fuzz-runs/$1" input="$here/tests/fuzz/corpus/$1" timeout=1000
  # The WAV reader starts ffmpeg for every input.
  [ "$t" = history_wav ] && timeout=10000
  if [ "${VY_FUZZ_KEEP:-0}" = 1 ] && [ -d "$out/default/queue" ]; then
    input=-
  else
    rm -rf "$out"
  fi
  mkdir -p "$out/tmp"
  TMPDIR="$out/tmp" afl-fuzz -V "$seconds" -t "$timeout" -i "$input" -o "$out" -- "$build/fuzz/fuzz_$t" \
    >"$out/afl.log" 2>&1 || { echo "fuzz: $t: afl-fuzz failed, see $out/afl.log" >&2; tail -n 20 "$out/afl.log" >&2; return 1; }
  rm -rf "$out/tmp"
}

pids=()
for t in "$@"; do
  if [ ! -x "$build/fuzz/fuzz_$t" ]; then
    echo "fuzz: no target $t" >&2
    exit 1
  fi
  run_one "$t" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done

printf '%-14s %10s %12s %8s %6s %7s\n' target execs execs/s paths crashes hangs >&2
for t in "$@"; do
  stats="$build/fuzz-runs/$t/default/fuzzer_stats"
  if [ ! -f "$stats" ]; then
    failed=1
    continue
  fi
  get() { awk -F' *: *' -v k="$1" '$1 == k { print $2 }' "$stats"; }
  printf '%-14s %10s %12s %8s %6s %7s\n' "$t" "$(get execs_done)" "$(get execs_per_sec)" "$(get corpus_count)" \
    "$(get saved_crashes)" "$(get saved_hangs)" >&2
  crashes=$(find "$build/fuzz-runs/$t/default/crashes" -type f -name 'id:*' 2>/dev/null)
  if [ -n "$crashes" ]; then
    failed=1
    echo "fuzz: $t crashed on:" >&2
    echo "$crashes" | sed 's/^/  /' >&2
    echo "  replay one with: $build/fuzz/fuzz_$t FILE" >&2
  fi
done
exit "$failed"
