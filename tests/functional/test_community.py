"""The community endpoints through the real explorer, on both stores: the feed (posts, reactions,
comments, news counters) with every answer of its tables, the leaderboard, profiles with badges
and the activity feed."""
import datetime
import functools
import json
import time

import pytest
import requests

from community_site import Site
from support import keys
from support.chain import GENESIS, make_block, mine_fields

NOW = int(time.time())
UTC = datetime.timezone.utc


def addr(i):
    return "BRV%032x" % (0xC0FFEE00 + i)


UNREGISTERED = "BRV" + "f" * 32
SEVENTEEN = "BRV12345678901234"        # 17 bytes: cut to 16 and "..."
SIXTEEN = "BRV1234567890123"           # 16 bytes: whole
ACCENTED = "a" + "é" * 8                # 17 bytes; byte 16 falls inside the last "é"


@functools.lru_cache(maxsize=None)
def older_blocks():
    """11 registered miners (m0 one block, m1..m10 two each, m10 a third), an unregistered miner
    with more blocks than any of them, blocks paid to "" and "genesis"."""
    specs = [addr(0)] + [addr(i) for i in range(1, 11) for _ in range(2)] + [addr(10)]
    specs += [UNREGISTERED] * 4 + ["", "genesis"]
    blocks = [dict(GENESIS)]
    for miner in specs:
        blocks.append(make_block(blocks[-1], miner, 0, txs=[], timestamp=NOW - 90000))
    return json.dumps(blocks)


RECENT = [  # (miner, age in seconds), oldest first: the activity feed's eight blocks
    (UNREGISTERED, 7300), (addr(3), 3700), (SIXTEEN, 3500), (SEVENTEEN, 600),
    (ACCENTED, 90), (addr(1), 30), (UNREGISTERED, 20), (addr(2), -500)]


def community_chain():
    """The older blocks, then the recent ones stamped from now."""
    blocks = json.loads(older_blocks())
    now = int(time.time())
    for miner, age in RECENT:
        blocks.append(make_block(blocks[-1], miner, 0, txs=[], timestamp=now - age))
    return blocks


@pytest.fixture(scope="module", params=["sqlite", "mongo"])
def site(request, tmp_path_factory):
    blocks = community_chain()
    s = Site(tmp_path_factory.mktemp(request.param), request.param, blocks)
    s.blocks = blocks
    try:
        for i in range(11):
            days = {0: 400, 1: 29.99, 2: 30.001}.get(i, 1)
            s.add_user(f"m{i}", addr(i), datetime.datetime.now(UTC) - datetime.timedelta(days=days))
        s.add_user("alice", "BRV" + "a1" * 16)
        s.add_user("bob", "BRV" + "b0" * 16, avatar={"eyes": "gros", "accessory": "couronne"})
        s.add_user("l'ami/du <b>", "BRV" + "c2" * 16)
        yield s
    finally:
        s.stop()


def avatar(size, eyes="normal", mouth="sourire", accessory="aucun"):
    """The start of the SVG the explorer draws, enough to tell the size and the features."""
    return f'<svg width="{size}" height="{size}" viewBox="0 0 100 100"'


def activity_age(elapsed):
    if elapsed < 60:
        return "à l'instant"
    return f"il y a {elapsed // 60}m" if elapsed < 3600 else f"il y a {elapsed // 3600}h"


def test_activity_lists_the_eight_newest_blocks(site):
    before = int(time.time())
    items = get_json(requests, site.url("/api/activity"))
    after = int(time.time())
    assert all(list(i) == ["type", "text", "time"] and i["type"] == "block" for i in items)
    n = len(site.blocks)
    labels = [  # newest first
        "@m2", UNREGISTERED[:16] + "...", "@m1",
        "a" + "é" * 7 + "...",                    # cut before the split character
        SEVENTEEN[:16] + "...", SIXTEEN, "@m3", UNREGISTERED[:16] + "..."]
    assert [i["text"] for i in items] == [
        f"Bloc #{n - 1 - k} trouvé par {label} (+11 BRV)" for k, label in enumerate(labels)]
    for item, block in zip(items, reversed(site.blocks)):
        ts = block["Timestamp"]
        assert item["time"] in {activity_age(before - ts), activity_age(after - ts)}
    assert items[0]["time"] == "à l'instant"  # a block stamped in the future


