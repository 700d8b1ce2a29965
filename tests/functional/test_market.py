"""Market data through the real explorer, against local stand-ins for the exchange (REST and
stream over TLS), CoinGecko and the news API: first fill, fallback, stream, charts, news."""
import json
import os
import socket
import time

import pytest
import requests

from support.market_fakes import MarketFakes
from support.ports import free_port
from support.program import Explorer
from support.wait import wait_until


@pytest.fixture
def fakes(tmp_path):
    with MarketFakes(tmp_path) as f:
        yield f


def start_explorer(workdir, env):
    full = {k: v for k, v in os.environ.items()
            if not k.startswith(("MONGODB", "EXPLORER", "BINANCE", "COINGECKO", "NEWS_API",
                                 "ICON_BASE", "MARKET_"))}
    full.update(TZ="UTC", ICON_BASE_URL="https://icons.example")
    full.update(env)
    return Explorer(workdir, full, ready_timeout=60)


@pytest.fixture
def explorer(tmp_path):
    started = []

    def make(env):
        e = start_explorer(tmp_path, env)
        started.append(e)
        return e
    yield make
    for e in started:
        e.stop()


def log_lines(e, tag=("[Binance]", "[CoinGecko]", "[Market]")):
    return [l for l in e.output().splitlines() if l.startswith(tag)]


def tickers(e):
    r = requests.get(e.url("/api/tickers"), timeout=5)
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    assert r.text.endswith("\n")
    return r.json()


def enriched(e):
    return wait_until(lambda: (t := tickers(e)) and all(x["Rank"] > 0 for x in t) and t,
                      timeout=20, what="enrichment")


def test_first_fill_stream_and_enrichment(fakes, explorer):
    e = explorer(fakes.env())
    rows = enriched(e)
    by = {t["Symbol"]: t for t in rows}
    assert sorted(by) == ["BTC", "DOGE", "ETH", "SHIB", "SOL", "XRP"]
    eth = by["ETH"]
    # Prices in EUR with the batch's EURUSDT rate (1.2); change and volume as received.
    assert eth["Price"] == pytest.approx(2500)
    assert eth["High24h"] == pytest.approx(3300 / 1.2) and eth["Change24h"] == pytest.approx(-1.5)
    assert eth["Volume24h"] == 2000
    # Enrichment: CoinGecko's name, logo, market cap and rank; listed by rank.
    assert eth["Name"] == "Ethereum (CG)" and eth["Logo"] == "https://img.example/ethereum.png"
    assert [t["Rank"] for t in rows] == [1, 2, 3, 4, 5, 6]
    assert list(eth) == ["Symbol", "Name", "Price", "Change24h", "High24h", "Low24h",
                         "Volume24h", "MarketCap", "Rank", "Logo", "CgID"]
    assert log_lines(e)[:2] == ["[Binance] Chargement HTTP initial...",
                                "[Market] Cache alimenté : 6 cryptos"]
    # Enrichment asked for the top 50 in euros.
    assert fakes.seen("/api/v3/coins/markets")[-1][2] == (
        "vs_currency=eur&order=market_cap_desc&per_page=50&page=1&sparkline=false")

    # The stream updates prices (stored rate 1.2) and keeps the enrichment's fields, twice.
    fakes.wait_stream_clients()
    def eth_at(price):
        eth = {t["Symbol"]: t for t in tickers(e)}["ETH"]
        return eth if eth["Price"] == pytest.approx(price) else None
    for price in ("3600", "4800"):
        fakes.send(json.dumps([{"s": "ETHUSDT", "c": price, "P": "1.0", "h": price,
                                "l": "1", "q": "9"}]))
        eth = wait_until(lambda: eth_at(float(price) / 1.2), timeout=20, what="stream update")
        assert eth["Rank"] == 2 and eth["Name"] == "Ethereum (CG)" and eth["Volume24h"] == 9
    # Hostile frames change nothing and keep the connection: binary, junk, wrong types.
    fakes.send(b"\x00\x01binary")
    fakes.send("not json")
    fakes.send(json.dumps([{"s": "ETHUSDT", "c": 1}]))
    fakes.send(json.dumps([{"s": "ETHUSDT", "c": "-5"}, {"s": "BTCUSDT", "c": "12000"}]))
    wait_until(lambda: next(t for t in tickers(e) if t["Symbol"] == "BTC")["Price"]
               == pytest.approx(10000), timeout=20, what="BTC update")
    assert next(t for t in tickers(e) if t["Symbol"] == "ETH")["Price"] == pytest.approx(4000)
    assert fakes.stream_connections == 1

    # The exchange closes the stream: logged, then a reconnection after 5 s.
    fakes.drop_stream()
    wait_until(lambda: "[Binance] Reconnexion dans 5s (tentative 1)..." in e.output(),
               timeout=20, what="reconnection line")
    lines = log_lines(e, ("[Binance]",))
    assert any(l.startswith("[Binance] Erreur lecture WebSocket: ") for l in lines)
    wait_until(lambda: fakes.stream_connections == 2, timeout=15, what="second connection")
    assert lines[1:3] == ["[Binance] Connexion WebSocket...",
                          "[Binance] WebSocket connecté — flux temps réel actif"]


