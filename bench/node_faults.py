"""The node against the three attacks that used to cost it most, measured on a real process:

  memory   peak RSS (VmHWM) while 1, 8 and 32 hostile BLOCKS lines (eight made-up blocks each,
           every cheap rule kept, so each costs a full batch of hashing) arrive at once;
  slots    honest PINGs answered while 32 slow readers (4 addresses x 8) read a 20 MB chain at
           about 48 KB/s each;
  start    seconds from start to listening with a silent and a trickling peer configured.

Usage: /usr/bin/python3 bench/node_faults.py BINARY [memory|slots|start|all] [limit_mib]
`limit_mib` caps the node's address space (ulimit -v) for the memory runs: an old binary that
needs more than the machine can spare then ends instead of taking it.
"""
import os
import resource
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
os.environ["BRV_BIN"] = os.path.abspath(sys.argv[1])  # read by the support package at import

from support import chain as chains  # noqa: E402
from support.peer import FakePeer, PeerClient, blocks_payload, encode  # noqa: E402
from support.program import Node, NodeProcess  # noqa: E402
from support.ports import free_port  # noqa: E402

MAIN = chains.load_fixtures()["main"]


def kib(node, field):
    try:
        with open("/proc/%d/status" % node.proc.pid, encoding="ascii") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def memory(limit_mib):
    if limit_mib:
        cap = limit_mib << 20
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))  # inherited by the node
    for lines in (1, 8, 32):
        node = Node(tempfile.mkdtemp(prefix="brv-bench-"), blocks=MAIN[:4])
        base = kib(node, "VmHWM") // 1024
        payloads = [encode("BLOCKS",
                           blocks_payload(chains.made_up_chain(MAIN[:4], 8, "BRV%032d" % k)))
                    for k in range(lines)]
        clients = [PeerClient(node.port, source="127.0.0.%d" % (2 + k // 8), timeout=600)
                   for k in range(lines)]
        t0 = time.monotonic()
        for c, p in zip(clients, payloads):
            c.send_raw(p)
        answered = 0
        for c in clients:
            try:
                answered += c.request("PING") is not None
            except OSError:
                pass
            c.close()
        alive = node.running()
        print("%2d hostile lines: peak %5d MiB (%d at start), %d/%d answered in %.1f s, %s"
              % (lines, kib(node, "VmHWM") // 1024 if alive else -1, base, answered, lines,
                 time.monotonic() - t0, "running" if alive else "ENDED: " +
                 node.output().strip().splitlines()[-1]))
        node.stop()


def slots():
    chain = [chains.GENESIS]
    for k in range(20):
        chain.append(chains.make_block(chain[-1], chains.MINER_A,
                                       txs=["%d" % k + "x" * ((1 << 20) - 4096)], mine=False))
    node = Node(tempfile.mkdtemp(prefix="brv-bench-"), blocks=chain, timeout=300)
    stop = threading.Event()

    def slow_reader(source):
        try:
            import socket
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind((source, 0))
            s.connect(("127.0.0.1", node.port))
            s.sendall(encode("GET_BLOCKS"))
            while not stop.is_set():
                if not s.recv(4096):
                    return
                time.sleep(4096 / 48000)
        except OSError:
            return

    readers = [threading.Thread(target=slow_reader, args=("127.0.0.%d" % (2 + k // 8),),
                                daemon=True) for k in range(32)]
    for t in readers:
        t.start()
    time.sleep(3)
    ok = 0
    for _ in range(15):
        try:
            with PeerClient(node.port, timeout=10) as c:
                ok += (c.request("PING") or {}).get("type") == "PONG"
        except OSError:
            pass
        time.sleep(1)
    stop.set()
    print("honest PINGs answered while 32 slow readers read: %d/15" % ok)
    node.stop()


def start():
    silent, trickle = FakePeer(silent=True), FakePeer(trickle=True)
    port = free_port()
    t0 = time.monotonic()
    node = NodeProcess(tempfile.mkdtemp(prefix="brv-bench-"), blocks=MAIN[:2], port=port,
                       peers="%s,%s" % (silent.addr, trickle.addr))
    node.wait_listening(timeout=900)
    print("listening %.2f s after start (a silent and a trickling peer configured)"
          % (time.monotonic() - t0))
    node.stop()
    silent.close()
    trickle.close()


if __name__ == "__main__":
    what = sys.argv[2] if len(sys.argv) > 2 else "all"
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    if what in ("start", "all"):
        start()
    if what in ("slots", "all"):
        slots()
    if what in ("memory", "all"):
        memory(limit)
