#!/usr/bin/python3
"""What grows with the chain: the size and latency of /api/blocks and of a busy miner's address
page on a long chain, whole and paged, plain and gzip-compressed, through the real explorer.

    /usr/bin/python3 bench/chain_growth.py BUILD_DIR [BLOCKS]   (default 20000)

The chain is made by BUILD_DIR/bench/make_chain --vouched (two miners share the blocks, so each
address mined half of them) and kept in $BRV_BENCH_CACHE (default /tmp/brv-bench-chains).
"""
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
blocks = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
os.environ.setdefault("BRV_BIN", str(build / "brimvale"))
sys.path.insert(0, str(ROOT / "tests"))
from support.program import Explorer  # noqa: E402

ROUNDS = 30
PATHS = ["/api/blocks", "/api/blocks?limit=100", "/address/BRVminerA",
         "/address/BRVminerA?before=10001"]


def chain_dir(n):
    cache = Path(os.environ.get("BRV_BENCH_CACHE", "/tmp/brv-bench-chains")) / f"vouched{n}"
    if not (cache / "brimvale_chain.json").exists():
        cache.mkdir(parents=True, exist_ok=True)
        subprocess.run([str(build / "bench" / "make_chain"), str(n),
                        str(cache / "brimvale_chain.json"), "--vouched"], check=True)
    return cache


def measure(port, path, gzip):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Accept-Encoding": "gzip"} if gzip else {}
    times, size = [], 0
    for _ in range(ROUNDS):
        t = time.perf_counter()
        conn.request("GET", path, headers=headers)
        res = conn.getresponse()
        body = res.read()
        times.append((time.perf_counter() - t) * 1000)
        assert res.status == 200, (path, res.status)
        size = len(body)
    conn.close()
    return size, statistics.median(times)


def main():
    src = chain_dir(blocks)
    print(f"load before: {open('/proc/loadavg').read().split()[:3]}, {os.cpu_count()} cores; "
          f"{blocks} blocks, median of {ROUNDS} requests on one connection")
    with tempfile.TemporaryDirectory() as d:
        for f in ("brimvale_chain.json", ".brimvale_chain.memo", ".brimvale_memo.key"):
            shutil.copy2(src / f, Path(d) / f)
        ex = Explorer(d, ready_timeout=600)
        try:
            print(f"{'path':<30}{'bytes':>12}{'ms':>9}{'gzip bytes':>12}{'gzip ms':>9}")
            for path in PATHS:
                plain, plain_ms = measure(ex.port, path, False)
                packed, packed_ms = measure(ex.port, path, True)
                print(f"{path:<30}{plain:>12}{plain_ms:>9.1f}{packed:>12}{packed_ms:>9.1f}")
        finally:
            ex.stop()
    print(f"load after: {open('/proc/loadavg').read().split()[:3]}")


if __name__ == "__main__":
    main()
