"""The web wallet through the real explorer, on both stores (the embedded SQLite file and MongoDB
over the wire): the send endpoint's checks in order, the fee rule, the balance boundary, the
one-pending rule under concurrent sends, the send limiter, the balance endpoint and the five
pages behind the login."""

import email
import email.policy
import itertools
import json
import re
import tempfile
import threading
from pathlib import Path

import pytest
import requests

from support import keys
from support.pages import page_data
from support.chain import build_chain, chain_file
from support.program import ExplorerProcess, Helper
from support.program import Explorer as start_explorer
from support.store import insert_user, legacy_hash
from support.wait import wait_until

_clients = (f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}" for i in itertools.count(1))


def new_client():
    return next(_clients)


def addr(tag):
    """The address of the account's key: the same one every run, so the chain can pay it."""
    return keys.Key(tag).address


RECIPIENT = "BRV" + "d" * 32
RICH = 10_010_002  # exactly what a send of the largest amount takes

# pseudo -> (address, reward of the one block it mined; None: no block)
ACCOUNTS = {
    "fee100": (addr("fee100"), RICH),
    "fee101": (addr("fee101"), RICH),
    "fee1000": (addr("fee1000"), RICH),
    "fee10m": (addr("fee10m"), RICH),
    "edge": (addr("edge"), 110),
    "racer": (addr("racer"), 1000),
    "refuser": (addr("refuser"), 55),
    "limited": (addr("limited"), 55),
    "pager": (addr("pager"), 33),
    # Markup in the pseudo and the address: an account stored before registrations had to prove
    # their address, which asked only for the "BRV" prefix.
    "m<b>&'\"": ("BRV<img src=x onerror=alert(1)>", None),
}

_chain_text = None


def chain_text():
    """Genesis, then one block per funded account with that account's reward (rewards are not
    part of the block hash, so the file stays valid)."""
    global _chain_text
    if _chain_text is None:
        funded = [(a, r) for a, r in ACCOUNTS.values() if r is not None]
        # The pager's block also carries a transfer to it, so its history has both kinds.
        specs = [(a, [f"{RECIPIENT}->{a}:7BRV:fee1:treasury0"] if a == ACCOUNTS["pager"][0] else [])
                 for a, _ in funded]
        blocks = build_chain(specs)
        for b, (_, reward) in zip(blocks[1:], funded):
            b["Reward"] = reward
        _chain_text = chain_file(blocks)
    return _chain_text


class Account:
    def __init__(self, ex, pseudo, address, cookie):
        self.ex, self.pseudo, self.address, self.cookie = ex, pseudo, address, cookie

    def send(self, body, client=None):
        """POST /api/wallet/send with `body` (an object, or raw bytes sent as they are)."""
        kw = {"data": body} if isinstance(body, bytes) else {"json": body}
        return self.ex.request("POST", "/api/wallet/send", client, cookie=self.cookie, **kw)

    def get(self, path, client=None):
        return self.ex.request("GET", path, client, cookie=self.cookie)


