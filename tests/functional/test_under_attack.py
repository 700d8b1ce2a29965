"""The explorer held under attack: floods of costly submissions, cross-site requests, slow
readers, odd request forms. Each test drives the real program on loopback."""
import itertools
import json
import os
import socket
import threading
import time

import pytest
import requests

from support import chain as chains
from support.chain import build_chain, chain_file
from support.ports import closed_port
from support.program import Explorer
from support.wait import wait_until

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
    blocks = build_chain([(MINER, [])], last_difficulty=1)
    (work / "brimvale_chain.json").write_text(chain_file(blocks))
    (work / "releases").mkdir()
    (work / "releases" / "brimvale-linux-amd64").write_bytes(os.urandom(12 << 20))
    # A short write time-out, so that the tests of slow readers stay short.
    ex = Explorer(work, env={"EXPLORER_WRITE_TIMEOUT": "2"})
    ex.work = work
    try:
        yield ex
    finally:
        ex.stop()


def offer(site):
    return requests.get(site.url("/api/mine/submit"), timeout=10).json()


def test_flood_of_bad_submissions_is_bounded_in_memory_and_others_are_served(site):
    # Right index and previous hash, wrong hash: each one costs a full proof-of-work check.
    # The claimed hash meets the offered difficulty, so only the full check can refuse it.
    tip = offer(site)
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


def test_stalled_reader_is_cut(site):
    whole = (site.work / "releases" / "brimvale-linux-amd64").stat().st_size
    # A reader that stops taking bytes is let go after the 2 s time-out.
    assert len(download(site, "/releases/brimvale-linux-amd64", 0, stall=5)) < whole


def test_slow_download_completes(tmp_path):
    # About 3 MB/s, minutes in all under load, never near the time-out between two pieces: a
    # reader the scheduler leaves aside for a few seconds on a busy machine is not cut.
    blocks = build_chain([(MINER, [])], last_difficulty=1)
    (tmp_path / "brimvale_chain.json").write_text(chain_file(blocks))
    (tmp_path / "releases").mkdir()
    whole = os.urandom(12 << 20)
    (tmp_path / "releases" / "brimvale-linux-amd64").write_bytes(whole)
    ex = Explorer(tmp_path, env={"EXPLORER_WRITE_TIMEOUT": "60"})
    try:
        assert download(ex, "/releases/brimvale-linux-amd64", 0.02) == whole
    finally:
        ex.stop()


def test_listen_address_setting(site):
    # The tests' explorers listen on loopback (EXPLORER_HOST=127.0.0.1) and nowhere else.
    socket.create_connection(("127.0.0.1", site.port), timeout=10).close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.2", site.port), timeout=10)


