// The pending pool: transactions waiting to be mined, oldest first, mirrored in mempool.json.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transaction/transaction.h"

namespace brv {

// Transfers to this address escape the one-pending-transaction-per-sender rule.
inline constexpr const char* ExemptRecipient = "BRVb2560d1f890413d245bedb2ae24cf1db";
inline constexpr const char* MempoolFile = "mempool.json";
// Transfers a block carries whose removal from the pool waits on the chain's save (MarkMined).
inline constexpr const char* MempoolJournalFile = ".brimvale_pool.journal";

class Mempool {
 public:
  // Queues a valid transaction unless its sender already has one pending; rewrites the file.
  bool Add(const Transaction& tx);
  // At most `limit` pending transactions, oldest first: a snapshot.
  std::vector<TransactionPtr> GetPending(size_t limit) const;
  // Removes every pending transaction sharing an ID with a confirmed one; rewrites the file.
  void Clear(const std::vector<TransactionPtr>& confirmed);
  size_t Size() const;
  // Fills the pool from its file at start; a missing or malformed file leaves it empty, and a
  // malformed one is set aside (SetAside) before the pool first writes its file.
  void Load();

  // Mined transfers leave the pool only once the chain holding their block is saved, and a
  // crash may fall between the two saves. MarkMined records, before the chain's save, which
  // transfers block `block_hash` carries (in the journal file); ClearMined, after it, removes
  // them and their record. A record left by a crash is completed at the next start by
  // RecoverMined when the saved chain holds its block (`saved`), and forgotten otherwise; only
  // the process that writes the files calls it.
  // Transfers of blocks the chain no longer holds (each line with its block's time) come back
  // at the end of the pool, unless their sender already has one pending (the one-per-sender
  // rule) or the line is no transfer; rewrites the file when some came back.
  void Restore(const std::vector<std::pair<std::string, int64_t>>& lines);
  // The pending transfers whose lines `lines` hold, oldest first, one for each line.
  std::vector<TransactionPtr> CarriedBy(const std::vector<std::string>& lines) const;
  void MarkMined(const std::string& block_hash, const std::vector<TransactionPtr>& txs);
  void ClearMined(const std::string& block_hash);
  void RecoverMined(const std::function<bool(const std::string& block_hash)>& saved);
  void Print() const;

 private:
  bool hasPendingFrom(const std::string& address) const;
  bool save() const;
  // Removes the transactions with these IDs; true when some went.
  bool removeIDs(const std::vector<std::string>& ids);
  void saveJournal() const;

  struct Mined {
    std::string block;
    std::vector<std::string> ids;
  };

  mutable std::mutex mu;
  std::vector<TransactionPtr> Transactions;
  mutable bool unreadable_ = false;  // the file on disk could not be read: keep it, never overwrite
  std::vector<Mined> journal_;       // guarded by mu
};

// The pool file's text for a list of transactions.
std::string MempoolFileText(const std::vector<TransactionPtr>& txs);
// The transactions of a pool file's text; nothing when any entry is malformed.
std::optional<std::vector<TransactionPtr>> ParseMempoolFile(std::string_view text);

}  // namespace brv
