"""Browser mining through the real explorer: the work offer, every refusal of a submitted block,
the acceptance and its file, concurrent finds for one height, the limiter, and the pending
transfers a browser-mined block carries out of the pool."""
import itertools
import json
import os
import threading
from pathlib import Path

import pytest
import requests

from community_site import Site
from support.chain import build_chain, chain_file, mine_fields
from support.pages import page_data
from support.program import BIN, SANITIZED, Explorer

MARKER = "wasm-browser-mine"
MINER = "BRV" + "d4" * 16
CONCURRENT_NONCE = 336


# Each block one second after the one before: every block stays past the median of the last 11.
_stamps = itertools.count(1742100000)


def mine(offer, miner=MINER, difficulty=None, timestamp=None, start=0, lines=None):
    """A submission for the offer's next block, with a nonce meeting `difficulty`. The block
    carries `lines` (the marker alone unless told) and the submission names them only when
    given."""
    if timestamp is None:
        timestamp = next(_stamps)
    diff = offer["difficulty"] if difficulty is None else difficulty
    index = offer["last_index"] + 1
    nonce, h = mine_fields(index, timestamp, lines or [MARKER], offer["last_hash"], miner, diff,
                           start)
    body = {"index": index, "timestamp": timestamp, "previousHash": offer["last_hash"],
            "hash": h, "nonce": nonce, "minerAddress": miner, "difficulty": diff}
    if lines is not None:
        body["transactions"] = lines
    return body


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    work = tmp_path_factory.mktemp("mine")
    blocks = build_chain([(MINER, []), ("BRV" + "e5" * 16, []), (MINER, [])], last_difficulty=1)
    (work / "brimvale_chain.json").write_text(chain_file(blocks))
    ex = Explorer(work)
    ex.work = work
    try:
        yield ex
    finally:
        ex.stop()


def offer(site):
    r = requests.get(site.url("/api/mine/submit"), timeout=30)
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    return r.json()


def submit(site, body):
    data = body if isinstance(body, (str, bytes)) else json.dumps(body)
    return requests.post(site.url("/api/mine/submit"), data=data, timeout=60,
                         headers={"Content-Type": "application/json"})


def test_offer_and_home_of_a_short_chain(site):
    r = requests.get(site.url("/api/mine/submit"), timeout=30)
    assert list(r.json()) == ["difficulty", "last_hash", "last_index", "reward", "transactions"]
    assert r.json()["transactions"] == [MARKER]  # an empty pool: the marker alone
    assert r.json()["difficulty"] == 1 and r.json()["last_index"] == 3 and r.json()["reward"] == 11
    # The home table of a 4-block chain shows them all, the genesis label whole.
    home = requests.get(site.url("/"), timeout=30).text
    body = home[home.index("<tbody>"):home.index("</tbody>")]
    assert [b.split("<")[0] for b in body.split('class="badge">#')[1:]] == ["3", "2", "1", "0"]
    assert '<td class="sm wrap col-miner"><a href="/address/genesis">genesis</a></td>' in body


def test_other_methods_are_refused(site):
    r = requests.put(site.url("/api/mine/submit"), timeout=30)
    assert (r.status_code, r.text) == (405, "GET ou POST requis\n")


@pytest.fixture(scope="module")
def good(site):
    """A valid submission for the current tip, computed once (from the nonce known to meet its
    difficulty: the fixture and its first stamp are always the same)."""
    return mine(offer(site), start=7)


def refusals(good):
    upper = good["hash"].replace(next(c for c in good["hash"] if c in "abcdef"),
                                 next(c for c in good["hash"] if c in "abcdef").upper(), 1)
    zero_claim = mine({**good, "last_index": good["index"] - 1, "last_hash": good["previousHash"],
                       "difficulty": 0}, difficulty=0)
    return [
        ("{not json", 400, "JSON invalide"),
        ("[1, 2]", 400, "JSON invalide"),
        ({**good, "index": str(good["index"])}, 400, "JSON invalide"),
        ({**good, "nonce": 1.5}, 400, "JSON invalide"),
        ({**good, "minerAddress": ""}, 400, "Adresse mineur invalide"),
        ({**good, "minerAddress": "BR"}, 400, "Adresse mineur invalide"),
        ({**good, "minerAddress": "brv" + "d4" * 16}, 400, "Adresse mineur invalide"),
        ({**good, "index": good["index"] - 1}, 409, "Index de bloc invalide — un autre bloc a été trouvé avant vous"),
        ({**good, "index": good["index"] + 1}, 409, "Index de bloc invalide — un autre bloc a été trouvé avant vous"),
        ({**good, "previousHash": "0" * 64}, 400, "Hash précédent invalide"),
        ({**good, "hash": upper}, 400, "Hash invalide"),
        ({**good, "nonce": good["nonce"] + 1}, 400, "Hash invalide"),
        ({**good, "timestamp": good["timestamp"] + 1}, 400, "Hash invalide"),
        # Claiming less work than the chain asks for would mint coins for one hash.
        (zero_claim, 400, "Difficulté non atteinte"),
        ({**zero_claim, "difficulty": -1}, 400, "Difficulté non atteinte"),
        ({**good, "difficulty": 64}, 400, "Difficulté non atteinte"),
    ]


