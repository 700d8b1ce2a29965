"""Blocks and chains built in Python. The block hash is the program's scrypt proof of work, so
the program loads and checks these chains as it would any chain file.

Run as a script to regenerate fixtures/node_chains.json (about 30 s of scrypt at difficulty 1).
"""
import atexit
import copy
import hashlib
import json
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixtures", "node_chains.json")

with open(os.path.join(HERE, "fixtures", "genesis.json"), encoding="utf-8") as _f:
    GENESIS = json.load(_f)

MINER_A = "BRV" + "a" * 32
MINER_B = "BRV" + "b" * 32


def _scrypt_hash(b):
    """OpenSSL's scrypt: the reference, and the way when the hasher is not built."""
    text = "%d%d%s%s%d%s" % (b["Index"], b["Timestamp"], ";".join(b["Transactions"] or []),
                              b["PreviousHash"], b["Nonce"], b["MinerAddress"])
    return hashlib.scrypt(text.encode(), salt=b["PreviousHash"].encode(), n=32768, r=8, p=1,
                          maxmem=64 * 1024 * 1024, dklen=32).hex()


class _Hasher:
    """The program's own scrypt kernel behind a pipe (tests/support/block_hasher.cpp, named by
    BRV_HASHER), about ten times faster than OpenSSL's; one per process, started on first use.
    Blocks it cannot take (fields outside 64-bit integers, say) are hashed here."""

    def __init__(self):
        self.lock = threading.Lock()
        self.proc = None
        self.path = os.environ.get("BRV_HASHER")

    def ask(self, b, difficulty=None):
        """(nonce, hash) of `b`, or with a `difficulty` of the smallest nonce from b's own that
        meets it; None when the hasher cannot take it."""
        if not self.path:
            return None
        if not all(type(b[k]) is int and -2**63 <= b[k] < 2**63
                   for k in ("Index", "Timestamp", "Nonce")):
            return None
        request = {k: b[k] for k in ("Index", "Timestamp", "Transactions", "PreviousHash",
                                     "Nonce", "MinerAddress")}
        request["Difficulty"] = max(difficulty or 0, 0)
        request["mine"] = difficulty is not None
        try:
            line = json.dumps(request) + "\n"
        except (TypeError, ValueError):
            return None
        with self.lock:
            if self.proc is None:
                self.proc = subprocess.Popen([self.path], stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, text=True, encoding="utf-8")
                atexit.register(self.proc.kill)
            self.proc.stdin.write(line)
            self.proc.stdin.flush()
            answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            return None
        return answer["Nonce"], answer["Hash"]


_HASHER = _Hasher()


def block_hash(b):
    """The hash of block `b` (a dict in the chain file's form): scrypt of its fields, salted
    with the previous hash."""
    answer = _HASHER.ask(b)
    return answer[1] if answer else _scrypt_hash(b)


def _mine(b, difficulty):
    """Raises b's nonce to the smallest from its own whose hash has `difficulty` leading zeros."""
    answer = _HASHER.ask(b, difficulty)
    if answer:
        b["Nonce"], b["Hash"] = answer
        return
    b["Hash"] = _scrypt_hash(b)
    while not b["Hash"].startswith("0" * max(difficulty, 0)):
        b["Nonce"] += 1
        b["Hash"] = _scrypt_hash(b)


def mine_fields(index, timestamp, transactions, previous_hash, miner, difficulty, nonce=0):
    """For a block given field by field (as a submission names them): the smallest nonce from
    `nonce` on whose hash meets `difficulty`, and that hash."""
    b = {"Index": index, "Timestamp": timestamp, "Transactions": transactions,
         "PreviousHash": previous_hash, "Nonce": nonce, "MinerAddress": miner}
    _mine(b, difficulty)
    return b["Nonce"], b["Hash"]


