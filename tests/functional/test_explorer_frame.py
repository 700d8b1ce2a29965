"""The explorer's HTTP frame, driven through the real program: routing, headers, static files,
rate limits, time-outs that must not block others, and the port choice."""

import gzip
import http.client
import os
import socket
import tempfile

import pytest
import requests

from support.ports import free_port
from support.program import Explorer as start_explorer
from support.program import ExplorerProcess as Explorer

SECURITY_HEADERS = {
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "X-XSS-Protection": "1; mode=block",
    "Referrer-Policy": "strict-origin-when-cross-origin",
}

FIXED_MTIME = 1742000000  # Sat, 15 Mar 2025 00:53:20 GMT


@pytest.fixture(scope="module")
def site():
    with tempfile.TemporaryDirectory() as tmp:
        static = os.path.join(tmp, "static")
        os.makedirs(os.path.join(static, "withindex"))
        os.makedirs(os.path.join(static, "plain"))
        os.makedirs(os.path.join(tmp, "releases"))
        files = {
            "static/hello.txt": b"hello brimvale\n",
            "static/style.css": b"body{color:red}",
            "static/mine.worker.js": b"self.onmessage=()=>{};",
            "static/font.woff2": b"wOF2\x00\x01\x02",
            "static/withindex/index.html": b"<p>index</p>",
            "static/plain/<b>&.txt": b"odd name",
            "static/plain/b.txt": b"b",
            "releases/brimvale-linux-amd64": bytes(range(256)) * 40,
            "secret.txt": b"outside the served directories",
        }
        for name, data in files.items():
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (FIXED_MTIME, FIXED_MTIME))
        os.symlink(os.path.join(tmp, "secret.txt"), os.path.join(static, "link.txt"))
        os.symlink(tmp, os.path.join(static, "up"))

        ex = start_explorer(tmp)
        try:
            yield ex
        finally:
            ex.stop()


def raw_get(ex, path, headers=None):
    """A request whose path is sent exactly as written."""
    conn = http.client.HTTPConnection("127.0.0.1", ex.port, timeout=10)
    conn.request("GET", path, headers=headers or {})
    res = conn.getresponse()
    body = res.read()
    conn.close()
    return res, body


def test_start_line(site):
    assert f"[Explorer] Démarré sur http://localhost:{site.port}\n" in site.output()


@pytest.mark.parametrize("path,headers,status", [
    ("/", {}, 200),
    ("/nothing-here", {}, 404),
    ("/api/stats/", {}, 404),
    ("/block", {}, 301),
    ("/static", {}, 301),
    ("/static/", {}, 200),
    ("/static/hello.txt", {}, 200),
    ("/static/hello.txt", {"Range": "bytes=0-4"}, 206),
    ("/static/hello.txt", {"Range": "bytes=500-"}, 416),
    ("/static/hello.txt", {"If-Modified-Since": "Sat, 15 Mar 2025 00:53:20 GMT"}, 304),
    ("/static/missing.js", {}, 404),
    ("/releases/brimvale-linux-amd64", {}, 200),
    ("/api/mine/submit", {}, 200),
])
def test_every_answer_carries_the_security_headers(site, path, headers, status):
    r = requests.get(site.url(path), headers=headers, allow_redirects=False, timeout=10)
    assert r.status_code == status
    for name, value in SECURITY_HEADERS.items():
        assert r.headers.get(name) == value, name


def test_unrouted_paths_get_a_404(site):
    # API paths answer plainly; other paths get the "Page introuvable" page.
    for path in ["/api/stats/", "/api/news/other", "/nothing-here", "/wallet/"]:
        r = requests.get(site.url(path), timeout=10)
        assert r.status_code == 404, path
        if path.startswith("/api/"):
            assert r.text == "404 page not found\n"
            assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        else:
            assert r.headers["Content-Type"] == "text/html; charset=utf-8"
            assert ">Page introuvable</h1>" in r.text


