#!/usr/bin/python3
"""A reader's worst wait while the explorer takes a browser-mined block and saves the chain, by
chain length: one keep-alive client asks /api/stats without pause while blocks are submitted one
after another; each submission's window (from sending the block to its answer) gets the longest
/api/stats answer that overlapped it. Quiet: the same client with no submission.

    /usr/bin/python3 bench/save_wait.py BUILD_DIR [LENGTHS...]   (default 100 10000)

Chains are made by BUILD_DIR/bench/make_chain --vouched (made-up hashes a memo vouches for, so a
long chain loads at once); the submitted blocks are mined here at difficulty 1 beforehand.
"""
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
lengths = [int(x) for x in sys.argv[2:]] or [100, 10000]
os.environ.setdefault("BRV_BIN", str(build / "brimvale"))
sys.path.insert(0, str(ROOT / "tests"))
from support.chain import make_block  # noqa: E402
from support.program import Explorer  # noqa: E402

SUBMISSIONS = 7
QUIET_SECONDS = 3


def chain_dir(n):
    cache = Path(os.environ.get("BRV_BENCH_CACHE", "/tmp/brv-bench-chains")) / f"vouched{n}"
    if not (cache / "brimvale_chain.json").exists():
        cache.mkdir(parents=True, exist_ok=True)
        subprocess.run([str(build / "bench" / "make_chain"), str(n),
                        str(cache / "brimvale_chain.json"), "--vouched"], check=True)
    return cache


def mined_blocks(tip, count):
    """`count` blocks after `tip` as the browser would send them, mined at difficulty 1."""
    out, prev = [], tip
    for _ in range(count):
        b = make_block(prev, "BRV" + "c" * 32, 1, txs=["wasm-browser-mine"],
                       timestamp=prev["Timestamp"] + 3600)
        out.append(b)
        prev = b
    return out


class Reader(threading.Thread):
    """Asks /api/stats over one connection until stopped; keeps (start, end) of every answer."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.spans = []
        self.stop = threading.Event()

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        while not self.stop.is_set():
            t = time.perf_counter()
            conn.request("GET", "/api/stats")
            body = conn.getresponse().read()
            self.spans.append((t, time.perf_counter()))
            assert b'"valid":true' in body, body
        conn.close()


def worst_in(spans, start, end):
    return max(((e - s) for s, e in spans if s < end and e > start), default=0.0) * 1000


def measure(n):
    src = chain_dir(n)
    with tempfile.TemporaryDirectory() as d:
        for f in ("brimvale_chain.json", ".brimvale_chain.memo", ".brimvale_memo.key"):
            shutil.copy2(src / f, Path(d) / f)
        tip = json.loads((src / "brimvale_chain.json").read_text())["blocks"][-1]
        blocks = mined_blocks(tip, SUBMISSIONS)
        ex = Explorer(d, ready_timeout=600)
        try:
            reader = Reader(ex.port)
            reader.start()
            time.sleep(QUIET_SECONDS)  # the quiet reference, measured by the same reader
            quiet_end = time.perf_counter()
            windows = []
            conn = http.client.HTTPConnection("127.0.0.1", ex.port, timeout=60)
            for b in blocks:
                body = json.dumps({"index": b["Index"], "timestamp": b["Timestamp"],
                                   "previousHash": b["PreviousHash"], "hash": b["Hash"],
                                   "nonce": b["Nonce"], "minerAddress": b["MinerAddress"],
                                   "difficulty": b["Difficulty"]})
                t = time.perf_counter()
                conn.request("POST", "/api/mine/submit", body,
                             {"Content-Type": "application/json"})
                res = conn.getresponse()
                answer = res.read()
                windows.append((t, time.perf_counter()))
                assert res.status == 200, answer
                time.sleep(0.2)
            conn.close()
            reader.stop.set()
            reader.join()
            quiet = [(e - s) * 1000 for s, e in reader.spans if e <= quiet_end]
            worst = [worst_in(reader.spans, s, e) for s, e in windows]
            saved = [(e - s) * 1000 for s, e in windows]
            return (statistics.median(quiet), max(quiet), statistics.median(worst), max(worst),
                    statistics.median(saved))
        finally:
            ex.stop()


def main():
    print(f"load before: {open('/proc/loadavg').read().split()[:3]}, {os.cpu_count()} cores, "
          f"{SUBMISSIONS} blocks submitted a length; times in ms")
    print(f"{'blocks':>7}{'quiet p50':>11}{'quiet max':>11}{'worst wait p50':>16}"
          f"{'worst wait max':>16}{'submit p50':>12}")
    for n in lengths:
        q50, qmax, w50, wmax, s50 = measure(n)
        print(f"{n:>7}{q50:>11.2f}{qmax:>11.2f}{w50:>16.2f}{wmax:>16.2f}{s50:>12.1f}")
    print(f"load after: {open('/proc/loadavg').read().split()[:3]}")


if __name__ == "__main__":
    main()
