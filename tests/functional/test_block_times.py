"""Time kept honest: a block from a peer or from a browser is stamped after the median of the
last eleven blocks and at most two hours past the receiver's clock; the chain file is taken as it
is, and pages show absurd stored times without breaking."""
import functools
import json
import time

import pytest
import requests

from support import chain as chains
from support.peer import PeerClient
from support.program import Explorer, Node

FIX = chains.load_fixtures()
MAIN = FIX["main"]  # genesis + 7 blocks at difficulty 1, three minutes apart
MINER = "BRV" + "d4" * 16
MARKER = "wasm-browser-mine"
MEDIAN = MAIN[2]["Timestamp"]  # of MAIN[:4]
INT64_MAX, INT64_MIN = 2 ** 63 - 1, -2 ** 63
# One reading of the clock for the whole file, so that the peer and the browser are offered the
# very same blocks (each mined once). Time only passes after it: a block stamped three hours ahead
# stays more than two hours ahead for an hour, one stamped 6,600 s ahead only gets closer.
NOW = int(time.time())


# The nonces that meet difficulty 1 for the blocks after MAIN[3] with a fixed stamp: their search
# starts there and hashes once.
KNOWN_NONCES = {MEDIAN: 37, MEDIAN + 1: 5, 0: 17, INT64_MIN: 6, 2_000_000_000: 2, INT64_MAX: 11}


@functools.lru_cache(maxsize=None)
def block_after(prev_json, timestamp):
    """The block after `prev` stamped `timestamp`, mined at difficulty 1 as a browser's block
    (so that a peer and the mining endpoint can both be offered it)."""
    prev = json.loads(prev_json)
    nonce = KNOWN_NONCES.get(timestamp, 0) if prev == MAIN[3] else 0
    return chains.make_block(prev, MINER, difficulty=1, txs=[MARKER], timestamp=timestamp,
                             nonce=nonce)


def refused_cases():
    return [  # (what, timestamp, the node's reason)
        ("the median itself", MEDIAN, f"pas après la médiane {MEDIAN} des 11 derniers blocs"),
        ("zero", 0, f"pas après la médiane {MEDIAN} des 11 derniers blocs"),
        ("INT64_MIN", INT64_MIN, f"pas après la médiane {MEDIAN} des 11 derniers blocs"),
        ("three hours ahead", NOW + 3 * 3600, "plus de 2 h après l'heure locale"),
        ("2033", 2_000_000_000, "plus de 2 h après l'heure locale"),
        ("INT64_MAX", INT64_MAX, "plus de 2 h après l'heure locale"),
    ]


def accepted_blocks():
    """Just after the median, then close to two hours ahead."""
    first = block_after(json.dumps(MAIN[3]), MEDIAN + 1)
    return [first, block_after(json.dumps(first), NOW + 7200 - 600)]


def submission(b):
    return {"index": b["Index"], "timestamp": b["Timestamp"], "previousHash": b["PreviousHash"],
            "hash": b["Hash"], "nonce": b["Nonce"], "minerAddress": b["MinerAddress"],
            "difficulty": b["Difficulty"]}


def test_blocks_from_a_peer(tmp_path):
    node = Node(tmp_path / "node", blocks=MAIN[:4], timeout=90)
    try:
        with PeerClient(node.port) as c:
            for what, stamp, reason in refused_cases():
                block = block_after(json.dumps(MAIN[3]), stamp)
                c.send("NEW_BLOCK", json.dumps(block, separators=(",", ":")))
                assert len(c.chain()) == 4, what
                node.wait_for(f"[Sécurité] Nouveau bloc #4 refusé : horodatage {stamp} {reason}")
            assert "accepté" not in node.output()
            for block in accepted_blocks():
                c.send("NEW_BLOCK", json.dumps(block, separators=(",", ":")))
                assert c.chain()[-1] == block
    finally:
        node.stop()


def test_blocks_from_the_browser(tmp_path):
    (tmp_path / "brimvale_chain.json").write_text(chains.chain_file(MAIN[:4]))
    ex = Explorer(tmp_path)
    try:
        for what, stamp, _ in refused_cases():
            block = block_after(json.dumps(MAIN[3]), stamp)
            r = requests.post(ex.url("/api/mine/submit"), json=submission(block), timeout=60)
            assert (r.status_code, r.json()) == (400, {"error": "Horodatage invalide"}), what
        assert requests.get(ex.url("/api/stats"), timeout=30).json()["blocks"] == 4
        accepted = accepted_blocks()
        for block in accepted:
            r = requests.post(ex.url("/api/mine/submit"), json=submission(block), timeout=60)
            assert r.status_code == 200, r.text
        saved = json.loads((tmp_path / "brimvale_chain.json").read_text())["blocks"]
        assert saved[4:] == accepted
    finally:
        ex.stop()


ABSURD = [INT64_MAX, INT64_MIN, 0, 2_000_000_000, -1]


def absurd_chain():
    """A chain file whose blocks carry absurd stamps: it loads as it is (its hashes hold)."""
    blocks = [dict(chains.GENESIS)]
    for stamp in ABSURD:
        blocks.append(chains.make_block(blocks[-1], MINER, difficulty=0, timestamp=stamp))
    return blocks


@pytest.fixture(scope="module")
def absurd_site(tmp_path_factory):
    work = tmp_path_factory.mktemp("absurd")
    (work / "brimvale_chain.json").write_text(chains.chain_file(absurd_chain()))
    ex = Explorer(work)
    try:
        yield ex
    finally:
        ex.stop()


@pytest.mark.parametrize("path", ["/", "/block/1", "/block/2", "/block/3", "/block/5",
                                  "/address/" + MINER, "/api/stats", "/api/blocks",
                                  "/api/block/2", "/api/activity", "/api/history/" + MINER,
                                  "/mine", "/api/mine/submit"])
def test_absurd_stored_times_are_shown(absurd_site, path):
    r = requests.get(absurd_site.url(path), timeout=30)
    assert r.status_code == 200, r.text
    if path == "/api/activity":
        # Newest first: -1, 2033, 0, INT64_MIN, INT64_MAX.
        ages = [i["time"] for i in r.json()]
        assert ages[1] == ages[4] == "à l'instant"
        for age, hours in [(ages[0], 0), (ages[2], 0), (ages[3], 2 ** 63 // 3600 - 1)]:
            assert age.startswith("il y a ") and int(age[7:-1]) > hours, age
    if path == "/api/mine/submit":
        # Work is still handed out on such a tip: the next block must come after the median.
        assert r.json()["last_index"] == 5
