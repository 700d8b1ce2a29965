"""Small chains built in Python: the block hash is the program's scrypt proof of work, so the
explorer loads and validates them as it would any chain file."""
import hashlib
import json
import os
import time

from explorer_proc import ExplorerProcess, free_port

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


def block_hash(index, timestamp, transactions, previous_hash, nonce, miner):
    text = f"{index}{timestamp}{';'.join(transactions)}{previous_hash}{nonce}{miner}"
    return hashlib.scrypt(text.encode(), salt=previous_hash.encode(), n=32768, r=8, p=1,
                          maxmem=64 * 1024 * 1024, dklen=32).hex()


def reward(index):
    r = 11
    for _ in range(index // 840000):
        if r == 0:
            break
        r //= 2
    return r


def make_block(prev, miner, transactions=None, difficulty=0, timestamp=None):
    index = prev["Index"] + 1
    ts = timestamp if timestamp is not None else prev["Timestamp"] + 60
    txs = transactions if transactions is not None else []
    nonce = 0
    while True:
        h = block_hash(index, ts, txs, prev["Hash"], nonce, miner)
        if h.startswith("0" * difficulty):
            break
        nonce += 1
    return {"Index": index, "Timestamp": ts, "Transactions": txs, "PreviousHash": prev["Hash"],
            "Hash": h, "Nonce": nonce, "Difficulty": difficulty, "Reward": reward(index),
            "MinerAddress": miner}


def build_chain(specs, last_difficulty=0):
    """specs: one (miner, transactions) pair per block after the genesis. The last block is mined
    at `last_difficulty`, the others at 0."""
    blocks = [dict(GENESIS)]
    for i, (miner, txs) in enumerate(specs):
        diff = last_difficulty if i == len(specs) - 1 else 0
        blocks.append(make_block(blocks[-1], miner, txs, diff))
    return blocks


def chain_file(blocks, difficulty=1):
    return json.dumps({"blocks": blocks, "difficulty": difficulty,
                       "total_supply": sum(b["Reward"] for b in blocks)}, indent=2)


class Explorer(ExplorerProcess):
    """The explorer over a working directory, on a free port, listening when made."""

    def __init__(self, workdir, env=None, ready_timeout=120):
        port = free_port()
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("MONGODB", "EXPLORER"))}
        full_env["TZ"] = "UTC"
        full_env.update(env or {})
        super().__init__(workdir, [str(port)], full_env, port)
        self.wait_ready(ready_timeout)


def insert_user(workdir, pseudo, address, email=None, user_id=None):
    """An account row in the embedded store's file, as registration would leave it."""
    import sqlite3
    # Let the program create the file with its own schema first.
    db = os.path.join(str(workdir), "brimvale.db")
    con = sqlite3.connect(db)
    uid = user_id or hashlib.sha256(pseudo.encode()).hexdigest()[:24]
    now = int(time.time() * 1000)
    con.execute(
        "INSERT INTO users (id, email, password_hash, pseudo, address, pub_key, shape, body_color, "
        "bg_color, expression, eyes, mouth, accessory, verified, verify_token, is_scammer, "
        "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        (uid, email or f"{uid}@example.test", "x", pseudo, address, "", "", "", "", "", "", "", "",
         1, "", 0, now, now))
    con.commit()
    con.close()
    return uid