@pytest.mark.parametrize("binance, first_line", [
    ("down", "[Binance] Erreur HTTP: "),
    ((503, "{}"), "[Binance] HTTP status 503 — fallback CoinGecko"),
    ((200, '{"code":0}'), "[Binance] Erreur parse HTTP: "),
])
def test_fallback_to_coingecko_when_the_exchange_fails(fakes, explorer, binance, first_line):
    env = fakes.env()
    if binance == "down":
        env["BINANCE_API_URL"] = f"https://127.0.0.1:{free_port()}"
    else:
        fakes.set_route("/api/v3/ticker/24hr", *binance)
    e = explorer(env)
    wait_until(lambda: "[Market] Cache alimenté (CoinGecko) : 6 cryptos" in e.output(),
               timeout=20, what="fallback fill")
    lines = log_lines(e)
    assert lines[0] == "[Binance] Chargement HTTP initial..."
    assert lines[1].startswith(first_line)
    assert lines[2:4] == ["[CoinGecko] Fallback prix initial...",
                          "[Market] Cache alimenté (CoinGecko) : 6 cryptos"]
    btc = next(t for t in tickers(e) if t["Symbol"] == "BTC")
    assert btc["Price"] == pytest.approx(64800 / 1.25) and btc["CgID"] == "bitcoin"
    assert fakes.seen("/api/v3/coins/markets")[0][2] == (
        "vs_currency=eur&order=market_cap_desc&per_page=100&page=1&sparkline=false")


def test_both_first_fills_failing_leave_the_cache_empty_until_the_stream(fakes, explorer):
    fakes.set_route("/api/v3/ticker/24hr", 500, "oops")
    fakes.set_route("/api/v3/coins/markets", 429, '{"status":{"error_code":429}}')
    e = explorer(fakes.env())
    wait_until(lambda: "[CoinGecko] Rate limit (429) — cache reste vide" in e.output(),
               timeout=20, what="429 line")
    assert tickers(e) == []
    fakes.wait_stream_clients()
    fakes.send(json.dumps([{"s": "SOLUSDT", "c": "108", "P": "1", "h": "1", "l": "1", "q": "1"}]))
    sol = wait_until(lambda: tickers(e), timeout=20, what="stream fill")[0]
    assert sol["Price"] == pytest.approx(100)  # no rate ever seen: 1.08
    assert sol["Logo"] == ("https://icons.example/gh/spothq/cryptocurrency-icons@master/32/color/"
                           "sol.png")


