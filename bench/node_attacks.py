"""The node under attack, measured: peak memory (VmHWM) after one huge line, and an honest
peer's GET_BLOCKS latency while a hostile one floods the node.

Usage: /usr/bin/python3 bench/node_attacks.py BINARY [memory|latency|all]
"""
import json
import os
import statistics
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
os.environ["BRV_BIN"] = os.path.abspath(sys.argv[1])  # read by the support package at import

from support import chain as chains  # noqa: E402
from support.peer import PeerClient, blocks_payload, encode  # noqa: E402
from support.program import Node  # noqa: E402

MAIN = chains.load_fixtures()["main"]
MIB = 1 << 20


def start():
    return Node(tempfile.mkdtemp(prefix="brv-bench-"), blocks=MAIN[:4])


def kib(node, field):
    with open("/proc/%d/status" % node.proc.pid, encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def memory():
    for mib in (16, 64):
        node = start()
        base = kib(node, "VmHWM")
        try:
            with PeerClient(node.port, timeout=600) as c:
                c.send_raw(b"[" * (mib * MIB - 64) + b"\n")
                alive = c.request("PING") is not None
        except OSError:
            alive = False
        print("line of %2d MiB of '[': peak %6d MiB (at start %d MiB), after %6d MiB, alive: %s"
              % (mib, kib(node, "VmHWM") // 1024, base // 1024, kib(node, "VmRSS") // 1024,
                 alive))
        node.stop()


def latency_during(node, name, attack, seconds=8, samples=15):
    stop = threading.Event()

    def run():
        while not stop.is_set():
            try:
                attack(stop)
            except OSError:
                time.sleep(0.05)

    threads = [threading.Thread(target=run, daemon=True) for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(1)
    times, failures = [], 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline or len(times) + failures < samples:
        t0 = time.monotonic()
        try:
            with PeerClient(node.port, timeout=30) as c:
                reply = c.request("GET_BLOCKS")
            if reply is None:
                failures += 1
            else:
                times.append(time.monotonic() - t0)
        except OSError:
            failures += 1
        if len(times) + failures >= 4 * samples:
            break
    stop.set()
    med = statistics.median(times) * 1e3 if times else float("nan")
    print("%-34s honest GET_BLOCKS median %8.1f ms  (%d served, %d refused)"
          % (name, med, len(times), failures))


def latency():
    tampered = [dict(b) for b in MAIN]
    tampered[7]["Hash"] = "0" + "e" * 63
    flood_line = encode("BLOCKS", blocks_payload(tampered))

    def blocks_flood(stop):
        with PeerClient(flood_port, source="127.0.0.2", timeout=30) as c:
            while not stop.is_set():
                c.send_raw(flood_line)
                c.request("PING")

    def empty_lines(stop):
        with PeerClient(flood_port, source="127.0.0.3", timeout=30) as c:
            while not stop.is_set():
                c.send_raw(b"\n" * MIB)
                c.request("PING")

    held = []

    def slow_connections(stop):
        while len(held) < 32 and not stop.is_set():
            c = PeerClient(flood_port, source="127.0.0.%d" % (4 + len(held) // 8), timeout=120)
            c.send_raw(b"{")
            held.append(c)
        time.sleep(0.2)

    node = start()
    flood_port = node.port
    latency_during(node, "no attack", lambda stop: stop.wait(1))
    latency_during(node, "BLOCKS flood (fake hashes)", blocks_flood)
    latency_during(node, "1 MiB of empty lines, repeated", empty_lines)
    latency_during(node, "32 slow connections held", slow_connections)
    for c in held:
        c.close()
    node.stop()


if __name__ == "__main__":
    what = sys.argv[2] if len(sys.argv) > 2 else "all"
    print("load: %s" % open("/proc/loadavg").read().split()[:3])
    if what in ("memory", "all"):
        memory()
    if what in ("latency", "all"):
        latency()
