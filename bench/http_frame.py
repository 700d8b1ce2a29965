#!/usr/bin/python3
"""Requests per second of the explorer's HTTP frame against nginx serving the same files, in the
same run, on loopback: /api/stats, /, a small static file and the 222 KB Chart.js file, at 1, 16
and 64 keep-alive connections (wrk, one thread).

    /usr/bin/python3 bench/http_frame.py BUILD_DIR [SECONDS]     (default 5 s a figure)

nginx and wrk come from Debian and are installed here when missing (never by the tests). The
explorer runs on a fresh genesis chain with the embedded store, market feeds off.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
os.environ.setdefault("BRV_BIN", str(build / "brimvale"))
sys.path.insert(0, str(ROOT / "tests"))
from support.ports import free_port  # noqa: E402
from support.program import Explorer  # noqa: E402
from support.wait import wait_until  # noqa: E402

CONNECTIONS = (1, 16, 64)
SMALL = "/static/favicon.svg"
LARGE = "/static/vendor/chart.umd.min.js"


def ensure_tools():
    missing = [pkg for tool, pkg in (("nginx", "nginx-light"), ("wrk", "wrk"))
               if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool)]
    if missing:
        apt = ["apt-get", "-o", "DPkg::Lock::Timeout=600"]
        subprocess.run(apt + ["update", "-qq"], check=True)
        subprocess.run(apt + ["install", "-y", "-qq"] + missing, check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def start_nginx(work, static):
    port = free_port()
    conf = work / "nginx.conf"
    # The same work per answer as the explorer's static files: security headers, keep-alive,
    # no log. Workers as many as cores, like the explorer's network threads.
    conf.write_text(f"""
daemon off;
worker_processes {os.cpu_count()};
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  types {{ image/svg+xml svg; text/javascript js; }}
  client_body_temp_path {work}/tmp; proxy_temp_path {work}/tmp; fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp; scgi_temp_path {work}/tmp;
  server {{
    listen 127.0.0.1:{port};
    location /static/ {{
      alias {static}/;
      add_header X-Content-Type-Options nosniff;
      add_header X-Frame-Options DENY;
      add_header Referrer-Policy strict-origin-when-cross-origin;
      add_header Cache-Control "public, max-age=2592000";
    }}
  }}
}}
""")
    (work / "tmp").mkdir()
    proc = subprocess.Popen(["nginx", "-p", str(work), "-c", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def up():
        if proc.poll() is not None:
            raise SystemExit("nginx did not start: " + (work / "nginx-error.log").read_text())
        import socket
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            return False
    wait_until(up, 30, lambda: "nginx to listen")
    return proc, f"http://127.0.0.1:{port}"


def wrk(url, connections):
    out = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--timeout", "5s", url],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    if errors:
        print(f"  ({url} at {connections}: {errors.group(0)})")
    return float(rate.group(1)) if rate else 0.0


def main():
    ensure_tools()
    with tempfile.TemporaryDirectory() as d:
        work = Path(d)
        site = work / "explorer"
        site.mkdir()
        static = site / "static"
        shutil.copytree(ROOT / "static", static)
        os.chmod(work, 0o755)
        nginx, nginx_base = start_nginx(work, static)
        ex = Explorer(site)
        try:
            print(f"load before: {open('/proc/loadavg').read().split()[:3]}, {os.cpu_count()} cores, "
                  f"{seconds} s a figure, requests/s")
            rows = []
            for c in CONNECTIONS:
                r = {
                    "stats": wrk(ex.url("/api/stats"), c),
                    "home": wrk(ex.url("/"), c),
                    "small": wrk(ex.url(SMALL), c),
                    "nginx small": wrk(nginx_base + SMALL, c),
                    "large": wrk(ex.url(LARGE), c),
                    "nginx large": wrk(nginx_base + LARGE, c),
                }
                rows.append((c, r))
            print(f"{'conns':>5}{'/api/stats':>12}{'/':>9}{'small':>9}{'nginx sm':>10}{'ratio':>7}"
                  f"{'222 KB':>9}{'nginx 222':>11}{'ratio':>7}{'stats/ngx sm':>14}")
            for c, r in rows:
                def ratio(a, b):
                    return r[a] / r[b] if r[b] else 0.0
                print(f"{c:>5}{r['stats']:>12.0f}{r['home']:>9.0f}{r['small']:>9.0f}"
                      f"{r['nginx small']:>10.0f}{ratio('small', 'nginx small'):>7.2f}"
                      f"{r['large']:>9.0f}{r['nginx large']:>11.0f}{ratio('large', 'nginx large'):>7.2f}"
                      f"{ratio('stats', 'nginx small'):>14.2f}")
            print(f"load after: {open('/proc/loadavg').read().split()[:3]}")
        finally:
            ex.stop()
            nginx.terminate()
            nginx.wait(10)


if __name__ == "__main__":
    main()