def test_every_refusal_leaves_the_chain_unchanged(site, good):
    before = requests.get(site.url("/api/stats"), timeout=30).json()
    chain_text = (site.work / "brimvale_chain.json").read_text()
    for body, status, message in refusals(good):
        r = submit(site, body)
        assert (r.status_code, r.json()) == (status, {"error": message}), body
        assert r.headers["Content-Type"] == "application/json"
    assert requests.get(site.url("/api/stats"), timeout=30).json() == before
    assert (site.work / "brimvale_chain.json").read_text() == chain_text


def test_accepted_block_is_appended_saved_and_logged(site, good):
    r = submit(site, {**good, "extra": "ignored"})
    assert r.status_code == 200
    assert list(r.json()) == ["block", "hash", "reward", "success"]
    assert r.json() == {"block": 4, "hash": good["hash"], "reward": 11, "success": True}

    block = requests.get(site.url("/api/block/4"), timeout=30).json()
    assert block == {"Index": 4, "Timestamp": good["timestamp"], "Transactions": [MARKER],
                     "PreviousHash": good["previousHash"], "Hash": good["hash"],
                     "Nonce": good["nonce"], "Difficulty": 1, "Reward": 11, "MinerAddress": MINER}
    stats = requests.get(site.url("/api/stats"), timeout=30).json()
    assert (stats["blocks"], stats["total_supply"], stats["valid"]) == (5, 55, True)
    saved = json.loads((site.work / "brimvale_chain.json").read_text())
    assert saved["blocks"][-1] == block and saved["total_supply"] == 55
    out = site.output()
    assert "[Storage] Blockchain sauvegardée (5 blocs)\n[Mine] Bloc #4 trouvé par BRVd4d4d4d4d4d4d (navigateur)\n" in out
    # The same block again is now stale.
    assert submit(site, good).status_code == 409
    assert offer(site)["last_hash"] == good["hash"]


def test_short_address_and_higher_difficulty_claim(site):
    # "BRV" alone is an address; the chain's difficulty is the floor, not a ceiling.
    o = offer(site)
    # The fixture is deterministic: start the search at the nonce known to meet difficulty 2
    # (the loop still finds one if the fixture changes, only slower).
    found = mine(o, miner="BRV", difficulty=2, start=601)
    r = submit(site, found)
    assert r.status_code == 200, r.text
    assert offer(site)["difficulty"] == 2


