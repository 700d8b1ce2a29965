#!/usr/bin/env bash
# The checks CI runs after `make test`: one clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer (its libraries also carry the fuzzer's coverage hooks), the unit and
# functional tests on it, then every fuzz target for a fixed time.
#   scripts/ci_checks.sh [build dir] [seconds per fuzz target]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-asan}
seconds=${2:-20}
jobs=$(nproc)
started=$SECONDS

# The long scrypt agreement run, on the release build `make test` left, alone on the machine.
if [[ -x build/tests/unit_tests ]]; then
  echo "[checks] scrypt against libsodium on 2000 random inputs"
  BRV_SCRYPT_PAIRS=2000 build/tests/unit_tests --gtest_filter='ScryptAgreement.*' \
    --gtest_brief=1
  echo "[checks] agreement run done at $((SECONDS - started)) s"
fi

# --fresh: a cache left by an earlier run (another compiler, older options) is not trusted; the
# objects stay, so an unchanged tree rebuilds little.
echo "[checks] build with the sanitizers in $dir"
CC=clang CXX=clang++ cmake --fresh -S . -B "$dir" -G Ninja -DBRV_SANITIZE=ON -DBRV_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what the checks run: no benchmarks, no release client.
cmake --build "$dir" -j "$jobs" --target brimvale unit_tests block_hasher \
  $(cd fuzz/corpus && printf 'fuzz_%s ' *) >"$dir/build.log" 2>&1 || {
  tail -60 "$dir/build.log"
  exit 1
}
echo "[checks] built in $((SECONDS - started)) s"

# Every report goes to a file as well as failing its process: a report from a program a test
# runs in the background (whose exit status no test reads) still fails the checks.
reports=$PWD/$dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
tests_status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:log_path=$reports/asan \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan \
  bash -c "cd '$dir' && ctest -j '$jobs' --output-on-failure -L 'unit|functional' -LE long" ||
  tests_status=1
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "[checks] sanitizer report $report:"
    cat "$report"
  done
  tests_status=1
fi
if [[ $tests_status -ne 0 ]]; then
  echo "[checks] the tests failed under the sanitizers"
  exit 1
fi
echo "[checks] tests passed under the sanitizers at $((SECONDS - started)) s"

bash fuzz/run.sh "$dir" "$seconds"
echo "[checks] done in $((SECONDS - started)) s"
