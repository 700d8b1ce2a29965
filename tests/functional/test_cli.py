"""The command line, end to end: every line it prints and every file it writes."""
import json
import os
import stat

import pytest

BANNER = "=== BRIMVALE — BRV ===\n"
NO_ENV = "⚠ .env non trouvé, utilisation des variables d'environnement système\n"
FRESH = "[Storage] Aucune blockchain trouvée, création depuis le genesis...\n"
HELP = (
    "\n=== BRIMVALE CLI ===\n\n"
    "  wallet-new              Créer un nouveau wallet\n"
    "  wallet-show             Afficher le wallet sauvegardé\n"
    "  balance <adresse>       Voir le solde d'une adresse\n"
    "  send <de> <vers> <amt>  Envoyer des BRV\n"
    "  mine <adresse>          Miner un bloc\n"
    "  chain                   Afficher la blockchain\n"
    "  status                  État général\n"
    "  mempool                 Transactions en attente\n"
    "  node <port> [pairs]     Démarrer un nœud P2P\n"
    "\n"
)


def test_no_arguments_prints_help_and_writes_nothing(wd):
    assert wd.out() == BANNER + NO_ENV + FRESH + HELP
    assert list(wd.path.iterdir()) == []


def test_unknown_command_is_case_sensitive(wd):
    assert wd.out("Status") == BANNER + NO_ENV + FRESH + "Commande inconnue : Status\n" + HELP


@pytest.mark.parametrize("args, usage", [
    (["balance"], "Usage: balance <adresse>"),
    (["send", "a", "b"], "Usage: send <de> <vers> <montant>"),
    (["mine"], "Usage: mine <adresse_mineur>"),
    (["node"], "Usage: node <port> [pairs]"),
])
def test_usage_messages(wd, args, usage):
    assert wd.out(*args).endswith(FRESH + usage + "\n")


def test_status_of_a_fresh_directory(wd):
    (wd.path / ".env").write_text("# nothing\n")
    assert wd.out("status", "extra", "args") == BANNER + FRESH + (
        "=== BRIMVALE — État du réseau ===\n"
        "Blocs          : 1\n"
        "Difficulté     : 3\n"
        "Supply         : 11 / 99000000 BRV\n"
        "Dernier bloc   : #0 (2025-03-15 00:53:20)\n"
        "Pairs en ligne : 0\n"
        "Mempool        : 0 tx en attente\n"
        "Chaîne valide  : true\n")
    assert not wd.file("brimvale_chain.json").exists()


def test_status_uses_the_process_time_zone(wd):
    out = wd.out("status", env={"TZ": "Asia/Tokyo"})
    assert "Dernier bloc   : #0 (2025-03-15 09:53:20)\n" in out


@pytest.mark.parametrize("amount", ["12x", "99999999999999999999", " 5", "5 ", "1_000", "", "+",
                                    "--5", "+-5", "0x10", "1e3", "５"])
def test_send_refuses_amounts_that_do_not_parse(wd, amount):
    assert wd.out("send", "a", "b", amount).endswith(FRESH + "Montant invalide\n")
    assert not wd.file("mempool.json").exists()


def test_send_queues_with_fee_and_treasury(wd):
    out = wd.out("send", "BRV0123456789abcdef0123456789abcdef", "BRVbob", "+5000")
    assert out.endswith(FRESH + "Transaction ajoutée au mempool\n"
                        "  5000 BRV de BRV012345678... vers BRVbob\n"
                        "  Frais: 2 BRV (dont 5 BRV trésorerie)\n")
    pool = json.loads(wd.file("mempool.json").read_text())
    assert list(pool[0]) == ["ID", "From", "To", "Amount", "Fee", "Treasury", "Timestamp", "Signature"]
    assert (pool[0]["Amount"], pool[0]["Fee"], pool[0]["Treasury"]) == (5000, 2, 5)
    assert stat.S_IMODE(os.stat(wd.file("mempool.json")).st_mode) == 0o644

    second = wd.out("send", "BRV0123456789abcdef0123456789abcdef", "BRVcarol", "7")
    assert second.endswith("[Mempool] 1 transaction(s) rechargée(s)\n"
                           "[Mempool] Double spend refusé : BRV0123456789abc a déjà une tx en attente\n"
                           "Transaction invalide\n")
    assert len(json.loads(wd.file("mempool.json").read_text())) == 1

    listing = wd.out("mempool")
    assert "Mempool : 1 transaction(s) en attente\nTX " in listing
    assert listing.endswith("  De      : BRV0123456789abcdef0123456789abcdef\n  Vers    : BRVbob\n"
                            "  Montant : 5000 BRV\n  Frais   : 2 BRV\n  Trésorerie (0.1%): 5 BRV\n")


