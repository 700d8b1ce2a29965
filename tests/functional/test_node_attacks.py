"""The peer node against a hostile peer: bounded blocks, bounded lines, refused chains that
leave nothing behind, slow connections, floods of chains and junk, cheap blocks, stale temporary
files and absurd timestamps. Memory is read from /proc/<pid>/status, never inferred from time."""
import copy
import functools
import json
import os
import socket
import time

import pytest

from support import chain as chains
from support.peer import FakePeer, PeerClient, blocks_payload, encode
from support.program import SANITIZED, Node, Workdir

FIX = chains.load_fixtures()
MAIN = FIX["main"]  # genesis + 7 blocks at difficulty 1
MIB = 1 << 20
TOO_BIG = "bloc de plus de 1048576 octets"


@pytest.fixture
def nodes(tmp_path):
    started = []

    def start(name="n", **kw):
        node = Node(tmp_path / name / str(len(started)), timeout=90, **kw)
        started.append(node)
        return node

    yield start
    for node in started:
        node.stop()


def memory_kib(node, field):
    with open("/proc/%d/status" % node.proc.pid, encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field + " not found")


def ping(port, source="127.0.0.1"):
    with PeerClient(port, source=source) as c:
        return c.request("PING")


def big_block(prev, miner, size, mine=True, nonce=0):
    return chains.make_block(prev, miner, txs=["x" * size], mine=mine, nonce=nonce)


def test_big_blocks_are_refused_and_the_chain_still_syncs(nodes, tmp_path):
    a = nodes("a", blocks=MAIN[:4])
    tag = "[Nœud:%s]" % a.port
    with PeerClient(a.port) as attacker:
        for _ in range(3):
            attacker.send("NEW_BLOCK", json.dumps(big_block(MAIN[3], chains.MINER_B, 6 * MIB,
                                                            mine=False)))
        chain = MAIN[:4] + [big_block(MAIN[3], chains.MINER_B, 2 * MIB, mine=False)]
        attacker.send("BLOCKS", blocks_payload(chain))
        assert attacker.request("PING")["type"] == "PONG"
    out = a.wait_for("[Sécurité] Chaîne refusée au bloc #4 : " + TOO_BIG)
    assert out.count("[Sécurité] Nouveau bloc de 127.0.0.1:") == 3
    assert "refusé : " + TOO_BIG in out
    assert "Nouveau bloc #4 accepté" not in out

    # A node starting from the shared first blocks still syncs the honest chain.
    b = nodes("b", blocks=MAIN[:2], peers="127.0.0.1:%d" % a.port)
    b.wait_for("[Nœud:%s] Chaîne synchronisée (4 blocs)" % b.port)
    assert tag + " Chaîne envoyée à 127.0.0.1:" in a.output()

    # A start-up sync that gets nothing usable says so.
    junk = FakePeer(reply=b"pas du JSON\n")
    try:
        c = nodes("c", blocks=MAIN[:2], peers=junk.addr)
        c.wait_for("[Nœud:%s] Aucune chaîne utilisable reçue de %s : réponse illisible"
                   % (c.port, junk.addr))
    finally:
        junk.close()


@pytest.mark.parametrize("mib", [16, 64])
def test_a_huge_line_costs_a_small_multiple_of_itself(nodes, mib):
    node = nodes(blocks=MAIN[:2])
    size = mib * MIB - 64
    with PeerClient(node.port, timeout=60) as attacker:
        # Deep nesting as a chain, then as a bare line: neither is parsed into a tree.
        attacker.send("BLOCKS", "[" * size)
        assert attacker.request("PING")["type"] == "PONG"
    with PeerClient(node.port, timeout=60) as attacker:
        attacker.send_raw(b"[" * size + b"\n")
        assert attacker.request("PING")["type"] == "PONG"
    if SANITIZED:
        return
    peak = memory_kib(node, "VmHWM") // 1024
    assert peak < 160 + 4 * mib, "peak %d MiB for a %d MiB line" % (peak, mib)
    # The memory of the line is handed back.
    assert memory_kib(node, "VmRSS") // 1024 < 128 + mib


# The nonce that makes each true block of the refused chains below meet difficulty 1: each is
# hashed once, not searched for.
REFUSED_NONCES = [1, 22, 7, 0, 46, 2, 27, 45, 20, 1]


def test_refused_chains_leave_no_memory_behind(nodes):
    node = nodes(blocks=MAIN[:4])

    def refused_chain(k):
        # One true block of almost 1 MiB, then one whose hash is wrong: refused after hashing.
        good = big_block(MAIN[3], "BRV%032d" % k, MIB - 4096, nonce=REFUSED_NONCES[k])
        bad = chains.make_block(good, chains.MINER_B, mine=False)
        bad["Hash"] = "0" + "f" * 63
        return MAIN[:4] + [good, bad]

    # Mined before connecting: on a loaded machine mining them one by one could outlast the
    # node's idle time-out between two messages.
    payloads = [blocks_payload(refused_chain(k)) for k in range(10)]
    peaks = []
    with PeerClient(node.port, timeout=60) as attacker:
        for payload in payloads:
            attacker.send("BLOCKS", payload)
            assert attacker.request("PING")["type"] == "PONG"
            peaks.append(memory_kib(node, "VmHWM"))
    assert node.output().count("[Sécurité] Chaîne refusée : intégrité invalide") == 10
    if SANITIZED:
        return
    # Ten refused chains of 1 MiB each: the peak after the second and the last agree.
    assert peaks[-1] - peaks[1] < 4 * 1024, peaks