class Explorer(ExplorerProcess):
    @staticmethod
    def start(workdir, env):
        ex = start_explorer(workdir, env, ready_timeout=60, with_port_env="BASE_URL", cls=Explorer)
        ex.accounts = {}
        ex.mongo = None
        return ex

    def request(self, method, path, client=None, cookie=None, **kw):
        headers = kw.pop("headers", {})
        headers["X-Forwarded-For"] = client or new_client()
        headers["Origin"] = self.base
        if "data" in kw:
            headers.setdefault("Content-Type", "application/json")
        if cookie:
            headers["Cookie"] = cookie
        return requests.request(method, self.base + path, headers=headers, allow_redirects=False,
                                timeout=30, **kw)

    def pool(self):
        path = self.workdir / "mempool.json"
        return json.loads(path.read_text()) if path.exists() else []

    def pool_text(self):
        path = self.workdir / "mempool.json"
        return path.read_text() if path.exists() else None

    def verify_token(self, to):
        def find():
            box = self.workdir / "outbox"
            for path in sorted(box.glob("*.eml")) if box.exists() else []:
                msg = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
                if msg["To"] == to:
                    html = msg.get_body(("html",)).get_content()
                    m = re.search(r"/verify\?token=([0-9a-f]{64})", html)
                    if m:
                        return m.group(1)
            return None
        return wait_until(find, 15, "a verification mail for " + to)

    def account(self, pseudo):
        """The account registered and verified through the site (or, for an address no key
        gives, stored as an older version left it), logged in (its cookie)."""
        if pseudo not in self.accounts:
            address = ACCOUNTS[pseudo][0]
            mail = f"{len(self.accounts)}@wallet.test"
            if address == addr(pseudo):
                client = new_client()
                res = self.request("POST", "/api/auth/register", client, json={
                    "email": mail, "password": "motdepasse", "pseudo": pseudo,
                    "avatar": {"eyes": "gros", "accessory": "couronne"},
                    **keys.proof(self.base, keys.Key(pseudo), {"X-Forwarded-For": client})})
                assert res.status_code == 200, res.text
                res = self.request("GET", "/verify?token=" + self.verify_token(mail))
                assert res.status_code == 200, res.text
            else:
                insert_user(self.workdir, pseudo, address, email=mail,
                            password_hash=legacy_hash("motdepasse"),
                            avatar={"eyes": "gros", "accessory": "couronne"}, mongo=self.mongo)
            res = self.request("POST", "/api/auth/login",
                               json={"email": mail, "password": "motdepasse"})
            assert res.status_code == 200, res.text
            cookie = res.headers["Set-Cookie"].split(";")[0]
            self.accounts[pseudo] = Account(self, pseudo, address, cookie)
        return self.accounts[pseudo]


@pytest.fixture(scope="module", params=["sqlite", "mongo"])
def ex(request):
    helpers = []
    with tempfile.TemporaryDirectory() as tmp:
        Path(tmp, "brimvale_chain.json").write_text(chain_text())
        env = {"TRUSTED_PROXIES": "127.0.0.1"}
        try:
            if request.param == "mongo":
                mongo = Helper("mongo_server.py", "--port", "0")
                helpers.append(mongo)
                env["MONGODB_URI"] = (f"mongodb://127.0.0.1:{mongo.port}/"
                                      "?serverSelectionTimeoutMS=3000")
                env["MONGODB_DB"] = "brimvale_wallet"
            explorer = Explorer.start(tmp, env)
            helpers.append(explorer)
            if request.param == "mongo":
                import pymongo
                explorer.mongo = pymongo.MongoClient(
                    f"mongodb://127.0.0.1:{mongo.port}/",
                    serverSelectionTimeoutMS=3000)["brimvale_wallet"]
            yield explorer
        finally:
            for h in reversed(helpers):
                h.stop()


def assert_json(res, status, body):
    assert res.status_code == status, res.text
    assert res.headers["Content-Type"] == "application/json"
    assert res.text == body + "\n"


