#!/usr/bin/env bash
# Runs every fuzz target of <build dir> for <seconds> each from its seed corpus (copied, so the
# tree stays clean) and prints the number of runs. A crash, a leak or a time-out fails the script
# and leaves the input that caused it in the work directory.
#   fuzz/run.sh <build dir> [seconds per target]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-25}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/brv-fuzz-run-XXXXXX)
status=0
for target in "$build"/fuzz/fuzz_*; do
  name=${target##*/fuzz_}
  mkdir -p "$work/$name"
  cp -r "$here/corpus/$name/." "$work/$name/"
  if (cd "$work" && "$target" "$work/$name" -max_total_time="$seconds" -timeout=20 -max_len=8192 \
        -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$work/$name-" \
        >"$work/$name.log" 2>&1); then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$')
    echo "[fuzz] $name: ${runs:-?} runs in ${seconds}s, nothing found"
  else
    echo "[fuzz] $name: FAILED, see $work/$name.log"
    tail -40 "$work/$name.log"
    status=1
  fi
done
[[ $status -ne 0 ]] || rm -rf "$work"
exit $status
