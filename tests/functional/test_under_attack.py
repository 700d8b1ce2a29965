"""The explorer held under attack: floods of costly submissions, cross-site requests, slow
readers, odd request forms. Each test drives the real program on loopback."""
import json
import os
import socket
import threading
import time

import pytest
import requests

from chain_fixture import Explorer, build_chain, chain_file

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
    (work / "releases").mkdir()
    (work / "releases" / "brimvale-linux-amd64").write_bytes(os.urandom(12 << 20))
    # A short write time-out, so that the tests of slow readers stay short.
    ex = Explorer(work, env={"EXPLORER_WRITE_TIMEOUT": "2"})
    ex.work = work
    ex.tip = blocks[-1]
    try:
        yield ex
    finally:
        ex.stop()


def test_flood_of_bad_submissions_is_bounded_in_memory_and_others_are_served(site):
    # Right index and previous hash, wrong hash: each one costs a full proof-of-work check.
    body = json.dumps({"index": site.tip["Index"] + 1, "timestamp": 1742100000,
                       "previousHash": site.tip["Hash"], "hash": "f" * 64, "nonce": 1,
                       "minerAddress": MINER, "difficulty": 0})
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


def download(site, path, pace, stall=0):
    """GET `path` reading 64 KiB pieces `pace` seconds apart through a small receive buffer,
    after `stall` seconds without reading; returns the body bytes received before the server
    closed or finished."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    sock.connect(("127.0.0.1", site.port))
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    data = b""
    time.sleep(stall)
    with sock:
        while True:
            piece = sock.recv(64 << 10)
            if not piece:
                break
            data += piece
            time.sleep(pace)
    return data.split(b"\r\n\r\n", 1)[1]


def test_slow_download_completes_but_a_stalled_reader_is_cut(site):
    whole = (site.work / "releases" / "brimvale-linux-amd64").read_bytes()
    # About 1.5 MB/s: far longer than the 2 s time-out in all, yet never 2 s without progress.
    assert download(site, "/releases/brimvale-linux-amd64", 0.04) == whole
    # A reader that stops taking bytes is let go after the time-out.
    assert len(download(site, "/releases/brimvale-linux-amd64", 0, stall=5)) < len(whole)


def test_listen_address_setting(site):
    # The tests' explorers listen on loopback (EXPLORER_HOST=127.0.0.1) and nowhere else.
    socket.create_connection(("127.0.0.1", site.port), timeout=10).close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.2", site.port), timeout=10)


@pytest.mark.parametrize("target,path", [
    ("http://127.0.0.1/api/stats", "/api/stats"),
    ("HTTP://example.test:8080/api/blocks?limit=1", "/api/blocks"),
    ("http://example.test", "/"),
])
def test_absolute_form_targets_are_served_as_their_path(site, target, path):
    with socket.create_connection(("127.0.0.1", site.port), timeout=10) as sock:
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while piece := sock.recv(65536):
            answer += piece
    head, body = answer.split(b"\r\n\r\n", 1)
    want = requests.get(site.url(path), timeout=10)
    assert head.startswith(b"HTTP/1.1 200 "), head
    assert body.startswith(want.content[:20])