def test_send_of_zero_or_negative_is_refused_without_double_spend_line(wd):
    for amount in ["0", "-5"]:
        assert wd.out("send", "BRVa", "BRVb", amount).endswith(FRESH + "Transaction invalide\n")


def test_mine_includes_pending_and_saves(wd):
    wd.write_chain(difficulty=1)
    wd.out("send", "BRValice", "BRVbob", "50")
    out = wd.out("mine", "BRVminer0123456789abcdef0123456789")
    lines = out.splitlines()[2:]  # after the banner and the .env warning
    assert lines[:2] == ["[Storage] Blockchain chargée (1 blocs, supply: 11 BRV)",
                         "[Mempool] 1 transaction(s) rechargée(s)"]
    lines = lines[-6:]
    assert lines[0] == "Minage d'un bloc pour BRVminer01234567......"
    assert lines[1] == "[Mineur BRVminer0123...] Minage du bloc #1..."
    assert lines[2].startswith("[Mineur BRVminer0123...] Bloc #1 trouvé en ")
    assert lines[2].endswith(" | Récompense: 11 BRV")
    assert lines[3].startswith("Bloc #1 miné en ")
    assert lines[4:] == ["Récompense: 11 BRV", "[Storage] Blockchain sauvegardée (2 blocs)"]

    chain = wd.chain()
    assert list(chain) == ["blocks", "difficulty", "total_supply"]
    assert (chain["difficulty"], chain["total_supply"]) == (1, 22)
    block = chain["blocks"][1]
    assert list(block) == ["Index", "Timestamp", "Transactions", "PreviousHash", "Hash", "Nonce",
                           "Difficulty", "Reward", "MinerAddress"]
    assert block["Transactions"] == ["BRValice->BRVbob:50BRV:fee1:treasury0"]
    assert block["Hash"].startswith("0") and block["PreviousHash"] == "0" * 48 + "brimvalegenesis00"
    assert f"| Nonce: {block['Nonce']} |" in lines[2]
    assert stat.S_IMODE(os.stat(wd.file("brimvale_chain.json")).st_mode) == 0o644
    assert json.loads(wd.file("mempool.json").read_text()) == []
    assert not wd.file("brimvale_chain.json").read_text().endswith("\n")

    assert wd.out("balance", "BRVminer0123456789abcdef0123456789").endswith(
        "Solde de BRVminer01234567... : 11 BRV\n")
    assert wd.out("balance", "BRVbob").endswith("Solde de BRVbob : 0 BRV\n")
    listing = wd.out("chain")
    assert "Bloc #0 | Difficulté: 3 | Récompense: 11 BRV | Mineur: genesis\n" in listing
    assert "  TX       : BRValice->BRVbob:50BRV:fee1:treasury0\n\n" in listing
    assert listing.endswith("Supply total en circulation : 22 BRV / 99000000 BRV max\n"
                            "Blockchain valide : true\n")


ADDRESS_RULE = " (BRV suivi de lettres et chiffres, 128 caractères au plus)\n"


@pytest.mark.parametrize("sender, recipient, refusal", [
    ("bob", "BRVbob", "Adresse expéditeur invalide"),
    ("BRVa", "brvb", "Adresse destinataire invalide"),
    ("BRVa", "BRV-b", "Adresse destinataire invalide"),
    ("BRVa", "BRVb c", "Adresse destinataire invalide"),
    ("BRV" + "a" * 126, "BRVb", "Adresse expéditeur invalide"),  # 129 bytes
    ("BRVa", "BRVé", "Adresse destinataire invalide"),
])
def test_send_names_only_addresses_of_the_wallet_form(wd, sender, recipient, refusal):
    assert wd.out("send", sender, recipient, "5").endswith(FRESH + refusal + ADDRESS_RULE)
    assert not wd.file("mempool.json").exists()


