"""The peer node driven as a real process on 127.0.0.1: start-up synchronisation, the line
protocol, chain candidates, new blocks and the rate limit."""
import copy
import json
import socket

import pytest

from support import chain as chains
from support.peer import FakePeer, PeerClient, blocks_payload, encode
from support.ports import closed_port
from support.program import Node, NodeProcess
from support.wait import wait_until

FIX = chains.load_fixtures()
MAIN = FIX["main"]  # genesis + 7 blocks at difficulty 1
FORK = FIX["fork"]  # shares MAIN[:3], 10 blocks


@pytest.fixture
def nodes(tmp_path):
    started = []

    def start(name="n", port=None, **kw):
        """A listening node on a free port; with `port`, a node started there, not waited for."""
        workdir = tmp_path / name / str(len(started))
        node = NodeProcess(workdir, port=port, **kw) if port is not None else Node(workdir, timeout=90, **kw)
        started.append(node)
        return node

    yield start
    for node in started:
        node.stop()


@pytest.fixture
def peers():
    made = []

    def make(**kw):
        p = FakePeer(**kw)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def changed(blocks, index, **fields):
    out = copy.deepcopy(blocks)
    out[index].update(fields)
    return out


def test_start_without_peers_prints_status_then_listens(nodes):
    node = nodes(blocks=MAIN[:4])
    out = node.wait_listening()
    lines = out.splitlines()
    start = lines.index("[Nœud:%s] Pairs: 0 | Blocs: 4 | Supply: 44 BRV" % node.port)
    assert lines[start + 1:start + 3] == [
        "Nœud démarré sur le port %s. Ctrl+C pour arrêter." % node.port,
        "[Nœud:%s] En écoute..." % node.port,
    ]
    assert "Synchronisation" not in out


def test_startup_sync_tries_each_peer_and_adopts_only_a_longer_valid_chain(nodes, peers):
    """Peers in order: unreachable, silent, equal length, tampered, longer and valid (a real
    node). Each failure is reported or ignored as it should be and the next peer is tried."""
    unreachable = "127.0.0.1:%d" % closed_port()
    silent = peers(silent=True)
    equal = peers(blocks=changed(MAIN[:4], 3, Transactions=["autre"]))
    tampered = peers(blocks=changed(MAIN[:6], 4, Transactions=["falsifié"]))
    source = nodes("source", blocks=MAIN)
    source.wait_listening()

    peer_list = " %s, ,%s ,%s,%s,,127.0.0.1:%d, %s" % (
        unreachable, silent.addr, equal.addr, tampered.addr, source.port, unreachable)
    node = nodes("sync", blocks=MAIN[:4], peers=peer_list, difficulty=2)
    out = node.wait_listening(timeout=90)
    tag = "[Nœud:%s]" % node.port
    # Listening comes first; the peers are asked meanwhile, side by side.
    assert "%s Pairs: 5 | Blocs: 4 | Supply: 44 BRV" % tag in out
    out = node.wait_for("%s Synchronisation terminée (8 blocs)" % tag, timeout=150)

    # The repeated peer is added once.
    assert out.count("Pair ajouté : %s" % unreachable) == 1
    assert "%s Erreur: impossible de joindre %s: connexion refusée" % (tag, unreachable) in out
    assert "%s Erreur: pas de réponse de %s dans le délai imparti" % (tag, silent.addr) in out
    assert "[Sécurité] Chaîne refusée : intégrité invalide" in out
    assert out.count("Chaîne synchronisée") == 1
    assert "%s Chaîne synchronisée (8 blocs)" % tag in out
    assert len(silent.requests) == 1 and silent.requests[0] == {"type": "GET_BLOCKS",
                                                                "payload": ""}
    source.wait_for("[Nœud:%s] Chaîne envoyée à 127.0.0.1:" % source.port)

    saved = node.chain_file()
    assert saved["blocks"] == MAIN
    assert saved["total_supply"] == 88
    assert saved["difficulty"] == 2  # the local difficulty is kept


def test_protocol_lines(nodes):
    node = nodes(blocks=MAIN[:4])
    node.wait_listening()
    with PeerClient(node.port) as c:
        c.send_raw(b"not json\n"
                   b"[1,2]\n"
                   b'{"type":"PING","payload":5}\n'  # payload must be a string
                   b'{"type":"ping","payload":""}\n'  # types are matched exactly
                   b'{"type":"HELLO","payload":""}\n'
                   b'{"TYPE":"PING","Payload":"x","extra":1}\r\n')
        assert c.recv() == {"type": "PONG", "payload": str(node.port)}
        c.send_raw(b'{"type":"PING"}\n')
        assert c.recv() == {"type": "PONG", "payload": str(node.port)}
        # A line far beyond 64 KiB is fine.
        c.send("PING", "x" * (3 << 20))
        assert c.recv()["type"] == "PONG"
        assert c.chain() == MAIN[:4]
        # Replies are compact JSON with "type" first.
        c.send("PING")
        assert c.reader.readline() == ('{"type":"PONG","payload":"%d"}\n' % node.port).encode()