# ---- the feed: every refusal of the tables ----

BOB_POST = "{bob_post}"
UNKNOWN = "0123456789abcdef01234567"


def plain(status, error):
    return ("plain", status, {"error": error})


def json_err(status, error):
    return ("json", status, {"error": error})


FEED_REFUSALS = [
    # (who, method, path, body, expected)
    (None, "POST", "/api/posts", {"content": "x"}, plain(401, "non connecté")),
    (None, "POST", "/api/posts", b"{", plain(401, "non connecté")),
    ("alice", "POST", "/api/posts", b"pas du json", plain(400, "contenu invalide")),
    ("alice", "POST", "/api/posts", b"[]", plain(400, "contenu invalide")),
    ("alice", "POST", "/api/posts", b"null", plain(400, "contenu invalide")),
    ("alice", "POST", "/api/posts", {"content": ""}, plain(400, "contenu invalide")),
    ("alice", "POST", "/api/posts", {"content": 5}, plain(400, "contenu invalide")),
    ("alice", "POST", "/api/posts", b'{"content":"\xff"}', plain(400, "contenu invalide")),
    ("alice", "POST", "/api/posts", b"[" * 100000, plain(400, "contenu invalide")),
    ("alice", "POST", "/api/posts", {"content": "é" * 501}, plain(400, "trop long")),
    (None, "DELETE", "/api/posts?id=" + BOB_POST, None, plain(401, "non connecté")),
    ("alice", "DELETE", "/api/posts?id=xyz", None, plain(400, "id invalide")),
    ("alice", "DELETE", "/api/posts", None, plain(400, "id invalide")),
    ("alice", "DELETE", "/api/posts?id=" + BOB_POST, None, plain(403, "non autorisé")),
    ("alice", "DELETE", "/api/posts?id=" + UNKNOWN, None, plain(403, "non autorisé")),
    (None, "GET", "/api/posts/react", None, plain(405, "méthode invalide")),
    ("alice", "DELETE", "/api/posts/react", None, plain(405, "méthode invalide")),
    (None, "POST", "/api/posts/react", {"post_id": BOB_POST, "reaction": "like"},
     plain(401, "non connecté")),
    ("alice", "POST", "/api/posts/react", b"{", plain(400, "requête invalide")),
    ("alice", "POST", "/api/posts/react", {"post_id": 7, "reaction": "like"},
     plain(400, "requête invalide")),
    ("alice", "POST", "/api/posts/react", {"post_id": BOB_POST, "reaction": "Like"},
     plain(400, "reaction invalide")),
    ("alice", "POST", "/api/posts/react", {"post_id": "zz", "reaction": ""},
     plain(400, "reaction invalide")),
    ("alice", "POST", "/api/posts/react", {"post_id": "zz", "reaction": "dislike"},
     plain(400, "id invalide")),
    ("alice", "POST", "/api/posts/react", {"post_id": UNKNOWN, "reaction": "like"},
     plain(500, "erreur serveur")),
    (None, "POST", "/api/posts/comments", {"post_id": BOB_POST, "content": "x"},
     plain(401, "non connecté")),
    ("alice", "POST", "/api/posts/comments", {"post_id": "bad", "content": ""},
     plain(400, "contenu invalide")),
    ("alice", "POST", "/api/posts/comments", b"x", plain(400, "contenu invalide")),
    ("alice", "POST", "/api/posts/comments", {"post_id": BOB_POST, "content": "é" * 501},
     plain(400, "trop long")),
    ("alice", "POST", "/api/posts/comments", {"post_id": "bad", "content": "salut"},
     plain(400, "id invalide")),
    (None, "DELETE", "/api/posts/comments?id=" + UNKNOWN, None, plain(401, "non connecté")),
    ("alice", "DELETE", "/api/posts/comments?id=1234", None, plain(400, "id invalide")),
    ("alice", "DELETE", "/api/posts/comments?id=" + UNKNOWN, None, plain(403, "non autorisé")),
    (None, "GET", "/api/posts/comments", None, plain(400, "id invalide")),
    (None, "PUT", "/api/posts/comments?post_id=" + UNKNOWN[:-1] + "g", None,
     plain(400, "id invalide")),
    (None, "GET", "/api/news/react", None, ("text", 405, "POST requis")),
    (None, "POST", "/api/news/react", {"url": "u", "reaction": "like"},
     json_err(401, "Non authentifié")),
    ("alice", "POST", "/api/news/react", b"nope", json_err(400, "JSON invalide")),
    ("alice", "POST", "/api/news/react", {"url": "", "reaction": "like"},
     json_err(400, "Paramètres invalides")),
    ("alice", "POST", "/api/news/react", {"url": "u", "reaction": "LIKE"},
     json_err(400, "Paramètres invalides")),
]


