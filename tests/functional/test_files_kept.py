"""Files the command line could not read are set aside, never written over, and a run stopped
between the two saves of `mine` loses no transfer and mines none twice."""
import json

A = "BRV" + "a1" * 16
B = "BRV" + "b2" * 16
C = "BRV" + "c3" * 16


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
    wd.out("mine", C)
    # The chain was saved first; a stop before the pool's rewrite leaves the old pool file.
    line = wd.chain()["blocks"][-1]["Transactions"]
    assert line[0].startswith(A + "->" + B)
    wd.file("mempool.json").write_text(pool_before)
    assert "Mempool : 0 transaction(s) en attente" in wd.out("mempool")
    assert json.loads(wd.file("mempool.json").read_text()) == []
    wd.out("mine", C)
    assert wd.chain()["blocks"][-1]["Transactions"] == ["bloc vide"]