def test_line_over_the_limit_ends_the_connection_only(nodes):
    node = nodes(blocks=MAIN[:2])
    node.wait_listening()
    with PeerClient(node.port) as c:
        chunk = b"x" * (1 << 20)
        try:
            for _ in range(80):  # 80 MiB without a line end
                c.send_raw(chunk)
            c.send_raw(b"\n" + encode("PING"))
            assert c.recv() is None
        except (ConnectionResetError, BrokenPipeError):
            pass
    with PeerClient(node.port) as c:
        assert c.request("PING")["type"] == "PONG"


def test_blocks_candidates(nodes):
    """Refused candidates leave the chain as it was; the valid longer fork replaces it."""
    node = nodes(blocks=MAIN[:4])
    node.wait_listening()
    cases = [
        (MAIN[:3], None),  # shorter
        (changed(MAIN[:4], 3, Transactions=["autre"]), None),  # equal length
        (changed(MAIN[:6], 0, Transactions=["autre genesis"]),
         "[Sécurité] Chaîne refusée : genesis différent du nôtre"),
        (changed(MAIN[:6], 4, Transactions=["falsifié"]),
         "[Sécurité] Chaîne refusée : intégrité invalide"),
        (changed(MAIN[:6], 5, Reward=12),
         "[Sécurité] Chaîne refusée au bloc #5 : récompense 12 BRV, attendu 11 BRV"),
        # Same hash as our block 2 but another reward: not identical, so checked.
        (changed(MAIN[:6], 2, Reward=500),
         "[Sécurité] Chaîne refusée au bloc #2 : récompense 500 BRV, attendu 11 BRV"),
        (MAIN[:4] + [FIX["skip_index"]],
         "[Sécurité] Chaîne refusée au bloc #5 : index 5, attendu 4"),
        (MAIN[:4] + [FIX["low_work"]],
         "[Sécurité] Chaîne refusée au bloc #4 : hash sans les 1 zéros de sa difficulté"),
        (MAIN[:4] + [FIX["no_work"]],
         "[Sécurité] Chaîne refusée au bloc #4 : difficulté 0 sous le minimum 1"),
        ("[1, 2", None),  # not JSON
    ]
    with PeerClient(node.port) as c:
        for blocks, alarm in cases:
            payload = blocks if isinstance(blocks, str) else blocks_payload(blocks)
            c.send("BLOCKS", payload)
            assert c.chain() == MAIN[:4], alarm
            if alarm:
                node.wait_for(alarm)
        assert "Chaîne synchronisée" not in node.output()
        assert node.output().count("[Sécurité]") == 7

    # Another address: the refusals above used this one's share of the per-peer limit.
    with PeerClient(node.port, source="127.0.0.2") as c:
        c.send("BLOCKS", blocks_payload(FORK))
        assert c.chain() == FORK
    node.wait_for("[Nœud:%s] Chaîne synchronisée (10 blocs)" % node.port)
    saved = node.chain_file()
    assert saved["blocks"] == FORK and saved["total_supply"] == 110


def test_new_block_rules(nodes):
    node = nodes(blocks=MAIN[:4])
    node.wait_listening()
    tag = "[Nœud:%s]" % node.port
    tip_hash = MAIN[3]["Hash"]
    forged_hash = "0" + ("f" * 63)
    cases = [
        (MAIN[5], None),  # does not build on our tip: dropped quietly
        (FIX["skip_index"], "[Sécurité] Nouveau bloc #5 refusé : index 5, attendu 4"),
        (FIX["low_work"],
         "[Sécurité] Nouveau bloc #4 refusé : hash sans les 1 zéros de sa difficulté"),
        (FIX["no_work"], "[Sécurité] Nouveau bloc #4 refusé : difficulté 0 sous le minimum 1"),
        (dict(MAIN[4], Reward=12),
         "[Sécurité] Nouveau bloc #4 refusé : récompense 12 BRV, attendu 11 BRV"),
        (dict(MAIN[4], Hash=forged_hash), "[Sécurité] Nouveau bloc #4 refusé : hash invalide"),
    ]
    with PeerClient(node.port) as c:
        for block, alarm in cases:
            assert block["PreviousHash"] == tip_hash or alarm is None
            c.send("NEW_BLOCK", json.dumps(block, separators=(",", ":")))
            assert len(c.chain()) == 4
            if alarm:
                node.wait_for(alarm)
        assert "accepté" not in node.output()

        # Keys of any letter case are read.
        c.send("NEW_BLOCK", json.dumps({k.lower(): v for k, v in MAIN[4].items()}))
        assert c.chain() == MAIN[:5]
    node.wait_for("%s Nouveau bloc #4 accepté" % tag)
    saved = node.chain_file()
    assert saved["blocks"] == MAIN[:5] and saved["total_supply"] == 55