def test_subtree_roots_and_unclean_paths_redirect(site):
    cases = [
        ("/block", "/block/"),
        ("/static?v=2", "/static/?v=2"),
        ("/api/profile", "/api/profile/"),
        ("/static/withindex", "/static/withindex/"),
        ("/static/withindex/index.html", "/static/withindex/"),
        ("//block//x", "/block/x"),
        ("/static/./hello.txt", "/static/hello.txt"),
        ("/login", "/wallet"),  # what newcomers type
        ("/register", "/wallet/register"),
    ]
    for path, location in cases:
        res, _ = raw_get(site, path)
        assert res.status == 301, path
        assert res.getheader("Location") == location, path


def test_static_content_types_and_dates(site):
    cases = {
        "/static/style.css": "text/css; charset=utf-8",
        "/static/mine.worker.js": "text/javascript; charset=utf-8",
        "/static/font.woff2": "font/woff2",
        "/static/hello.txt": "text/plain; charset=utf-8",
        "/releases/brimvale-linux-amd64": "application/octet-stream",
    }
    for path, ctype in cases.items():
        r = requests.get(site.url(path), timeout=10)
        assert r.status_code == 200, path
        assert r.headers["Content-Type"] == ctype, path
        assert r.headers["Last-Modified"] == "Sat, 15 Mar 2025 00:53:20 GMT"
        assert r.headers["Accept-Ranges"] == "bytes"
    big = requests.get(site.url("/releases/brimvale-linux-amd64"), timeout=10)
    assert big.content == bytes(range(256)) * 40

    stale = requests.get(site.url("/static/hello.txt"), timeout=10,
                         headers={"If-Modified-Since": "Fri, 14 Mar 2025 00:00:00 GMT"})
    assert stale.status_code == 200 and stale.text == "hello brimvale\n"
    fresh = requests.get(site.url("/static/hello.txt"), timeout=10,
                         headers={"If-Modified-Since": "Sun, 16 Mar 2025 00:00:00 GMT"})
    assert fresh.status_code == 304 and fresh.content == b""


def test_static_ranges(site):
    whole = b"hello brimvale\n"
    cases = [
        ("bytes=0-4", 206, whole[0:5], "bytes 0-4/15"),
        ("bytes=6-", 206, whole[6:], "bytes 6-14/15"),
        ("bytes=-3", 206, whole[-3:], "bytes 12-14/15"),
        ("bytes=10-999", 206, whole[10:], "bytes 10-14/15"),
        ("bytes=15-", 416, None, "bytes */15"),
        ("bytes=0-1,4-5", 200, whole, None),   # several ranges: the whole file
        ("lines=1-2", 200, whole, None),
    ]
    for header, status, body, content_range in cases:
        r = requests.get(site.url("/static/hello.txt"), headers={"Range": header}, timeout=10)
        assert r.status_code == status, header
        if body is not None:
            assert r.content == body, header
        assert r.headers.get("Content-Range") == content_range, header

    # A range on a large file, and If-Range with a stale date serving the whole file.
    r = requests.get(site.url("/releases/brimvale-linux-amd64"),
                     headers={"Range": "bytes=5000-5009"}, timeout=10)
    assert r.status_code == 206 and r.content == (bytes(range(256)) * 40)[5000:5010]
    r = requests.get(site.url("/static/hello.txt"), timeout=10,
                     headers={"Range": "bytes=0-1", "If-Range": "Fri, 14 Mar 2025 00:00:00 GMT"})
    assert r.status_code == 200 and r.content == whole


def test_head_gives_the_length_without_the_body(site):
    conn = http.client.HTTPConnection("127.0.0.1", site.port, timeout=10)
    conn.request("HEAD", "/releases/brimvale-linux-amd64")
    res = conn.getresponse()
    assert res.status == 200
    assert res.getheader("Content-Length") == str(256 * 40)
    assert res.read() == b""
    # The connection stays usable afterwards.
    conn.request("GET", "/static/hello.txt")
    assert conn.getresponse().read() == b"hello brimvale\n"
    conn.close()


