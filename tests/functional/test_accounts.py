"""Accounts through the real explorer: registration and its refusals, the verification mail and
link (one-time, 24 hours), login and logout, the limiters, with both stores: the embedded SQLite
file (mail to the local outbox) and MongoDB over the wire (mail through a TLS SMTP relay)."""

import base64
import concurrent.futures
import datetime
import email
import email.policy
import hashlib
import itertools
import json
import os
import re
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest
import requests

from support import keys
from support.pages import page_data
from support.ports import free_port
from support.program import Explorer as start_explorer
from support.program import ExplorerProcess, Helper
from support.wait import wait_until
ROOT = Path(os.environ.get("BRV_ROOT", Path(__file__).resolve().parents[2]))
PEPPER = "qz_pepper_value_77"
SMTP_USER = "noreply@brimvale.test"
SMTP_PASSWORD = "abcdefghijklmnop"

# Every request names its own client address (the explorer believes X-Forwarded-For from
# loopback), so each test starts with fresh limiter allowances.
_addresses = (f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}" for i in itertools.count(1))


def new_client():
    return next(_addresses)


class AccountsExplorer(ExplorerProcess):
    """The explorer with its accounts, its store (`backend`) and where its mail goes."""

    # ---- HTTP ----

    def request(self, method, path, client=None, **kw):
        headers = kw.pop("headers", {})
        headers["X-Forwarded-For"] = client or new_client()
        headers.setdefault("Connection", "close")  # every call on a new connection
        if "data" in kw:
            headers.setdefault("Content-Type", "application/json")
        return requests.request(method, self.base + path, headers=headers,
                                allow_redirects=False, timeout=15, **kw)

    def register(self, client=None, key=None, **fields):
        """A registration signed with `key` (a new one unless given), from `client`."""
        client = client or new_client()
        body = {"email": "a@b.fr", "password": "motdepasse", "pseudo": "pseudo",
                "avatar": {"shape": "circle", "body_color": "#00e85a", "bg_color": "#1a2a1e",
                           "expression": "neutre", "eyes": "gros", "mouth": "fou",
                           "accessory": "couronne"},
                **keys.proof(self.base, key or keys.Key(), {"X-Forwarded-For": client})}
        body.update(fields)
        return self.request("POST", "/api/auth/register", client, json=body)

    def login(self, email_, password, client=None):
        return self.request("POST", "/api/auth/login", client,
                            json={"email": email_, "password": password})

    # ---- the stored user, read and changed behind the explorer's back ----

    def user(self, email_):
        if self.backend == "sqlite":
            with sqlite3.connect(self.workdir / "brimvale.db") as db:
                db.row_factory = sqlite3.Row
                row = db.execute("SELECT * FROM users WHERE email = ?", (email_,)).fetchone()
                return dict(row) if row else None
        return self.mongo_users().find_one({"email": email_})

    def set_user(self, email_, **fields):
        if self.backend == "sqlite":
            cols = {k: (int(v.timestamp() * 1000) if isinstance(v, datetime.datetime) else v)
                    for k, v in fields.items()}
            with sqlite3.connect(self.workdir / "brimvale.db") as db:
                sets = ", ".join(f"{k} = ?" for k in cols)
                n = db.execute(f"UPDATE users SET {sets} WHERE email = ?",
                               (*cols.values(), email_)).rowcount
        else:
            fields = {k: (v.astimezone(datetime.timezone.utc).replace(tzinfo=None)
                          if isinstance(v, datetime.datetime) else v) for k, v in fields.items()}
            n = self.mongo_users().update_one({"email": email_}, {"$set": fields}).modified_count
        assert n == 1

    def mongo_users(self):
        import pymongo
        if not hasattr(self, "_mongo"):
            self._mongo = pymongo.MongoClient(f"mongodb://127.0.0.1:{self.mongo_port}/",
                                              serverSelectionTimeoutMS=3000)
        return self._mongo["brimvale_test"]["users"]

    # ---- the verification mail ----

    def raw_mails(self):
        """(recipient, bytes) of every mail delivered so far."""
        out = []
        if self.mailbox == "outbox":
            box = self.workdir / "outbox"
            # In the order they were written: two mails of one second have random name suffixes.
            paths = box.glob("*.eml") if box.exists() else []
            for path in sorted(paths, key=lambda p: (p.stat().st_mtime_ns, p.name)):
                assert path.stat().st_mode & 0o777 == 0o600
                data = path.read_bytes()
                out.append((email.message_from_bytes(data)["To"], data))
        else:
            if self.record.exists():
                for line in self.record.read_text().splitlines():
                    rec = json.loads(line)
                    if rec["event"] == "message" and rec["accepted"]:
                        out.append((rec["rcpt_tos"][0], base64.b64decode(rec["data_b64"])))
        return out

    def mails(self):
        """(recipient, message) of every mail delivered so far."""
        return [(to, email.message_from_bytes(data, policy=email.policy.default))
                for to, data in self.raw_mails()]

    def mail_to(self, address):
        def find():
            found = [m for to, m in self.mails() if to == address]
            return found[-1] if found else None
        return wait_until(find, what="mail to " + address)

    def token_for(self, address):
        msg = self.mail_to(address)
        assert msg["Subject"] == "Brimvale — Confirmez votre adresse email"
        body = html_of(msg)
        links = set(re.findall(re.escape(self.link_base) + r"/verify\?token=([0-9a-f]+)", body))
        assert len(links) == 1, body
        token = links.pop()
        assert len(token) == 64
        return token


