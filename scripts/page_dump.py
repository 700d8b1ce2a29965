#!/usr/bin/python3
"""Every page and JSON answer of the explorer, from two builds over the same data, compared byte
for byte: the check that a change meant to move code changed no answer.

    /usr/bin/python3 scripts/page_dump.py OLD_BINARY NEW_BINARY [OUT_DIR]

One working directory is seeded with the first binary (a chain with transfers, accounts written
to the store, posts, comments and reactions through the API), then each binary serves its own
copy of it. The answers are written to OUT_DIR/old and OUT_DIR/new (default /tmp/page_dump),
with what differs from one run to the next (session cookies, ages "il y a …", dates of now)
replaced by a mark; the script prints the paths whose answers differ and exits 1 if any do.
"""
import datetime
import difflib
import os
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "functional")]

from support import program  # noqa: E402
from support.chain import GENESIS, make_block  # noqa: E402

old_bin, new_bin = (os.path.abspath(p) for p in sys.argv[1:3])
out = Path(sys.argv[3] if len(sys.argv) > 3 else "/tmp/page_dump")
NOW = int(time.time())


def chain():
    miners = ["BRV" + "a1" * 16, "BRV" + "b0" * 16, "BRV" + "f" * 32, "BRV" + "a1" * 16]
    blocks = [dict(GENESIS)]
    for i, miner in enumerate(miners * 3):
        txs = [f"{'BRV' + 'a1' * 16}->{'BRV' + 'b0' * 16}:{i + 1}BRV:fee1:treasury0"] \
            if i % 3 == 2 else []
        blocks.append(make_block(blocks[-1], miner, 0, txs=txs, timestamp=NOW - 3600 * (12 - i)))
    return blocks


def seed(workdir):
    program.BIN = old_bin
    workdir.mkdir(parents=True)
    from community_site import Site
    site = Site(workdir, "sqlite", chain())
    try:
        site.add_user("alice", "BRV" + "a1" * 16, created=datetime.datetime(2026, 1, 2,
                                                                           tzinfo=datetime.timezone.utc))
        site.add_user("bob", "BRV" + "b0" * 16, avatar={"eyes": "gros", "accessory": "couronne"})
        alice, bob = site.client("alice"), site.client("bob")
        first = alice.post(site.url("/api/posts"), json={"content": "Premier <b>post</b> & co"})
        post_id = first.json()["post"]["id"]
        bob.post(site.url("/api/posts"), json={"content": "Réponse de bob"})
        bob.post(site.url("/api/posts/comments"), json={"post_id": post_id, "content": "Bravo !"})
        bob.post(site.url("/api/posts/react"), json={"post_id": post_id, "reaction": "like"})
        return post_id
    finally:
        site.stop()


PAGES = ["/", "/block/0", "/block/5", "/block/12", "/block/99", "/block/x",
         "/address/BRV" + "a1" * 16, "/address/BRV" + "f" * 32, "/address/nope", "/mine",
         "/search?q=alice", "/search?q=3", "/search?q=zz", "/wallet", "/wallet/register",
         "/login", "/register", "/verify?token=x", "/nope",
         "/api/stats", "/api/blocks", "/api/blocks?limit=3", "/api/block/3", "/api/block/99",
         "/api/address/BRV" + "a1" * 16, "/api/history/BRV" + "b0" * 16, "/api/activity",
         "/api/leaderboard", "/api/posts", "/api/profile/alice", "/api/profile/nobody",
         "/api/tickers", "/api/news", "/api/chart?id=bitcoin&interval=1d",
         "/api/auth/check-pseudo?pseudo=alice", "/api/auth/check-email?email=a@b.fr"]
LOGGED_IN = ["/wallet/dashboard", "/wallet/send", "/wallet/receive", "/wallet/history",
             "/wallet/profile", "/mine", "/", "/api/wallet/balance", "/api/posts"]

VOLATILE = [
    (re.compile(r"il y a [^<\"]*"), "il y a …"),
    (re.compile(r"\"(timestamp|created_at|updated_at|ago|age)\":\s*[0-9.\"TZ:-]+"), r'"\1":…'),
    (re.compile(r"\d{2}/\d{2}/\d{4},? \d{2}:\d{2}(:\d{2})?"), "…date…"),
]


def normal(text):
    for pattern, mark in VOLATILE:
        text = pattern.sub(mark, text)
    return text


def dump(binary, workdir, post_id, dest):
    program.BIN = binary
    from community_site import Site
    site = Site(workdir, "sqlite", chain())  # the chain file is written again, the same
    try:
        dest.mkdir(parents=True, exist_ok=True)
        visitor, alice = site.client(), site.client("alice")
        paths = [(visitor, p) for p in PAGES + [f"/api/posts/comments?post_id={post_id}"]]
        paths += [(alice, p) for p in LOGGED_IN]
        for n, (client, path) in enumerate(paths):
            r = client.get(site.url(path), allow_redirects=False)
            head = f"{r.status_code} {r.headers.get('Content-Type', '')} " \
                   f"{r.headers.get('Location', '')}\n"
            who = "alice" if client is alice else "visitor"
            (dest / f"{n:02d}.txt").write_text(f"{who} {path}\n{head}\n{normal(r.text)}")
    finally:
        site.stop()


def main():
    if out.exists():
        shutil.rmtree(out)
    with tempfile.TemporaryDirectory() as tmp:
        seeded = Path(tmp) / "seeded"
        post_id = seed(seeded)
        for name, binary in (("old", old_bin), ("new", new_bin)):
            copy = Path(tmp) / name
            shutil.copytree(seeded, copy, ignore=shutil.ignore_patterns("*.log", "brimvale.lock"))
            dump(binary, copy, post_id, out / name)
    differ = 0
    for old in sorted((out / "old").iterdir()):
        new = out / "new" / old.name
        a, b = old.read_text().splitlines(), new.read_text().splitlines()
        if a != b:
            differ += 1
            print(f"differs: {a[0]}")
            for line in list(difflib.unified_diff(a, b, lineterm="", n=0))[2:12]:
                print("   ", line[:200])
    print(f"{len(list((out / 'old').iterdir()))} answers, {differ} differ")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
