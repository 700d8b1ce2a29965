"""Latency of the web wallet's send (POST /api/wallet/send) and dashboard (/wallet/dashboard) on
a chain of N blocks (difficulty 0), through the real explorer and its embedded store.

    BRV_BIN=build/brimvale /usr/bin/python3 bench/wallet_latency.py 5000 /tmp/brv_chain_5000.json

The chain file is generated once at the given path (the same chain as stats_latency.py) and
reused. Sends go to the address exempt from the one-pending rule, so each is accepted: the pool
grows by one per send, and every send rewrites the pool file."""
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support.chain import GENESIS, chain_file, make_block  # noqa: E402
from support.program import Explorer  # noqa: E402
from support.store import insert_user, legacy_hash  # noqa: E402

EXEMPT = "BRVb2560d1f890413d245bedb2ae24cf1db"
ACCOUNT = "BRV%032x" % 3  # one of the chain's miners
ROUNDS = 300


def timed(fn, rounds):
    lat = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        lat.append((time.perf_counter() - t) * 1000)
    lat.sort()
    return statistics.median(lat), lat[int(len(lat) * 0.95)]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    cached = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(tempfile.gettempdir()) / f"brv_chain_{n}.json"
    if not cached.exists():
        blocks = [dict(GENESIS)]
        for i in range(n - 1):
            blocks.append(make_block(blocks[-1], "BRV%032x" % (i % 7), 0, txs=[],
                                     timestamp=blocks[-1]["Timestamp"] + 60))
        cached.write_text(chain_file(blocks))
    with tempfile.TemporaryDirectory() as work:
        shutil.copy(cached, os.path.join(work, "brimvale_chain.json"))
        ex = Explorer(work, env={"TRUSTED_PROXIES": "127.0.0.1"}, ready_timeout=3600)
        try:
            s = requests.Session()
            s.headers["Origin"] = ex.base
            # The account of a miner whose key no one holds: stored as an older version left it.
            insert_user(work, "bench", ACCOUNT, email="bench@wallet.test",
                        password_hash=legacy_hash("motdepasse"))
            res = s.post(ex.url("/api/auth/login"),
                         json={"email": "bench@wallet.test", "password": "motdepasse"})
            assert res.status_code == 200, res.text
            balance = s.get(ex.url("/api/wallet/balance")).json()["balance"]
            counter = iter(range(1, 10 ** 9))

            def send():
                # A new client address each time keeps the limiter out of the measure.
                i = next(counter)
                res = s.post(ex.url("/api/wallet/send"), json={"to": EXEMPT, "amount": 1},
                             headers={"X-Forwarded-For": f"10.9.{i // 256 % 256}.{i % 256}"})
                assert res.status_code == 200, res.text

            def dashboard():
                res = s.get(ex.url("/wallet/dashboard"))
                assert res.status_code == 200 and "tx-list" in res.text

            dash = timed(dashboard, ROUNDS)
            sent = timed(send, ROUNDS)
            print(f"blocks={n} balance={balance} dashboard median={dash[0]:.3f}ms p95={dash[1]:.3f}ms "
                  f"send median={sent[0]:.3f}ms p95={sent[1]:.3f}ms (pool 0->{ROUNDS})")
        finally:
            ex.stop()


if __name__ == "__main__":
    main()
