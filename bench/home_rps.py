"""Requests per second of the home page (`/`), whose ten latest blocks are each named by their
miner's pseudo, through the real explorer on the embedded store, measured with wrk on loopback.

    /usr/bin/python3 bench/home_rps.py [--runs 5] [--seconds 5] [--conns 16] BIN [BIN...]

Every program serves the same chain and the same ten registered miners; runs alternate between
the programs so a change in the machine's load touches each alike. Prints each run and the
median per program, then each median's ratio to the first program's."""
import argparse
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import support.program as program  # noqa: E402
from support.chain import GENESIS, chain_file, make_block  # noqa: E402

MINERS = ["BRV%032x" % i for i in range(10)]


def prepare(work):
    blocks = [dict(GENESIS)]
    for i in range(12):
        blocks.append(make_block(blocks[-1], MINERS[i % len(MINERS)], 0, txs=[],
                                 timestamp=blocks[-1]["Timestamp"] + 60))
    Path(work, "brimvale_chain.json").write_text(chain_file(blocks))
    # The explorer makes the store's file; the miners' accounts are then added beside it.
    program.Explorer(work).stop()
    db = sqlite3.connect(os.path.join(work, "brimvale.db"))
    for i, address in enumerate(MINERS):
        db.execute(
            "INSERT INTO users (id, email, password_hash, pseudo, address, pub_key, shape, "
            "body_color, bg_color, expression, eyes, mouth, accessory, verified, verify_token, "
            "is_scammer, created_at, updated_at) VALUES (?, ?, 'h', ?, ?, '04', 'circle', '#111', "
            "'#222', 'neutre', 'gros', 'sourire', 'aucun', 1, '', 0, 0, 0)",
            ("%024x" % (i + 1), "m%d@exemple.fr" % i, "mineur%d" % i, address))
    db.commit()
    db.close()


def measure(work, binary, seconds, conns):
    program.BIN = os.path.abspath(binary)
    ex = program.Explorer(work)
    try:
        page = subprocess.run(["curl", "-s", ex.url("/")], capture_output=True, text=True).stdout
        assert "@mineur0" in page, "the home page does not name the miners"
        out = subprocess.run(["wrk", "-t2", "-c%d" % conns, "-d%ds" % seconds, ex.url("/")],
                             capture_output=True, text=True, check=True).stdout
    finally:
        ex.stop()
    if re.search(r"Non-2xx", out):
        raise SystemExit("errors during the run:\n" + out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--conns", type=int, default=16)
    ap.add_argument("bins", nargs="+")
    args = ap.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is needed: apt-get install wrk")
    print("load before: %s, %d cores" % (" ".join(open("/proc/loadavg").read().split()[:3]),
                                        os.cpu_count()))
    with tempfile.TemporaryDirectory() as work:
        prepare(work)
        rates = {b: [] for b in args.bins}
        for run in range(args.runs):
            for b in args.bins:
                rate = measure(work, b, args.seconds, args.conns)
                rates[b].append(rate)
                print("run %d %s: %.0f req/s" % (run + 1, b, rate), flush=True)
    print("load after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    first = statistics.median(rates[args.bins[0]])
    for b in args.bins:
        med = statistics.median(rates[b])
        print("%-40s median %7.0f req/s  %.2fx" % (b, med, med / first))


if __name__ == "__main__":
    main()
