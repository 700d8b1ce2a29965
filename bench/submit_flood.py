"""Peak memory of the explorer and other clients' latency while N bad mining submissions (right
index and previous hash, wrong hash: one full proof-of-work check each) arrive at once.

    BRV_BIN=build/brimvale /usr/bin/python3 bench/submit_flood.py 64 512

Prints, per N: the growth of the explorer's peak RSS, the answers by status, and the median and
p99 latency of /api/stats requests made by another client during the flood."""
import json
import statistics
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "functional"))
from chain_fixture import Explorer, build_chain, chain_file  # noqa: E402


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024


def flood(ex, n):
    tip = requests.get(ex.url("/api/mine/submit"), timeout=10).json()
    body = json.dumps({"index": tip["last_index"] + 1, "timestamp": 1742100000,
                       "previousHash": tip["last_hash"], "hash": "0" * 64, "nonce": 1,
                       "minerAddress": "BRV" + "d4" * 16, "difficulty": tip["difficulty"]})
    before = peak_rss_mib(ex.proc.pid)
    codes, lat, done = Counter(), [], threading.Event()

    def submit(i):
        h = {"Content-Type": "application/json", "X-Forwarded-For": f"10.{i // 65536}.{i // 256 % 256}.{i % 256}"}
        try:
            codes[requests.post(ex.url("/api/mine/submit"), data=body, headers=h, timeout=600).status_code] += 1
        except requests.RequestException:
            codes["erreur"] += 1

    def other():
        s = requests.Session()
        while not done.is_set():
            t = time.perf_counter()
            s.get(ex.url("/api/stats"), timeout=600)
            lat.append((time.perf_counter() - t) * 1000)

    watcher = threading.Thread(target=other)
    watcher.start()
    threads = [threading.Thread(target=submit, args=(i,)) for i in range(n)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    done.set()
    watcher.join()
    lat.sort()
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    print(f"N={n}: peak RSS +{peak_rss_mib(ex.proc.pid) - before:.0f} MiB, answers {dict(codes)}, "
          f"flood {elapsed:.1f} s, /api/stats median {statistics.median(lat):.1f} ms p99 {p99:.1f} ms "
          f"({len(lat)} requests)")


def main():
    with tempfile.TemporaryDirectory() as work:
        (Path(work) / "brimvale_chain.json").write_text(chain_file(build_chain([("BRV" + "d4" * 16, [])])))
        ex = Explorer(work)
        try:
            for n in [int(a) for a in sys.argv[1:]] or [64, 512]:
                flood(ex, n)
        finally:
            ex.stop()


if __name__ == "__main__":
    main()