@pytest.mark.parametrize("target,path", [
    ("http://127.0.0.1/api/stats", "/api/stats"),
    ("HTTP://example.test:8080/api/blocks?limit=1", "/api/blocks?limit=1"),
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


BUSY = {"error": "Serveur occupé, réessayez dans un instant"}


def read_answer(sock, data=b""):
    """Status code and body of the one answer on `sock` (the server closes after it), `data`
    being what was read of it already."""
    while piece := sock.recv(65536):
        data += piece
    head, body = data.split(b"\r\n\r\n", 1)
    return int(head.split()[1]), body


_probes = itertools.count(1)


def post_with_continue(port, body=b'{}'):
    """POST /api/auth/check-email sending the body only after "100 Continue": an answer given
    before the body is read leaves nothing unread. Each from a client of its own (the checks are
    rate-limited per client). Returns (status, body)."""
    n = next(_probes)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(b"POST /api/auth/check-email HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     b"X-Forwarded-For: 198.19.%d.%d\r\n" % (n // 250 % 250, n % 250 + 1) +
                     b"Content-Type: application/json\r\nExpect: 100-continue\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body))
        first = sock.recv(65536)
        if not first.startswith(b"HTTP/1.1 100"):
            return read_answer(sock, first)
        sock.sendall(body)
        return read_answer(sock, first.split(b"\r\n\r\n", 1)[1])


def hold_request(port, client, length=1 << 20, path="/api/auth/check-email"):
    """A socket carrying a request of `client` (its X-Forwarded-For, believed from loopback) that
    declares a body of `length` bytes and never sends it."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: %s\r\n"
                 b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n{"
                 % (path.encode(), client.encode(), length))
    return sock


def answered_busy(sock):
    """Whether the server answered 503 on `sock` (and closed it); None while it says nothing."""
    sock.setblocking(False)
    try:
        data = sock.recv(65536)
    except BlockingIOError:
        return None
    finally:
        sock.setblocking(True)
    return data.startswith(b"HTTP/1.1 503")


def test_bodies_in_flight_are_bounded(site):
    held = []

    def refused():
        answer = post_with_continue(site.port)
        if answer[0] == 503:
            return answer
        # Requests of earlier tests may have held some bytes a moment ago: top up, from many
        # clients, each within its share.
        held.append(hold_request(site.port, f"192.0.2.{len(held) % 32 + 1}"))
        return None
    try:
        for i in range(64):  # 64 MiB: the most held at once
            held.append(hold_request(site.port, f"192.0.2.{i % 32 + 1}"))
        status, body = wait_until(refused, timeout=30, what="a body refused")
        assert json.loads(body) == BUSY
        assert len(held) <= 70, f"{len(held)} bodies of 1 MiB held at once"
        # Requests without a body are served meanwhile.
        assert requests.get(site.url("/api/stats"), timeout=10).status_code == 200
    finally:
        for sock in held:
            sock.close()
    # Once those are gone, bodies are taken again.
    status, body = wait_until(lambda: (answer := post_with_continue(site.port))[0] != 503
                              and answer, what="a body accepted")
    assert status == 200 and json.loads(body) == {"available": True}


def test_one_client_holding_bodies_leaves_the_others_their_share(tmp_path):
    """64 requests of one client each announce 1 MiB and hold it: the client gets its share
    (8 MiB), the rest is refused at once, and others log in meanwhile. The read time-out is
    long, so the held bodies stay held however slowly the logins go."""
    ex = Explorer(tmp_path, env={"EXPLORER_READ_TIMEOUT": "600"})
    greedy = [hold_request(ex.port, "203.0.113.66", path="/api/auth/login") for _ in range(64)]
    refused = set()

    def refusals():
        refused.update(s for s in greedy if s not in refused and answered_busy(s))
        return len(refused) >= 56
    try:
        wait_until(refusals, timeout=60, what="the greedy client's refusals")
        assert len(refused) == 56
        # The greedy client itself: no more body, but requests without one pass.
        r = requests.post(ex.url("/api/auth/login"), timeout=30, json={},
                          headers={"X-Forwarded-For": "203.0.113.66"})
        assert r.status_code == 503 and r.json() == BUSY
        r = requests.get(ex.url("/api/stats"), headers={"X-Forwarded-For": "203.0.113.66"},
                         timeout=30)
        assert r.status_code == 200
        served = 0
        for i in range(68):
            r = requests.post(ex.url("/api/auth/login"), timeout=60,
                              headers={"X-Forwarded-For": f"198.18.{i // 200}.{i % 200 + 1}"},
                              json={"email": "personne@exemple.fr", "password": "motdepasse"})
            served += r.status_code == 401
        assert served == 68
        held = [s for s in greedy if s not in refused]
        assert len(held) == 8 and not any(answered_busy(s) is not None for s in held)
    finally:
        for sock in greedy:
            sock.close()
        ex.stop()


def test_one_client_holding_requests_leaves_the_others_their_share(tmp_path):
    """Behind the trusted proxy connections are not counted by address: each client has its
    share of requests in flight. The read time-out is long, so the held requests stay held
    however slowly a busy machine serves the others."""
    site = Explorer(tmp_path, env={"EXPLORER_READ_TIMEOUT": "600"})
    greedy = [hold_request(site.port, "203.0.113.77", length=10) for _ in range(64)]
    try:
        def next_refused():
            # A poll that reached the server before some held request's header took that one's
            # place, and the held one was refused: hold it again, until all 64 are held.
            for i, sock in enumerate(greedy):
                if answered_busy(sock):
                    sock.close()
                    greedy[i] = hold_request(site.port, "203.0.113.77", length=10)
            r = requests.get(site.url("/api/stats"), headers={"X-Forwarded-For": "203.0.113.77"},
                             timeout=30)
            return r.status_code == 503 and r.json()
        assert wait_until(next_refused, timeout=60, what="the 65th request refused") == BUSY
        r = requests.get(site.url("/api/stats"), headers={"X-Forwarded-For": "203.0.113.78"},
                         timeout=30)
        assert r.status_code == 200
        for sock in greedy:
            sock.close()
        wait_until(lambda: requests.get(site.url("/api/stats"), timeout=30,
                                        headers={"X-Forwarded-For": "203.0.113.77"}).status_code
                   == 200, timeout=60, what="the client served again")
    finally:
        for sock in greedy:
            sock.close()
        site.stop()


def test_connections_per_client_are_bounded(tmp_path):
    # Loopback counted as a client like any other (no trusted proxy there).
    ex = Explorer(tmp_path, env={"TRUSTED_PROXIES": "192.0.2.1"})

    def stats_from(source):
        with socket.create_connection(("127.0.0.1", ex.port), timeout=10,
                                      source_address=(source, 0)) as sock:
            sock.sendall(b"GET /api/stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return read_answer(sock)
    held = []
    try:
        for _ in range(64):
            held.append(socket.create_connection(("127.0.0.1", ex.port), timeout=10,
                                                 source_address=("127.0.0.3", 0)))
        status, body = wait_until(lambda: (answer := stats_from("127.0.0.3"))[0] == 503
                                  and answer, what="a connection refused")
        assert json.loads(body) == BUSY
        assert stats_from("127.0.0.4")[0] == 200
        for sock in held:
            sock.close()
        wait_until(lambda: stats_from("127.0.0.3")[0] == 200, what="a connection accepted")
    finally:
        for sock in held:
            sock.close()
        ex.stop()


def test_forged_address_is_shown_escaped_on_pages_and_console(site):
    tip = offer(site)
    miner = "BRV\u202e4d\n[Mine] Bloc #9 trouvé par BRVfaux"
    index = tip["last_index"] + 1
    # From the nonce known to meet the difficulty on the fixture's tip (else the search goes on).
    nonce, h = chains.mine_fields(index, 1742100000, ["wasm-browser-mine"], tip["last_hash"],
                                  miner, tip["difficulty"], 5)
    r = requests.post(site.url("/api/mine/submit"), timeout=60, json={
        "index": index, "timestamp": 1742100000, "previousHash": tip["last_hash"], "hash": h,
        "nonce": nonce, "minerAddress": miner, "difficulty": tip["difficulty"]})
    assert r.status_code == 200, r.text
    for path in (f"/block/{index}", "/address/" + requests.utils.quote(miner), "/"):
        text = requests.get(site.url(path), timeout=10).text
        assert "\u202e" not in text and "BRV\\u202E4d" in text, path
    # One console line for the block, the line feed inside it shown, not obeyed.
    lines = site.output().splitlines()
    mined = [line for line in lines if line.startswith(f"[Mine] Bloc #{index} trouvé par BRV")]
    assert len(mined) == 1 and "4d\\x0a[Mine]" in mined[0] and mined[0].endswith("(navigateur)")
    assert not any(line.startswith("[Mine] Bloc #9") for line in lines)


def test_c1_controls_and_bidi_characters_are_shown_escaped(site):
    """NEL, a line separator, CSI and a right-to-left override in a miner's address: the console
    line and the activity feed show them written out, and read in order."""
    tip = offer(site)
    miner = "BRV\u0085\u2028\u009b\u202exyz(+11 BRV)"
    index, stamp = tip["last_index"] + 1, int(time.time())
    nonce, h = chains.mine_fields(index, stamp, ["wasm-browser-mine"], tip["last_hash"], miner,
                                  tip["difficulty"])
    r = requests.post(site.url("/api/mine/submit"), timeout=60, json={
        "index": index, "timestamp": stamp, "previousHash": tip["last_hash"], "hash": h,
        "nonce": nonce, "minerAddress": miner, "difficulty": tip["difficulty"]})
    assert r.status_code == 200, r.text
    line = f"[Mine] Bloc #{index} trouvé par BRV\\u0085\\u2028\\u009B\\u202Exyz (navigateur)"
    assert line in site.output().splitlines()
    [item] = [i for i in requests.get(site.url("/api/activity"), timeout=10).json()
              if i["text"].startswith(f"Bloc #{index} ")]
    # The label is cut at 16 bytes of the written-out address.
    assert item["text"] == f"Bloc #{index} trouvé par BRV\\u0085\\u2028\\... (+11 BRV)"
    home = requests.get(site.url("/"), timeout=10).text
    assert not any(c in home for c in "\u0085\u2028\u009b\u202e")


def test_console_stays_tagged_with_the_store_down(tmp_path):
    ex = Explorer(tmp_path, env={"MONGODB_URI": f"mongodb://127.0.0.1:{closed_port()}/"
                                   "?connectTimeoutMS=200&serverSelectionTimeoutMS=200"})
    try:
        for path in ("/", "/api/stats", "/wallet", "/api/auth/check-email?email=a@b.fr"):
            requests.get(ex.url(path), timeout=30)
        lines = ex.output().splitlines()
    finally:
        ex.stop()
    assert any(line.startswith("⚠ MongoDB non connecté") for line in lines), lines
    stray = [line for line in lines if not line.startswith(("[", "⚠", "=== BRIMVALE"))]
    assert stray == []

