"""Former home of the explorer tests' chain helpers, kept while branches still import it: new
tests use `support.chain`, `support.program` and `support.store`."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from support.chain import GENESIS, build_chain, chain_file, reward  # noqa: F401
from support import chain as _chain
from support.program import Explorer  # noqa: F401
from support.store import insert_user  # noqa: F401


def block_hash(index, timestamp, transactions, previous_hash, nonce, miner):
    return _chain.block_hash({"Index": index, "Timestamp": timestamp, "Transactions": transactions,
                              "PreviousHash": previous_hash, "Nonce": nonce, "MinerAddress": miner})


def make_block(prev, miner, transactions=None, difficulty=0, timestamp=None):
    return _chain.make_block(prev, miner, difficulty, txs=transactions if transactions is not None else [],
                             timestamp=timestamp if timestamp is not None else prev["Timestamp"] + 60)
