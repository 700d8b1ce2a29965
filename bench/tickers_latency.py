"""Latency of /api/tickers through the real explorer, its cache filled by the local market
fakes (30 coins through a 2,000-item first fill), while the stream applies a 2,000-item message
every 100 ms (ten times the exchange's rate).

    BRV_BIN=build/brimvale /usr/bin/python3 bench/tickers_latency.py"""
import json
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from support.market_fakes import MarketFakes  # noqa: E402
from support.program import Explorer  # noqa: E402

SYMBOLS = ["BTC", "ETH", "BNB", "SOL", "XRP", "ADA", "DOGE", "DOT", "AVAX", "LINK", "UNI", "LTC",
           "BCH", "XLM", "ATOM", "ALGO", "VET", "FIL", "THETA", "EOS", "TRX", "XMR", "ETC", "NEO",
           "HBAR", "MATIC", "SHIB", "TON", "APT", "ARB"]


def batch(rest, n=2000):
    pairs = [s + "USDT" for s in SYMBOLS] + [f"X{i}BTC" for i in range(n - len(SYMBOLS) - 1)]
    keys = ("symbol", "lastPrice", "priceChangePercent", "highPrice", "lowPrice", "quoteVolume") \
        if rest else ("s", "c", "P", "h", "l", "q")
    items = [dict(zip(keys, ("EURUSDT", "1.08", "0", "1", "1", "1")))]
    for i, p in enumerate(pairs):
        items.append(dict(zip(keys, (p, f"{100 + i}.5", "1.5", "120", "90", f"{1000 * i}"))))
    return json.dumps(items)


def main():
    with tempfile.TemporaryDirectory() as work, MarketFakes(work) as fakes:
        fakes.set_route("/api/v3/ticker/24hr", 200, batch(True))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("EXPLORER", "MONGODB"))}
        env.update(fakes.env())
        ex = Explorer(work, env)
        try:
            s = requests.Session()
            url = ex.url("/api/tickers")
            deadline = time.time() + 30
            while len(s.get(url).json()) < 30:
                assert time.time() < deadline, ex.output()
                time.sleep(0.05)
            fakes.wait_stream_clients()
            stop = threading.Event()
            msg = batch(False)

            def pump():
                while not stop.wait(0.1):
                    fakes.send(msg)
            threading.Thread(target=pump, daemon=True).start()
            lat = []
            for _ in range(1000):
                t = time.perf_counter()
                assert len(s.get(url).json()) == 30
                lat.append((time.perf_counter() - t) * 1000)
            stop.set()
            lat.sort()
            print(f"/api/tickers (30 coins, stream every 100 ms): median={statistics.median(lat):.3f}ms "
                  f"p95={lat[949]:.3f}ms p99={lat[989]:.3f}ms")
        finally:
            ex.stop()


if __name__ == "__main__":
    main()
