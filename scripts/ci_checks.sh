#!/usr/bin/env bash
# The checks CI runs after `make test`: one clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer (its libraries also carry the fuzzer's coverage hooks), the unit and
# functional tests on it, then every fuzz target for a fixed time.
#   scripts/ci_checks.sh [build dir] [seconds per fuzz target]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-asan}
seconds=${2:-25}
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DBRV_SANITIZE=ON -DBRV_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
(cd "$dir" && ctest -j "$jobs" --output-on-failure -L 'unit|functional' -LE long)

bash fuzz/run.sh "$dir" "$seconds"
