"""The chain pages of the real explorer: home, block, address and search, over a 25-block chain
with an account that owns one miner address."""
from html import unescape as html_unescape
import re

import pytest
import requests

from support.chain import build_chain, chain_file
from support.pages import page_data
from support.program import Explorer
from support.store import insert_user

MINER = "BRV" + "a1" * 16           # owned by @miner42
OTHER = "BRV" + "b2" * 16           # no account
IDLE = "BRV" + "c3" * 16            # owned by @idle, never mined
HOSTILE = "BRV<img src=x onerror=alert(1)>"
PSEUDO = "miner42'\"<x>"            # a pseudo that needs escaping in every context


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    work = tmp_path_factory.mktemp("pages")
    specs = []
    for i in range(1, 25):
        miner = MINER if i % 3 == 0 else (HOSTILE if i == 7 else OTHER)
        txs = ["<script>alert(1)</script>->" + OTHER + ":5BRV:fee1:treasury0"] if i == 5 else []
        specs.append((miner, txs))
    blocks = build_chain(specs)
    (work / "brimvale_chain.json").write_text(chain_file(blocks))
    ex = Explorer(work)
    insert_user(work, PSEUDO, MINER)
    insert_user(work, "idle", IDLE)
    ex.blocks = blocks
    try:
        yield ex
    finally:
        ex.stop()


def get(site, path, **kw):
    return requests.get(site.url(path), allow_redirects=False, timeout=30, **kw)


def main_of(html):
    return html[html.index("<main>"):html.index("</main>")]


def error_page(r):
    """The message of a chain page that could not be shown, checked to stand inside the layout
    with the viewport and a search box."""
    assert r.status_code == 404 and r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert '<meta name="viewport"' in r.text and "<title>Introuvable — Brimvale</title>" in r.text
    main = main_of(r.text)
    assert '<form class="search-form notfound-search" action="/search"' in main
    return re.search(r'<h1 class="notfound-title">(.*?)</h1>', main).group(1)


def test_home_shows_the_figures_and_the_ten_latest_blocks_newest_first(site):
    r = get(site, "/")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    html = r.text
    assert "<title>Explorer — Brimvale</title>" in html
    # Every page has a summary for search engines, the page's title in front.
    for path, start in [("/", "Explorer — "), ("/block/3", "Bloc #3 — "), ("/mine", "Minez des BRV"),
                        ("/wallet", "Wallet — Connexion — ")]:
        summary = re.search(r'<meta name="description" content="([^"]+)">', get(site, path).text)
        assert summary and html_unescape(summary.group(1)).startswith(start), path
    assert 'id="live-blocks">25<' in html
    assert ">275 <span class=\"stat-unit\">BRV</span>" in html  # 25 blocks of 11
    assert "99 000 000" in html and "0.1%" in html
    last = site.blocks[-1]
    assert "15/03/2025 01:17<" in html  # long form of the tip's time (UTC)
    assert 'id="bp-next">#25<' in html and 'id="bp-diff">0<' in html
    assert page_data(html, "home-data") == {"lastIndex": 24, "lastTimestamp": last["Timestamp"]}
    for element in ("bp-fill", "bp-time", "activity-feed", "leaderboard", "posts-feed",
                    "comments-modal", "comments-list", "cwp-chart"):
        assert f'id="{element}"' in html, element
    assert "Calcul en cours..." in html

    body = html[html.index("<tbody>"):html.index("</tbody>")]
    assert re.findall(r'class="badge">#(\d+)<', body) == [str(i) for i in range(24, 14, -1)]
    assert "onclick" not in body  # the page's script follows the rows' clicks
    # Real links for the keyboard and new tabs: the block number and the miner.
    assert '<a href="/block/24" class="badge">#24</a>' in body
    assert f'<a href="/address/{MINER}">@miner42&#39;&#34;&lt;x&gt;</a>' in body
    row24 = body[:body.index("</tr>")]
    assert "@miner42&#39;&#34;&lt;x&gt;" in row24           # block 24 mined by the account
    assert f"{site.blocks[24]['Hash'][:16]}..." in row24
    assert "15/03 01:17" in row24 and "11 BRV" in row24
    row23 = body.split("</tr>")[1]
    assert f'<a href="/address/{OTHER}">{OTHER[:16]}...</a>' in row23


def test_unknown_paths_under_the_root_are_404(site):
    assert error_page(get(site, "/nothing/here")) == "Page introuvable"


def test_block_page_navigation_confirmations_and_miner(site):
    html = get(site, "/block/18").text
    assert "<title>Bloc #18 — Brimvale</title>" in html
    assert '<a class="navbtn" href="/block/17">← Bloc #17</a> <a class="navbtn" href="/block/19">Bloc #19 →</a>' in html
    assert '<span class="green fw6">6 confirmations — transaction finale</span>' in html
    b = site.blocks[18]
    assert b["Hash"] in html and b["PreviousHash"] in html
    assert "15/03/2025 01:11:20" in html
    # Block 18 is mined by the account: a pop-up link with the pseudo as a JSON string escaped
    # for the attribute, then the address.
    assert ('data-pseudo="&#34;miner42&#39;\\&#34;\\u003cx\\u003e&#34;">'
            "@miner42&#39;&#34;&lt;x&gt;</a>") in html
    assert f'href="/address/{MINER}">({MINER})</a>' in html
    assert f'<a class="mono muted wrap" href="/block/17">{b["PreviousHash"]}</a>' in html
    assert "Transactions (0)" in html

    html19 = get(site, "/block/19").text
    assert '<span class="muted">5 confirmation(s)</span>' in html19
    tip = get(site, "/block/24").text
    assert '<span class="muted">0 confirmation(s)</span>' in tip
    assert "Bloc #25 →" not in tip and "← Bloc #23" in tip
    first = get(site, "/block/0").text
    assert "←" not in main_of(first) and "Bloc #1 →" in first and ">genesis<" in first