def test_concurrent_submissions_for_one_height_end_with_one_block(site):
    o = offer(site)
    # The tip is deterministic here: start at the nonce known to meet its difficulty 2.
    find = mine(o, miner="BRV" + "f6" * 16, start=CONCURRENT_NONCE)
    rival = {**find, "minerAddress": "BRV" + "0" * 32}  # another claim on the same height
    bodies = [find, find, find, rival]
    answers = [None] * len(bodies)

    def post(k):
        answers[k] = submit(site, bodies[k])

    threads = [threading.Thread(target=post, args=(k,)) for k in range(len(bodies))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(a.status_code for a in answers[:3]) == [200, 409, 409]
    assert answers[3].status_code in (400, 409)  # refused either at the tip or for its hash
    assert requests.get(site.url("/api/stats"), timeout=30).json()["blocks"] == 7
    assert requests.get(site.url("/api/block/6"), timeout=30).json()["Hash"] == find["hash"]


def test_chain_reloads_after_a_restart(site):
    site.stop()
    again = Explorer(site.work)
    try:
        stats = requests.get(again.url("/api/stats"), timeout=30).json()
        assert (stats["blocks"], stats["valid"], stats["total_supply"]) == (7, True, 77)
        assert "[Storage] Blockchain chargée (7 blocs, supply: 77 BRV)" in again.output()
    finally:
        again.stop()


def test_shortened_non_ascii_address_stays_valid_utf8(tmp_path):
    # 16 bytes of this address end inside its seventh "é": the page and the log line cut before it.
    miner = "BRV" + "é" * 7 + "x"
    (tmp_path / "brimvale_chain.json").write_text(chain_file(build_chain([(MINER, [])])))
    ex = Explorer(tmp_path)
    try:
        r = submit(ex, mine(offer(ex), miner=miner))
        assert r.status_code == 200, r.text
        home = requests.get(ex.url("/"), timeout=30).content.decode("utf-8")
        assert "BRV" + "é" * 6 + "..." in home
        assert "[Mine] Bloc #2 trouvé par BRV" + "é" * 6 + " (navigateur)\n" in ex.output()
    finally:
        ex.stop()


def test_submissions_are_limited_per_client(tmp_path):
    ex = Explorer(tmp_path)
    try:
        codes = [submit(ex, "{").status_code for _ in range(31)]
        assert codes == [400] * 30 + [429]
        assert submit(ex, "{").json() == {"error": "Trop de soumissions"}
        assert requests.get(ex.url("/api/mine/submit"), timeout=30).status_code == 200
    finally:
        ex.stop()


@pytest.mark.skipif(SANITIZED, reason="the sanitized build makes no release client")
def test_build_offers_a_self_contained_command_line_client(tmp_path):
    import subprocess
    root = os.environ.get("BRV_ROOT", str(Path(__file__).resolve().parents[2]))
    offered = Path(root) / "releases" / "brimvale-linux-amd64"
    assert os.access(offered, os.X_OK)
    # Stripped, without the explorer, and needing no shared library beyond the C library.
    assert offered.stat().st_size < Path(BIN).stat().st_size // 4
    assert b".debug_info" not in offered.read_bytes()
    libs = subprocess.run(["ldd", str(offered)], capture_output=True, text=True).stdout
    names = {line.split()[0] for line in libs.splitlines() if line.strip()}
    assert names <= {"linux-vdso.so.1", "libc.so.6", "libm.so.6", "/lib64/ld-linux-x86-64.so.2"}, libs
    run = lambda *a: subprocess.run([str(offered), *a], cwd=tmp_path, capture_output=True,
                                    text=True, timeout=60, env={"PATH": "/usr/bin:/bin"})
    assert "Chaîne valide  : true" in run("status").stdout
    refused = run("explorer", "0")
    assert refused.returncode == 1
    assert "Erreur: ce client ne contient pas l'explorer" in refused.stdout


# ---- pending transfers carried by browser-mined blocks ----

ALICE = "BRV" + "a1" * 16
BOB = "BRV" + "b2" * 16


@pytest.fixture(scope="module")
def wallet_site(tmp_path_factory):
    """Alice has mined one block (11 BRV to send from); both have accounts."""
    site = Site(tmp_path_factory.mktemp("carry"), "sqlite",
                build_chain([(ALICE, [])], last_difficulty=1))
    try:
        site.add_user("alice", ALICE)
        site.add_user("bob", BOB)
        site.alice = site.client("alice")
        site.bob = site.client("bob")
        yield site
    finally:
        site.stop()


# The blocks of the wallet site are stamped by their height, whatever other tests mined before:
# each is then always the same, and its search starts at the nonce known to meet difficulty 1,
# by height and by whether the pending lines are carried.
WALLET_NONCES = {(2, False): 5, (3, True): 46, (4, True): 2, (5, True): 2, (6, True): 5,
                 (7, True): 20, (8, True): 9, (8, False): 10}


def wallet_mine(o, carry):
    """A find for the wallet site's offer `o`, carrying its lines if `carry`."""
    index = o["last_index"] + 1
    return mine(o, timestamp=1742200000 + index, start=WALLET_NONCES.get((index, carry), 0),
                lines=o["transactions"] if carry else None)


def send(site, amount):
    r = site.alice.post(site.url("/api/wallet/send"), json={"to": BOB, "amount": amount})
    assert r.status_code == 200, r.text
    return f"{ALICE}->{BOB}:{amount}BRV:fee1:treasury0"


def pool(site):
    path = site.workdir / "mempool.json"
    return path.read_text() if path.exists() else None


def history(site, who, address):
    return [(e["block"], e["type"], e["amount"])
            for e in who.get(site.url(f"/api/history/{address}")).json() or []]


def test_transfers_ride_browser_blocks_send_after_send(wallet_site):
    site = wallet_site
    line = send(site, 1)
    # A page that names no lines mines the marker alone and leaves the transfer pending.
    o = site.alice.get(site.url("/api/mine/submit")).json()
    assert o["transactions"] == [MARKER, line]
    r = site.alice.post(site.url("/api/mine/submit"), json=wallet_mine(o, False))
    assert r.status_code == 200, r.text
    assert [t["From"] for t in json.loads(pool(site))] == [ALICE]

    # Five sends in a row, each carried by the next browser block: the sender is free at once.
    for amount in range(1, 6):
        if amount > 1:
            line = send(site, amount)
        o = site.alice.get(site.url("/api/mine/submit")).json()
        assert o["transactions"] == [MARKER, line]
        found = wallet_mine(o, True)
        r = site.alice.post(site.url("/api/mine/submit"), json=found)
        assert r.status_code == 200, r.text
        index = found["index"]
        assert site.alice.get(site.url(f"/api/block/{index}")).json()["Transactions"] == [MARKER, line]
        assert json.loads(pool(site)) == []
        assert (index, "envoi", amount) in history(site, site.alice, ALICE)
        assert (index, "réception", amount) in history(site, site.bob, BOB)
        # The wallet pages list nothing pending any more.
        for who in (site.alice, site.bob):
            assert page_data(who.get(site.url("/wallet/history")).text, "wallet-data")["pending"] == []
        assert site.alice.get(site.url("/api/mine/submit")).json()["transactions"] == [MARKER]

    stats = site.alice.get(site.url("/api/stats")).json()
    assert stats["valid"] is True and stats["blocks"] == 8


def test_forged_lines_are_refused_without_touching_pool_or_chain(wallet_site):
    site = wallet_site
    line = send(site, 7)
    o = site.alice.get(site.url("/api/mine/submit")).json()
    assert o["transactions"] == [MARKER, line]
    honest = wallet_mine(o, True)
    other = f"{BOB}->{ALICE}:3BRV:fee1:treasury0"  # never sent
    mined_before = site.alice.get(site.url("/api/block/3")).json()["Transactions"]
    stale = "Transactions plus en attente — un autre bloc les a incluses"
    cases = [
        ({**honest, "transactions": "texte"}, 400, "JSON invalide"),
        ({**honest, "transactions": [MARKER, 5]}, 400, "JSON invalide"),
        ({**honest, "transactions": [line]}, 400, "Transactions invalides"),
        ({**honest, "transactions": [line, MARKER]}, 400, "Transactions invalides"),
        ({**honest, "transactions": [MARKER, line, line]}, 400, "Transactions invalides"),
        ({**honest, "transactions": [MARKER] + [f"{ALICE}->{BOB}:{k}BRV:fee1:treasury0"
                                                for k in range(100, 151)]},
         400, "Transactions invalides"),
        ({**honest, "transactions": [MARKER, line, other]}, 409, stale),
        ({**honest, "transactions": [MARKER, line, MARKER]}, 409, stale),
        # A line an earlier block carried: the job is stale.
        ({**honest, "transactions": mined_before}, 409, stale),
        # The lines named are pending, but the hash covers others.
        ({**honest, "transactions": [MARKER]}, 400, "Hash invalide"),
        ({**honest, "transactions": None}, 400, "Hash invalide"),
        ({**wallet_mine(o, False), "transactions": [MARKER, line]}, 400, "Hash invalide"),
    ]
    chain_before = (site.workdir / "brimvale_chain.json").read_text()
    pool_before = pool(site)
    for body, status, message in cases:
        r = site.alice.post(site.url("/api/mine/submit"), json=body)
        assert (r.status_code, r.json()) == (status, {"error": message}), body["transactions"]
    assert (site.workdir / "brimvale_chain.json").read_text() == chain_before
    assert pool(site) == pool_before

    r = site.alice.post(site.url("/api/mine/submit"), json=honest)
    assert r.status_code == 200, r.text
    assert json.loads(pool(site)) == []
