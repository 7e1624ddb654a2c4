#!/usr/bin/env bash
# Builds the libFuzzer targets (Tests/Fuzz/<target>.cpp) with clang in a build folder of their own
# and runs each for the given number of seconds over its seeds (Tests/Fuzz/Corpus/<target>/, left
# untouched). Inputs that reach new code are kept in <build folder>/fuzz-corpus/<target>/ for the
# next run; an input that crashes, leaks, hangs or trips a sanitizer is a finding, written to
# <build folder>/fuzz-findings/<target>/. A finding becomes a seed beside its fix.
# Prints one line per target and fails when any target has a finding.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target] [extra cmake arguments...]" >&2
  exit 2
fi
(($# == 0)) || shift

# clang and its runtime libraries (libFuzzer, the sanitizers) beside the project's own packages.
scripts/install-packages.sh clang libclang-rt-dev

build_dir=${MORVA_BUILD_DIR:-build-fuzz}
cmake_args=(-DMORVA_FUZZ=ON -DMORVA_TESTS=OFF)
if command -v ccache > /dev/null; then
  cmake_args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}" "$@"
cmake --build "$build_dir" -j "$(nproc)"

summaries=()
status=0
for source in Tests/Fuzz/*.cpp; do
  target=$(basename "$source" .cpp)
  corpus=$build_dir/fuzz-corpus/$target
  findings=$build_dir/fuzz-findings/$target
  log=$build_dir/fuzz-findings/$target.log
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  seeds=()
  [ -d "Tests/Fuzz/Corpus/$target" ] && seeds=("Tests/Fuzz/Corpus/$target")
  echo "== $target: ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build_dir/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" > "$log" 2>&1 || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  count=$(find "$findings" -type f | wc -l)
  if [ -z "$runs" ] || ((count > 0)); then
    status=1
    tail -n 30 "$log"
  fi
  summaries+=("$target: ${runs:-no} runs, $count findings$( ((count == 0)) || echo " in $findings")")
done

printf '%s\n' "${summaries[@]}"
exit "$status"
