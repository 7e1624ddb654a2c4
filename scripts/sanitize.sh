#!/usr/bin/env bash
# Builds the project under a sanitizer in a build folder of its own and runs the whole suite but the
# slow label there: asan is AddressSanitizer with UndefinedBehaviorSanitizer (build-asan/), tsan is
# ThreadSanitizer (build-tsan/). Every report fails: the process that makes one stops with a failing
# status, and every report, also from the servers, installers and install children the tests start,
# is written to a file under <build folder>/sanitizer-reports/ and counted after the run. It builds
# with clang: its sanitizers share one runtime, which writes every report to the files, where GCC's
# separate UndefinedBehaviorSanitizer library beside AddressSanitizer keeps writing to standard error.
# Prints one line per sanitizer and fails when a test failed or any report was written.
# Usage: scripts/sanitize.sh [asan|tsan|all] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-all} in
  asan | tsan) sanitizers=("$1") ;;
  all) sanitizers=(asan tsan) ;;
  *)
    echo "usage: scripts/sanitize.sh [asan|tsan|all] [extra cmake arguments...]" >&2
    exit 2
    ;;
esac
(($# == 0)) || shift

# clang and its sanitizer runtimes beside the project's own packages.
scripts/install-packages.sh clang libclang-rt-dev

cmake_args=(-DMORVA_BENCHMARKS=OFF)
if command -v ccache > /dev/null; then
  cmake_args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake_args+=("$@")

summaries=()
status=0
for sanitizer in "${sanitizers[@]}"; do
  build_dir=build-$sanitizer
  reports=$PWD/$build_dir/sanitizer-reports
  # Each process writes its reports to <prefix>.<pid>; halting makes the first one fail the process.
  case $sanitizer in
    asan)
      option=MORVA_SANITIZE
      options=("ASAN_OPTIONS=log_path=$reports/asan:halt_on_error=1:detect_leaks=1:exitcode=1"
        "UBSAN_OPTIONS=log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1")
      ;;
    tsan)
      option=MORVA_TSAN
      options=("TSAN_OPTIONS=log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1:exitcode=66")
      ;;
  esac
  echo "== $sanitizer: building in $build_dir"
  CC=clang CXX=clang++ MORVA_BUILD_DIR=$build_dir scripts/setup.sh "-D$option=ON" "${cmake_args[@]}"
  rm -rf "$reports"
  mkdir -p "$reports"
  echo "== $sanitizer: running the tests (reports go to $reports)"
  log=$build_dir/sanitize-tests.log
  env "${options[@]}" ctest --test-dir "$build_dir" --output-on-failure -LE slow -j "$(nproc)" 2>&1 |
    tee "$log" || true

  # ctest's tally: "NN% tests passed, F tests failed out of T".
  tally=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ $tally =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=${BASH_REMATCH[1]} run=${BASH_REMATCH[2]}
  else
    failed=unknown run=0
  fi
  # Every report ends with one SUMMARY line; a file without one (a sanitizer's own failure) counts once.
  count=0
  for file in "$reports"/*; do
    [ -s "$file" ] || continue
    found=$(grep -c '^SUMMARY: ' "$file" || true)
    ((found > 0)) || found=1
    count=$((count + found))
    echo "-- $file:"
    grep -m 3 -E '^SUMMARY: |ERROR|WARNING|FATAL' "$file" || head -n 3 "$file"
  done
  [[ $failed == 0 && $run -gt 0 && $count -eq 0 ]] || status=1
  summaries+=("$sanitizer: $run tests run, $failed failed, $count sanitizer reports")
done

printf '%s\n' "${summaries[@]}"
exit "$status"
