"""One network: two nodes and an explorer peered on loopback, real processes. A block mined in
the browser reaches both nodes; a block `mine` announces reaches the explorer and takes its
transfer out of the pool; a longer chain from the other side of a partition replaces the
explorer's, and the transfer of the block it drops is pending again. An explorer killed while it
takes a longer chain at start loses nothing it acknowledged."""
import json
import threading

import pytest
import requests

from support import chain as chains
from support.peer import FakePeer, PeerClient
from support.ports import free_port
from support.program import Explorer, Node, Workdir
from support.store import insert_user, legacy_hash
from support.wait import wait_until

MAIN = chains.load_fixtures()["main"][:4]  # genesis + 3 blocks at difficulty 1
MARKER = "wasm-browser-mine"
SENDER, RECIPIENT = "BRV" + "a1" * 16, "BRV" + "b2" * 16
TRANSFER = {"ID": "t1", "From": SENDER, "To": RECIPIENT, "Amount": 5, "Fee": 1, "Treasury": 0,
            "Timestamp": 1742000000, "Signature": ""}
LINE = "%s->%s:5BRV:fee1:treasury0" % (SENDER, RECIPIENT)


@pytest.fixture
def network(tmp_path):
    started = []
    try:
        a = Node(tmp_path / "a", blocks=MAIN)
        started.append(a)
        b = Node(tmp_path / "b", blocks=MAIN)
        started.append(b)
        site = tmp_path / "site"
        site.mkdir()
        (site / "brimvale_chain.json").write_text(chains.chain_file(MAIN))
        (site / "mempool.json").write_text(json.dumps([TRANSFER]))
        peer_port = free_port()
        ex = Explorer(site, env={"EXPLORER_PEERS": "127.0.0.1:%d,127.0.0.1:%d" % (a.port, b.port),
                                 "EXPLORER_NODE_PORT": str(peer_port)})
        started.append(ex)
        ex.peer = "127.0.0.1:%d" % peer_port
        ex.wait_for("[Nœud:%d] En écoute..." % peer_port)
        ex.wait_for("[Nœud:%d] Synchronisation terminée" % peer_port)
        yield a, b, ex
    finally:
        for p in started:
            p.stop()


def browser_block(ex, miner="BRV" + "c3" * 16):
    """Mines the explorer's work offer as the page's worker does and submits it."""
    offer = requests.get(ex.url("/api/mine/submit"), timeout=30).json()
    index = offer["last_index"] + 1
    timestamp = 1742000000 + 180 * index
    nonce, h = chains.mine_fields(index, timestamp, [MARKER], offer["last_hash"], miner,
                                  offer["difficulty"])
    r = requests.post(ex.url("/api/mine/submit"), timeout=60, json={
        "index": index, "timestamp": timestamp, "previousHash": offer["last_hash"], "hash": h,
        "nonce": nonce, "minerAddress": miner, "difficulty": offer["difficulty"]})
    assert r.json()["success"] is True, r.text
    return r.json()["hash"]


def chain_of(node):
    with PeerClient(node.port) as c:
        return c.chain()


def blocks_of(ex):
    return requests.get(ex.url("/api/blocks"), timeout=30).json()


def pool_of(ex):
    return [tx["From"] + "->" + tx["To"] for tx in json.loads((ex.workdir / "mempool.json").read_text())]


def test_blocks_travel_both_ways_and_a_partition_heals(network, tmp_path):
    a, b, ex = network

    # The mining page offers `mine` announcing to the site; a second writer in the site's
    # directory is told the same way.
    page = requests.get(ex.url("/mine"), timeout=30).text
    assert "NODE_PEERS=%s ./brimvale-linux-amd64 mine VOTRE_ADRESSE_BRV" % ex.peer in page
    refused = Workdir(ex.workdir).run("mine", "BRVm", check_rc=1).stdout.splitlines()[-1]
    assert refused.endswith("pour miner sans l'arrêter, lancez « mine » dans un autre dossier "
                            "avec NODE_PEERS=%s : le bloc lui sera annoncé" % ex.peer), refused

    # The browser's block reaches both nodes.
    tip = browser_block(ex)
    for node in (a, b):
        wait_until(lambda: chain_of(node)[-1]["Hash"] == tip, 30, "the browser's block at a node")
    ex.wait_for("Bloc #4 annoncé à 127.0.0.1:%d" % a.port)

    # `mine` with NODE_PEERS, in a directory of its own (the site's is locked by the explorer):
    # its block, carrying the transfer the site's pool holds, reaches the explorer.
    miner = Workdir(tmp_path / "miner")
    miner.path.mkdir()
    miner.write_chain(blocks_of(ex), difficulty=1)
    miner.out("send", SENDER, RECIPIENT, "5")
    out = miner.out("mine", "BRVminer", env={"NODE_PEERS": ex.peer + ",127.0.0.1:1"})
    assert "⚠ Annonce impossible : impossible de joindre 127.0.0.1:1: connexion refusée\n" in out
    assert out.endswith("Bloc #5 annoncé à %s\n" % ex.peer)
    mined = miner.chain()["blocks"][-1]
    assert mined["Transactions"] == [LINE]
    wait_until(lambda: requests.get(ex.url("/api/stats"), timeout=30).json()["blocks"] == 6, 30,
               "the mined block at the explorer")
    wait_until(lambda: pool_of(ex) == [], 30, "the mined transfer to leave the site's pool")

    # The other side of a partition: node a's chain grows by two blocks the site never saw,
    # mined from a's chain (the site's block 5 is not in it).
    other = Workdir(tmp_path / "other")
    other.path.mkdir()
    other.write_chain(chain_of(a), difficulty=1)
    for _ in range(2):
        other.out("mine", "BRVother", env={"NODE_PEERS": "127.0.0.1:%d" % a.port})
    wait_until(lambda: len(chain_of(a)) == 7, 30, "node a's longer chain")
    # Its tip, announced to the site, shows the site it is behind: it asks its peers and takes
    # the longer chain; the transfer of the block it drops is pending again.
    with PeerClient(int(ex.peer.rsplit(":", 1)[1])) as c:
        c.send("NEW_BLOCK", json.dumps(chain_of(a)[-1]))
    wait_until(lambda: blocks_of(ex) == chain_of(a), 60, "the site to take the longer chain")
    wait_until(lambda: pool_of(ex) == ["%s->%s" % (SENDER, RECIPIENT)], 30,
               "the dropped block's transfer to be pending again")
    # The transfer came back before the chain's save (a stop between them loses nothing).
    wait_until(lambda: saved_blocks(ex) == chain_of(a), 30, "the site's chain file")


