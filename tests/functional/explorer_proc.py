"""The real program in `explorer` mode, as the functional tests start it."""
import os
import socket
import subprocess
import time
from pathlib import Path

BIN = os.path.abspath(os.environ.get(
    "BRV_BIN", str(Path(__file__).resolve().parents[2] / "build" / "brimvale")))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ExplorerProcess:
    """`brimvale explorer *args` in `workdir` with exactly `env`, its output in a log file;
    `port` is where it is expected to listen."""

    def __init__(self, workdir, args, env, port):
        self.workdir = Path(workdir)
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.log_path = self.workdir / f"explorer-{port}.log"
        self.log = open(self.log_path, "wb")
        # No test reaches the real market services: feeds stay off unless a test points them at
        # its own fakes. Tests listen on loopback only.
        env = dict(env)
        env.setdefault("MARKET_FEEDS", "off")
        env.setdefault("EXPLORER_HOST", "127.0.0.1")
        self.proc = subprocess.Popen([BIN, "explorer", *args], cwd=self.workdir, env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)

    def wait_ready(self, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("explorer ended: " + self.output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("explorer did not listen: " + self.output())

    def output(self):
        return self.log_path.read_text(encoding="utf-8")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.log.close()

    def url(self, path):
        return self.base + path
