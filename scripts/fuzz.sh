#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets of fuzz/ with clang 14 under ASan and UBSan
# and runs each in turn for SECONDS (default 10), starting from its committed
# seeds (fuzz/corpus/<target>) and regression inputs (fuzz/regressions/<target>):
#
#   scripts/fuzz.sh [seconds]
#
# Inputs found along the way collect in build/fuzz/corpus/<target>; an input
# that breaks a target is saved in build/fuzz/findings/<target>/ and its log
# in build/fuzz/logs/<target>.log. Once the fault is mended, the input
# belongs in fuzz/regressions/<target>/, which the normal test build replays.
# Exits 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
bash scripts/setup.sh --fuzz

dir=build/fuzz
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DTAVRIK_FUZZ=ON -DTAVRIK_TESTS=OFF -DTAVRIK_LEAN=OFF)
if command -v ccache >/dev/null; then options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" --target fuzzers

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14

failed=()
for source in fuzz/*.cc; do
  target=$(basename "$source" .cc)
  [ "$target" = replay_main ] && continue
  mkdir -p "$dir/corpus/$target" "$dir/findings/$target" "$dir/logs"
  inputs=("$dir/corpus/$target" "fuzz/corpus/$target")
  [ -d "fuzz/regressions/$target" ] && inputs+=("fuzz/regressions/$target")
  log="$dir/logs/$target.log"
  status=0
  "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$dir/findings/$target/" "${inputs[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $target: ${runs:-?} inputs in ${seconds}s, no finding"
  else
    # libFuzzer names the file it saved the breaking input to.
    input=$(sed -n 's/^.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    echo "fuzz $target: FAILED (status $status) after ${runs:-?} inputs"
    echo "  input: ${input:-none saved (see the log)}"
    echo "  log:   $log"
    grep -E 'ERROR|property does not hold|runtime error|SUMMARY' "$log" | head -n 5 | sed 's/^/  /' || true
    failed+=("$target: ${input:-$log}")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz targets that failed, with the input that broke each:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
