"""Runs the real program in a fresh working directory per test."""
import json
import os
import subprocess
from pathlib import Path

import pytest

BIN = os.environ.get("BRV_BIN", str(Path(__file__).resolve().parents[2] / "build" / "brimvale"))

GENESIS = {
    "Index": 0,
    "Timestamp": 1742000000,
    "Transactions": ["Brimvale Genesis Block - BRV - 2026"],
    "PreviousHash": "0" * 64,
    "Hash": "0" * 48 + "brimvalegenesis00",
    "Nonce": 0,
    "Difficulty": 3,
    "Reward": 11,
    "MinerAddress": "genesis",
}


class Workdir:
    def __init__(self, path: Path):
        self.path = path

    def run(self, *args, env=None, check_rc=0):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("MONGODB", "EXPLORER"))}
        full_env["TZ"] = "UTC"
        full_env.update(env or {})
        proc = subprocess.run([BIN, *args], cwd=self.path, env=full_env, capture_output=True,
                              text=True, timeout=300, stdin=subprocess.DEVNULL)
        if check_rc is not None:
            assert proc.returncode == check_rc, proc.stdout + proc.stderr
        return proc

    def out(self, *args, **kw):
        return self.run(*args, **kw).stdout

    def file(self, name):
        return self.path / name

    def write_chain(self, blocks=None, difficulty=3, total_supply=11):
        text = json.dumps({"blocks": blocks if blocks is not None else [GENESIS],
                           "difficulty": difficulty, "total_supply": total_supply}, indent=2)
        self.file("brimvale_chain.json").write_text(text)

    def chain(self):
        return json.loads(self.file("brimvale_chain.json").read_text())


@pytest.fixture
def wd(tmp_path):
    return Workdir(tmp_path)