def test_block_page_escapes_chain_texts(site):
    html = main_of(get(site, "/block/5").text)
    assert "Transactions (1)" in html
    assert "&lt;script&gt;alert(1)&lt;/script&gt;-&gt;" in html and "<script>alert" not in html
    html7 = main_of(get(site, "/block/7").text)
    assert "BRV&lt;img src=x onerror=alert(1)&gt;" in html7 and "<img" not in html7


@pytest.mark.parametrize("path", ["/block/abc", "/block/-1", "/block/25", "/block/",
                                  "/block/99999999999999999999"])
def test_block_page_refusals(site, path):
    assert error_page(get(site, path)) == "Bloc introuvable"


def test_block_page_ignores_further_pieces(site):
    r = get(site, "/block/5/x")
    assert r.status_code == 200 and "<title>Bloc #5 — Brimvale</title>" in r.text


def test_address_page_of_a_miner_with_an_account(site):
    html = get(site, "/address/" + MINER).text
    assert "<title>Adresse — Brimvale</title>" in html
    assert f'<span class="mono green wrap">{MINER}</span>' in html
    assert ">Pseudo<" in html and "@miner42&#39;&#34;&lt;x&gt;</a>" in html
    assert '<span class="big green">88 BRV</span>' in html  # blocks 3, 6, ..., 24
    body = html[html.index("<tbody>"):html.index("</tbody>")]
    assert re.findall(r'class="badge">#(\d+)<', body) == [str(i) for i in range(3, 25, 3)]
    assert "15/03/2025 00:56:20" in body


def test_address_page_of_an_account_that_never_mined_and_of_an_unknown_address(site):
    html = get(site, "/address/" + IDLE).text
    assert "@idle</a>" in html and '<span class="big green">0 BRV</span>' in html
    assert 'class="badge"' not in main_of(html)
    html = get(site, "/address/nobody").text
    assert ">Pseudo<" not in html and '<span class="big green">0 BRV</span>' in html


def test_address_page_escapes_the_address(site):
    r = get(site, "/address/BRV%3Cimg%20src=x%20onerror=alert(1)%3E")
    html = main_of(r.text)
    assert "BRV&lt;img src=x onerror=alert(1)&gt;" in html and "<img" not in html
    assert '<span class="big green">11 BRV</span>' in html


@pytest.mark.parametrize("query,location", [
    ("", "/"),
    ("   ", "/"),
    (" 12 ", "/block/12"),
    ("+7", "/block/7"),
    ("-3", "/block/-3"),
    ("BRV", "/address/BRV"),
    ("BRVxyz", "/address/BRVxyz"),
    ("@miner42'\"<x>", "/address/" + MINER),
    ("BRV a?b#c", "/address/BRV%20a%3Fb%23c"),
    ("#14", "/block/14"),
    ("@MINER42'\"<X>", "/address/" + MINER),
    ("@IDLE", "/address/" + IDLE),
])
def test_search_redirects(site, query, location):
    r = get(site, "/search", params={"q": query})
    assert r.status_code == 302
    assert r.headers["Location"] == location


def test_search_by_hash_and_without_result(site):
    r = get(site, "/search", params={"q": site.blocks[9]["Hash"]})
    assert (r.status_code, r.headers["Location"]) == (302, "/block/9")
    # As users copy it: in upper case, or the 16 digits the home page shows, with their "...".
    h = site.blocks[9]["Hash"]
    for q in (h.upper(), h[:16], h[:16].upper() + "...", h[:40]):
        r = get(site, "/search", params={"q": q})
        assert (r.status_code, r.headers.get("Location")) == (302, "/block/9"), q
    for q in (h[:15], "@nobody", "#x", "<b>"):
        r = get(site, "/search", params={"q": q})
        assert error_page(r) == "Aucun résultat pour: " + q.replace("<", "&lt;").replace(">", "&gt;"), q
    # A redirect to a negative block ends on the block page's refusal.
    r = requests.get(site.url("/search"), params={"q": "-3"}, timeout=30)
    assert error_page(r) == "Bloc introuvable"


def test_search_for_an_account_address_reaches_its_page(site):
    # With "@", in any letter case, or the bare pseudo when it names nothing else.
    for q in ("@idle", "@IDLE", "idle", "Idle"):
        r = requests.get(site.url("/search"), params={"q": q}, timeout=30)
        assert r.status_code == 200 and f">{IDLE}<" in r.text, q
    r = requests.get(site.url("/search"), params={"q": "personne"}, timeout=30)
    assert r.status_code == 404
