"""One network on loopback (two nodes and an explorer peered with them), measured:

  - from a block submitted to the explorer's mining endpoint to both nodes having accepted it
    (median and worst of 5);
  - from the end of a `mine` that announces its block to the explorer's /api/stats showing it
    (median and worst of 5);
  - a reader's waits on /api/stats for 10 s while 16 addresses flood the explorer's peer port
    with NEW_BLOCK (blocks on the tip whose hash is wrong: each costs a hash until the rate
    limit turns the address away), against 10 s without the flood.

Usage: /usr/bin/python3 bench/network_bench.py BINARY
"""
import json
import multiprocessing
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
os.environ["BRV_BIN"] = os.path.abspath(sys.argv[1])  # read by the support package at import

from support import chain as chains  # noqa: E402
from support.peer import PeerClient, encode  # noqa: E402
from support.ports import free_port  # noqa: E402
from support.program import Explorer, Node, Workdir  # noqa: E402

MAIN = chains.load_fixtures()["main"][:4]


def mined_submission(ex):
    offer = requests.get(ex.url("/api/mine/submit"), timeout=30).json()
    index = offer["last_index"] + 1
    block = {"Index": index, "Timestamp": 1742000000 + 180 * index,
             "Transactions": ["wasm-browser-mine"], "PreviousHash": offer["last_hash"],
             "Nonce": 0, "MinerAddress": "BRVbench"}
    while not chains.block_hash(block).startswith("0" * offer["difficulty"]):
        block["Nonce"] += 1
    return index, {"index": index, "timestamp": block["Timestamp"],
                   "previousHash": block["PreviousHash"], "hash": chains.block_hash(block),
                   "nonce": block["Nonce"], "minerAddress": "BRVbench",
                   "difficulty": offer["difficulty"]}


def wait_for(predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.002)
    return time.monotonic()


def stats_blocks(ex):
    return requests.get(ex.url("/api/stats"), timeout=30).json()["blocks"]


def reader_waits(ex, seconds=10):
    s = requests.Session()
    waits = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.monotonic()
        s.get(ex.url("/api/stats"), timeout=60).raise_for_status()
        waits.append((time.monotonic() - t) * 1000)
    return waits


def flood(ex_peer_port, tip, stop):
    """16 flooding addresses, in a process of their own (in ours they would hold up the reader
    through the interpreter's lock)."""
    def one(source):
        bad = {"Index": tip["Index"] + 1, "Timestamp": tip["Timestamp"] + 180,
               "Transactions": ["bloc vide"], "PreviousHash": tip["Hash"], "Hash": "0" + "e" * 63,
               "Nonce": 0, "Difficulty": 1, "Reward": 11, "MinerAddress": "BRVflood"}
        line = encode("NEW_BLOCK", json.dumps(bad))
        while not stop.is_set():
            try:
                with PeerClient(ex_peer_port, source=source, timeout=10) as c:
                    for _ in range(50):
                        c.send_raw(line)
                    c.request("PING")
            except OSError:
                time.sleep(0.01)
    threads = [threading.Thread(target=one, args=("127.0.0.%d" % (10 + k),), daemon=True)
               for k in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    work = Path(tempfile.mkdtemp(prefix="brv-net-bench-"))
    a = Node(work / "a", blocks=MAIN)
    b = Node(work / "b", blocks=MAIN)
    (work / "site").mkdir()
    (work / "site" / "brimvale_chain.json").write_text(chains.chain_file(MAIN))
    peer_port = free_port()
    ex = Explorer(work / "site", env={
        "EXPLORER_PEERS": "127.0.0.1:%d,127.0.0.1:%d" % (a.port, b.port),
        "EXPLORER_NODE_PORT": str(peer_port)})
    try:
        ex.wait_for("Synchronisation terminée")
        to_nodes = []
        for _ in range(5):
            index, body = mined_submission(ex)
            t0 = time.monotonic()
            r = requests.post(ex.url("/api/mine/submit"), json=body, timeout=60)
            assert r.json().get("success"), r.text
            done = [wait_for(lambda n=n: "Nouveau bloc #%d accepté" % index in n.output())
                    for n in (a, b)]
            to_nodes.append((max(done) - t0) * 1000)
        print("browser-mined block to both nodes: median %.0f ms, worst %.0f ms (5 blocks)"
              % (statistics.median(to_nodes), max(to_nodes)))

        to_site = []
        for k in range(5):
            miner = Workdir(work / ("miner%d" % k))
            miner.path.mkdir()
            blocks = requests.get(ex.url("/api/blocks"), timeout=30).json()
            miner.write_chain(blocks, difficulty=1)
            miner.out("mine", "BRVcli", env={"NODE_PEERS": "127.0.0.1:%d" % peer_port})
            t0 = time.monotonic()
            done = wait_for(lambda n=len(blocks) + 1: stats_blocks(ex) == n)
            to_site.append((done - t0) * 1000)
        print("`mine` ended to /api/stats showing its block: median %.0f ms, worst %.0f ms"
              % (statistics.median(to_site), max(to_site)))

        calm = reader_waits(ex)
        tip = requests.get(ex.url("/api/blocks"), timeout=30).json()[-1]
        stop = multiprocessing.Event()
        flooder = multiprocessing.Process(target=flood, args=(peer_port, tip, stop))
        flooder.start()
        time.sleep(1)
        flooded = reader_waits(ex)
        stop.set()
        flooder.join()
        refused = ex.output().count("[Sécurité] Bloc refusé (rate limit)")
        judged = ex.output().count("refusé : hash invalide")
        for name, w in (("calm", calm), ("NEW_BLOCK flood", flooded)):
            w = sorted(w)
            print("/api/stats, %s: %d requests, median %.2f ms, p99 %.1f ms, worst %.1f ms"
                  % (name, len(w), statistics.median(w), w[len(w) * 99 // 100], w[-1]))
        print("flood: %d NEW_BLOCK hashed and refused, %d turned away by the rate limit"
              % (judged, refused))
    finally:
        for p in (ex, a, b):
            p.stop()


if __name__ == "__main__":
    main()
