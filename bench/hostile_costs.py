#!/usr/bin/python3
"""What one hostile user could cost the explorer, measured on the real program (embedded store):

    /usr/bin/python3 bench/hostile_costs.py BUILD_DIR avatar   peak RSS of four readers of the
                                                               posts of an account whose avatar
                                                               holds 640 KB
    /usr/bin/python3 bench/hostile_costs.py BUILD_DIR bodies   logins served to a second client
                                                               while a first holds 64 bodies
    /usr/bin/python3 bench/hostile_costs.py BUILD_DIR charts   outside fetches caused by 2,500
                                                               chart ids

Each prints one line of figures.
"""
import concurrent.futures
import email
import email.policy
import os
import re
import socket
import sys
import tempfile
import time
from pathlib import Path

import requests

ROOT = Path(__file__).resolve().parents[1]
build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
os.environ.setdefault("BRV_BIN", str(build / "brimvale"))
sys.path.insert(0, str(ROOT / "tests"))
from support import keys  # noqa: E402
from support.program import Explorer  # noqa: E402
from support.store import insert_user, legacy_hash  # noqa: E402
from support.wait import wait_until  # noqa: E402

PASSWORD = "motdepasse"


def rss_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def verify_token(work, to):
    def find():
        for path in sorted((Path(work) / "outbox").glob("*.eml")):
            msg = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
            if msg["To"] == to:
                html = msg.get_body(("html",)).get_content()
                m = re.search(r"/verify\?token=([0-9a-f]{64})", html)
                if m:
                    return m.group(1)
        return None
    return wait_until(find, 30, "the verification mail")


def logged_in(ex, mail):
    s = requests.Session()
    s.headers.update({"X-Forwarded-For": "10.1.0.1", "Origin": ex.base})
    res = s.post(ex.url("/api/auth/login"), json={"email": mail, "password": PASSWORD}, timeout=60)
    assert res.status_code == 200, res.text
    return s


def avatar():
    big = "#" + "a" * (640 * 1024)
    fields = {"shape": "circle", "body_color": big, "bg_color": "#1a2a1e", "expression": "neutre",
              "eyes": "gros", "mouth": "fou", "accessory": "couronne"}
    results = []
    for how in ("registered", "stored earlier"):
        with tempfile.TemporaryDirectory() as work:
            ex = Explorer(work, env={"TRUSTED_PROXIES": "127.0.0.1"})
            try:
                mail = "lourd@exemple.fr"
                note = ""
                if how == "registered":
                    client = {"X-Forwarded-For": "10.2.0.1"}
                    body = {"email": mail, "password": PASSWORD, "pseudo": "lourd", "avatar": fields,
                            **keys.proof(ex.base, keys.Key(), client)}
                    res = requests.post(ex.url("/api/auth/register"), json=body, headers=client,
                                        timeout=60)
                    if res.status_code != 200:
                        note = f" (640 KB avatar refused: {res.status_code} {res.json()['error']})"
                        body.update(keys.proof(ex.base, keys.Key(), client),
                                    avatar={**fields, "body_color": "#00e85a"})
                        res = requests.post(ex.url("/api/auth/register"), json=body,
                                            headers=client, timeout=60)
                    assert res.status_code == 200, res.text
                    requests.get(ex.url("/verify?token=" + verify_token(work, mail)), timeout=60)
                else:
                    insert_user(work, "lourd", "BRV" + "1" * 32, email=mail,
                                password_hash=legacy_hash(PASSWORD), avatar=fields)
                s = logged_in(ex, mail)
                for i in range(12):
                    res = s.post(ex.url("/api/posts"), json={"content": "post numéro %02d" % i},
                                 timeout=120)
                    assert res.status_code == 200, res.text[:200]
                before = rss_kib(ex.proc.pid, "VmRSS")

                def read(_):
                    sizes = [len(requests.get(ex.url("/api/posts"), timeout=300).content)
                             for _ in range(3)]
                    return max(sizes)
                with concurrent.futures.ThreadPoolExecutor(4) as pool:
                    size = max(pool.map(read, range(4)))
                peak = rss_kib(ex.proc.pid, "VmHWM")
                results.append(f"{how}: /api/posts {size / 1024:.1f} KiB, RSS before readers "
                               f"{before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB{note}")
            finally:
                ex.stop()
    print("avatar of 640 KB, 12 posts, 4 readers x 3 reads — " + "; ".join(results))


def bodies():
    with tempfile.TemporaryDirectory() as work:
        ex = Explorer(work, env={"EXPLORER_READ_TIMEOUT": "600"})
        held = []
        try:
            for _ in range(64):
                sock = socket.create_connection(("127.0.0.1", ex.port), timeout=10)
                sock.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\n"
                             b"X-Forwarded-For: 203.0.113.66\r\nContent-Type: application/json\r\n"
                             b"Content-Length: 1048576\r\n\r\n{")
                held.append(sock)
            time.sleep(2)  # the server reads the 64 headers
            refused = 0
            for sock in held:
                sock.setblocking(False)
                try:
                    refused += sock.recv(64).startswith(b"HTTP/1.1 503")
                except BlockingIOError:
                    pass
            statuses = {}
            for i in range(68):
                r = requests.post(ex.url("/api/auth/login"), timeout=60,
                                  headers={"X-Forwarded-For": f"198.18.0.{i + 1}"},
                                  json={"email": "personne@exemple.fr", "password": "motdepasse"})
                statuses[r.status_code] = statuses.get(r.status_code, 0) + 1
            served = sum(n for code, n in statuses.items() if code != 503)
            print(f"first client: {64 - refused} bodies of 1 MiB held, {refused} refused; second "
                  f"client: {served} of 68 logins served (answers {dict(sorted(statuses.items()))})")
        finally:
            for sock in held:
                sock.close()
            ex.stop()


def charts():
    from support.market_fakes import MarketFakes
    with tempfile.TemporaryDirectory() as work, MarketFakes(work) as fakes:
        ex = Explorer(Path(work) / "explorer", env=fakes.env())
        try:
            def fetches():
                return len([r for r in fakes.seen() if r[0].endswith("/market_chart")
                            or r[0] == "/api/v3/klines"])
            s = requests.Session()
            before = fetches()
            for i in range(2500):
                s.get(ex.url(f"/api/chart?id=coin{i}&interval=30d"), timeout=30)
            ids = fetches() - before
            before = fetches()
            for i in range(2500):
                s.get(ex.url(f"/api/chart?id=bitcoin&interval=x{i}"), timeout=30)
            print(f"outside chart fetches: {ids} for 2,500 made-up ids, {fetches() - before} for "
                  f"2,500 made-up intervals of bitcoin")
        finally:
            ex.stop()


if __name__ == "__main__":
    what = sys.argv[2] if len(sys.argv) > 2 else "avatar"
    {"avatar": avatar, "bodies": bodies, "charts": charts}[what]()
