"""Running the brimvale binary in a temporary directory for the node tests."""
import os
import socket
import subprocess
import time

import chains

BRV_BIN = os.environ.get("BRV_BIN") or os.path.join(
    os.environ.get("BRV_ROOT", os.getcwd()), "build", "brimvale")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_port():
    """A port nothing listens on."""
    return free_port()


class NodeProcess:
    """`brimvale node <port> [peers]` in `workdir`, its console captured in node.log."""

    def __init__(self, workdir, blocks=None, peers=None, port=None, difficulty=1, env=None,
                 host="127.0.0.1"):
        """`env`: extra environment variables (the node's time-outs, in seconds); `host`: the
        NODE_HOST listen address, None listening on every interface."""
        self.workdir = str(workdir)
        os.makedirs(self.workdir, exist_ok=True)
        self.port = port if port is not None else free_port()
        self.log_path = os.path.join(self.workdir, "node.log")
        if blocks is not None:
            with open(os.path.join(self.workdir, "brimvale_chain.json"), "w",
                      encoding="utf-8") as f:
                f.write(chains.chain_file(blocks, difficulty=difficulty))
        args = [BRV_BIN, "node", str(self.port)]
        if peers is not None:
            args.append(peers)
        self._log = open(self.log_path, "wb")
        full_env = {k: v for k, v in os.environ.items() if k != "NODE_HOST"}
        if host is not None:
            full_env["NODE_HOST"] = host
        full_env.update(env or {})
        self.proc = subprocess.Popen(args, cwd=self.workdir, stdout=self._log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=full_env)

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def lines(self):
        return self.output().splitlines()

    def wait_for(self, text, timeout=60):
        """Waits until `text` appears on the console; returns the console."""
        deadline = time.monotonic() + timeout
        while True:
            out = self.output()
            if text in out:
                return out
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("%r not seen; console:\n%s" % (text, out))
            time.sleep(0.05)

    def wait_listening(self, timeout=60):
        return self.wait_for("[Nœud:%s] En écoute..." % self.port, timeout)

    def chain_file(self):
        import json
        with open(os.path.join(self.workdir, "brimvale_chain.json"), encoding="utf-8") as f:
            return json.load(f)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