def test_mine_keeps_the_block_within_what_peers_accept(wd):
    """A pool written before addresses were bounded: the block takes only the transfers that
    keep it within 1 MiB, oldest first; the others stay pending."""
    wd.write_chain(difficulty=0)
    huge = ["BRV" + letter * (600 << 10) for letter in "xyz"]
    pool = [{"ID": "id%d" % i, "From": sender, "To": "BRVb", "Amount": 5, "Fee": 1,
             "Treasury": 0, "Timestamp": 1742000000 + i, "Signature": ""}
            for i, sender in enumerate(huge + ["BRVsmall"])]
    wd.file("mempool.json").write_text(json.dumps(pool))
    wd.out("mine", "BRVminer")
    block = wd.chain()["blocks"][1]
    assert [line.split("->")[0] for line in block["Transactions"]] == [huge[0], "BRVsmall"]
    assert len(json.dumps(block, separators=(",", ":"))) <= 1 << 20
    assert [tx["ID"] for tx in json.loads(wd.file("mempool.json").read_text())] == ["id1", "id2"]
    # A second block takes the next one that fits.
    wd.out("mine", "BRVminer")
    assert wd.chain()["blocks"][2]["Transactions"][0].startswith(huge[1])


def test_wallet_new_and_show(wd):
    assert wd.out("wallet-show").endswith(FRESH + "Aucun wallet trouvé. Utilisez wallet-new.\n")
    out = wd.out("wallet-new").splitlines()
    assert out[3] == "=== Nouveau wallet créé ==="
    address = out[4].removeprefix("Adresse : ")
    assert len(address) == 35 and address.startswith("BRV")
    assert out[5:] == ["Sauvegardé dans : wallet.json", "IMPORTANT: sauvegardez ce fichier en lieu sûr."]
    saved = json.loads(wd.file("wallet.json").read_text())
    assert list(saved) == ["address", "priv_key", "pub_key"]
    assert saved["priv_key"] == "" and saved["address"] == address
    assert stat.S_IMODE(os.stat(wd.file("wallet.json")).st_mode) == 0o600

    second = wd.out("wallet-new").splitlines()[4].removeprefix("Adresse : ")
    assert second != address
    shown = wd.out("wallet-show")
    assert shown.endswith(f"=== Votre wallet ===\nAdresse : {second}\n"
                          f"Clé pub : {json.loads(wd.file('wallet.json').read_text())['pub_key']}\n"
                          "Solde   : 0 BRV\n")

    wd.file("wallet.json").write_text("{broken")
    assert wd.out("wallet-show").endswith("Adresse : \nClé pub : \nSolde   : 0 BRV\n")


def mined_chain(wd, blocks=2):
    """A small valid chain mined at difficulty 0."""
    wd.write_chain(difficulty=0)
    for _ in range(blocks):
        wd.out("mine", "m")
    return wd.chain()


@pytest.mark.parametrize("edit, error", [
    (lambda c: c["blocks"][1]["Transactions"].__setitem__(0, "tampered"),
     "blockchain corrompue — intégrité invalide"),
    (lambda c: c.__setitem__("blocks", []), "blockchain corrompue — intégrité invalide"),
    (lambda c: c["blocks"][2].__setitem__("PreviousHash", "x"),
     "blockchain corrompue — intégrité invalide"),
])
def test_broken_chain_stops_the_program(wd, edit, error):
    chain = mined_chain(wd)
    edit(chain)
    wd.file("brimvale_chain.json").write_text(json.dumps(chain))
    proc = wd.run("status", check_rc=1)
    assert proc.stdout == BANNER + NO_ENV + f"Erreur blockchain: {error}\n"


def test_genesis_and_supply_are_not_checked(wd):
    chain = mined_chain(wd)
    chain["blocks"][0]["Transactions"] = ["autre genèse"]
    chain["total_supply"] = 5
    wd.file("brimvale_chain.json").write_text(json.dumps(chain))
    assert "[Storage] Blockchain chargée (3 blocs, supply: 5 BRV)\n" in wd.out("status")


@pytest.mark.parametrize("text", [
    "", "{", "[]", '{"blocks": [1]}', '{"blocks": [{"Index": "1"}]}', '{"difficulty": 1.5}',
    '{"blocks": [{"Index": 99999999999999999999}]}', b'{"blocks": [{"Hash": "\xff"}]}',
])
def test_malformed_chain_file_is_a_clean_error(wd, text):
    path = wd.file("brimvale_chain.json")
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    proc = wd.run("status", check_rc=1)
    assert proc.stdout.startswith(BANNER + NO_ENV + "Erreur blockchain: erreur désérialisation: ")
    assert proc.stderr == ""
    assert path.read_bytes() == (text if isinstance(text, bytes) else text.encode())