def Explorer(workdir, env, backend, mailbox, base_url=True):
    """The explorer over `workdir`, listening; with `base_url` its mail links lead to its own
    address (BASE_URL), else the program's default, http://localhost:<port>."""
    ex = start_explorer(workdir, env, ready_timeout=60, cls=AccountsExplorer,
                        with_port_env="BASE_URL" if base_url else None)
    ex.link_base = ex.base if base_url else f"http://localhost:{ex.port}"
    ex.backend = backend
    ex.mailbox = mailbox
    return ex


@pytest.fixture(scope="module", params=["sqlite", "mongo"])
def ex(request):
    backend = request.param
    helpers = []
    with tempfile.TemporaryDirectory() as tmp:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("MONGODB", "SMTP_", "EXPLORER", "BASE_URL", "PASSWORD_SALT"))}
        env["TRUSTED_PROXIES"] = "127.0.0.1"
        mailbox = "outbox"
        mongo_port = None
        record = Path(tmp) / "smtp-record.jsonl"
        try:
            if backend == "mongo":
                # A few milliseconds away, as a real server would be: enough for parallel
                # requests to interleave their store operations.
                mongo = Helper("mongo_server.py", "--port", "0", "--latency", "0.02")
                helpers.append(mongo)
                mongo_port = mongo.port
                env["MONGODB_URI"] = (f"mongodb://127.0.0.1:{mongo_port}/"
                                      "?serverSelectionTimeoutMS=3000")
                env["MONGODB_DB"] = "brimvale_test"
                cert, key = Path(tmp) / "cert.pem", Path(tmp) / "key.pem"
                subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                "-keyout", str(key), "-out", str(cert)],
                               check=True, capture_output=True)
                smtp = Helper("smtp_server.py", "--cert", str(cert), "--key", str(key),
                              "--record", str(record), "--user", SMTP_USER,
                              "--password", SMTP_PASSWORD, first_line_prefix="PORT ")
                helpers.append(smtp)
                env.update(SMTP_HOST="127.0.0.1", SMTP_PORT=str(smtp.port),
                           SMTP_CA_FILE=str(cert), SMTP_EMAIL=SMTP_USER,
                           SMTP_PASSWORD="abcd efgh ijkl mnop")
                mailbox = "smtp"
            explorer = Explorer(tmp, env, backend, mailbox)
            explorer.mongo_port = mongo_port
            explorer.record = record
            helpers.append(explorer)
            yield explorer
        finally:
            for h in reversed(helpers):
                h.stop()


def html_of(msg):
    return msg.get_body(("html",)).get_content()


def page_title(html):
    m = re.search(r"<title>(.*?)</title>", html, re.S)
    return m.group(1) if m else None


def assert_plain_405(res):
    assert res.status_code == 405
    assert res.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert res.headers["X-Content-Type-Options"] == "nosniff"
    assert res.text == "POST requis\n"


def assert_json(res, status, body):
    assert res.status_code == status, res.text
    assert res.headers["Content-Type"] == "application/json"
    assert res.text == body + "\n"


# ---- registration ----

REFUSALS = [
    # (what, raw body or fields, status, error)
    ("empty body", b"", 400, "JSON invalide"),
    ("not JSON", b"email=a@b.fr", 400, "JSON invalide"),
    ("an array", b"[]", 400, "JSON invalide"),
    ("a number for a text", {"email": 5}, 400, "JSON invalide"),
    ("avatar not an object", {"avatar": "rouge"}, 400, "JSON invalide"),
    ("null body", b"null", 400, "Tous les champs sont requis"),
    ("no e-mail", {"email": ""}, 400, "Tous les champs sont requis"),
    ("blank e-mail", {"email": " \t "}, 400, "Tous les champs sont requis"),
    ("blank pseudo", {"pseudo": "   "}, 400, "Tous les champs sont requis"),
    ("no address", {"address": ""}, 400, "Tous les champs sont requis"),
    ("no password, short pseudo", {"password": "", "pseudo": "ab"}, 400,
     "Tous les champs sont requis"),
    ("7-byte password", {"password": "1234567"}, 400, "Mot de passe trop court"),
    ("blanks count in a password", {"password": "  12345 ", "pseudo": "ab"}, 400,
     "Pseudo invalide (3-24 caractères)"),
    ("short password before bad pseudo", {"password": "abc", "pseudo": "ab"}, 400,
     "Mot de passe trop court"),
    ("2-letter pseudo", {"pseudo": " ab "}, 400, "Pseudo invalide (3-24 caractères)"),
    ("25-character pseudo", {"pseudo": "é" * 25}, 400, "Pseudo invalide (3-24 caractères)"),
    ("lower-case ticker", {"address": "brv" + "0" * 32}, 400, "Adresse BRV invalide"),
    ("bad pseudo before bad address", {"pseudo": "x", "address": "XYZ"}, 400,
     "Pseudo invalide (3-24 caractères)"),
]