def test_start_never_waits_for_a_silent_service(explorer, tmp_path):
    # A service that accepts connections and never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    url = f"https://127.0.0.1:{silent.getsockname()[1]}"
    try:
        t0 = time.time()
        e = explorer({"BINANCE_API_URL": url, "COINGECKO_API_URL": url, "NEWS_API_URL": url,
                      "BINANCE_WS_URL": url.replace("https", "wss"), "MARKET_FEEDS": "on"})
        assert tickers(e) == []
        assert time.time() - t0 < 5
        assert "[Explorer] Démarré sur" in e.output()
        # The request's own time-out ends the wait, and the fallback follows.
        wait_until(lambda: "[Binance] Erreur HTTP: " in e.output(), timeout=30,
                   what="request time-out")
    finally:
        silent.close()


def test_untrusted_certificate_is_refused(fakes, explorer, tmp_path):
    env = fakes.env()
    del env["MARKET_CA_FILE"]
    e = explorer(env)
    wait_until(lambda: "[CoinGecko] Erreur fallback: " in e.output(), timeout=20,
               what="TLS refusal")
    wait_until(lambda: "[Binance] Erreur WebSocket: " in e.output(), timeout=20,
               what="stream TLS refusal")
    assert tickers(e) == []


def test_feeds_off_contacts_nothing(fakes, explorer):
    env = fakes.env()
    env["MARKET_FEEDS"] = "off"
    e = explorer(env)
    assert tickers(e) == []
    assert requests.get(e.url("/api/chart?id=bitcoin&interval=1h"), timeout=5).status_code == 500
    news = requests.get(e.url("/api/news"), timeout=5)
    assert news.status_code == 500 and news.json() == {"error": "Erreur API news"}
    time.sleep(0.5)  # give a wrongly started feed the chance to show itself
    assert fakes.seen() == [] and fakes.stream_connections == 0
    assert log_lines(e) == []


CHART_CASES = [
    # interval, path on the fake, expected query
    ("1h", "/api/v3/klines", "symbol=BTCUSDT&interval=1m&limit=60"),
    ("4h", "/api/v3/klines", "symbol=BTCUSDT&interval=5m&limit=48"),
    ("1d", "/api/v3/klines", "symbol=BTCUSDT&interval=15m&limit=96"),
    ("7d", "/api/v3/klines", "symbol=BTCUSDT&interval=1h&limit=168"),
    ("30d", "/api/v3/coins/bitcoin/market_chart", "vs_currency=eur&days=30"),
    ("90d", "/api/v3/coins/bitcoin/market_chart", "vs_currency=eur&days=90"),
    ("1y", "/api/v3/coins/bitcoin/market_chart", "vs_currency=eur&days=365"),
    # Outside the table: the 30-day chart, from the entry the 30d row stored.
    ("1H", "/api/v3/coins/bitcoin/market_chart", None),
]


def test_charts_every_period_then_from_cache(fakes, explorer):
    fakes.set_route("/api/v3/ticker/24hr", 500, "")  # keep the rate unknown: 1.08
    e = explorer(fakes.env())
    for interval, path, query in CHART_CASES:
        before = len(fakes.seen(path))
        for _ in range(2):  # the second is answered from the cache
            r = requests.get(e.url(f"/api/chart?id=bitcoin&interval={interval}"), timeout=10)
            assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
        seen = fakes.seen(path)
        assert len(seen) == before + (query is not None), interval
        assert query is None or seen[-1][2] == query, interval
        prices = r.json()["prices"]
        if path == "/api/v3/klines":
            assert len(prices) == int(query.rsplit("=", 1)[1])
            assert prices[0] == [1700000000000, pytest.approx(100)]  # 108 USDT / 1.08
        else:
            assert prices[0] == [1700000000000, 100.0]