def test_counters_left_by_a_killed_process_do_not_reach_the_console(wd):
    # A process killed before its exit handlers leaves the store driver's /dev/shm/mongoc-<pid>;
    # the next process given that pid must not print the driver's warning.
    last = int(open("/proc/sys/kernel/ns_last_pid").read())
    planted = [f"/dev/shm/mongoc-{pid}" for pid in range(last + 1, last + 200)
               if not os.path.exists(f"/dev/shm/mongoc-{pid}")]
    try:
        for path in planted:
            open(path, "w").close()
        assert wd.run("status").stderr == ""
    finally:
        for path in planted:
            if os.path.exists(path):
                os.unlink(path)


def test_oversized_chain_file_is_refused_without_reading_it(wd):
    with open(wd.file("brimvale_chain.json"), "wb") as f:
        f.truncate((1 << 30) + 1)  # sparse: no disk used
    proc = wd.run("status", check_rc=1)
    assert proc.stdout.startswith(BANNER + NO_ENV + "Erreur blockchain: erreur lecture fichier: ")


def test_keys_match_regardless_of_case(wd):
    chain = mined_chain(wd, blocks=1)
    upper = {"BLOCKS": [{k.upper(): v for k, v in b.items()} for b in chain["blocks"]],
             "Difficulty": 0, "TOTAL_SUPPLY": 22, "unknown": True}
    wd.file("brimvale_chain.json").write_text(json.dumps(upper))
    assert "Chaîne valide  : true" in wd.out("status")


def test_invalid_utf8_addresses_keep_the_chain_loadable(wd):
    wd.write_chain(difficulty=0)
    wd.run("mine", b"bad\xffaddr")
    assert "Chaîne valide  : true" in wd.out("status")
    assert wd.chain()["blocks"][1]["MinerAddress"] == "bad\ufffdaddr"


def test_a_lock_that_cannot_lock_stops_every_writer(wd):
    wd.file("brimvale.lock").mkdir()
    for args in (["send", "BRVa", "BRVb", "5"], ["mine", "BRVm"]):
        proc = wd.run(*args, check_rc=1)
        assert proc.stdout.endswith("Erreur: « brimvale.lock » ne peut pas servir de verrou ; "
                                    "retirez-le avant de relancer\n")
    assert sorted(p.name for p in wd.path.iterdir()) == ["brimvale.lock"]
    assert "Blocs          : 1" in wd.out("status")  # readers take no lock


def test_node_on_port_zero_is_refused(wd):
    proc = wd.run("node", "0")
    assert proc.stdout.endswith("Erreur: erreur démarrage nœud: port invalide « 0 »\n")


def test_one_writer_per_directory_while_readers_go_on(wd):
    from support.program import Explorer
    wd.write_chain(difficulty=0)
    chain_before = wd.file("brimvale_chain.json").read_text()
    ex = Explorer(wd.path)
    try:
        # Each writer stops at once, before touching the chain or the pool.
        for args in (["mine", "BRVabc"], ["send", "BRVa", "BRVb", "5"], ["node", "0"],
                     ["explorer", "0"]):
            proc = wd.run(*args, check_rc=1)
            last = proc.stdout.splitlines()[-1]
            assert last.startswith("Erreur: ce dossier est déjà utilisé en écriture par « explorer » (processus "), last
            # A miner is told how to reach the network without stopping the explorer.
            way = ("arrêtez-le, ou faites-le écouter ses pairs (EXPLORER_NODE_PORT) puis lancez "
                   "« mine » dans un autre dossier avec NODE_PEERS vers lui : le bloc lui sera annoncé"
                   if args[0] == "mine" else f"arrêtez-le avant de lancer « {args[0]} »")
            assert last.endswith(way), last
        assert wd.file("brimvale_chain.json").read_text() == chain_before
        assert not wd.file("mempool.json").exists()
        # Readers are not held up.
        assert "Blocs          : 1\n" in wd.out("status")
        assert "Solde de BRVabc : 0 BRV" in wd.out("balance", "BRVabc")
        wd.run("chain")
        wd.run("mempool")
    finally:
        ex.stop()
    # The lock goes with its holder.
    assert "Bloc #1" in wd.out("mine", "BRVabc")
    assert len(wd.chain()["blocks"]) == 2
