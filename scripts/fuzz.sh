#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, replays the committed corpus
# through each, then fuzzes each target for SECONDS (default 60).
# New inputs go to build/fuzz/corpus/<target>; a crash is written to
# build/fuzz/findings/ and stops the script with a failure. To keep a finding:
# copy it into fuzz/corpus/<target>/ under a name that says what it is.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

bash scripts/install-deps.sh
if ! command -v clang++ >/dev/null || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "clang with its libFuzzer runtime is missing and installing it needs root: apt-get install clang libclang-rt-dev" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang libclang-rt-dev
fi

build=build/fuzz
# Line tables only (-g1) below: a finding's stack keeps file and line.
sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# C too (the libcurl forwarders): one compiler for the whole build, or the
# link mixes two sanitizer runtimes.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE= \
  -DCMAKE_CXX_FLAGS="-O1 -g1 $sanitizers" -DCMAKE_C_FLAGS="-O1 -g1 $sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVARDO_FUZZ=ON -DVARDO_BENCH=OFF -DVARDO_PYTHON=OFF -DVARDO_WERROR=OFF >/dev/null
# The targets as fuzz/CMakeLists.txt lists them.
mapfile -t targets <"$build/fuzz/targets.txt"
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets listed in $build/fuzz/targets.txt" >&2; exit 1; }
ninja -C "$build" -j2 "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
mkdir -p "$build/findings"
echo "== replaying the committed corpus"
for t in "${targets[@]}"; do
  "$build/fuzz/fuzz_$t" -runs=0 "fuzz/corpus/$t" 2>&1 | grep -E "INITED|DONE|ERROR|FINDING" || true
  "$build/fuzz/fuzz_$t" -runs=0 "fuzz/corpus/$t" >/dev/null 2>&1 || { echo "replay of $t failed" >&2; exit 1; }
done
# Two targets at a time (VARDO_FUZZ_JOBS), each on a core of its own: every
# target still gets SECONDS of fuzzing, in half the wall time on two cores.
jobs="${VARDO_FUZZ_JOBS:-2}"
echo "== fuzzing each target for ${seconds}s, $jobs at a time"
mkdir -p "$build/logs"
running=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  running=$((running + 1))
done
wait || true
found=0
for t in "${targets[@]}"; do
  echo "-- $t"
  grep -E "^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units|^stat::new_units_added|ERROR|FINDING|SUMMARY|artifact" \
    "$build/logs/$t.log" || true
  if compgen -G "$build/findings/$t-*" >/dev/null; then
    echo "$t: a finding is in $build/findings/ (the run's output: $build/logs/$t.log)" >&2
    found=1
  elif ! grep -qE "^Done [0-9]+ runs in" "$build/logs/$t.log"; then
    echo "$t: the fuzzer stopped before its time (the run's output: $build/logs/$t.log)" >&2
    found=1
  fi
done
[ "$found" -eq 0 ] || exit 1
echo "fuzzing done: no findings"