def reward(index):
    r = 11
    for _ in range(index // 840000):
        r //= 2
        if r == 0:
            break
    return r


def make_block(prev, miner, difficulty=1, index=None, txs=None, timestamp=None, mine=True,
               nonce=0):
    """The block after `prev` (180 s later, one placeholder transaction unless told), mined at
    `difficulty` unless `mine` is false (nonce `nonce` kept). The search starts at `nonce`: a test
    whose block is always the same names the nonce known to meet the difficulty and hashes once
    (a wrong start still finds one, only slower)."""
    index = prev["Index"] + 1 if index is None else index
    b = {
        "Index": index,
        "Timestamp": timestamp if timestamp is not None else prev["Timestamp"] + 180,
        "Transactions": txs if txs is not None else ["bloc vide"],
        "PreviousHash": prev["Hash"],
        "Hash": "",
        "Nonce": nonce,
        "Difficulty": difficulty,
        "Reward": reward(index),
        "MinerAddress": miner,
    }
    if mine:
        _mine(b, difficulty)
    else:
        b["Hash"] = block_hash(b)
    return b


def extend(chain, n, miner, difficulty=1):
    chain = list(chain)
    for _ in range(n):
        chain.append(make_block(chain[-1], miner, difficulty))
    return chain


def build_chain(specs, last_difficulty=0):
    """The genesis and one block per (miner, transactions) pair of `specs`, a minute apart; the
    last block is mined at `last_difficulty`, the others at 0."""
    blocks = [dict(GENESIS)]
    for i, (miner, txs) in enumerate(specs):
        diff = last_difficulty if i == len(specs) - 1 else 0
        blocks.append(make_block(blocks[-1], miner, diff, txs=txs,
                                 timestamp=blocks[-1]["Timestamp"] + 60))
    return blocks


def chain_file(blocks, difficulty=1, total_supply=None):
    """The text of a chain file holding `blocks`."""
    if total_supply is None:
        total_supply = sum(b["Reward"] for b in blocks)
    return json.dumps({"blocks": blocks, "difficulty": difficulty, "total_supply": total_supply},
                      indent=2, ensure_ascii=False)


def made_up_chain(base, count, miner):
    """A copy of `base` and `count` blocks after it that keep every rule but the hash (each
    claims a hash it does not have, meeting difficulty 1): refused only once hashed, and costing
    nothing to build."""
    blocks = copy.deepcopy(base)
    for i in range(count):
        prev = blocks[-1]
        blocks.append({"Index": prev["Index"] + 1, "Timestamp": prev["Timestamp"] + 180,
                       "Transactions": ["bloc vide"], "PreviousHash": prev["Hash"],
                       "Hash": "0%063x" % (i + 1), "Nonce": 0, "Difficulty": 1,
                       "Reward": reward(prev["Index"] + 1), "MinerAddress": miner})
    return blocks


def load_fixtures():
    with open(FIXTURE, encoding="utf-8") as f:
        return json.load(f)


def copy_chain(blocks):
    return copy.deepcopy(blocks)


def generate():
    main = extend([GENESIS], 7, MINER_A)                 # 8 blocks
    fork = extend(main[:3], 7, MINER_B)                  # 10 blocks, leaves main after block 2
    tip = main[3]
    # Blocks that would follow main[3], each breaking one rule while carrying a true hash.
    skip_index = make_block(tip, MINER_B, index=5)       # index jumps by two
    low_work = make_block(tip, MINER_B, mine=False)      # difficulty 1, hash not starting with 0
    while low_work["Hash"].startswith("0"):
        low_work["Nonce"] += 1
        low_work["Hash"] = block_hash(low_work)
    no_work = make_block(tip, MINER_B, difficulty=0)     # difficulty below the minimum
    return {"main": main, "fork": fork, "skip_index": skip_index, "low_work": low_work,
            "no_work": no_work}


if __name__ == "__main__":
    data = generate()
    os.makedirs(os.path.dirname(FIXTURE), exist_ok=True)
    with open(FIXTURE, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    sys.stdout.write("wrote %s\n" % FIXTURE)
