"""Peak memory of the explorer and other clients' latency while N bad mining submissions (right
index and previous hash, a claimed hash that meets the difficulty but is wrong: one full
proof-of-work check each) arrive at once.

    BRV_BIN=build/brimvale /usr/bin/python3 bench/submit_flood.py [--repeat R] 0 64 512

Each run starts a fresh explorer, so that its peak RSS belongs to that flood alone. Prints, per
run: the explorer's peak RSS, the answers by status, and the median and p99 latency of the
/api/stats requests another client makes during the flood (N=0: for three seconds with no
flood); then, per N, the medians over the runs."""
import json
import statistics
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support.chain import build_chain, chain_file  # noqa: E402
from support.program import Explorer  # noqa: E402

MINER = "BRV" + "d4" * 16


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024


def flood(ex, n):
    tip = requests.get(ex.url("/api/mine/submit"), timeout=10).json()
    body = json.dumps({"index": tip["last_index"] + 1, "timestamp": int(time.time()),
                       "previousHash": tip["last_hash"], "hash": "0" * 64, "nonce": 1,
                       "minerAddress": MINER, "difficulty": tip["difficulty"]})
    codes, lat, done = Counter(), [], threading.Event()
    start = threading.Barrier(n + 1)

    def submit(i):
        # Many client addresses, as a botnet would have.
        h = {"Content-Type": "application/json",
             "X-Forwarded-For": f"10.{i // 65536}.{i // 256 % 256}.{i % 256}"}
        start.wait()
        try:
            codes[requests.post(ex.url("/api/mine/submit"), data=body, headers=h,
                                timeout=600).status_code] += 1
        except requests.RequestException:
            codes["erreur"] += 1

    def other():
        s = requests.Session()
        while not done.is_set():
            t = time.perf_counter()
            s.get(ex.url("/api/stats"), timeout=600)
            lat.append((time.perf_counter() - t) * 1000)

    threads = [threading.Thread(target=submit, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    watcher = threading.Thread(target=other)
    watcher.start()
    t0 = time.perf_counter()
    if n:
        start.wait()
        for t in threads:
            t.join()
    else:
        time.sleep(3)
    elapsed = time.perf_counter() - t0
    done.set()
    watcher.join()
    lat.sort()
    return {"rss": peak_rss_mib(ex.proc.pid), "codes": dict(codes), "elapsed": elapsed,
            "median": statistics.median(lat), "p99": lat[min(len(lat) - 1, int(len(lat) * 0.99))],
            "requests": len(lat)}


def main():
    args = sys.argv[1:]
    repeat = 1
    if args[:1] == ["--repeat"]:
        repeat, args = int(args[1]), args[2:]
    sizes = [int(a) for a in args] or [0, 64, 512]
    results = {n: [] for n in sizes}
    with tempfile.TemporaryDirectory() as work:
        (Path(work) / "brimvale_chain.json").write_text(chain_file(build_chain([(MINER, [])])))
        for _ in range(repeat):
            for n in sizes:
                ex = Explorer(work)
                try:
                    r = flood(ex, n)
                finally:
                    ex.stop()
                results[n].append(r)
                print(f"N={n}: peak RSS {r['rss']:.0f} MiB, answers {r['codes']}, flood "
                      f"{r['elapsed']:.1f} s, /api/stats median {r['median']:.1f} ms p99 "
                      f"{r['p99']:.1f} ms ({r['requests']} requests)", flush=True)
    for n in sizes:
        rs = results[n]
        print(f"N={n} medians over {len(rs)} runs: peak RSS "
              f"{statistics.median(r['rss'] for r in rs):.0f} MiB, /api/stats median "
              f"{statistics.median(r['median'] for r in rs):.1f} ms, p99 "
              f"{statistics.median(r['p99'] for r in rs):.1f} ms")


if __name__ == "__main__":
    main()
