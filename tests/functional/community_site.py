"""The explorer over a chosen chain with accounts written straight into its store (the embedded
SQLite file or MongoDB over the wire test server), and logged-in clients for them."""
import hashlib
import itertools
import sqlite3
from pathlib import Path

import requests

from support.chain import chain_file
from support.program import Explorer, Helper
from support.store import insert_user, legacy_hash

PASSWORD = "motdepasse"
_clients = (f"10.9.{i // 256 % 256}.{i % 256}" for i in itertools.count(1))


class Site:
    """`backend` is "sqlite" or "mongo"; `blocks` the chain the explorer loads."""

    def __init__(self, workdir, backend, blocks, difficulty=1):
        self.workdir = Path(workdir)
        self.backend = backend
        self.mongo = None
        (self.workdir / "brimvale_chain.json").write_text(chain_file(blocks, difficulty))
        env = {"TRUSTED_PROXIES": "127.0.0.1"}
        if backend == "mongo":
            self.mongo = Helper("mongo_server.py", "--port", "0")
            env["MONGODB_URI"] = f"mongodb://127.0.0.1:{self.mongo.port}/?serverSelectionTimeoutMS=3000"
            env["MONGODB_DB"] = "brimvale_test"
        try:
            self.ex = Explorer(self.workdir, env)
        except BaseException:
            self.stop()
            raise
        self.base = self.ex.base

    def stop(self):
        if getattr(self, "ex", None):
            self.ex.stop()
        if self.mongo:
            self.mongo.stop()

    def url(self, path):
        return self.base + path

    # ---- accounts, written behind the explorer's back ----

    def add_user(self, pseudo, address, created=None, avatar=None):
        """A verified account whose password is PASSWORD; `created` a UTC datetime."""
        avatar = {"shape": "circle", "body_color": "#00e85a", "bg_color": "#1a2a1e",
                  "expression": "neutre", "eyes": "normal", "mouth": "sourire",
                  "accessory": "aucun", **(avatar or {})}
        uid = insert_user(self.workdir, pseudo, address, password_hash=legacy_hash(PASSWORD),
                          avatar=avatar, created=created,
                          mongo=self.mongo_db() if self.backend == "mongo" else None)
        return f"{uid}@example.test"

    def set_snapshots(self, pseudo, svg):
        """Replaces the avatar snapshot of every post and comment of `pseudo` in the store."""
        if self.backend == "sqlite":
            with sqlite3.connect(self.workdir / "brimvale.db") as db:
                for table in ("posts", "comments"):
                    db.execute(f"UPDATE {table} SET avatar_svg = ? WHERE pseudo = ?", (svg, pseudo))
        else:
            for name in ("posts", "comments"):
                self.mongo_db()[name].update_many({"pseudo": pseudo}, {"$set": {"avatar_svg": svg}})

    def mongo_db(self):
        import pymongo
        if not hasattr(self, "_mongo"):
            self._mongo = pymongo.MongoClient(f"mongodb://127.0.0.1:{self.mongo.port}/",
                                              serverSelectionTimeoutMS=3000)
        return self._mongo["brimvale_test"]

    def client(self, pseudo=None):
        """A browser-like session: a visitor, or logged in as `pseudo` (added before)."""
        s = requests.Session()
        s.headers["X-Forwarded-For"] = next(_clients)
        if pseudo is not None:
            uid = hashlib.sha256(pseudo.encode()).hexdigest()[:24]
            r = s.post(self.url("/api/auth/login"), timeout=30,
                       json={"email": f"{uid}@example.test", "password": PASSWORD})
            assert r.status_code == 200, r.text
        s.request = _with_timeout(s.request)
        return s


def _with_timeout(request):
    def wrapped(method, url, **kw):
        kw.setdefault("timeout", 30)
        return request(method, url, **kw)
    return wrapped