@pytest.mark.parametrize("path,compressed", [
    ("/", True),                     # a page
    ("/wallet/register", True),
    ("/mine", True),
    ("/api/stats", False),           # too small to gain
    ("/releases/brimvale-linux-amd64", False),  # not text
])
def test_text_answers_are_gzipped_when_the_client_takes_it(site, path, compressed):
    def get(encoding):
        conn = http.client.HTTPConnection("127.0.0.1", site.port, timeout=10)
        conn.request("GET", path, headers={"Accept-Encoding": encoding})
        res = conn.getresponse()
        body, headers = res.read(), dict(res.getheaders())
        conn.close()
        return res.status, headers, body

    status, plain_headers, plain = get("identity")
    assert status == 200 and "Content-Encoding" not in plain_headers
    for refusing in ("gzip;q=0", "br"):
        assert "Content-Encoding" not in get(refusing)[1]
    status, headers, body = get("gzip, deflate")
    assert status == 200
    if compressed:
        assert headers["Content-Encoding"] == "gzip" and headers["Vary"] == "Accept-Encoding"
        assert int(headers["Content-Length"]) == len(body) < len(plain) / 2
        # Pages carry the session's token and change per request only there: compare sizes.
        assert abs(len(gzip.decompress(body)) - len(plain)) < 64
    else:
        assert "Content-Encoding" not in headers and body == plain


def test_directories_index_and_listing(site):
    r = requests.get(site.url("/static/withindex/"), timeout=10)
    assert r.status_code == 200 and r.text == "<p>index</p>"
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"

    listing = requests.get(site.url("/static/plain/"), timeout=10)
    assert listing.status_code == 200
    assert listing.headers["Content-Type"] == "text/html; charset=utf-8"
    assert '<a href="%3Cb%3E%26.txt">&lt;b&gt;&amp;.txt</a>' in listing.text
    assert "<b>" not in listing.text
    assert listing.text.index("b.txt") > listing.text.index("&lt;b&gt;")

    root = requests.get(site.url("/static/"), timeout=10)
    for name in ["hello.txt", "withindex/", "plain/", "mine.worker.js"]:
        assert f">{name}</a>" in root.text


def test_nothing_outside_the_served_directories(site):
    attempts = [
        "/static/../secret.txt",
        "/static/%2e%2e/secret.txt",
        "/static/..%2fsecret.txt",
        "/static/%2e%2e%2fsecret.txt",
        "/releases/../secret.txt",
        "/static/link.txt",
        "/static/up/secret.txt",
        "/static/up/",
        "/static/..\\secret.txt",
        "/static/%00secret.txt",
    ]
    for path in attempts:
        res, body = raw_get(site, path)
        location = res.getheader("Location") or ""
        if res.status == 301:
            follow, body = raw_get(site, location)
            assert follow.status in (404, 400), (path, location)
        assert b"outside the served directories" not in body, path
        assert res.status in (301, 400, 404), (path, res.status)


def test_files_served_from_memory_follow_changes_on_disk(site):
    """A file answered once is held in memory; a rewrite, a swap for a link leading outside, a
    removal and a range are each seen at the next request."""
    static = os.path.join(str(site.workdir), "static")
    path = os.path.join(static, "changing.txt")
    url = site.url("/static/changing.txt")
    with open(path, "wb") as f:
        f.write(b"first version")
    for _ in range(2):
        assert requests.get(url, timeout=10).content == b"first version"
    with open(path, "wb") as f:  # same size, same second
        f.write(b"other version")
    assert requests.get(url, timeout=10).content == b"other version"
    r = requests.get(url, headers={"Range": "bytes=6-"}, timeout=10)
    assert (r.status_code, r.content) == (206, b"version")
    os.remove(path)
    os.symlink(os.path.join(str(site.workdir), "secret.txt"), path)
    r = requests.get(url, timeout=10)
    assert r.status_code == 404 and b"outside" not in r.content
    os.remove(path)
    assert requests.get(url, timeout=10).status_code == 404