def test_chart_ids_errors_and_rate_limit(fakes, explorer):
    e = explorer(fakes.env())
    get = lambda q: requests.get(e.url("/api/chart" + q), timeout=10)
    # A coin sent by its lower-case symbol: its upper case is the pair.
    assert get("?id=doge&interval=1h").status_code == 200
    assert fakes.seen("/api/v3/klines")[-1][1]["symbol"] == "DOGEUSDT"
    r = get("?interval=1h")
    assert r.status_code == 400 and r.json() == {"error": "id manquant"}
    # The exchange's error object with nothing cached: 500.
    fakes.set_route("/api/v3/klines", 400, json.dumps({"code": -1121, "msg": "Invalid symbol."}))
    r = get("?id=solana&interval=4h")
    assert r.status_code == 500 and r.json() == {"error": "Erreur API"}
    # CoinGecko's 429 with nothing cached: the exact body, no line end.
    fakes.set_route("/api/v3/coins/ethereum/market_chart", 429, "{}")
    r = get("?id=ethereum&interval=1y")
    assert r.status_code == 429 and r.headers["Content-Type"] == "application/json"
    assert r.text == '{"error":"rate_limit","retry_after":60}'
    # An answer without prices is served (and cached) as null.
    fakes.set_route("/api/v3/coins/cardano/market_chart", 404, '{"error":"coin not found"}')
    assert get("?id=cardano&interval=30d").json() == {"prices": None}


def test_only_the_market_list_reaches_the_outside(fakes, explorer):
    """2,500 made-up chart ids, and 2,500 made-up intervals of one coin: no outside request for
    the ids, one for the intervals."""
    e = explorer(fakes.env())
    s = requests.Session()

    def chart_fetches():
        return len([r for r in fakes.seen() if r[0].endswith("/market_chart")
                    or r[0] == "/api/v3/klines"])
    before = chart_fetches()
    for i in range(2500):
        interval = ("1h", "30d", "1y")[i % 3]
        r = s.get(e.url(f"/api/chart?id=coin{i}&interval={interval}"), timeout=10)
        assert r.status_code == 404 and r.json() == {"error": "Crypto inconnue"}
    for case in ["BITCOIN", "Bitcoin", "btc ", "bitcoin%00", "tether"]:
        assert s.get(e.url(f"/api/chart?id={case}&interval=30d"), timeout=10).status_code == 404
    assert chart_fetches() == before
    for i in range(2500):
        r = s.get(e.url(f"/api/chart?id=bitcoin&interval=x{i}"), timeout=10)
        assert r.status_code == 200
    assert len(fakes.seen("/api/v3/coins/bitcoin/market_chart")) == 1
    for coin in ("bitcoin", "btc", "ethereum", "dogecoin"):
        assert s.get(e.url(f"/api/chart?id={coin}&interval=1y"), timeout=10).status_code == 200


def test_news_relayed_byte_for_byte_and_cached(fakes, explorer):
    e = explorer(fakes.env())
    first = requests.get(e.url("/api/news?x=1"), timeout=10)
    second = requests.post(e.url("/api/news"), timeout=10)
    assert first.status_code == second.status_code == 200
    assert first.headers["Content-Type"] == "application/json"
    assert first.text == second.text == json.dumps(
        {"Type": 100, "Data": [{"title": "Bitcoin <monte>", "url": "https://news.example/1"}]})
    seen = fakes.seen("/data/v2/news/")
    assert len(seen) == 1 and seen[0][2] == "lang=EN&sortOrder=latest"


def test_news_down_from_the_start(explorer):
    e = explorer({"NEWS_API_URL": f"http://127.0.0.1:{free_port()}", "MARKET_FEEDS": "on",
                  "BINANCE_API_URL": f"http://127.0.0.1:{free_port()}",
                  "COINGECKO_API_URL": f"http://127.0.0.1:{free_port()}",
                  "BINANCE_WS_URL": f"ws://127.0.0.1:{free_port()}"})
    for _ in range(2):
        r = requests.get(e.url("/api/news"), timeout=10)
        assert r.status_code == 500 and r.json() == {"error": "Erreur API news"}