def test_rate_limit_is_per_address_across_reconnections(nodes):
    node = nodes(blocks=MAIN[:4])
    node.wait_listening()
    for batch in (6, 4):
        with PeerClient(node.port) as c:
            for _ in range(batch):
                c.send("NEW_BLOCK", "pas un bloc")
            c.request("PING")  # handled in order: all counted once the reply is back
    assert "[Sécurité]" not in node.output()

    # The eleventh message within the minute, on a new connection from another port, with a
    # block that would otherwise be accepted.
    with PeerClient(node.port) as c:
        local_port = c.sock.getsockname()[1]
        c.send("NEW_BLOCK", json.dumps(MAIN[4]))
        assert len(c.chain()) == 4
    out = node.wait_for("[Sécurité] Bloc refusé (rate limit) de 127.0.0.1:%d" % local_port)
    assert "[Sécurité] Rate limit atteint pour 127.0.0.1 (11 blocs/min)" in out
    assert "accepté" not in out


def test_port_in_use_ends_the_command(nodes):
    holder = socket.socket(socket.AF_INET6)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("::", 0))
    holder.listen()
    try:
        node = nodes(blocks=MAIN[:2], port=holder.getsockname()[1])
        assert node.proc.wait(30) == 0
        assert ("Erreur: erreur démarrage nœud: adresse déjà utilisée"
                in node.output().splitlines())
        assert "En écoute" not in node.output()
    finally:
        holder.close()


def refused(client):
    """Whether the node closed this connection without serving it."""
    try:
        client.send("PING")
        return client.recv() is None
    except (ConnectionResetError, BrokenPipeError):
        return True
    finally:
        client.close()


def test_connections_are_capped_per_address_and_in_all(nodes):
    node = nodes(blocks=MAIN[:2])
    node.wait_listening()
    held = []
    try:
        # Eight from one address (any number of its ports), thirty-two in all. The first never
        # says a word: it is idle since the node took it in, before any other (the node takes
        # connections in the order they were made), whenever the node's threads get to run.
        for source in ("127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"):
            for _ in range(8):
                c = PeerClient(node.port, source=source)
                if held:
                    assert c.request("PING")["type"] == "PONG"
                held.append(c)
            if source == "127.0.0.1":
                assert refused(PeerClient(node.port, source=source))
        # The table is full: a newcomer is served and the longest-idle connection makes room.
        newcomer = PeerClient(node.port, source="127.0.0.5")
        held.append(newcomer)
        assert newcomer.request("PING")["type"] == "PONG"
        assert refused(held[0])
        for c in held[1:]:
            assert c.request("PING")["type"] == "PONG"
    finally:
        for c in held:
            c.close()
    # The slots come back as connections end.
    wait_until(lambda: not refused(PeerClient(node.port)), 60, "a free connection slot")


def test_listen_address_setting(nodes):
    node = nodes(blocks=MAIN[:2], host="127.0.0.1")
    node.wait_listening()
    socket.create_connection(("127.0.0.1", node.port), timeout=10).close()
    with pytest.raises(ConnectionRefusedError):  # another loopback address: not listened on
        socket.create_connection(("127.0.0.2", node.port), timeout=10)


def test_listens_on_ipv6_too(nodes):
    node = nodes(blocks=MAIN[:2], host=None)  # every interface, the default
    node.wait_listening()
    try:
        sock = socket.create_connection(("::1", node.port), timeout=10)
    except OSError:
        pytest.skip("no IPv6 loopback here")
    with sock, sock.makefile("rb") as reader:
        sock.sendall(encode("GET_BLOCKS"))
        assert json.loads(json.loads(reader.readline())["payload"]) == MAIN[:2]
        local_port = sock.getsockname()[1]
    node.wait_for("[Nœud:%s] Chaîne envoyée à [::1]:%d" % (node.port, local_port))
