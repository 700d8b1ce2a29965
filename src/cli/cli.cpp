/*
 * Maps a command line to one call on a CLI object and prints the answers in French. One table ties
 * each command word to its argument minimum, usage line and lambda; Run walks it to dispatch, and
 * WritesChainOrPool walks it to tell whether a line would change the chain or the pool.
 * TakeWriterLock admits one writer per directory and tells a refused one who holds the place and,
 * where possible, which peer address to use. The command methods share the object's chain `bc` and
 * pool `mp`; mining touches both, so the order of its writes matters.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/env.h"
#include "common/files.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/output.h"
#include "common/progress.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "miner/miner.h"
#include "network/node.h"
#include "wallet/wallet.h"

namespace brv {
namespace {

// `run` receives the whole line, word included, so a[1] is the first argument. An empty `usage`
// goes with `args` 0, where the shortage that prints it cannot occur.
struct Command {
  const char* word;
  size_t args;  // arguments required after the word
  const char* usage;
  std::function<void(CLI&, const std::vector<std::string>&)> run;
};

// The commands in help order; `args` excludes the command word itself.
const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {"wallet-new", 0, "", [](CLI& c, const auto&) { c.cmdWalletNew(); }},
      {"wallet-show", 0, "", [](CLI& c, const auto&) { c.cmdWalletShow(); }},
      {"balance", 1, "Usage: balance <adresse>",
       [](CLI& c, const auto& a) { c.cmdBalance(a[1]); }},
      {"send", 3, "Usage: send <de> <vers> <montant>",
       [](CLI& c, const auto& a) {
         // a[3] exists because Run has already required three arguments after the word. The amount
         // is parsed here so that cmdSend gets a number, not text.
         int64_t amount = 0;
         if (!ParseAmount(a[3], amount)) {
           PrintLine("Montant invalide");
           return;
         }
         c.cmdSend(a[1], a[2], amount);
       }},
      {"mine", 1, "Usage: mine <adresse_mineur>", [](CLI& c, const auto& a) { c.cmdMine(a[1]); }},
      {"chain", 0, "", [](CLI& c, const auto&) { c.cmdChain(); }},
      {"status", 0, "", [](CLI& c, const auto&) { c.cmdStatus(); }},
      {"mempool", 0, "", [](CLI& c, const auto&) { c.cmdMempool(); }},
      {"node", 1, "Usage: node <port> [pairs]",
       [](CLI& c, const auto& a) { c.cmdNode(a[1], a.size() > 2 ? a[2] : ""); }},
  };
  return table;
}

}  // namespace

// Tells a writing command from a reading one. "explorer" has no entry in the table, so it is
// answered before the walk.
bool WritesChainOrPool(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (args[0] == "explorer") return true;
  for (const auto& cmd : Commands()) {
    if (args[0] != cmd.word) continue;
    const std::string w = cmd.word;
    // A line short of arguments writes nothing, since Run only prints its usage: "mine" alone
    // gives 0 >= 1, hence false. The subtraction cannot wrap, as an empty line has already
    // returned.
    return (w == "mine" || w == "send" || w == "node") && args.size() - 1 >= cmd.args;
  }
  return false;
}

namespace {

// Where a writer of this directory hears announced blocks: a node's port, or the explorer's peer
// port; empty when it listens for no peer.
std::string PeerAddressOf(const std::vector<std::string>& args) {
  // `args` must not be empty: the command word is read without a check.
  std::string port;
  if (args[0] == "node" && args.size() > 1) port = args[1];
  if (args[0] == "explorer") port = GetEnv("EXPLORER_NODE_PORT");
  if (port.empty()) return "";
  std::string host = GetEnv("NODE_HOST");
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  // A colon in the host means an IPv6 literal, bracketed to keep the port apart: ::1 with port
  // 3000 becomes [::1]:3000.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

// What a second writer can do instead of stopping the first.
std::string WriterLockAdvice(const std::string& command, const std::string& peer) {
  // `command` is the refused one and `peer` the holder's address. An empty `peer` means the holder
  // gave none, so the advice cannot name where to connect.
  if (command == "mine" && !peer.empty()) {
    return "pour miner sans l'arrêter, lancez « mine » dans un autre dossier avec NODE_PEERS=" +
           peer + " : le bloc lui sera annoncé";
  }
  if (command == "mine") {
    return "arrêtez-le, ou faites-le écouter ses pairs (EXPLORER_NODE_PORT) puis lancez « mine » "
           "dans un autre dossier avec NODE_PEERS vers lui : le bloc lui sera annoncé";
  }
  if (command == "node" && !peer.empty()) {
    return "pour un nœud de plus, lancez-le dans un autre dossier avec " + peer + " pour pair";
  }
  return "arrêtez-le avant de lancer « " + command + " »";
}

}  // namespace

// Returns true with the lock moved into `lock`, or prints the reason and returns false with `lock`
// untouched. The holder text has the form the refusal below reads back: the command and process on
// the first line, the peer address, if there is one, on the second.
bool TakeWriterLock(const std::vector<std::string>& args, FileLock& lock) {
  std::string holder = "« " + args[0] + " » (processus " + std::to_string(::getpid()) + ")";
  if (const std::string peer = PeerAddressOf(args); !peer.empty()) holder += "\n" + peer;
  bool taken = false;
  auto got = FileLock::TryExclusive(WriterLockFile, holder, &taken);
  if (got.ok()) {
    lock = std::move(got).value();
    return true;
  }
  // `taken` separates a lock held by another process from a failure to lock at all; in the second
  // case the message is an error, not a holder's text.
  if (!taken) {
    PrintLine("Erreur: " + got.message());
    return false;
  }
  // The holder's text: who, then where it hears blocks.
  std::string other = got.message();
  std::string peer;
  if (const size_t nl = other.find('\n'); nl != std::string::npos) {
    peer = other.substr(nl + 1);
    other.resize(nl);
  }
  if (other.empty()) other = "un autre processus Brimvale";
  PrintLine("Erreur: ce dossier est déjà utilisé en écriture par " + other + " ; " +
            WriterLockAdvice(args[0], peer));
  return false;
}

// The callback keeps a reference to `p`, which must outlive it. When progress is disabled an empty
// function is returned.
CheckProgress ChainCheckProgress(Progress& p) {
  if (!p.enabled()) return {};
  return [&p](size_t done, size_t total) {
    p.Show("Vérification de la blockchain : " + std::to_string(done) + "/" +
           std::to_string(total) + " blocs");
  };
}

// On failure `out` keeps its former value, so callers must test the result before using it.
bool ParseAmount(const std::string& text, int64_t& out) {
  const auto n = ParseDecimal(text);
  if (n) out = *n;
  return n.has_value();
}

void CLI::Run(const std::vector<std::string>& raw_args) {
  // Addresses end up in JSON files, which carry only valid UTF-8.
  std::vector<std::string> args;
  for (const auto& a : raw_args) args.push_back(ToValidUtf8(a));
  if (args.empty()) {
    printHelp();
    return;
  }
  for (const auto& cmd : Commands()) {
    if (args[0] != cmd.word) continue;
    // Only a minimum is enforced: words beyond it reach the lambda, which is how "node" gets its
    // optional peer list.
    if (args.size() - 1 < cmd.args) {
      PrintLine(cmd.usage);
      return;
    }
    cmd.run(*this, args);
    return;
  }
  PrintLine("Commande inconnue : " + args[0]);
  printHelp();
}

void CLI::printHelp() const {
  static const std::pair<const char*, const char*> kLines[] = {
      {"wallet-new", "Créer un nouveau wallet"},
      {"wallet-show", "Afficher le wallet sauvegardé"},
      {"balance <adresse>", "Voir le solde d'une adresse"},
      {"send <de> <vers> <amt>", "Envoyer des BRV"},
      {"mine <adresse>", "Miner un bloc"},
      {"chain", "Afficher la blockchain"},
      {"status", "État général"},
      {"mempool", "Transactions en attente"},
      {"node <port> [pairs]", "Démarrer un nœud P2P"},
  };
  // One PrintLine per line: it escapes line feeds.
  PrintLine("");
  PrintLine("=== BRIMVALE CLI ===");
  PrintLine("");
  for (const auto& [usage, description] : kLines) {
    std::string u = usage;
    // The max keeps a usage longer than 24 bytes from being cut. "send <de> <vers> <amt>" has 22,
    // so two spaces are added.
    u.resize(std::max<size_t>(u.size(), 24), ' ');  // usages are ASCII: bytes are columns
    PrintLine("  " + u + description);
  }
  PrintLine("");
}

void CLI::cmdWalletNew() {
  auto w = NewWallet();
  if (!w.ok()) {
    PrintLine("Erreur: " + w.message());
    return;
  }
  SavedWallet saved{w->Address, "", HexEncode(w->PublicKey)};
  if (FileExists(WalletFile)) {
    // A wallet file that does not read back is kept aside, never written over.
    auto text = ReadFileBounded(WalletFile, 16 << 20);
    // A failed read is carried over as a failed parse, so one test below covers a file that cannot
    // be read, is not JSON or is not an object.
    auto parsed = text.ok() ? ParseJson(*text) : Result<json>(text.error());
    if (!parsed.ok() || !parsed->is_object()) {
      // If the old file cannot be moved, the command stops before the write: the new wallet is
      // dropped and the old file stays in place.
      auto aside = SetAside(WalletFile);
      if (!aside.ok()) {
        PrintLine(std::string("Erreur: fichier ") + WalletFile + " illisible, non remplacé: " + aside.message());
        return;
      }
      PrintLine(std::string("Fichier ") + WalletFile + " illisible, mis de côté sous " + *aside);
    }
  }
  (void)WriteFileAtomic(WalletFile, WalletFileText(saved), 0600);
  PrintLine("=== Nouveau wallet créé ===");
  PrintLine("Adresse : " + w->Address);
  PrintLine(std::string("Sauvegardé dans : ") + WalletFile);
  PrintLine("IMPORTANT: sauvegardez ce fichier en lieu sûr.");
}

void CLI::cmdWalletShow() {
  auto text = ReadFileBounded(WalletFile, 16 << 20);
  if (!text.ok()) {
    PrintLine("Aucun wallet trouvé. Utilisez wallet-new.");
    return;
  }
  SavedWallet w = ParseWalletFile(*text);
  PrintLine("=== Votre wallet ===");
  PrintLine("Adresse : " + w.Address);
  PrintLine("Clé pub : " + w.PubKeyHex);
  PrintLine("Solde   : " + std::to_string(bc.GetBalance(w.Address)) + " BRV");
}

void CLI::cmdBalance(const std::string& address) {
  // The shortened address is for display; the balance is looked up under the full one.
  PrintLine("Solde de " + shortAddr(address, 16) + " : " + std::to_string(bc.GetBalance(address)) +
            " BRV");
}

void CLI::cmdSend(const std::string& from, const std::string& to, int64_t amount) {
  // The web wallet's rule, on both ends: a transfer naming anything else could make a block
  // that no peer takes.
  const char* rule = " (BRV suivi de lettres et chiffres, 128 caractères au plus)";
  if (!AddressAccepted(from)) return PrintLine(std::string("Adresse expéditeur invalide") + rule);
  if (!AddressAccepted(to)) return PrintLine(std::string("Adresse destinataire invalide") + rule);
  Transaction tx = NewTransaction(from, to, amount, FeeFor(amount));
  if (!mp.Add(tx)) {
    PrintLine("Transaction invalide");
    return;
  }
  PrintLine("Transaction ajoutée au mempool");
  PrintLine("  " + std::to_string(amount) + " BRV de " + shortAddr(from, 12) + " vers " +
            shortAddr(to, 12));
  PrintLine("  Frais: " + std::to_string(tx.Fee) + " BRV (dont " + std::to_string(tx.Treasury) +
            " BRV trésorerie)");
}

// Mines one block, then goes through journal, chain file, pool and peers in that order.
void CLI::cmdMine(const std::string& address) {
  PrintLine("Minage d'un bloc pour " + shortAddr(address, 16) + "...");
  Miner miner = NewMiner(address, bc, mp);
  // A steady clock keeps the duration right even if the system time is changed during mining.
  const auto start = std::chrono::steady_clock::now();
  std::vector<TransactionPtr> included;
  // `included` receives the transfers put in the block; they are cleared from the pool only once
  // the chain is saved.
  BlockPtr block = miner.MineBlockKeepingPool(included);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  PrintLine("Bloc #" + std::to_string(block->Index) + " miné en " + FormatDuration(elapsed));
  PrintLine("Récompense: " + std::to_string(block->Reward) + " BRV");
  // The chain first: a crash before the pool is rewritten leaves transfers that the next start
  // drops (the journal names them and the saved chain holds their block), never transfers that
  // no file holds. An unsaved block leaves its transfers pending.
  mp.MarkMined(block->Hash, included);
  // Leaving here also skips the announcement, so no peer is told of a block that the local file
  // lacks.
  if (!bc.Save().ok()) return;
  mp.ClearMined(block->Hash);
  if (const auto peers = ParsePeers(GetEnv("NODE_PEERS")); !peers.empty()) announce(*block, peers);
}

void CLI::announce(const Block& block, const std::vector<std::string>& peers) {
  // The running node or explorer of the network hears of the block as of any peer's. An
  // unreachable peer costs a line: the block is saved here whatever the peers do.
  const Message msg{"NEW_BLOCK", DumpCompact(BlockToJson(block))};
  std::vector<std::string> told;
  for (const auto& peer : peers) {
    // The deadline is computed anew for each peer, so a slow one does not use up the next one's
    // time; three silent peers may cost six ConnectTimeout in all.
    const Status s = TellPeer(peer, msg, std::chrono::steady_clock::now() + ConnectTimeout * 2);
    if (s.ok()) {
      told.push_back(peer);
    } else {
      PrintLine("⚠ Annonce impossible : " + s.message());
    }
  }
  if (told.empty()) return;
  std::string list;
  for (const auto& peer : told) list += (list.empty() ? "" : ", ") + peer;
  PrintLine("Bloc #" + std::to_string(block.Index) + " annoncé à " + list);
}

void CLI::cmdChain() { bc.Print(); }

void CLI::cmdMempool() { mp.Print(); }

void CLI::cmdStatus() {
  // Needs at least one block, which Load ensures by refusing an empty chain file.
  const BlockPtr& last = bc.GetLastBlock();
  Progress progress;
  // The check may have to recompute scrypt hashes, hence the progress display, which is cleared
  // before the report is printed.
  const bool valid = bc.IsValid(ChainCheckProgress(progress));
  progress.Clear();
  PrintLine("=== BRIMVALE — État du réseau ===");
  PrintLine("Blocs          : " + std::to_string(bc.Blocks.size()));
  PrintLine("Difficulté     : " + std::to_string(last->Difficulty));
  PrintLine("Supply         : " + std::to_string(bc.TotalSupply) + " / " +
            std::to_string(MaxSupply) + " BRV");
  PrintLine("Dernier bloc   : #" + std::to_string(last->Index) + " (" +
            FormatLocalTime(last->Timestamp) + ")");
  PrintLine("Pairs en ligne : 0");
  PrintLine("Mempool        : " + std::to_string(mp.Size()) + " tx en attente");
  PrintLine(std::string("Chaîne valide  : ") + (valid ? "true" : "false"));
}

}  // namespace brv
