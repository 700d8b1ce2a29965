"""The chain's JSON answers from the real explorer: figures, blocks, one block, an address and
its history, with their key orders, escapes and errors."""
import json

import pytest
import requests

from support.chain import GENESIS, build_chain, chain_file
from support.program import Explorer
from support.store import insert_user

A = "BRV" + "a" * 32
B = "BRV" + "b" * 32
ODD = "BRV:odd->x"  # an address holding the separators of the transfer line
SEND_AB = f"{A}->{B}:50BRV:fee1:treasury0"
SEND_ODD = f"{ODD}->{A}:7BRV:fee1:treasury0"
MARKUP = "<b>&amp</b>"


def ordered(text):
    """The object with its keys, in the order written, under "__keys"."""
    return json.loads(text, object_pairs_hook=lambda pairs: dict(pairs) | {"__keys": [k for k, _ in pairs]})


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    work = tmp_path_factory.mktemp("api")
    blocks = build_chain([
        (A, []),
        (B, [SEND_AB]),
        (A, [SEND_AB, MARKUP]),          # A mines and sends in the same block
        (ODD, [SEND_ODD]),
    ], last_difficulty=1)
    (work / "brimvale_chain.json").write_text(chain_file(blocks))
    ex = Explorer(work)
    insert_user(work, "alice<&>", A)
    ex.blocks = blocks
    try:
        yield ex
    finally:
        ex.stop()


def get(site, path):
    return requests.get(site.url(path), allow_redirects=False, timeout=30)


def test_stats(site):
    r = get(site, "/api/stats")
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    assert r.text.endswith("}\n")
    doc = ordered(r.text)
    assert doc.pop("__keys") == ["blocks", "difficulty", "last_block", "last_block_timestamp",
                                 "max_supply", "total_supply", "valid"]
    assert doc == {"blocks": 5, "difficulty": 1, "last_block": 4,
                   "last_block_timestamp": site.blocks[4]["Timestamp"], "max_supply": 99000000,
                   "total_supply": 55, "valid": True}
    # Any method is served.
    assert requests.post(site.url("/api/stats"), timeout=30).json()["blocks"] == 5


def test_stats_of_a_fresh_chain(tmp_path):
    ex = Explorer(tmp_path)
    try:
        assert get(ex, "/api/stats").json() == {
            "blocks": 1, "difficulty": 3, "last_block": 0, "last_block_timestamp": 1742000000,
            "max_supply": 99000000, "total_supply": 11, "valid": True}
    finally:
        ex.stop()


def test_blocks_is_the_chain_file_form_with_raw_markup(site):
    r = get(site, "/api/blocks")
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    assert r.text.endswith("]\n") and "\n" not in r.text[:-1]
    assert MARKUP in r.text and "\\u003c" not in r.text
    doc = json.loads(r.text)
    assert doc == site.blocks
    keys = json.loads(r.text, object_pairs_hook=lambda p: [k for k, _ in p])
    assert keys[0] == ["Index", "Timestamp", "Transactions", "PreviousHash", "Hash", "Nonce",
                       "Difficulty", "Reward", "MinerAddress"]


def test_blocks_pages(site):
    n = len(site.blocks)
    assert n >= 4
    for query, want in [("limit=2", site.blocks[-2:]),
                        ("before=3", site.blocks[:3]),
                        ("limit=2&before=3", site.blocks[1:3]),
                        ("limit=1000&before=999999", site.blocks),
                        ("before=0", [])]:
        assert get(site, "/api/blocks?" + query).json() == want, query
    for query in ("limit=0", "limit=1001", "limit=x", "before=-1", "before=1e3"):
        r = get(site, "/api/blocks?" + query)
        assert r.status_code == 400, query
        assert r.json() == {"error": "Paramètres de pagination invalides"}


def test_one_block_escapes_markup(site):
    r = get(site, "/api/block/0")
    assert r.json() == GENESIS
    r = get(site, "/api/block/3")
    assert "\\u003cb\\u003e\\u0026amp\\u003c/b\\u003e" in r.text and "<b>" not in r.text
    assert r.json() == site.blocks[3]
    assert get(site, "/api/block/3/extra").json() == site.blocks[3]


@pytest.mark.parametrize("path", ["/api/block/abc", "/api/block/5", "/api/block/-1", "/api/block/",
                                  "/api/block/1.5"])
def test_block_refusals(site, path):
    r = get(site, path)
    assert (r.status_code, r.text) == (404, "bloc introuvable\n")
    assert r.headers["Content-Type"].startswith("text/plain")


def test_address_summary(site):
    r = get(site, "/api/address/" + A)
    assert r.text == '{"address":"%s","balance":22,"pseudo":"alice\\u003c\\u0026\\u003e"}\n' % A
    assert get(site, "/api/address/nobody").json() == {"address": "nobody", "balance": 0, "pseudo": ""}
    assert get(site, "/api/address/").json() == {"address": "", "balance": 0, "pseudo": ""}


def entries(site, address):
    r = get(site, "/api/history/" + requests.utils.quote(address, safe=""))
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    return r


def test_history_orders_mining_before_transfers_and_carries_amounts(site):
    bl = site.blocks
    r = entries(site, A)
    keys = json.loads(r.text, object_pairs_hook=lambda p: [k for k, _ in p])
    assert keys[0] == ["block", "type", "amount", "timestamp", "hash"]
    got = [(e["block"], e["type"], e["amount"], e["timestamp"], e["hash"]) for e in r.json()]
    assert got == [
        (1, "minage", 11, bl[1]["Timestamp"], bl[1]["Hash"]),
        (2, "envoi", 50, bl[2]["Timestamp"], bl[2]["Hash"]),
        (3, "minage", 11, bl[3]["Timestamp"], bl[3]["Hash"]),
        (3, "envoi", 50, bl[3]["Timestamp"], bl[3]["Hash"]),
        (4, "réception", 7, bl[4]["Timestamp"], bl[4]["Hash"]),
    ]
    assert [(e["block"], e["type"], e["amount"]) for e in entries(site, B).json()] == [
        (2, "minage", 11), (2, "réception", 50), (3, "réception", 50)]
    # The amount is read from the right: the sender's own ":" and "->" do not confuse it.
    assert [(e["block"], e["type"], e["amount"]) for e in entries(site, ODD).json()] == [
        (4, "minage", 11), (4, "envoi", 7)]


def test_history_of_a_text_that_is_no_transfer_and_of_an_unknown_address(site):
    # Any transaction text holding the address counts; one that is no transfer moves 0.
    r = entries(site, "<b>")
    assert r.text == '[{"block":3,"type":"réception","amount":0,"timestamp":%d,"hash":"%s"}]\n' % (
        site.blocks[3]["Timestamp"], site.blocks[3]["Hash"])
    assert entries(site, "nobody").text == "null\n"
