#!/usr/bin/env bash
# Runs the benchmarks and prints the comparison table. Usage: bench/run.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
# Each program's own report goes to a log, shown only if it fails.
run() {
  local name=$1
  shift
  "$build/bench/$name" --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@" \
    >"$out/$name.log" 2>&1 || { cat "$out/$name.log"; exit 1; }
}
run scrypt_bench --benchmark_min_time=2
run pow_bench
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

/usr/bin/python3 - "$out/scrypt_bench.json" "$out/pow_bench.json" <<'PY'
import json, re, sys

def runs(path):
    return [b for b in json.load(open(path))["benchmarks"] if b.get("run_type") == "iteration"]

def ms(seconds):
    return f"{seconds * 1e3:8.1f}"

rows = {}
for b in runs(sys.argv[1]):
    m = re.match(r"([^/]+(?:/(?:portable|avx2|avx512))?)/.*?(?:threads:(\d+))?$", b["name"])
    name, threads = m.group(1), int(m.group(2) or 1)
    rate = b["items_per_second"]  # hashes per second, all threads together
    rows.setdefault(name, {})[threads] = (threads / rate, 1 / rate, int(b.get("lanes", 1)) or 1)

base = rows.get("libsodium", {}).get(1, (None,))[0]
print()
print("scrypt N=32768 r=8 p=1, time per hash (ms)")
print(f"{'implementation':<22}{'lanes':>6}{'1 thread':>10}{'2 threads':>11}{'per core, 2 thr':>17}{'vs libsodium':>14}")
for name, by in rows.items():
    one = by.get(1)
    two = by.get(2)
    lanes = one[2] if one else 1
    ratio = f"{one[0] / base:13.2f}x" if one and base else ""
    print(f"{name:<22}{lanes:>6}{ms(one[1]) if one else '':>10}{ms(two[1]) if two else '':>11}"
          f"{ms(two[0]) if two else '':>17}{ratio:>14}")
if base and "openssl" in rows:
    print(f"\nlibsodium / OpenSSL time per hash, 1 thread: {base / rows['openssl'][1][0]:.2f}")

print()
print("proof of work on BRV_THREADS threads")
pow = {b["name"]: b for b in runs(sys.argv[2])}
def name(what, threads):
    its = 1 if what == "Mine" else 3
    return f"{what}/{threads}/iterations:{its}/process_time/real_time"
for what in ("Mine", "Validate"):
    one, two = pow.get(name(what, 1)), pow.get(name(what, 2))
    if one and two:
        w1, w2 = one["real_time"] / 1e3, two["real_time"] / 1e3
        c1, c2 = one["cpu_time"] / 1e3, two["cpu_time"] / 1e3
        print(f"{what:<10} 1 thread {w1:6.2f} s   2 threads {w2:6.2f} s   speed-up {w1 / w2:4.2f}x"
              f"   (CPU {c1:.2f} s vs {c2:.2f} s)")
mine = pow.get(name("Mine", 1))
if mine:
    print(f"  (mining: {int(mine['hashes_tried'])} hashes to nonce {int(mine['winning_nonce'])}; "
          f"validation: 96 blocks)")
run = next((b for n, b in pow.items() if n.startswith("MineRun")), None)
if run:
    print(f"memory over {int(run['blocks'])} blocks mined on 2 threads: peak RSS "
          f"{run['peak_rss_MiB_after_first']:.0f} MiB after the first, "
          f"{run['peak_rss_MiB_at_end']:.0f} MiB at the end (lanes x threads x 32 MiB = "
          f"{run['bound_MiB']:.0f} MiB)")
PY
