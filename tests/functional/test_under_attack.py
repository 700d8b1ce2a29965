"""The explorer held under attack: floods of costly submissions, cross-site requests, slow
readers, odd request forms. Each test drives the real program on loopback."""
import json
import threading

import pytest
import requests

from support.chain import build_chain, chain_file
from support.program import Explorer

MINER = "BRV" + "d4" * 16


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    work = tmp_path_factory.mktemp("attack")
    blocks = build_chain([(MINER, [])], last_difficulty=0)
    (work / "brimvale_chain.json").write_text(chain_file(blocks))
    ex = Explorer(work)
    ex.work = work
    ex.tip = blocks[-1]
    try:
        yield ex
    finally:
        ex.stop()


def test_flood_of_bad_submissions_is_bounded_in_memory_and_others_are_served(site):
    # Right index and previous hash, wrong hash: each one costs a full proof-of-work check.
    # The claimed hash meets the offered difficulty, so only the full check can refuse it.
    tip = requests.get(site.url("/api/mine/submit"), timeout=10).json()
    body = json.dumps({"index": tip["last_index"] + 1, "timestamp": 1742100000,
                       "previousHash": tip["last_hash"], "hash": "0" * 64, "nonce": 1,
                       "minerAddress": MINER, "difficulty": tip["difficulty"]})
    before = peak_rss_kib(site.proc.pid)
    start = threading.Barrier(65)
    answers = []

    def submit(i):
        # Many client addresses, as a botnet would have: the limiter cannot help here.
        headers = {"Content-Type": "application/json", "X-Forwarded-For": f"198.51.{i // 250}.{i % 250}"}
        start.wait()
        r = requests.post(site.url("/api/mine/submit"), data=body, headers=headers, timeout=120)
        answers.append((r.status_code, r.json()["error"]))

    threads = [threading.Thread(target=submit, args=(i,)) for i in range(64)]
    for t in threads:
        t.start()
    start.wait()
    # Another client keeps being served while the flood is judged.
    for _ in range(5):
        assert requests.get(site.url("/api/stats"), timeout=10).status_code == 200
    for t in threads:
        t.join()

    assert set(answers) <= {(400, "Hash invalide"), (503, "Serveur occupé, réessayez dans un instant")}
    assert (400, "Hash invalide") in answers and (503, "Serveur occupé, réessayez dans un instant") in answers
    grown_mib = (peak_rss_kib(site.proc.pid) - before) / 1024
    assert grown_mib < 300, f"peak memory grew by {grown_mib:.0f} MiB"