def test_slow_connections_do_not_lock_honest_peers_out(nodes):
    node = nodes(blocks=MAIN[:2])
    slow = []
    for host in range(2, 6):  # 4 addresses x 8 connections: every slot taken
        for _ in range(8):
            c = PeerClient(node.port, source="127.0.0.%d" % host, timeout=30)
            c.send_raw(b"{")
            slow.append(c)
    # Each honest PING gets its answer: the connection idle longest makes room for it.
    for _ in range(9):
        assert ping(node.port)["type"] == "PONG"
    # A line begun and never finished is cut off once its time is up (10 s), long before the
    # idle time-out (60 s).
    started = time.monotonic()
    assert slow[-1].recv() is None
    assert time.monotonic() - started < 30
    for c in slow:
        c.close()


def test_floods_of_chains_and_junk_are_limited(nodes):
    node = nodes(blocks=MAIN[:4])
    # Every rule but the hash holds: each chain costs hashing (outside the chain's lock).
    tampered = copy.deepcopy(MAIN)
    tampered[7]["Hash"] = "0" + "e" * 63
    flood = encode("BLOCKS", blocks_payload(tampered))
    with PeerClient(node.port, source="127.0.0.2", timeout=60) as attacker, \
            PeerClient(node.port, timeout=60) as honest:
        for _ in range(12):
            attacker.send_raw(flood)
        # The honest peer is served meanwhile.
        assert len(json.loads(honest.request("GET_BLOCKS")["payload"])) == 4
        assert attacker.request("PING")["type"] == "PONG"
    out = node.wait_for("[Sécurité] Chaîne refusée (rate limit) de 127.0.0.2:")
    assert out.count("[Sécurité] Chaîne refusée : intégrité invalide") == 10

    # A megabyte of empty lines is skipped, and a PING after them is answered.
    with PeerClient(node.port, source="127.0.0.3", timeout=60) as c:
        c.send_raw(b"\n" * MIB + b"\r\n" * 1000)
        assert c.request("PING")["type"] == "PONG"
    # A sender of junk lines is cut off past the limit; one junk line alone is forgiven.
    with PeerClient(node.port, source="127.0.0.4", timeout=60) as c:
        c.send_raw(b"pas du JSON\n")
        assert c.request("PING")["type"] == "PONG"
        c.send_raw(b"pas du JSON\n" * 50)
        assert c.recv() is None


def test_a_cheap_chain_does_not_replace_real_work(nodes):
    # Two blocks at the starting difficulty 3 (their hashes are true; the work is not checked
    # on load, so the test need not mine them).
    real = [chains.GENESIS]
    for _ in range(2):
        real.append(chains.make_block(real[-1], chains.MINER_A, difficulty=3, mine=False))
    node = nodes(blocks=real, difficulty=3)
    cheap = MAIN[:4]  # three blocks at difficulty 1
    with PeerClient(node.port) as attacker:
        attacker.send("BLOCKS", blocks_payload(cheap))
        tip_cheap = dict(chains.make_block(real[-1], chains.MINER_B, mine=False),
                         Hash="0" * 64)
        attacker.send("NEW_BLOCK", json.dumps(tip_cheap))
        assert attacker.request("PING")["type"] == "PONG"
    out = node.wait_for("[Sécurité] Nouveau bloc #3 refusé : difficulté 1 sous la difficulté "
                        "prévue 3")
    assert "[Sécurité] Chaîne refusée au bloc #1 : difficulté 1 sous la difficulté prévue 3" in out
    assert len(node.chain_file()["blocks"]) == 3


def test_stale_temporary_files_are_removed_at_start(tmp_path):
    old = time.time() - 3600
    stale = ["brimvale_chain.json.tmp-a1B2c3", "mempool.json.tmp-XyZ789", "wallet.json.tmp-000000",
             ".brimvale_chain.memo.tmp-q1W2e3", ".brimvale_memo.key.tmp-r4T5y6",
             ".brimvale_pool.journal.tmp-u7I8o9"]
    kept = ["brimvale_chain.json.tmp-fresh1", "other.json.tmp-a1B2c3", "mempool.json.tmp-toolong1"]
    for name in stale + kept:
        (tmp_path / name).write_bytes(b"x" * 1000)
        if name != "brimvale_chain.json.tmp-fresh1":
            os.utime(tmp_path / name, (old, old))
    # A reader leaves them: a writer's save may take longer than the age that makes them stale.
    Workdir(tmp_path).run("status")
    assert sorted(p.name for p in tmp_path.iterdir() if ".tmp-" in p.name) == sorted(stale + kept)
    for _ in range(2):  # twice: the second run has nothing to do
        Workdir(tmp_path).run("send", "BRVa", "BRVb", "5")
        assert sorted(p.name for p in tmp_path.iterdir() if ".tmp-" in p.name) == sorted(kept)