def assert_error(res, message, status=400):
    assert_json(res, status, json.dumps({"error": message}, ensure_ascii=False, separators=(",", ":"))
                .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"))


# ---- the send endpoint ----

@pytest.mark.parametrize("pseudo,body,fee,treasury", [
    ("fee100", {"to": RECIPIENT, "amount": 100}, 1, 0),
    ("fee101", {"to": "  " + RECIPIENT + "\t", "amount": 101}, 2, 0),
    ("fee1000", {"To": RECIPIENT, "AMOUNT": 1000}, 2, 1),
    ("fee10m", {"to": RECIPIENT, "amount": 10_000_000}, 2, 10_000),
])
def test_send_applies_the_fee_rule_and_queues_one_transfer(ex, pseudo, body, fee, treasury):
    acct = ex.account(pseudo)
    amount = next(v for k, v in body.items() if k.lower() == "amount")
    chain_before = (ex.workdir / "brimvale_chain.json").read_text()

    res = acct.send(body)
    assert res.status_code == 200, res.text
    answer = res.json()
    assert list(answer) == ["amount", "fee", "success", "treasury", "tx_id"]
    assert answer["amount"] == amount and answer["fee"] == fee
    assert answer["treasury"] == treasury and answer["success"] is True
    assert re.fullmatch("[0-9a-f]{64}", answer["tx_id"])

    mine = [t for t in ex.pool() if t["From"] == acct.address]
    assert len(mine) == 1
    assert mine[0]["ID"] == answer["tx_id"] and mine[0]["To"] == RECIPIENT
    assert (mine[0]["Amount"], mine[0]["Fee"], mine[0]["Treasury"]) == (amount, fee, treasury)
    # The chain is not touched, and the balance ignores the pending transfer.
    assert (ex.workdir / "brimvale_chain.json").read_text() == chain_before
    assert acct.get("/api/wallet/balance").json()["balance"] == RICH

    # While it waits, the account's next send is refused and nothing more is queued.
    again = acct.send({"to": RECIPIENT, "amount": 5})
    assert_error(again, "Transaction invalide ou doublon")
    assert len([t for t in ex.pool() if t["From"] == acct.address]) == 1


TOO_BIG = b'{"to": "' + RECIPIENT.encode() + b'", "amount": 5, "pad": "' + b"x" * 5000 + b'"}'

REFUSALS = [
    # (what, body, error): in the order the checks run, each one writes nothing.
    ("not JSON", b"to=BRV1&amount=5", "JSON invalide"),
    ("empty body", b"", "JSON invalide"),
    ("an array", b'["BRV1", 5]', "JSON invalide"),
    ("text after the object", b'{"to": "BRV1", "amount": 5} {}', "JSON invalide"),
    ("a fraction", {"to": RECIPIENT, "amount": 1.5}, "JSON invalide"),
    ("a whole float", b'{"to": "BRV1", "amount": 5.0}', "JSON invalide"),
    ("a string for the amount", {"to": RECIPIENT, "amount": "50"}, "JSON invalide"),
    ("a number for the address", {"to": 5, "amount": 5}, "JSON invalide"),
    ("amount past 64 bits", b'{"to": "BRV1", "amount": 9223372036854775808}', "JSON invalide"),
    ("amount far past 64 bits", b'{"to": "BRV1", "amount": 1' + b"0" * 40 + b"}",
     "JSON invalide"),
    ("a huge body", TOO_BIG, "JSON invalide"),
    ("a deep body", b"[" * 3000 + b"]" * 3000, "JSON invalide"),
    ("null: every field empty", b"null", "Adresse destinataire invalide"),
    ("no address", {"amount": 5}, "Adresse destinataire invalide"),
    ("blank address", {"to": " \t ", "amount": 5}, "Adresse destinataire invalide"),
    ("lower-case ticker", {"to": "brv" + "d" * 32, "amount": 5}, "Adresse destinataire invalide"),
    ("markup", {"to": "BRV<script>alert(1)</script>", "amount": 5},
     "Adresse destinataire invalide"),
    ("blank inside", {"to": "BRV dd", "amount": 5}, "Adresse destinataire invalide"),
    ("transfer-line separators", {"to": "BRVa->BRVb:5BRV", "amount": 5},
     "Adresse destinataire invalide"),
    ("address before amount", {"to": "XYZ", "amount": 0}, "Adresse destinataire invalide"),
    ("no amount", {"to": RECIPIENT}, "Montant invalide"),
    ("zero", {"to": RECIPIENT, "amount": 0}, "Montant invalide"),
    ("negative", {"to": RECIPIENT, "amount": -5}, "Montant invalide"),
    ("one past the largest", {"to": RECIPIENT, "amount": 10_000_001}, "Montant invalide"),
    ("largest 64-bit amount", {"to": RECIPIENT, "amount": 2**63 - 1}, "Montant invalide"),
    ("amount before self", "SELF-0", "Montant invalide"),
    ("self", "SELF-5", "Vous ne pouvez pas vous envoyer des BRV à vous-même"),
    ("one more than the balance", {"to": RECIPIENT, "amount": 55},
     "Solde insuffisant (55 BRV disponible)"),
]


@pytest.mark.parametrize("what,body,error", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_send_refusals_write_nothing(ex, what, body, error):
    acct = ex.account("refuser")
    if isinstance(body, str):  # a send to the account's own address, blanks around it
        body = {"to": "  " + acct.address + " ", "amount": int(body.split("-")[1])}
    pool_before = ex.pool_text()
    chain_before = (ex.workdir / "brimvale_chain.json").read_text()
    assert_error(acct.send(body), error)
    assert ex.pool_text() == pool_before
    assert (ex.workdir / "brimvale_chain.json").read_text() == chain_before


def test_exact_balance_is_enough_and_one_less_is_not(ex):
    acct = ex.account("edge")  # balance 110
    assert_error(acct.send({"to": RECIPIENT, "amount": 109}),  # 109 + 2 = 111
                 "Solde insuffisant (110 BRV disponible)")
    assert not [t for t in ex.pool() if t["From"] == acct.address]
    res = acct.send({"to": RECIPIENT, "amount": 108})  # 108 + 2 = 110
    assert res.status_code == 200, res.text
    assert [t["Amount"] for t in ex.pool() if t["From"] == acct.address] == [108]


def test_concurrent_sends_from_one_account_queue_one(ex):
    acct = ex.account("racer")
    barrier = threading.Barrier(2)
    results = [None, None]

    def go(i):
        barrier.wait()
        results[i] = acct.send({"to": RECIPIENT, "amount": 10 + i})

    threads = [threading.Thread(target=go, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    statuses = sorted(r.status_code for r in results)
    assert statuses == [200, 400], [r.text for r in results]
    refused = next(r for r in results if r.status_code == 400)
    assert_error(refused, "Transaction invalide ou doublon")
    accepted = next(r for r in results if r.status_code == 200).json()
    mine = [t for t in ex.pool() if t["From"] == acct.address]
    assert [t["ID"] for t in mine] == [accepted["tx_id"]]


def test_limiter_counts_authenticated_posts_only(ex):
    acct = ex.account("limited")
    client = new_client()
    for _ in range(3):  # without a session: refused before the limiter
        res = ex.request("POST", "/api/wallet/send", client, json={"to": RECIPIENT, "amount": 5})
        assert_error(res, "Non authentifié", 401)
    res = ex.request("GET", "/api/wallet/send", client, cookie=acct.cookie)
    assert res.status_code == 405 and res.text == "POST requis\n"
    for _ in range(10):  # refused sends count too
        assert_error(acct.send({"to": RECIPIENT, "amount": 0}, client), "Montant invalide")
    assert_error(acct.send({"to": RECIPIENT, "amount": 5}, client), "Trop de tentatives", 429)
    assert_error(acct.send({"to": RECIPIENT, "amount": 0}, client), "Trop de tentatives", 429)
    # The method is still checked first, the balance endpoint is not limited, and another
    # client has its own allowance.
    res = ex.request("GET", "/api/wallet/send", client, cookie=acct.cookie)
    assert res.status_code == 405
    assert acct.get("/api/wallet/balance", client).status_code == 200
    assert acct.send({"to": RECIPIENT, "amount": 5}).status_code == 200
    assert [t["Amount"] for t in ex.pool() if t["From"] == acct.address] == [5]


def test_method_and_session_come_first(ex):
    res = ex.request("GET", "/api/wallet/send")
    assert res.status_code == 405
    assert res.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert res.text == "POST requis\n"
    for cookie in (None, "brv_session=" + "0" * 64):
        res = ex.request("POST", "/api/wallet/send", cookie=cookie, data=b"not json")
        assert_error(res, "Non authentifié", 401)
        assert_error(ex.request("GET", "/api/wallet/balance", cookie=cookie),
                     "Non authentifié", 401)


def test_balance_answer(ex):
    acct = ex.account("pager")
    for method in ("GET", "POST"):
        res = ex.request(method, "/api/wallet/balance", cookie=acct.cookie)
        assert_json(res, 200, json.dumps({"address": acct.address, "balance": 33,
                                          "pseudo": "pager"}, separators=(",", ":")))
    odd = ex.account("m<b>&'\"")
    res = odd.get("/api/wallet/balance")
    assert res.text == ('{"address":"BRV\\u003cimg src=x onerror=alert(1)\\u003e","balance":0,'
                        '"pseudo":"m\\u003cb\\u003e\\u0026\'\\""}\n')


# ---- the pages ----

PAGES = {
    "/wallet/dashboard": ("Dashboard", "dashboard"),
    "/wallet/send": ("Envoyer", "send"),
    "/wallet/receive": ("Recevoir", "receive"),
    "/wallet/history": ("Historique", "history"),
    "/wallet/profile": ("Profil", "profile"),
}


def test_pages_send_visitors_to_the_login(ex):
    for path in PAGES:
        for method in ("GET", "POST"):
            for cookie in (None, "brv_session=" + "f" * 64):
                res = ex.request(method, path, cookie=cookie)
                assert res.status_code == 302, (path, res.status_code)
                # Back to the page asked for once logged in; the dashboard is the default.
                back = "" if path == "/wallet/dashboard" else "?next=" + path
                assert res.headers["Location"] == "/wallet" + back
                assert res.content == b""
    # Followed, a visit ends on the login page.
    res = requests.get(ex.url("/wallet/dashboard"), timeout=30)
    assert res.url == ex.url("/wallet") and res.status_code == 200


def test_pages_for_an_account(ex):
    acct = ex.account("pager")
    for path, (title, key) in PAGES.items():
        for method in ("GET", "POST"):
            res = ex.request(method, path, cookie=acct.cookie)
            assert res.status_code == 200, path
            assert res.headers["Content-Type"] == "text/html; charset=utf-8"
            html = res.text
            assert f"<title>{title} — Brimvale</title>" in html
            assert f'href="/wallet/{key}" class="wnav-item active"' in html
            assert html.count("wnav-item active") == 1
    dash = acct.get("/wallet/dashboard").text
    assert '33 <span class="wbal-unit">BRV</span>' in dash and acct.address in dash
    assert "Transactions r&#233;centes" in dash and ">Chargement...<" in dash
    send = acct.get("/wallet/send").text
    assert "Solde disponible&#160;: <span" in send and "33 BRV" in send
    assert page_data(send, "wallet-data") == {"balance": 33}
    receive = acct.get("/wallet/receive").text
    assert "Adresse copi&#233;e&#160;!" in receive and "<svg" in receive.split('id="recv-qr"')[1]
    profile = acct.get("/wallet/profile").text
    assert "@pager" in profile and "Votre avatar est unique" in profile


def test_pages_escape_account_texts(ex):
    odd = ex.account("m<b>&'\"")
    for path in PAGES:
        html = odd.get(path).text
        assert "<img src=x" not in html and "m<b>" not in html, path
    assert "BRV&lt;img src=x onerror=alert(1)&gt;" in odd.get("/wallet/receive").text
    dash = odd.get("/wallet/dashboard").text
    assert page_data(dash, "wallet-data")["address"] == "BRV<img src=x onerror=alert(1)>"
    profile = odd.get("/wallet/profile").text
    assert "@m&lt;b&gt;&amp;&#39;&#34;" in profile  # the site's one escaper, as on every page
    assert page_data(profile, "wallet-data") == {"pseudo": "m<b>&'\""}


def test_pending_transfers_reach_the_pages_of_both_sides(ex):
    acct = ex.account("fee100")
    if not [t for t in ex.pool() if t["From"] == acct.address]:
        assert acct.send({"to": RECIPIENT, "amount": 100}).status_code == 200
    tx = next(t for t in ex.pool() if t["From"] == acct.address)
    for path in ("/wallet/dashboard", "/wallet/history"):
        html = acct.get(path).text
        assert page_data(html, "wallet-data")["pending"] == [
            {"type": "envoi", "amount": 100, "timestamp": tx["Timestamp"]}]
    # An account with nothing pending gets an empty list.
    html = ex.account("pager").get("/wallet/history").text
    assert page_data(html, "wallet-data")["pending"] == []
