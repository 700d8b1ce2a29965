// The pending pool: transactions waiting to be mined, oldest first, mirrored in mempool.json.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transaction/transaction.h"

namespace brv {

// Transfers to this address escape the one-pending-transaction-per-sender rule.
inline constexpr const char* ExemptRecipient = "BRVb2560d1f890413d245bedb2ae24cf1db";
inline constexpr const char* MempoolFile = "mempool.json";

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
  // Drops the pending transactions whose text form `lines` carries: the chain's last block was
  // saved but the pool was not (a crash between the two saves of `mine`). Rewrites the file when
  // something was dropped.
  void DropIncluded(const std::vector<std::string>& lines);
  void Print() const;

 private:
  bool hasPendingFrom(const std::string& address) const;
  void save() const;

  mutable std::mutex mu;
  std::vector<TransactionPtr> Transactions;
  mutable bool unreadable_ = false;  // the file on disk could not be read: keep it, never overwrite
};

// The pool file's text for a list of transactions.
std::string MempoolFileText(const std::vector<TransactionPtr>& txs);
// The transactions of a pool file's text; nothing when any entry is malformed.
std::optional<std::vector<TransactionPtr>> ParseMempoolFile(std::string_view text);

}  // namespace brv