@pytest.fixture(scope="module")
def feed(site):
    clients = {None: site.client(), "alice": site.client("alice"), "bob": site.client("bob")}
    r = clients["bob"].post(site.url("/api/posts"), json={"content": "le post de bob"})
    assert r.status_code == 200, r.text
    return clients, r.json()["post"]["id"]


@pytest.mark.parametrize("who,method,path,body,expected", FEED_REFUSALS,
                         ids=[f"{c[1]} {c[2]} {c[0]} {c[4][2]}" for c in FEED_REFUSALS])
def test_feed_refusals(site, feed, who, method, path, body, expected):
    clients, bob_post = feed
    kw = {"json": body} if body is not None else {}
    if isinstance(body, bytes):  # sent as it stands, declared as JSON like the pages' requests
        kw = {"data": body, "headers": {"Content-Type": "application/json"}}
    if "json" in kw:
        kw["json"] = {k: (v.replace(BOB_POST, bob_post) if isinstance(v, str) else v)
                      for k, v in kw["json"].items()}
    r = clients[who].request(method, site.url(path.replace(BOB_POST, bob_post)), **kw)
    form, status, error = expected
    assert r.status_code == status, r.text
    if form == "plain":
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        assert r.headers["X-Content-Type-Options"] == "nosniff"
        assert r.text.endswith("\n") and json.loads(r.text) == error
    elif form == "json":
        assert r.headers["Content-Type"] == "application/json"
        assert r.text.endswith("\n") and json.loads(r.text) == error
    else:
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        assert r.text == error + "\n"
    # Nothing was written by a refusal: bob's post is untouched.
    posts = clients[None].get(site.url("/api/posts")).json()
    assert [p for p in posts if p["id"] == bob_post][0]["likes"] == 0


# ---- the feed: what users do ----

def get_json(client, url):
    r = client.get(url)
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json", r.text
    return r.json()


