"""The one way the tests run the program: a command to its end (`Workdir.run`), or a long-lived
explorer or node (`Explorer`, `Node`) with its console in a log file, started on a free port and
restarted on another one if that port was taken in between."""
import json
import os
import socket
import subprocess
from pathlib import Path

from . import chain
from .ports import PortConflict, free_port, retry_on_conflict
from .wait import wait_until

ROOT = Path(os.environ.get("BRV_ROOT") or Path(__file__).resolve().parents[2])
BIN = os.path.abspath(os.environ.get("BRV_BIN") or ROOT / "build" / "brimvale")
SUPPORT = Path(__file__).resolve().parent
# A build with AddressSanitizer: its memory figures (shadow memory, freed blocks held back to catch
# late uses) say nothing of the program's own.
SANITIZED = os.environ.get("BRV_SANITIZED") == "1"

# Settings a developer's shell may hold that would change what the program does under test.
_SETTINGS = ("MONGODB", "SMTP_", "EXPLORER", "NODE_HOST", "BASE_URL", "PASSWORD_SALT",
             "TRUSTED_PROXIES")


def clean_env(extra=None):
    """The environment without the program's settings, in UTC, plus `extra` (a None value
    removes that setting)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(_SETTINGS)}
    env["TZ"] = "UTC"
    # No test reaches the real market services: feeds stay off unless a test points them at its
    # own fakes.
    env["MARKET_FEEDS"] = "off"
    # Tests listen on loopback only.
    env["EXPLORER_HOST"] = "127.0.0.1"
    env["NODE_HOST"] = "127.0.0.1"
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


class Workdir:
    """A working directory where commands run to their end."""

    def __init__(self, path):
        self.path = Path(path)

    def run(self, *args, env=None, check_rc=0):
        proc = subprocess.run([BIN, *args], cwd=self.path, env=clean_env(env), capture_output=True,
                              text=True, timeout=300, stdin=subprocess.DEVNULL)
        if check_rc is not None:
            assert proc.returncode == check_rc, proc.stdout + proc.stderr
        return proc

    def out(self, *args, **kw):
        return self.run(*args, **kw).stdout

    def file(self, name):
        return self.path / name

    def write_chain(self, blocks=None, difficulty=3, total_supply=11):
        text = json.dumps({"blocks": blocks if blocks is not None else [chain.GENESIS],
                           "difficulty": difficulty, "total_supply": total_supply}, indent=2)
        self.file("brimvale_chain.json").write_text(text)

    def chain(self):
        return json.loads(self.file("brimvale_chain.json").read_text())


class Program:
    """`brimvale *args` running in `workdir`, its console (stdout and stderr) in a log file."""

    def __init__(self, workdir, args, env=None, log_name="program.log"):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.log_path = self.workdir / log_name
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([BIN, *args], cwd=self.workdir, env=clean_env(env),
                                     stdout=self._log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def output(self):
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    def lines(self):
        return self.output().splitlines()

    def running(self):
        return self.proc.poll() is None

    def wait_for(self, text, timeout=60):
        """Waits until `text` is on the console; returns the console."""
        def seen():
            out = self.output()
            if text in out:
                return out
            if not self.running():
                raise AssertionError("%r not seen, the program ended; console:\n%s" % (text, out))
            return None
        return wait_until(seen, timeout, lambda: "%r; console:\n%s" % (text, self.output()))

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


class ExplorerProcess(Program):
    """`brimvale explorer *args`, expected to listen on `port`; not waited for."""

    def __init__(self, workdir, args, env, port):
        super().__init__(workdir, ["explorer", *args], env, log_name="explorer-%d.log" % port)
        self.port = port
        self.base = "http://127.0.0.1:%d" % port

    def url(self, path):
        return self.base + path

    def wait_ready(self, timeout=60):
        """Waits until the explorer accepts connections; a start that failed because the port
        was taken raises PortConflict."""
        def ready():
            if not self.running():
                out = self.output()
                if "Erreur explorer: " in out:
                    raise PortConflict(out)
                raise AssertionError("explorer ended: " + out)
            return _accepts(self.port)
        wait_until(ready, timeout, lambda: "the explorer to listen; console:\n" + self.output())
        return self


def Explorer(workdir, env=None, args=(), ready_timeout=120, with_port_env=None,
             cls=ExplorerProcess):
    """The explorer over `workdir` on a free port, listening when returned (an instance of
    `cls`). `with_port_env` names a setting that receives the chosen base URL (for mail links)."""
    def start(port):
        full = dict(env or {})
        if with_port_env:
            full[with_port_env] = "http://127.0.0.1:%d" % port
        ex = cls(workdir, [*args, str(port)], full, port)
        try:
            return ex.wait_ready(ready_timeout)
        except BaseException:
            ex.stop()
            raise
    return retry_on_conflict(start)


class NodeProcess(Program):
    """`brimvale node <port> [peers]` in `workdir`, with a chain file of `blocks` if given."""

    def __init__(self, workdir, blocks=None, peers=None, port=None, difficulty=1, env=None,
                 host="127.0.0.1"):
        """`host`: the listen address, None for every interface (the program's default)."""
        env = {**(env or {}), "NODE_HOST": host}
        workdir = Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        if blocks is not None:
            (workdir / "brimvale_chain.json").write_text(
                chain.chain_file(blocks, difficulty=difficulty), encoding="utf-8")
        self.port = port if port is not None else free_port()
        args = ["node", str(self.port)] + ([peers] if peers is not None else [])
        super().__init__(workdir, args, env, log_name="node.log")

    def wait_listening(self, timeout=60):
        """Waits for the listening line; a node that could not bind raises PortConflict."""
        try:
            return self.wait_for("[Nœud:%s] En écoute..." % self.port, timeout)
        except AssertionError:
            if not self.running() and "erreur démarrage nœud" in self.output():
                raise PortConflict(self.output())
            raise

    def chain_file(self):
        return json.loads((self.workdir / "brimvale_chain.json").read_text(encoding="utf-8"))


def Node(workdir, blocks=None, peers=None, difficulty=1, env=None, timeout=60, host="127.0.0.1"):
    """A node on a free port, listening when returned."""
    def start(port):
        node = NodeProcess(workdir, blocks, peers, port, difficulty, env, host)
        try:
            node.wait_listening(timeout)
            return node
        except BaseException:
            node.stop()
            raise
    return retry_on_conflict(start)


class Helper:
    """A Python test server of tests/support run as a script; it prints `first_line_prefix`
    and the port it bound (port 0 asked) on its first line."""

    def __init__(self, script, *args, first_line_prefix=""):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(SUPPORT / script), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        assert line.startswith(first_line_prefix), line
        self.port = int(line[len(first_line_prefix):])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.terminate()
            self.proc.wait(timeout=10)
