"""Local stand-ins for the market's outside services, speaking their protocols over TLS with a
test CA: one HTTPS server for the exchange's REST paths, CoinGecko's and the news API, and one
WebSocket server for the exchange's ticker stream.

In-process: `with MarketFakes(tmpdir) as fakes: ...` then `fakes.env()` for the explorer.
Standalone (browser tests): `market_fakes.py DIR [--plain]` prints one JSON line with the settings and the
control URL, then serves until killed. Control over HTTP on the REST server:
  POST /_control/route   {"path": ..., "status": ..., "body": ...}  fixed answer for a path
  POST /_control/send    {"message": ...}                         to every stream client
  GET  /_control/requests                                          the requests seen so far
"""
import asyncio
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

import websockets

COINS = [
    # symbol, CoinGecko id, name, USDT price
    ("BTC", "bitcoin", "Bitcoin", 64800.0),
    ("ETH", "ethereum", "Ethereum", 3000.0),
    ("SOL", "solana", "Solana", 150.0),
    ("XRP", "ripple", "XRP", 0.54),
    ("DOGE", "dogecoin", "Dogecoin", 0.1296),
    ("SHIB", "shiba-inu", "Shiba Inu", 0.00002),
]


def make_test_ca(directory):
    """A CA and a server certificate for 127.0.0.1 and localhost; returns (ca, cert, key)."""
    d = Path(directory)
    ca_key, ca, key, csr, cert = (d / n for n in ("ca.key", "ca.pem", "srv.key", "srv.csr",
                                                  "srv.pem"))
    ext = d / "srv.ext"
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                   "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", str(ca_key), "-out", str(ca), "-days", "2", "-subj", "/CN=Brimvale test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", str(key), "-out", str(csr), "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key),
        "-CAcreateserial", "-out", str(cert), "-days", "2", "-extfile", str(ext))
    return str(ca), str(cert), str(key)


def binance_rest_body(eur_rate=1.2, coins=COINS):
    items = [{"symbol": "EURUSDT", "lastPrice": str(eur_rate), "priceChangePercent": "0.1",
              "highPrice": "1.3", "lowPrice": "1.1", "quoteVolume": "5"}]
    for i, (sym, _, _, price) in enumerate(coins):
        items.append({"symbol": sym + "USDT", "lastPrice": repr(price),
                      "priceChangePercent": f"{i - 2}.5", "highPrice": repr(price * 1.1),
                      "lowPrice": repr(price * 0.9), "quoteVolume": str(1000 * (i + 1))})
    # Pairs that are not tracked, or not against USDT.
    items += [{"symbol": "BTCBUSD", "lastPrice": "1"}, {"symbol": "BTCEUR", "lastPrice": "1"},
              {"symbol": "USDT", "lastPrice": "1"}, {"symbol": "PEPEUSDT", "lastPrice": "1"}]
    return json.dumps(items)


def coingecko_markets_body(coins=COINS, per_page=100):
    out = []
    for rank, (sym, cg, name, price) in enumerate(coins, start=1):
        eur = price / 1.25
        out.append({"id": cg, "symbol": sym.lower(), "name": name + " (CG)",
                    "image": f"https://img.example/{cg}.png", "current_price": eur,
                    "price_change_percentage_24h": 1.5, "high_24h": eur * 1.1,
                    "low_24h": eur * 0.9, "total_volume": 1e6 * rank,
                    "market_cap": 1e9 * (len(coins) - rank + 1), "market_cap_rank": rank})
    return json.dumps(out[:per_page])


def klines_body(count, close="108"):
    start = 1_700_000_000_000
    return json.dumps([[start + i * 60_000, "1", "2", "0.5", close, "10", start + i * 60_000 + 59_999]
                       for i in range(count)])


def coingecko_chart_body(days):
    start = 1_700_000_000_000
    return json.dumps({"prices": [[start + i * 86_400_000, 100.0 + i] for i in range(days)],
                       "market_caps": [], "total_volumes": []})


