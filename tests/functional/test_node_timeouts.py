"""What a peer can make a node hold over time: silent connections are dropped after the idle
time-out (set short here), only one long line is buffered at a time, and no configured peer
holds the start."""
import threading
import time

import pytest

from support import chain as chains
from support.peer import FakePeer, PeerClient
from support.program import Node
from support.wait import wait_until

IDLE_TIMEOUT = 8


@pytest.fixture
def node(tmp_path):
    n = Node(tmp_path, blocks=chains.load_fixtures()["main"][:2],
             env={"NODE_IDLE_TIMEOUT": str(IDLE_TIMEOUT)})
    yield n
    n.stop()


def test_idle_connections_and_long_lines_are_bounded(node):
    silent = PeerClient(node.port, timeout=IDLE_TIMEOUT + 30)
    holder = PeerClient(node.port, timeout=IDLE_TIMEOUT + 30)
    holder.send_raw(b'{"type":"PING","payload":"' + b"x" * (400 << 10))  # never finished
    time.sleep(2)

    # A second long line waits for the first one's turn.
    waiter = PeerClient(node.port, timeout=IDLE_TIMEOUT + 30)
    waiter_reply = {}

    def long_ping():
        waiter.send("PING", "y" * (600 << 10))
        waiter_reply["msg"] = waiter.recv()
        waiter_reply["at"] = time.monotonic()

    started = time.monotonic()
    t = threading.Thread(target=long_ping, daemon=True)
    t.start()

    # Short lines are served meanwhile.
    with PeerClient(node.port) as other:
        assert other.request("PING")["type"] == "PONG"
    time.sleep(3)
    assert "msg" not in waiter_reply

    # The silent and the unfinished connections are dropped after the idle time-out; then the
    # waiting long line gets its turn.
    assert silent.recv() is None
    assert holder.recv() is None
    assert time.monotonic() - started > IDLE_TIMEOUT - 10
    t.join(30)
    assert waiter_reply["msg"] == {"type": "PONG", "payload": str(node.port)}
    for c in (silent, holder, waiter):
        c.close()


def test_the_node_listens_at_once_and_syncs_with_its_peers_side_by_side(tmp_path):
    main = chains.load_fixtures()["main"]
    silent, trickle = FakePeer(silent=True), FakePeer(trickle=True)
    source = Node(tmp_path / "source", blocks=main)
    node = None
    try:
        # The slow peers first: asked one after the other, they would hold the start for minutes.
        peers = ",".join([silent.addr, trickle.addr, "127.0.0.1:%d" % source.port])
        node = Node(tmp_path / "node", blocks=main[:2], peers=peers,
                    env={"NODE_REPLY_TIMEOUT": "600"}, timeout=60)
        with PeerClient(node.port) as c:
            assert c.request("PING")["type"] == "PONG"
        out = node.wait_for("[Nœud:%s] Chaîne synchronisée (8 blocs)" % node.port)
        assert "Synchronisation terminée" not in out  # the slow peers are still being waited on
        wait_until(lambda: silent.requests, what="the silent peer to be asked")
        assert silent.requests == [{"type": "GET_BLOCKS", "payload": ""}]
    finally:
        for p in (silent, trickle):
            p.close()
        for n in (source, node):
            if n:
                n.stop()