def test_posts_reactions_and_deletion(site, feed):
    clients, _ = feed
    alice, bob, visitor = clients["alice"], clients["bob"], clients[None]
    content = "é" * 499 + "<"
    r = alice.post(site.url("/api/posts"), json={"content": content, "CONTENT": "ignored"})
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    assert "\\u003c" in r.text
    body = r.json()
    assert list(body) == ["post", "success"] and body["success"] is True
    post = body["post"]
    assert list(post) == ["id", "user_id", "pseudo", "avatar_svg", "content", "likes",
                          "dislikes", "created_at"]
    assert post["pseudo"] == "alice" and post["content"] == content
    assert post["avatar_svg"].startswith(avatar(36))
    assert (post["likes"], post["dislikes"]) == (0, 0)
    pid = post["id"]
    # Blanks are characters: such a post is kept as it came.
    blank = alice.post(site.url("/api/posts"), json={"content": "   "}).json()["post"]
    assert blank["content"] == "   "

    def react(client, reaction):
        r = client.post(site.url("/api/posts/react"), json={"post_id": pid.upper(),
                                                             "reaction": reaction})
        assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
        assert list(r.json()) == ["dislikes", "likes", "user_reaction"]
        return r.json()

    assert react(bob, "like") == {"dislikes": 0, "likes": 1, "user_reaction": "like"}
    assert react(alice, "like") == {"dislikes": 0, "likes": 2, "user_reaction": "like"}
    listed = {p["id"]: p for p in get_json(bob, site.url("/api/posts"))}
    assert listed[pid]["user_reaction"] == "like" and "user_reaction" not in listed[blank["id"]]
    assert all("user_reaction" not in p for p in get_json(visitor, site.url("/api/posts")))
    assert react(bob, "like") == {"dislikes": 0, "likes": 1, "user_reaction": ""}
    assert react(bob, "dislike") == {"dislikes": 1, "likes": 1, "user_reaction": "dislike"}
    assert react(bob, "like") == {"dislikes": 0, "likes": 2, "user_reaction": "like"}

    # Comments: oldest first; only their author deletes them; they go with the post.
    for who, text in [(alice, "premier"), (bob, "second"), (alice, "é" * 500)]:
        r = who.post(site.url("/api/posts/comments"), json={"post_id": pid, "content": text})
        assert r.status_code == 200 and r.json() == {"success": True}
    comments = get_json(visitor, site.url(f"/api/posts/comments?post_id={pid}"))
    assert [c["content"] for c in comments] == ["premier", "second", "é" * 500]
    assert list(comments[0]) == ["id", "post_id", "user_id", "pseudo", "avatar_svg", "content",
                                 "created_at"]
    assert comments[1]["pseudo"] == "bob" and comments[1]["avatar_svg"].startswith(avatar(24))
    assert bob.delete(site.url(f"/api/posts/comments?id={comments[0]['id']}")).status_code == 403
    r = alice.delete(site.url(f"/api/posts/comments?id={comments[0]['id']}"))
    assert r.status_code == 200 and r.json() == {"success": True}
    assert len(get_json(visitor, site.url(f"/api/posts/comments?post_id={pid}"))) == 2

    assert bob.delete(site.url(f"/api/posts?id={pid}")).status_code == 403
    r = alice.delete(site.url(f"/api/posts?id={pid}"))
    assert r.status_code == 200 and r.json() == {"success": True}
    assert pid not in [p["id"] for p in get_json(visitor, site.url("/api/posts"))]
    assert get_json(visitor, site.url(f"/api/posts/comments?post_id={pid}")) == []
    # Deleting twice is refused like someone else's post.
    assert alice.delete(site.url(f"/api/posts?id={pid}")).status_code == 403


def test_feed_lists_fifty_newest_and_comments_on_unknown_posts(site, feed):
    clients, _ = feed
    bob = clients["bob"]
    for i in range(52):
        assert bob.post(site.url("/api/posts"), json={"content": f"n{i}"}).status_code == 200
    posts = get_json(clients[None], site.url("/api/posts"))
    assert len(posts) == 50 and posts[0]["content"] == "n51" and posts[49]["content"] == "n2"
    # A comment on a post that does not exist is kept, and read back under that id.
    r = bob.post(site.url("/api/posts/comments"), json={"post_id": UNKNOWN, "content": "seul"})
    assert r.status_code == 200
    assert [c["content"] for c in get_json(bob, site.url(f"/api/posts/comments?post_id={UNKNOWN}"))] \
        == ["seul"]