def test_huge_timestamps_print_sanely(nodes):
    # A peer's block so far ahead is refused; the chain file is taken as it is.
    far = chains.make_block(MAIN[3], chains.MINER_B, timestamp=67767987354681600, nonce=4)
    node = nodes(blocks=MAIN[:4] + [far])
    node.stop()
    out = Workdir(node.workdir).out("status")
    assert "Dernier bloc   : #4 (2147484000-" in out, out
    assert "  Temps    : 2147484000-" in Workdir(node.workdir).out("chain")


def test_hostile_chains_at_once_cost_at_most_the_hashing_budget(nodes):
    # One worker thread: the process's hashing budget is one batch of the kernel (8 lanes of
    # 32 MiB at most), however many candidates wait for it.
    node = nodes(blocks=MAIN[:4], env={"BRV_THREADS": "1"})
    base = memory_kib(node, "VmHWM") // 1024
    lines = [encode("BLOCKS", blocks_payload(chains.made_up_chain(MAIN[:4], 8, "BRV%032d" % k)))
             for k in range(8)]
    attackers = [PeerClient(node.port, source="127.0.0.%d" % (k + 2), timeout=120)
                 for k in range(8)]
    try:
        for c, line in zip(attackers, lines):
            c.send_raw(line)
        for c in attackers:  # each answer comes once its chain was judged
            assert c.request("PING")["type"] == "PONG"
    finally:
        for c in attackers:
            c.close()
    assert node.output().count("[Sécurité] Chaîne refusée : intégrité invalide") == 8
    if SANITIZED:
        return
    peak = memory_kib(node, "VmHWM") // 1024
    assert peak - base < 8 * 33 + 64, "peak %d MiB, %d MiB at start" % (peak, base)


def test_accepted_is_said_once_the_block_is_on_disk(nodes):
    node = nodes(blocks=MAIN[:4])
    with PeerClient(node.port) as peer:
        peer.send("NEW_BLOCK", json.dumps(MAIN[4]))
        node.wait_for("Nouveau bloc #4 accepté")
    node.proc.kill()  # at once: whatever the line says must already be on disk
    node.proc.wait()
    assert node.chain_file()["blocks"] == MAIN[:5]

    other = nodes(blocks=MAIN[:4])
    with PeerClient(other.port) as peer:
        peer.send("BLOCKS", blocks_payload(MAIN))
        other.wait_for("Chaîne synchronisée (8 blocs)")
    other.proc.kill()
    other.proc.wait()
    assert other.chain_file()["blocks"] == MAIN


def test_a_block_that_could_not_be_saved_is_not_said_accepted(nodes):
    node = nodes(blocks=MAIN[:4])
    chain_file = node.workdir / "brimvale_chain.json"
    chain_file.unlink()
    chain_file.mkdir()  # the save's rename cannot replace a directory
    with PeerClient(node.port) as peer:
        peer.send("NEW_BLOCK", json.dumps(MAIN[4]))
        assert len(peer.chain()) == 5  # kept in memory
    out = node.wait_for("Nouveau bloc #4 accepté mais non sauvegardé : erreur écriture fichier")
    assert "Nouveau bloc #4 accepté\n" not in out


@functools.lru_cache(maxsize=None)
def big_chain(blocks, size):
    """A valid chain of `blocks` after the genesis, each carrying a line of `size` bytes."""
    chain = [chains.GENESIS]
    for k in range(blocks):
        chain.append(chains.make_block(chain[-1], chains.MINER_A, txs=["%d" % k + "x" * size],
                                       mine=False))
    return chain


@pytest.mark.parametrize("addresses, per_address", [(4, 8), (16, 2)])
def test_slow_readers_give_their_slots_to_honest_peers(nodes, addresses, per_address):
    """Every slot taken by peers that ask for a 20 MB chain and do not read it: an honest PING
    is still answered (an address has two replies under way at most, and the slowest reader
    makes room)."""
    node = nodes(blocks=big_chain(20, (1 << 20) - 4096))
    readers = []
    try:
        for a in range(addresses):
            for _ in range(per_address):
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.settimeout(60)
                sock.bind(("127.0.0.%d" % (a + 2), 0))
                sock.connect(("127.0.0.1", node.port))
                sock.sendall(encode("GET_BLOCKS"))
                readers.append(sock)
        for sock in readers:  # each is being answered, or was turned away
            try:
                sock.recv(1, socket.MSG_PEEK)
            except ConnectionResetError:
                pass
        for _ in range(5):
            assert ping(node.port)["type"] == "PONG"
    finally:
        for sock in readers:
            sock.close()
