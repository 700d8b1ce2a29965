"""Files the command line could not read are set aside, never written over, and a run stopped
between the two saves of `mine` loses no transfer and mines none twice."""
import json

A = "BRV" + "a1" * 16
B = "BRV" + "b2" * 16
C = "BRV" + "c3" * 16
JOURNAL = ".brimvale_pool.journal"


def aside(wd, name):
    return sorted(p for p in wd.path.iterdir() if p.name.startswith(name + ".corrompu-"))


def test_send_over_a_malformed_pool_keeps_the_old_file_aside(wd):
    broken = '[{"ID": "tx1", "From": "' + A + '", "Amount": 5'  # cut short
    wd.file("mempool.json").write_text(broken)
    out = wd.out("send", A, B, "5")
    assert "Transaction ajoutée au mempool" in out
    kept = aside(wd, "mempool.json")
    assert len(kept) == 1 and kept[0].read_text() == broken
    assert f"[Mempool] Fichier mempool.json illisible, mis de côté sous {kept[0].name}\n" in out
    # The new file is readable: a second send builds on it and sets nothing more aside.
    wd.out("send", C, B, "7")
    assert [tx["From"] for tx in json.loads(wd.file("mempool.json").read_text())] == [A, C]
    assert aside(wd, "mempool.json") == kept


def test_a_pool_file_with_a_nul_byte_is_unreadable_not_cut_short(wd):
    text = b'[]\x00[{"ID": "tx1", "From": "' + A.encode() + b'", "To": "' + B.encode() + b'"}]'
    wd.file("mempool.json").write_bytes(text)
    assert "Mempool : 0 transaction(s) en attente" in wd.out("mempool")
    assert wd.file("mempool.json").read_bytes() == text  # a reader leaves it as it is
    out = wd.out("send", A, B, "5")
    kept = aside(wd, "mempool.json")
    assert len(kept) == 1 and kept[0].read_bytes() == text
    assert f"mis de côté sous {kept[0].name}\n" in out


def test_wallet_new_over_an_unreadable_wallet_keeps_it_aside(wd):
    wd.file("wallet.json").write_text("{not json")
    out = wd.out("wallet-new")
    kept = aside(wd, "wallet.json")
    assert len(kept) == 1 and kept[0].read_text() == "{not json"
    assert f"Fichier wallet.json illisible, mis de côté sous {kept[0].name}\n" in out
    assert json.loads(wd.file("wallet.json").read_text())["address"].startswith("BRV")


def test_stop_between_the_saves_of_mine_loses_and_repeats_nothing(wd):
    wd.write_chain(difficulty=0)
    wd.out("send", A, B, "5")
    pool_before = wd.file("mempool.json").read_text()
    tx_id = json.loads(pool_before)[0]["ID"]
    wd.out("mine", C)
    mined = wd.chain()["blocks"][-1]
    assert mined["Transactions"][0].startswith(A + "->" + B)
    assert not wd.file(JOURNAL).exists()
    # A stop between the saves: the chain holds the block, the pool file still the transfer, and
    # the journal written before the chain's save names it.
    wd.file("mempool.json").write_text(pool_before)
    wd.file(JOURNAL).write_text(json.dumps([{"block": mined["Hash"], "ids": [tx_id]}]))
    # A reader shows the files as they are and writes nothing.
    assert "Mempool : 1 transaction(s) en attente" in wd.out("mempool")
    assert wd.file("mempool.json").read_text() == pool_before
    # The next writer completes the work: the transfer is not mined twice.
    out = wd.out("mine", C)
    assert "[Mempool] 1 transaction(s) déjà minée(s) retirée(s)\n" in out
    assert wd.chain()["blocks"][-1]["Transactions"] == ["bloc vide"]
    assert not wd.file(JOURNAL).exists()


def test_a_journal_whose_block_was_never_saved_leaves_the_pool_alone(wd):
    wd.write_chain(difficulty=0)
    wd.out("send", A, B, "5")
    tx_id = json.loads(wd.file("mempool.json").read_text())[0]["ID"]
    wd.file(JOURNAL).write_text(json.dumps([{"block": "f" * 64, "ids": [tx_id]}]))
    wd.out("mine", C)
    assert wd.chain()["blocks"][-1]["Transactions"][0].startswith(A + "->" + B)
    assert not wd.file(JOURNAL).exists()


def test_the_same_transfer_sent_again_after_its_block_is_kept(wd):
    """Transfer lines carry no time: a second `send A B 5` after the first was mined has the same
    line as the last block's, and is still a transfer of its own."""
    wd.write_chain(difficulty=0)
    wd.out("send", A, B, "5")
    wd.out("mine", C)
    assert "Transaction ajoutée au mempool" in wd.out("send", A, B, "5")
    for _ in range(2):  # a reader, twice: nothing dropped, nothing written
        assert "Mempool : 1 transaction(s) en attente" in wd.out("mempool")
    assert "Mempool        : 1 tx en attente" in wd.out("status")
    assert len(json.loads(wd.file("mempool.json").read_text())) == 1
    wd.out("mine", C)
    lines = [b["Transactions"] for b in wd.chain()["blocks"][1:]]
    assert lines[0] == lines[1] and lines[0][0].startswith(A + "->" + B + ":5BRV")
    assert json.loads(wd.file("mempool.json").read_text()) == []