def test_stored_avatars_out_of_range_draw_the_default_and_answers_stay_bounded(site, feed):
    """An account and a post stored before avatars were checked at registration: a colour of
    200 KB. What the explorer builds from them stays the size of an ordinary avatar."""
    huge = "#" + "a" * 200_000
    site.add_user("lourd", "BRV" + "d3" * 16, avatar={"body_color": huge, "bg_color": huge,
                                                     "eyes": "gros"})
    heavy = site.client("lourd")
    r = heavy.post(site.url("/api/posts"), json={"content": "léger"})
    assert r.status_code == 200 and len(r.content) < 4096
    pid = r.json()["post"]["id"]
    assert 'fill="#00e85a"' in r.json()["post"]["avatar_svg"]
    profile = get_json(feed[0][None], site.url("/api/profile/lourd"))
    assert 'fill="#1a2a1e"' in profile["avatar_svg"] and len(profile["avatar_svg"]) < 2048
    assert len(heavy.get(site.url("/wallet/dashboard")).content) < 200_000

    # A snapshot of 1 MB stored with a post and a comment is drawn anew as the default.
    r = heavy.post(site.url("/api/posts/comments"), json={"post_id": pid, "content": "c"})
    assert r.status_code == 200
    site.set_snapshots("lourd", "<svg>" + "x" * 1_000_000 + "</svg>")
    post = next(p for p in get_json(heavy, site.url("/api/posts")) if p["id"] == pid)
    assert post["avatar_svg"].startswith(avatar(36)) and len(post["avatar_svg"]) < 2048
    [comment] = get_json(heavy, site.url(f"/api/posts/comments?post_id={pid}"))
    assert comment["avatar_svg"].startswith(avatar(24)) and len(comment["avatar_svg"]) < 2048

    # A thread lists its 200 newest comments, oldest first.
    for i in range(204):
        r = heavy.post(site.url("/api/posts/comments"), json={"post_id": pid, "content": f"n{i}"})
        assert r.status_code == 200
    comments = get_json(heavy, site.url(f"/api/posts/comments?post_id={pid}"))
    assert [c["content"] for c in comments] == [f"n{i}" for i in range(4, 204)]


def test_news_counters(site, feed):
    clients, _ = feed
    url = f"https://news.example/{site.backend}/article?id=1&x=<b>"
    answers = [clients[who].post(site.url("/api/news/react"), json={"url": url, "reaction": r})
               for who, r in [("alice", "like"), ("alice", "like"), ("bob", "dislike")]]
    assert all(a.status_code == 200 and a.headers["Content-Type"] == "application/json"
               for a in answers)
    got = [a.json() for a in answers]
    assert list(got[0]) == ["id", "article_url", "likes", "dislikes"]
    assert [(g["likes"], g["dislikes"]) for g in got] == [(1, 0), (2, 0), (2, 1)]
    assert got[0]["article_url"] == url and len({g["id"] for g in got}) == 1


# ---- leaderboard, profiles, activity ----

def test_leaderboard_lists_the_ten_best_registered_miners(site):
    rows = get_json(requests, site.url("/api/leaderboard?x=1"))
    assert len(rows) == 10
    assert all(list(r) == ["pseudo", "blocks", "balance", "avatar_svg"] for r in rows)
    # m10 has three blocks, m1..m9 two (m1..m3 one more among the recent ones); m0 (one block),
    # the unregistered miner (six), "" and "genesis" never appear.
    by = {r["pseudo"]: r for r in rows}
    assert set(by) == {f"m{i}" for i in range(1, 11)}
    expected = {f"m{i}": 2 for i in range(4, 10)} | {"m1": 3, "m2": 3, "m3": 3, "m10": 3}
    assert {p: r["blocks"] for p, r in by.items()} == expected
    assert [r["blocks"] for r in rows] == sorted((r["blocks"] for r in rows), reverse=True)
    assert all(r["balance"] == 11 * r["blocks"] for r in rows)
    assert all(r["avatar_svg"].startswith(avatar(28)) for r in rows)
    # Asked again, it answers the same (from its caches).
    again = get_json(requests, site.url("/api/leaderboard"))
    assert sorted(map(json.dumps, again)) == sorted(map(json.dumps, rows))


