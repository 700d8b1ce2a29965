"""Latency of /api/stats on a chain of N blocks (difficulty 0), through the real explorer.

    BRV_BIN=build/brimvale /usr/bin/python3 bench/stats_latency.py 5000 /tmp/brv_chain_5000.json

The chain file is generated once at the given path (scrypt of every block: ~0.1 s each) and
reused afterwards; the explorer's start-up check hashes every block again before it listens."""
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support.chain import GENESIS, chain_file, make_block  # noqa: E402
from support.program import Explorer  # noqa: E402


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    cached = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(tempfile.gettempdir()) / f"brv_chain_{n}.json"
    if not cached.exists():
        blocks = [dict(GENESIS)]
        for i in range(n - 1):
            blocks.append(make_block(blocks[-1], "BRV%032x" % (i % 7), 0, txs=[],
                                     timestamp=blocks[-1]["Timestamp"] + 60))
        cached.write_text(chain_file(blocks))
    with tempfile.TemporaryDirectory() as work:
        shutil.copy(cached, os.path.join(work, "brimvale_chain.json"))
        t = time.perf_counter()
        ex = Explorer(work, ready_timeout=3600)
        started = time.perf_counter() - t
        try:
            s = requests.Session()
            url = ex.url("/api/stats")
            t = time.perf_counter()
            first = s.get(url).json()
            first_ms = (time.perf_counter() - t) * 1000
            lat = []
            for _ in range(500):
                t = time.perf_counter()
                assert s.get(url).json()["valid"] is True
                lat.append((time.perf_counter() - t) * 1000)
            lat.sort()
            print(f"blocks={first['blocks']} start-up={started:.1f}s first={first_ms:.2f}ms "
                  f"median={statistics.median(lat):.3f}ms p95={lat[474]:.3f}ms")
        finally:
            ex.stop()


if __name__ == "__main__":
    main()