def saved_blocks(ex):
    return json.loads((ex.workdir / "brimvale_chain.json").read_text())["blocks"]


# ---- a kill during the start-up sync ----

_FIXTURES = chains.load_fixtures()
CARRIED = "%s->%s:3BRV:fee1:treasury0" % (RECIPIENT, SENDER)  # in the site's block 4 only
_site_blocks = []


def site_blocks():
    """Blocks 0-3 of the fixtures' main chain and a block 4 carrying CARRIED: the fixtures' fork
    (10 blocks, leaving main after block 2) drops blocks 3 and 4."""
    if not _site_blocks:
        main = _FIXTURES["main"]
        _site_blocks.extend(main[:4] + [chains.make_block(main[3], chains.MINER_A, txs=[CARRIED])])
    return _site_blocks


def pending(ex):
    """The transfers the site offers to miners: its pending pool, marker aside."""
    return requests.get(ex.url("/api/mine/submit"), timeout=30).json()["transactions"][1:]


@pytest.mark.parametrize("kill_at", ["before the reply", "as the reply lands", "once synchronised"])
def test_a_kill_during_the_start_up_sync_loses_nothing_acknowledged(tmp_path, kill_at):
    old, new = site_blocks(), _FIXTURES["fork"]
    site = tmp_path / "site"
    site.mkdir()
    (site / "brimvale_chain.json").write_text(chains.chain_file(old))
    release = threading.Event()
    peer = FakePeer(blocks=new, hold=release)
    ex = Explorer(site, env={"EXPLORER_PEERS": peer.addr})
    try:
        # While the peer holds its chain back, the site acknowledges a web-wallet transfer.
        wait_until(lambda: peer.requests, 120, "the site to ask the peer for its chain")
        insert_user(site, "mineur", chains.MINER_A, email="mineur@example.test",
                    password_hash=legacy_hash("motdepasse"))
        s = requests.Session()
        s.headers["Origin"] = ex.base
        r = s.post(ex.url("/api/auth/login"), timeout=30,
                   json={"email": "mineur@example.test", "password": "motdepasse"})
        assert r.status_code == 200, r.text
        r = s.post(ex.url("/api/wallet/send"), timeout=30, json={"to": RECIPIENT, "amount": 5})
        assert r.status_code == 200, r.text
        sent = "%s->%s:5BRV:fee1:treasury0" % (chains.MINER_A, RECIPIENT)
        if kill_at != "before the reply":
            release.set()
            if kill_at == "as the reply lands":
                wait_until(peer.answered.is_set, 30, "the peer's reply")
            else:
                # The site hashes peers' blocks at a low priority: on a busy machine, slowly.
                ex.wait_for("Chaîne synchronisée (10 blocs)", 900)
        ex.proc.kill()
        ex.proc.wait()
    finally:
        ex.stop()
        peer.close()

    # Whole: the old chain or the new one, never a mix or a torn file.
    saved = json.loads((site / "brimvale_chain.json").read_text())["blocks"]
    assert saved in (old, new), [b["Hash"][:8] for b in saved]
    if kill_at == "before the reply":
        assert saved == old
    elif kill_at == "once synchronised":
        assert saved == new
    again = Explorer(site)
    try:
        stats = requests.get(again.url("/api/stats"), timeout=30).json()
        assert (stats["valid"], stats["blocks"]) == (True, len(saved))
        # Each acknowledged transfer once: in the chain, or pending again.
        lines = [t for b in saved for t in b["Transactions"]] + pending(again)
        assert (lines.count(sent), lines.count(CARRIED)) == (1, 1), (kill_at, lines)
    finally:
        again.stop()