def test_request_bodies_are_bounded(site):
    r = requests.post(site.url("/api/posts"), data=b"x" * (2 << 20), timeout=10)
    assert r.status_code == 413
    assert r.headers["X-Frame-Options"] == "DENY"


def test_idle_and_slow_connections_do_not_block_others(site):
    idle = [socket.create_connection(("127.0.0.1", site.port)) for _ in range(30)]
    slow = socket.create_connection(("127.0.0.1", site.port))
    slow.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # never finishes its headers
    try:
        for _ in range(5):
            r = requests.get(site.url("/static/hello.txt"), timeout=5)
            assert r.status_code == 200
    finally:
        for s in idle + [slow]:
            s.close()


def test_limited_endpoint_counts_by_client_address(site):
    """30 submissions a minute per client; reconnecting does not reset the count, and a trusted
    proxy's X-Forwarded-For names the client."""
    url = site.url("/api/mine/submit")
    for i in range(30):
        r = requests.post(url, json={}, timeout=10)  # a fresh connection each time
        assert r.status_code != 429, i
    refused = requests.post(url, json={}, timeout=10)
    assert refused.status_code == 429
    assert refused.headers["Content-Type"] == "application/json"
    assert refused.text == '{"error":"Trop de soumissions"}\n'
    for name, value in SECURITY_HEADERS.items():
        assert refused.headers[name] == value

    # GETs are not counted.
    assert requests.get(url, timeout=10).status_code != 429

    # The test runs on loopback, a trusted proxy by default: the forwarded client is counted apart.
    behind_proxy = {"X-Forwarded-For": "203.0.113.9, 198.51.100.7"}
    for i in range(30):
        r = requests.post(url, json={}, headers=behind_proxy, timeout=10)
        assert r.status_code != 429, i
    assert requests.post(url, json={}, headers=behind_proxy, timeout=10).status_code == 429
    # Another client behind the same proxy still passes.
    other = {"X-Forwarded-For": "198.51.100.8"}
    assert requests.post(url, json={}, headers=other, timeout=10).status_code != 429


def test_forwarded_header_ignored_without_trusted_proxy():
    with tempfile.TemporaryDirectory() as tmp:
        ex = start_explorer(tmp, {"TRUSTED_PROXIES": "192.0.2.1"})
        try:
            url = ex.url("/api/auth/login")
            codes = [requests.post(url, json={}, timeout=10,
                                   headers={"X-Forwarded-For": f"198.51.100.{i}"}).status_code
                     for i in range(6)]
            assert codes[:5].count(429) == 0
            assert codes[5] == 429
        finally:
            ex.stop()


def test_port_choice_and_listen_failure():
    with tempfile.TemporaryDirectory() as tmp:
        # One directory each: a directory has one writer at a time.
        first, second, third = (os.path.join(tmp, d) for d in ("a", "b", "c"))
        for d in (first, second, third):
            os.mkdir(d)
        arg_port, env_port = free_port(), free_port()
        by_arg = Explorer(first, [str(arg_port)], {"EXPLORER_PORT": str(env_port)}, arg_port)
        by_env = None
        try:
            by_arg.wait_ready()
            assert f"Démarré sur http://localhost:{arg_port}" in by_arg.output()

            by_env = Explorer(second, [], {"EXPLORER_PORT": str(env_port)}, env_port).wait_ready()
            assert f"Démarré sur http://localhost:{env_port}" in by_env.output()

            # The port is taken: the start line, then the failure, and a clean exit.
            taken = Explorer(third, [str(arg_port)], {}, arg_port)
            assert taken.proc.wait(timeout=15) == 0
            out = taken.output()
            taken.stop()
            assert f"[Explorer] Démarré sur http://localhost:{arg_port}\nErreur explorer: " in out
        finally:
            by_arg.stop()
            if by_env:
                by_env.stop()
