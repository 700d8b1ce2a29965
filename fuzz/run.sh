#!/usr/bin/env bash
# Runs every fuzz target of <build dir> (one per folder of fuzz/corpus) for <seconds> each from its
# seed corpus (copied, so the tree stays clean), as many at once as there are processors, and
# prints the number of runs of each. A crash, a leak, undefined behaviour or a time-out fails the
# script and leaves the input that caused it in the work directory it names.
#   fuzz/run.sh <build dir> [seconds per target]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-25}
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc)
# Undefined behaviour stops the target as a memory fault does, so that it counts as a finding.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
work=$(mktemp -d /tmp/brv-fuzz-run-XXXXXX)

fuzz_one() {
  local name=$1 target="$build/fuzz/fuzz_$1"
  mkdir -p "$work/$name"
  cp -r "$here/corpus/$name/." "$work/$name/"
  if [[ ! -x $target ]]; then
    echo "missing $target" >"$work/$name.log"
    echo 1 >"$work/$name.status"
    return
  fi
  local rc=0
  (cd "$work" && "$target" "$work/$name" -max_total_time="$seconds" -timeout=20 -max_len=8192 \
     -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$work/$name-" \
     >"$work/$name.log" 2>&1) || rc=$?
  echo $rc >"$work/$name.status"
}

names=()
for dir in "$here"/corpus/*/; do
  name=$(basename "$dir")
  names+=("$name")
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  fuzz_one "$name" &
done
wait

status=0
for name in "${names[@]}"; do
  if [[ $(cat "$work/$name.status") == 0 ]]; then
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