def test_profiles_badges_and_days(site):
    def profile(pseudo):
        r = requests.get(site.url("/api/profile/" + requests.utils.quote(pseudo, safe="")), timeout=30)
        assert r.headers["Content-Type"] == "application/json"
        return r

    p = profile("m0").json()
    assert list(p) == ["pseudo", "address", "avatar_svg", "blocks_mined", "balance",
                       "days_active", "since", "badges"]
    created = datetime.datetime.now(UTC) - datetime.timedelta(days=400)
    assert p["pseudo"] == "m0" and p["address"] == addr(0) and p["avatar_svg"].startswith(avatar(60))
    assert (p["blocks_mined"], p["balance"], p["days_active"]) == (1, 11, 400)
    assert p["since"] == created.strftime("%b %Y")
    assert p["badges"] == ["Premier bloc", "1 mois", "1 an"]
    cases = [  # pseudo, blocks, days, badges
        ("m1", 3, 29, ["Premier bloc"]),
        ("m2", 3, 30, ["Premier bloc", "1 mois"]),
        ("alice", 0, 0, None),
    ]
    for pseudo, blocks, days, badges in cases:
        got = profile(pseudo).json()
        assert (got["blocks_mined"], got["days_active"], got["badges"]) == (blocks, days, badges)
    # A pseudo with an apostrophe, a slash and markup, URI-encoded; anything after a further "/"
    # is ignored.
    odd = profile("l'ami/du <b>")
    assert odd.status_code == 200 and "\\u003cb\\u003e" in odd.text
    assert requests.get(site.url("/api/profile/m0/extra"), timeout=30).json()["pseudo"] == "m0"
    for path in ["/api/profile/", "/api/profile/nobody", "/api/profile/M0"]:
        r = requests.get(site.url(path), timeout=30)
        assert (r.status_code, r.json()) == (404, {"error": "Utilisateur introuvable"}), path
    assert "email" not in p and "password_hash" not in p


def test_genesis_only_chain(tmp_path):
    s = Site(tmp_path, "sqlite", [dict(GENESIS)])
    try:
        for path in ["/api/leaderboard", "/api/activity"]:
            r = requests.get(s.url(path), timeout=30)
            assert (r.status_code, r.text) == (200, "null\n")
    finally:
        s.stop()


@pytest.mark.parametrize("backend", ["sqlite", "mongo"])
def test_new_blocks_and_accounts_show_at_once(tmp_path, backend):
    """The figures follow a block mined in the browser, and the names an account registered
    after the leaderboard was first asked for."""
    blocks = [dict(GENESIS)]
    blocks.append(make_block(blocks[-1], "", 1, txs=[], timestamp=GENESIS["Timestamp"] + 60))
    s = Site(tmp_path, backend, blocks)
    try:
        assert requests.get(s.url("/api/leaderboard"), timeout=30).text == "null\n"
        key = keys.Key()
        miner = key.address
        offer = requests.get(s.url("/api/mine/submit"), timeout=30).json()
        assert offer["difficulty"] == 1
        nonce, h = mine_fields(2, NOW, ["wasm-browser-mine"], offer["last_hash"], miner, 1)
        r = requests.post(s.url("/api/mine/submit"), timeout=60, json={
            "index": 2, "timestamp": NOW, "previousHash": offer["last_hash"], "hash": h,
            "nonce": nonce, "minerAddress": miner, "difficulty": 1})
        assert r.status_code == 200, r.text
        assert requests.get(s.url("/api/leaderboard"), timeout=30).text == "null\n"
        items = requests.get(s.url("/api/activity"), timeout=30).json()
        assert [i["text"] for i in items] == [f"Bloc #2 trouvé par {miner[:16]}... (+11 BRV)",
                                              "Bloc #1 trouvé par  (+11 BRV)"]
        client = s.client()
        r = client.post(s.url("/api/auth/register"), json={
            "email": "neuf@example.test", "password": "motdepasse", "pseudo": "neuf",
            "avatar": {"eyes": "gros"}, **keys.proof(s.base, key, dict(client.headers))})
        assert r.status_code == 200, r.text
        rows = requests.get(s.url("/api/leaderboard"), timeout=30).json()
        assert [(r["pseudo"], r["blocks"], r["balance"]) for r in rows] == [("neuf", 1, 11)]
        items = requests.get(s.url("/api/activity"), timeout=30).json()
        assert items[0]["text"] == "Bloc #2 trouvé par @neuf (+11 BRV)"
        profile = requests.get(s.url("/api/profile/neuf"), timeout=30).json()
        assert (profile["blocks_mined"], profile["balance"], profile["badges"]) == \
            (1, 11, ["Premier bloc"])
    finally:
        s.stop()
