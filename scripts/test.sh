#!/usr/bin/env bash
# Runs the unit tests of an already configured build (scripts/setup.sh), leaving out the slow label.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${MORVA_BUILD_DIR:-build}
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -LE slow -j "$(nproc)" "$@"