@pytest.mark.parametrize("what,body,status,error", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_register_refusals(ex, what, body, status, error):
    if isinstance(body, bytes):
        res = ex.request("POST", "/api/auth/register", data=body)
    else:
        res = ex.register(**body)
    assert_json(res, status, json.dumps({"error": error}, ensure_ascii=False,
                                        separators=(",", ":")))


def test_register_stores_normalised_account_and_refuses_duplicates(ex):
    pseudo = "Ærøskøbing-Éléonore-ßçüñ"  # 24 characters, 34 bytes
    key = keys.Key()
    res = ex.register(email="  Zoé.Martin@Exemple.FR \n", pseudo=f"  {pseudo} ",
                      password=" pass wd ", key=key)
    assert_json(res, 200, '{"message":"Un email de confirmation a été envoyé à '
                          'zoé.martin@exemple.fr","pending":true,"success":true}')
    user = ex.user("zoé.martin@exemple.fr")
    assert user["pseudo"] == pseudo and user["address"] == key.address
    assert user["pub_key"] == key.pub_hex
    assert not user["verified"]
    assert user["password_hash"].startswith("scrypt$")
    if ex.backend == "mongo":
        assert user["avatar"] == {"shape": "circle", "body_color": "#00e85a",
                                  "bg_color": "#1a2a1e", "expression": "neutre", "eyes": "gros",
                                  "mouth": "fou", "accessory": "couronne"}
    else:
        assert (user["eyes"], user["mouth"], user["accessory"]) == ("gros", "fou", "couronne")

    # The e-mail matches whatever its case and blanks; the pseudo only exactly.
    assert_json(ex.register(email="ZOÉ.martin@exemple.fr ", pseudo="autre"), 409,
                '{"error":"Cet email est déjà utilisé"}')
    assert_json(ex.register(email="autre@exemple.fr", pseudo=pseudo), 409,
                '{"error":"Ce pseudo est déjà pris"}')
    assert ex.register(email="autre@exemple.fr", pseudo=pseudo.lower()).status_code == 200

    # Blanks around the password are part of it.
    ex.set_user("zoé.martin@exemple.fr", verified=True)
    assert ex.login("zoé.martin@exemple.fr", "pass wd").status_code == 401
    assert ex.login("zoé.martin@exemple.fr", " pass wd ").status_code == 200


def test_check_email_pseudo_and_avatar_change(ex):
    ex.register(email="pris@exemple.fr", pseudo="pris").raise_for_status()
    for query, available in [("?email=pris@exemple.fr", False),
                             ("?email=%20PRIS@Exemple.fr%20", False),
                             ("?email=libre@exemple.fr", True), ("?email=", True), ("", True),
                             ("?email=%E2%80", True), ("?email=%C2%A0%E2%80%AF", True)]:
        for method in ("GET", "POST"):
            assert_json(ex.request(method, "/api/auth/check-email" + query), 200,
                        '{"available":%s}' % ("true" if available else "false"))
    for query, available in [("?pseudo=pris", False), ("?pseudo=%20pris%20", False),
                             ("?pseudo=libre", True), ("?pseudo=", True), ("", True)]:
        assert_json(ex.request("GET", "/api/auth/check-pseudo" + query), 200,
                    '{"available":%s}' % ("true" if available else "false"))
    for method in ("GET", "POST", "PUT"):
        assert_json(ex.request(method, "/api/wallet/avatar", json={"eyes": "gros"}), 403,
                    '{"error":"Avatar non modifiable"}')


# ---- proof that the address is the registrant's ----

def fresh_challenge(ex):
    return keys.challenge(ex.base, {"X-Forwarded-For": new_client()})


def _proof_cases(ex):
    """(what, registration fields, error) for registrations that do not prove their address."""
    owner, thief = keys.Key(), keys.Key()
    other = fresh_challenge(ex)
    cases = []

    def case(what, error, **fields):
        cases.append((what, fields, error))
    # The owner's key and address, signed by someone else's key.
    text = fresh_challenge(ex)
    case("the owner's address and key without its signature",
         "Signature invalide : la clé de cette adresse n'a pas signé le défi",
         address=owner.address, pub_key=owner.pub_hex, challenge=text, signature=thief.sign(text))
    text = fresh_challenge(ex)
    case("the owner's address with one's own key", "L'adresse ne correspond pas à la clé publique",
         address=owner.address, pub_key=thief.pub_hex, challenge=text, signature=thief.sign(text))
    text = fresh_challenge(ex)
    case("a signature of another challenge",
         "Signature invalide : la clé de cette adresse n'a pas signé le défi",
         address=thief.address, pub_key=thief.pub_hex, challenge=text, signature=thief.sign(other))
    for what, challenge in [("no challenge", ""), ("a challenge never issued", "ab" * 32)]:
        case(what, "Défi de signature inconnu, expiré ou déjà utilisé : réessayez",
             address=thief.address, pub_key=thief.pub_hex, challenge=challenge,
             signature=thief.sign(challenge))
    for what, pub in [("no public key", ""), ("a point off the curve", "04" + "11" * 64),
                      ("the key in capitals", thief.pub_hex.upper()),
                      ("a compressed key", "02" + thief.pub_hex[2:66])]:
        text = fresh_challenge(ex)
        case(what, "Clé publique invalide", address=keys.wizard_address(pub), pub_key=pub,
             challenge=text, signature=thief.sign(text))
    text = fresh_challenge(ex)
    case("a signature that is not hex",
         "Signature invalide : la clé de cette adresse n'a pas signé le défi",
         address=thief.address, pub_key=thief.pub_hex, challenge=text, signature="zz" * 64)
    return cases


def test_registration_must_prove_the_address(ex):
    for i, (what, fields, error) in enumerate(_proof_cases(ex)):
        address = f"preuve{i}@exemple.fr"
        res = ex.register(email=address, pseudo=f"preuve{i}", **fields)
        assert_json(res, 400, json.dumps({"error": error}, ensure_ascii=False,
                                         separators=(",", ":"))), what
        assert ex.user(address) is None, what

    # A challenge serves once, whether or not its first registration went through.
    key = keys.Key()
    proof = keys.proof(ex.base, key, {"X-Forwarded-For": new_client()})
    assert ex.register(email="unefois@exemple.fr", pseudo="unefois", **proof).status_code == 200
    assert_json(ex.register(email="deuxfois@exemple.fr", pseudo="deuxfois", **proof), 400,
                '{"error":"Défi de signature inconnu, expiré ou déjà utilisé : réessayez"}')
    proof = keys.proof(ex.base, key, {"X-Forwarded-For": new_client()})
    assert ex.register(email="court@exemple.fr", pseudo="c", **proof).status_code == 400
    assert ex.register(email="court@exemple.fr", pseudo="court", **proof).status_code == 200
    assert_json(ex.register(email="court2@exemple.fr", pseudo="court2", **proof), 400,
                '{"error":"Défi de signature inconnu, expiré ou déjà utilisé : réessayez"}')


AVATAR = {"shape": "circle", "body_color": "#00e85a", "bg_color": "#1a2a1e",
          "expression": "neutre", "eyes": "gros", "mouth": "fou", "accessory": "couronne"}
AVATAR_REFUSALS = [
    # (what, avatar fields changed)
    ("a 640 KB colour", {"body_color": "#" + "a" * 640 * 1024}),
    ("a named colour", {"bg_color": "black"}),
    ("a colour with markup", {"body_color": '#00e85a"/><script>alert(1)</script>'}),
    ("another shape", {"shape": "x" * 100_000}),
    ("an expression out of the list", {"expression": "sourire"}),
    ("eyes out of the list", {"eyes": "GROS"}),
    ("a mouth out of the list", {"mouth": "<b>"}),
    ("an accessory out of the list", {"accessory": "aucun" * 1000}),
    ("a number", {"eyes": 5}),
]


@pytest.mark.parametrize("what,changed", AVATAR_REFUSALS, ids=[r[0] for r in AVATAR_REFUSALS])
def test_avatar_holds_only_what_the_wizard_draws(ex, what, changed):
    address = "avatar-" + str(AVATAR_REFUSALS.index((what, changed))) + "@exemple.fr"
    res = ex.register(email=address, pseudo=address[:10], avatar={**AVATAR, **changed})
    error = "JSON invalide" if what == "a number" else "Avatar invalide"
    assert_json(res, 400, json.dumps({"error": error}, ensure_ascii=False,
                                     separators=(",", ":")))
    assert ex.user(address) is None


LOOK_ALIKES = [  # characters that make one pseudo read as another, or break the line it is in
    ("right-to-left override", "abc\u202edef"), ("zero-width space", "ab\u200bc"),
    ("line feed", "ab\ncd"), ("next line", "ab\u0085cd"), ("byte order mark", "ab\ufeffcd"),
    ("line separator", "ab\u2028cd"), ("arabic letter mark", "ab\u061ccd"),
    ("CSI", "ab\u009b31m"), ("tab", "ab\tcd"), ("soft hyphen", "ab\u00adcd"),
    ("first strong isolate", "\u2068abc"), ("word joiner", "ab\u2060cd"),
]


@pytest.mark.parametrize("what,pseudo", LOOK_ALIKES, ids=[c[0] for c in LOOK_ALIKES])
def test_pseudo_refuses_invisible_characters(ex, what, pseudo):
    address = "look-" + str(LOOK_ALIKES.index((what, pseudo))) + "@exemple.fr"
    assert_json(ex.register(email=address, pseudo=pseudo), 400,
                '{"error":"Pseudo invalide : caractères invisibles ou de contrôle interdits"}')
    assert ex.user(address) is None


def test_pseudo_keeps_visible_text(ex):
    for i, pseudo in enumerate(["Zoé l'ami", "ÆØÅ-日本語", "mineur 🎉", "  bords\u2028"]):
        assert ex.register(email=f"visible{i}@exemple.fr", pseudo=pseudo).status_code == 200
    assert ex.user("visible3@exemple.fr")["pseudo"] == "bords"  # separators at the ends trimmed


def test_registration_text_is_bounded(ex):
    long_mail = "a" * 243 + "@exemple.fr"  # 254 bytes: the longest a mail goes to
    assert ex.register(email=long_mail, pseudo="longmail").status_code == 200
    assert_json(ex.register(email="b" + long_mail, pseudo="longmail2"), 400,
                '{"error":"Email invalide"}')
    # Empty fields draw the defaults, as older clients sent them.
    assert ex.register(email="vide@exemple.fr", pseudo="vide", avatar={}).status_code == 200


def test_challenges(ex):
    client = new_client()
    seen = set()
    for _ in range(3):
        res = ex.request("GET", "/api/auth/challenge", client)
        assert res.status_code == 200 and res.headers["Content-Type"] == "application/json"
        assert res.headers["Cache-Control"] == "no-store"
        challenge = res.json()["challenge"]
        assert re.fullmatch(r"[0-9a-f]{64}", challenge) and challenge not in seen
        seen.add(challenge)
    res = ex.request("POST", "/api/auth/challenge", client)
    assert res.status_code == 405 and res.text == "GET requis\n"
    # A client asks for a few, not for thousands.
    statuses = [ex.request("GET", "/api/auth/challenge", client).status_code for _ in range(20)]
    assert statuses.count(429) == 3 and set(statuses) == {200, 429}
    assert ex.request("GET", "/api/auth/challenge").status_code == 200


# ---- mail, verification, login, logout ----

def test_account_life(ex):
    client = new_client()
    key = keys.Key()
    assert ex.register(client, key, email=" Lou@Exemple.fr", pseudo="lou<b>").status_code == 200
    token = ex.token_for("lou@exemple.fr")
    msg = ex.mail_to("lou@exemple.fr")
    assert "Bonjour @lou&lt;b&gt;" in html_of(msg)

    # Only the token's digest is stored.
    stored = ex.user("lou@exemple.fr")["verify_token"]
    assert stored == hashlib.sha256(token.encode()).hexdigest() != token

    assert_json(ex.login("lou@exemple.fr", "motdepasse"), 403,
                '{"error":"Veuillez confirmer votre adresse email avant de vous connecter."}')
    assert_json(ex.login("lou@exemple.fr", "motdepassf"), 401,
                '{"error":"Email ou mot de passe incorrect"}')
    assert_json(ex.login("personne@exemple.fr", "motdepasse"), 401,
                '{"error":"Email ou mot de passe incorrect"}')

    # The stored digest itself is no link.
    res = ex.request("GET", "/verify?token=" + stored)
    assert "Lien invalide ou expiré." in res.text

    res = ex.request("GET", "/verify?token=" + token)
    assert res.status_code == 200
    assert res.headers["Content-Type"] == "text/html; charset=utf-8"
    assert page_title(res.text) == "Compte vérifié — Brimvale"
    assert "Email confirmé !" in res.text
    assert ("Bienvenue @lou&lt;b&gt; ! Votre compte est activé et votre wallet BRV est prêt."
            in res.text)
    # Confirming opens no session: the page asks to log in to the account it names.
    assert ("Connectez-vous avec l'email et le mot de passe du compte @lou&lt;b&gt; pour "
            "accéder à votre wallet." in res.text)
    assert '<a class="btn-main" href="/wallet">Se connecter</a>' in res.text
    assert "Set-Cookie" not in res.headers
    assert page_data(res.text, "site-data") == {"loggedIn": False, "pseudo": ""}
    res = ex.login("lou@exemple.fr", "motdepasse")
    assert res.status_code == 200
    session = {"Cookie": "brv_session=" + res.cookies["brv_session"]}
    user = ex.user("lou@exemple.fr")
    assert user["verified"] and user["verify_token"] == ""

    # The link works once.
    again = ex.request("GET", "/verify?token=" + token)
    assert "Lien invalide ou expiré." in again.text and "Set-Cookie" not in again.headers

    # Logged in: the account pages send the visitor to the wallet.
    for path in ("/wallet", "/wallet/register"):
        res = ex.request("GET", path, headers=dict(session))
        assert (res.status_code, res.headers["Location"]) == (302, "/wallet/dashboard")

    res = ex.login("  LOU@exemple.FR ", "motdepasse")
    assert_json(res, 200, '{"address":"' + key.address + '","pseudo":"lou\\u003cb\\u003e",'
                          '"success":true}')
    assert re.fullmatch(r"brv_session=[0-9a-f]{64}; Path=/; Max-Age=604800; HttpOnly; "
                        r"SameSite=Lax", res.headers["Set-Cookie"])
    second = {"Cookie": "brv_session=" + res.cookies["brv_session"]}

    # Logout ends only the session it is sent with.
    res = ex.request("GET", "/wallet/logout", headers=dict(session))
    assert (res.status_code, res.headers["Location"]) == (302, "/wallet")
    assert res.headers["Set-Cookie"] == "brv_session=; Path=/; Max-Age=0"
    res = ex.request("GET", "/wallet", headers=dict(session))
    assert res.status_code == 200 and page_title(res.text) == "Wallet — Connexion — Brimvale"
    assert ex.request("GET", "/wallet", headers=dict(second)).status_code == 302
    # Without a cookie, logout still clears it.
    res = ex.request("POST", "/wallet/logout")
    assert res.status_code == 302 and res.headers["Set-Cookie"] == "brv_session=; Path=/; Max-Age=0"


def test_verify_errors(ex):
    for query, message in [("", "Token manquant."), ("?token=", "Token manquant."),
                           ("?token=" + "0" * 64, "Lien invalide ou expiré."),
                           ("?token=%3Cscript%3E", "Lien invalide ou expiré.")]:
        res = ex.request("GET", "/verify" + query)
        assert res.status_code == 200
        assert page_title(res.text) == "Vérification — Brimvale"
        assert "Lien invalide</h1>" in res.text and message in res.text
        assert 'href="/wallet/register">Créer un compte</a>' in res.text
        assert "Set-Cookie" not in res.headers


def test_link_expires_24_hours_after_registration(ex):
    now = datetime.datetime.now(datetime.timezone.utc)
    for name, age, valid in [("jeune", datetime.timedelta(hours=23, minutes=58), True),
                             ("vieux", datetime.timedelta(hours=24, minutes=1), False)]:
        address = name + "@exemple.fr"
        ex.register(email=address, pseudo=name).raise_for_status()
        token = ex.token_for(address)
        ex.set_user(address, created_at=now - age)
        res = ex.request("GET", "/verify?token=" + token)
        if valid:
            assert "Email confirmé !" in res.text and "Set-Cookie" not in res.headers
            assert ex.login(address, "motdepasse").status_code == 200
        else:
            assert "Lien invalide ou expiré." in res.text and "Set-Cookie" not in res.headers
            assert ex.login(address, "motdepasse").status_code == 403


def test_parallel_visits_of_one_link_verify_once(ex):
    ex.register(email="six@exemple.fr", pseudo="six").raise_for_status()
    token = ex.token_for("six@exemple.fr")
    # Six connections opened first, then the six visits sent at one instant.
    request = ("GET /verify?token=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
               % token).encode()
    socks = [socket.create_connection(("127.0.0.1", ex.port), timeout=15) for _ in range(6)]
    start = threading.Barrier(6)

    def visit(sock):
        with sock:
            start.wait()
            sock.sendall(request)
            data = b""
            while piece := sock.recv(65536):
                data += piece
        return data.decode()
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        answers = list(pool.map(visit, socks))
    won = [a for a in answers if "Email confirmé !" in a]
    assert len(won) == 1 and all("Set-Cookie" not in a for a in answers)
    assert all("Lien invalide ou expiré." in a for a in answers if a is not won[0])


def test_unverified_email_registers_again_after_a_few_minutes(ex):
    address = "relance@exemple.fr"
    ex.register(email=address, pseudo="relance").raise_for_status()
    first = ex.token_for(address)
    # At once: still refused, the first mail may be on its way.
    assert_json(ex.register(email=address, pseudo="relance2"), 409,
                '{"error":"Cet email est déjà utilisé"}')
    ex.set_user(address, created_at=datetime.datetime.now(datetime.timezone.utc)
                - datetime.timedelta(minutes=10))
    # Later: the new registration replaces the unconfirmed one and a new mail goes out.
    assert ex.register(email=address, pseudo="relance2", password="nouveau mdp").status_code == 200
    wait_until(lambda: len([m for to, m in ex.mails() if to == address]) == 2,
               what="a second mail")
    second = ex.token_for(address)
    assert second != first
    assert "Lien invalide ou expiré." in ex.request("GET", "/verify?token=" + first).text
    assert "Bienvenue @relance2 !" in ex.request("GET", "/verify?token=" + second).text
    assert ex.login(address, "motdepasse").status_code == 401
    assert ex.login(address, "nouveau mdp").status_code == 200
    # Confirmed: taken for good.
    ex.set_user(address, created_at=datetime.datetime.now(datetime.timezone.utc)
                - datetime.timedelta(minutes=10))
    assert_json(ex.register(email=address, pseudo="relance3"), 409,
                '{"error":"Cet email est déjà utilisé"}')


def test_verification_mail_reads_in_any_mail_reader(ex):
    """The mail's headers are plain ASCII, its sender a real address, and a text part stands
    beside the HTML one with the same link."""
    ex.register(email="lecteur@exemple.fr", pseudo="lecteur").raise_for_status()
    token = ex.token_for("lecteur@exemple.fr")
    raw = [data for to, data in ex.raw_mails() if to == "lecteur@exemple.fr"][-1]
    head, _, _ = raw.partition(b"\r\n\r\n")
    head.decode("ascii")  # encoded words, no raw UTF-8
    assert re.search(rb"^Subject: =\?UTF-8\?B\?", head, re.M)
    assert all(len(line) <= 998 for line in raw.split(b"\r\n"))

    msg = email.message_from_bytes(raw, policy=email.policy.default)
    assert not msg.defects
    assert msg["Subject"] == "Brimvale — Confirmez votre adresse email"
    sender = msg["From"].addresses
    assert len(sender) == 1 and sender[0].display_name == "Brimvale"
    # Without SMTP_EMAIL (the outbox run) the sender is no-reply at the site's host.
    want = SMTP_USER if ex.mailbox == "smtp" else "no-reply@[127.0.0.1]"
    assert sender[0].addr_spec == want

    assert msg.get_content_type() == "multipart/alternative"
    parts = list(msg.iter_parts())
    assert [p.get_content_type() for p in parts] == ["text/plain", "text/html"]
    text = parts[0].get_content().replace("\r\n", "\n")
    assert text.startswith("Bonjour @lecteur 👋\n")
    assert ex.link_base + "/verify?token=" + token + "\n" in text
    assert "Ce lien est valable 24 heures." in text and "<" not in text
    assert msg.get_body() is parts[1]  # readers that can show HTML show the designed page


def test_takeover_of_an_unconfirmed_account_is_named_and_opens_no_session(ex):
    """Someone registers the victim's unconfirmed e-mail again with a pseudo, password and key
    of their own; the victim's next mail names that pseudo, and confirming it logs nobody in."""
    victim, thief = keys.Key(), keys.Key()
    address = "cible@exemple.fr"
    ex.register(key=victim, email=address, pseudo="cible").raise_for_status()
    ex.token_for(address)
    ex.set_user(address, created_at=datetime.datetime.now(datetime.timezone.utc)
                - datetime.timedelta(minutes=10))
    assert ex.register(key=thief, email=address, pseudo="voleur",
                       password="mdp du voleur").status_code == 200
    wait_until(lambda: len([m for to, m in ex.mails() if to == address]) == 2,
               what="a second mail")
    mail = html_of(ex.mail_to(address))
    assert "Ce lien confirme le compte <strong>@voleur</strong>." in mail
    assert "Si ce pseudo n'est pas le vôtre, n'ouvrez pas ce lien" in mail

    # The victim, logged in elsewhere on the site or not, opens it anyway.
    res = ex.request("GET", "/verify?token=" + ex.token_for(address))
    assert "Bienvenue @voleur !" in res.text and "du compte @voleur" in res.text
    assert "Set-Cookie" not in res.headers
    # The account is the thief's, and only its password opens it.
    assert ex.user(address)["address"] == thief.address
    assert ex.login(address, "motdepasse").status_code == 401


def test_cross_site_verify_link_logs_nobody_in(ex):
    """Login CSRF: another site sends the victim's browser to the attacker's own link."""
    ex.register(email="attaquant@exemple.fr", pseudo="attaquant").raise_for_status()
    ex.register(email="victime@exemple.fr", pseudo="victime").raise_for_status()
    ex.set_user("victime@exemple.fr", verified=True)
    cookie = ex.login("victime@exemple.fr", "motdepasse").cookies["brv_session"]
    res = ex.request("GET", "/verify?token=" + ex.token_for("attaquant@exemple.fr"), headers={
        "Cookie": "brv_session=" + cookie, "Sec-Fetch-Site": "cross-site",
        "Sec-Fetch-Mode": "navigate", "Referer": "https://attaquant.example/"})
    assert "Email confirmé !" in res.text and "Set-Cookie" not in res.headers
    # The victim's browser is still the victim's.
    res = ex.request("GET", "/wallet/profile", headers={"Cookie": "brv_session=" + cookie})
    assert res.status_code == 200 and "@victime" in res.text and "@attaquant" not in res.text


def test_mail_survives_a_crash_right_after_the_answer(tmp_path):
    """The relay hangs, so the mail is still on its way when the explorer is killed; the next
    start sends it (here to the outbox) and its link works."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("MONGODB", "SMTP_", "EXPLORER", "BASE_URL"))}
    with socket.socket() as hanging:
        hanging.bind(("127.0.0.1", 0))
        hanging.listen()  # connections wait in the backlog: no greeting ever comes
        first = Explorer(tmp_path, {**env, "SMTP_HOST": "127.0.0.1",
                                    "SMTP_PORT": str(hanging.getsockname()[1])},
                         "sqlite", "outbox")
        try:
            assert first.register(email="crash@exemple.fr", pseudo="crash").status_code == 200
            first.proc.kill()
            first.proc.wait()
        finally:
            first.stop()
    assert first.mails() == []
    second = Explorer(tmp_path, env, "sqlite", "outbox")
    try:
        token = second.token_for("crash@exemple.fr")
        assert "Email confirmé !" in second.request("GET", "/verify?token=" + token).text
    finally:
        second.stop()


def test_old_password_hash_is_upgraded_at_login(ex):
    ex.register(email="ancien@exemple.fr", pseudo="ancien").raise_for_status()
    old = hashlib.sha256(("vieux mot de passe" + PEPPER).encode()).hexdigest()
    ex.set_user("ancien@exemple.fr", password_hash=old, verified=True)
    assert ex.login("ancien@exemple.fr", "vieux mot de pass").status_code == 401
    assert ex.user("ancien@exemple.fr")["password_hash"] == old
    assert ex.login("ancien@exemple.fr", "vieux mot de passe").status_code == 200
    upgraded = ex.user("ancien@exemple.fr")["password_hash"]
    assert upgraded.startswith("scrypt$") and upgraded != old
    assert ex.login("ancien@exemple.fr", "vieux mot de passe").status_code == 200
    assert ex.login("ancien@exemple.fr", "vieux mot de pass").status_code == 401


def test_undeliverable_mail_is_logged(ex):
    if ex.mailbox != "smtp":
        pytest.skip("the relay refuses the recipient; the outbox takes every mail")
    assert ex.register(email="inconnu@exemple.fr", pseudo="inconnu").status_code == 200
    wait_until(lambda: "[Email] Erreur envoi vérification: erreur RCPT TO:" in ex.output(),
             what="the mail error line")
    line = next(l for l in ex.output().splitlines() if "Erreur envoi" in l)
    assert re.fullmatch(r"\[Email\] Erreur envoi vérification: erreur RCPT TO: .*550.*", line)
    assert not ex.user("inconnu@exemple.fr")["verified"]


# ---- what browsers may keep ----

def test_pages_and_session_answers_are_not_stored(ex):
    """Back after logout must not show the wallet from the browser's cache: every page and every
    answer that depends on the session says no-store."""
    ex.register(email="cache@exemple.fr", pseudo="cache").raise_for_status()
    ex.set_user("cache@exemple.fr", verified=True)
    login = ex.login("cache@exemple.fr", "motdepasse")
    session = {"Cookie": "brv_session=" + login.cookies["brv_session"]}
    answers = [("POST", "/api/auth/login", login)]
    for path in ["/", "/wallet/dashboard", "/wallet/send", "/wallet/receive", "/wallet/history",
                 "/wallet/profile", "/mine", "/block/0", "/search?q=cache", "/api/wallet/balance",
                 "/api/posts", "/api/profile/cache", "/api/auth/challenge", "/nowhere"]:
        answers.append(("GET", path, ex.request("GET", path, headers=dict(session))))
    for path in ["/wallet", "/wallet/register", "/verify?token=" + "0" * 64, "/wallet/logout"]:
        answers.append(("GET", path, ex.request("GET", path)))
    for method, path, res in answers:
        assert res.status_code in (200, 302, 404), (path, res.status_code)
        assert res.headers.get("Cache-Control") == "no-store", (method, path)


# ---- limiters and methods ----

def test_availability_checks_are_limited(ex):
    """300 checks in a row from one client: the first 20 of the minute are answered, on either
    route, the rest refused; another client is still answered."""
    client = new_client()
    ex.register(email="existe@exemple.fr", pseudo="existe").raise_for_status()
    answers = []
    for i in range(300):
        path = (f"/api/auth/check-email?email=n{i}@exemple.fr" if i % 2 else
                f"/api/auth/check-pseudo?pseudo=n{i}")
        res = ex.request("GET", path, client, headers={"Connection": "keep-alive"})
        answers.append((res.status_code, res.text))
    assert answers[:20] == [(200, '{"available":true}\n')] * 20
    assert answers[20:] == [(429, '{"error":"Trop de tentatives, réessayez dans 1 minute"}\n')] * 280
    assert_json(ex.request("GET", "/api/auth/check-email?email=existe@exemple.fr"), 200,
                '{"available":false}')

@pytest.mark.parametrize("path,allowed,message", [
    ("/api/auth/register", 3, "Trop de tentatives, réessayez dans 10 minutes"),
    ("/api/auth/login", 5, "Trop de tentatives, réessayez dans 1 minute"),
])
def test_limiters_count_every_post_but_no_other_method(ex, path, allowed, message):
    client = new_client()
    for method in ("GET", "PUT", "HEAD") * 3:
        res = ex.request(method, path, client)
        if method == "HEAD":
            assert res.status_code == 405
        else:
            assert_plain_405(res)
    # Failing requests count too, each on its own connection.
    for _ in range(allowed):
        assert ex.request("POST", path, client, data=b"{").status_code == 400
    for _ in range(2):
        assert_json(ex.request("POST", path, client, data=b"{"), 429,
                    json.dumps({"error": message}, ensure_ascii=False, separators=(",", ":")))
    assert_plain_405(ex.request("GET", path, client))
    # Another client is not held back.
    assert ex.request("POST", path, data=b"{").status_code == 400


# ---- pages ----

def test_login_and_register_pages(ex):
    res = ex.request("GET", "/wallet")
    assert res.status_code == 200 and res.headers["Content-Type"] == "text/html; charset=utf-8"
    assert page_title(res.text) == "Wallet — Connexion — Brimvale"
    for part in ['id="l-email" type="email" autocomplete="email"',
                 'id="l-pass" type="password" autocomplete="current-password"',
                 'class="ferror hidden" id="l-error"', ">Se connecter</button>",
                 'Pas encore de compte ? <a href="/wallet/register">Créer un compte</a>',
                 '<script type="application/json" id="login-data">{"next":""}</script>',
                 "async function doLogin()"]:
        assert part in res.text, part

    res = ex.request("POST", "/wallet/register")
    assert res.status_code == 200
    assert page_title(res.text) == "Wallet — Inscription — Brimvale"
    for element in ["step1", "step2", "step3", "wp1", "wp2", "wp3", "r-email", "r-pseudo",
                    "r-pass", "r-pass2", "email-status", "pseudo-status", "s1-error",
                    "wallet-gen-status", "wallet-ready", "gen-address", "keys-display",
                    "kd-address", "kd-pubkey", "kd-privkey", "btn-download", "download-confirm",
                    "r-confirm", "blocked-hint", "s3-error", "btn-create"]:
        assert f'id="{element}"' in res.text, element
    assert re.search(r'id="btn-create"[^>]* disabled', res.text)
    assert re.search(r'id="step2"', res.text) and 'wizard-step wizard-card hidden" id="step2"' in res.text


def test_store_down():
    """Nothing answers at the store's address: existence checks read as false, so registration
    reaches the insert and fails; login and links find nobody; no mail goes out."""
    with tempfile.TemporaryDirectory() as tmp:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("MONGODB", "SMTP_", "EXPLORER", "BASE_URL"))}
        env["MONGODB_URI"] = (f"mongodb://127.0.0.1:{free_port()}/"
                              "?serverSelectionTimeoutMS=200&connectTimeoutMS=200")
        down = Explorer(tmp, env, "mongo", "outbox")
        try:
            assert_json(down.register(), 500, '{"error":"Erreur lors de la création du compte"}')
            assert_json(down.login("a@b.fr", "motdepasse"), 401,
                        '{"error":"Email ou mot de passe incorrect"}')
            assert_json(down.request("GET", "/api/auth/check-email?email=a@b.fr"), 200,
                        '{"available":true}')
            assert "Lien invalide ou expiré." in down.request("GET", "/verify?token=ab").text
            assert down.request("GET", "/wallet").status_code == 200
            time.sleep(0.3)
            assert down.mails() == [] and "[Email]" not in down.output()
        finally:
            down.stop()


def test_link_leads_to_the_explorers_own_port_without_base_url():
    with tempfile.TemporaryDirectory() as tmp:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("MONGODB", "SMTP_", "EXPLORER", "BASE_URL"))}
        ex = Explorer(tmp, env, "sqlite", "outbox", base_url=False)
        try:
            assert ex.register().status_code == 200
            assert ex.token_for("a@b.fr")  # found only behind http://localhost:<its port>
        finally:
            ex.stop()