class MarketFakes:
    def __init__(self, workdir, tls=True):
        self.workdir = Path(workdir)
        self.tls = tls
        self.lock = threading.Lock()
        self.requests = []          # (path, query dict) of every REST request
        self.routes = {}            # path -> (status, body) fixed answers
        self.stream_clients = set()
        self.stream_connections = 0
        self.stream_refuse = False  # close the handshake with 503
        self.stream_greeting = None  # message sent to each new stream client
        self.ca = self.cert = self.key = None

    # ---- REST --------------------------------------------------------------------------

    def set_route(self, path, status, body):
        with self.lock:
            self.routes[path] = (status, body)

    def seen(self, prefix=""):
        with self.lock:
            return [r for r in self.requests if r[0].startswith(prefix)]

    def _answer(self, path, query):
        with self.lock:
            if path in self.routes:
                return self.routes[path]
        if path == "/api/v3/ticker/24hr":
            return 200, binance_rest_body()
        if path == "/api/v3/klines":
            sym = query.get("symbol", "")
            if sym == "NOPEUSDT":
                return 400, json.dumps({"code": -1121, "msg": "Invalid symbol."})
            return 200, klines_body(int(query.get("limit", "10")))
        if path == "/api/v3/coins/markets":
            return 200, coingecko_markets_body(per_page=int(query.get("per_page", "100")))
        if path.startswith("/api/v3/coins/") and path.endswith("/market_chart"):
            return 200, coingecko_chart_body(int(query.get("days", "30")))
        if path == "/data/v2/news/":
            return 200, json.dumps({"Type": 100, "Data": [
                {"title": "Bitcoin <monte>", "url": "https://news.example/1"}]})
        return 404, "{}"

    def _make_handler(self):
        fakes = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/_control/requests":
                    with fakes.lock:
                        return self._send(200, json.dumps(fakes.requests))
                query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
                with fakes.lock:
                    fakes.requests.append((url.path, query, url.query))
                self._send(*fakes._answer(url.path, query))

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                if self.path == "/_control/route":
                    fakes.set_route(body["path"], body["status"], body["body"])
                elif self.path == "/_control/send":
                    fakes.send(body["message"])
                self._send(200, "{}")

        return Handler

    # ---- Stream ------------------------------------------------------------------------

    async def _stream(self, ws, path):
        if path != "/ws/!ticker@arr":
            await ws.close(1008, "bad path")
            return
        with self.lock:
            self.stream_connections += 1
            self.stream_clients.add(ws)
            greeting = self.stream_greeting
        try:
            if greeting is not None:
                await ws.send(greeting)
            await ws.wait_closed()
        finally:
            with self.lock:
                self.stream_clients.discard(ws)

    async def _process_request(self, path, headers):
        if self.stream_refuse:
            return (503, [], b"unavailable\n")
        return None

    def send(self, message):
        """Sends a text (str) or binary (bytes) message to every stream client; returns their count."""
        with self.lock:
            clients = list(self.stream_clients)
        for ws in clients:
            asyncio.run_coroutine_threadsafe(ws.send(message), self.loop).result(5)
        return len(clients)

    def drop_stream(self):
        """Closes every stream connection from the server side."""
        with self.lock:
            clients = list(self.stream_clients)
        for ws in clients:
            asyncio.run_coroutine_threadsafe(ws.close(), self.loop).result(5)

    def wait_stream_clients(self, n=1, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if len(self.stream_clients) >= n:
                    return
            time.sleep(0.02)
        raise AssertionError("no stream client connected")

    # ---- Lifecycle ---------------------------------------------------------------------

    def start(self):
        ctx = None
        if self.tls:
            self.ca, self.cert, self.key = make_test_ca(self.workdir)
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(self.cert, self.key)
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._make_handler())
        self.http.daemon_threads = True
        if ctx:
            self.http.socket = ctx.wrap_socket(self.http.socket, server_side=True)
        self.http_port = self.http.server_address[1]
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def serve():
            self.ws_server = await websockets.serve(
                self._stream, "127.0.0.1", 0, ssl=ctx, process_request=self._process_request,
                max_size=None)
            self.ws_port = self.ws_server.sockets[0].getsockname()[1]
            started.set()

        def run():
            asyncio.set_event_loop(self.loop)
            self.loop.run_until_complete(serve())
            self.loop.run_forever()

        threading.Thread(target=run, daemon=True).start()
        if not started.wait(10):
            raise RuntimeError("stream server did not start")
        return self

    def stop(self):
        self.http.shutdown()
        self.http.server_close()

        async def close():
            self.ws_server.close()
            await self.ws_server.wait_closed()
        try:
            asyncio.run_coroutine_threadsafe(close(), self.loop).result(5)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def env(self):
        scheme, ws = ("https", "wss") if self.tls else ("http", "ws")
        base = f"{scheme}://127.0.0.1:{self.http_port}"
        env = {"BINANCE_API_URL": base, "COINGECKO_API_URL": base, "NEWS_API_URL": base,
               "BINANCE_WS_URL": f"{ws}://127.0.0.1:{self.ws_port}", "MARKET_FEEDS": "on"}
        if self.ca:
            env["MARKET_CA_FILE"] = self.ca
        return env


if __name__ == "__main__":
    # "--plain": http:// and ws:// (the browser tests' driver then needs no test CA).
    fakes = MarketFakes(sys.argv[1], tls="--plain" not in sys.argv[2:]).start()
    env = fakes.env()
    print(json.dumps({"env": env, "control": env["BINANCE_API_URL"]}), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
