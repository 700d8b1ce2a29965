/*
 * Holds the pending transactions in memory and rewrites the whole JSON file when they change. The
 * private helpers take no lock themselves: they rely on the calling method holding the mutex,
 * which is not recursive. Transactions are shared as pointers to const, so snapshots given out
 * stay valid after the pool drops its own entries. Load comes first, then RecoverMined, which
 * prunes what Load brought in.
 */
#include "mempool/mempool.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/files.h"
#include "common/json.h"
#include "common/output.h"
#include "common/text.h"

namespace brv {
namespace {

// 256 MiB, the reading limit for both the pool file and the journal.
constexpr uint64_t kMaxMempoolFileBytes = 256ULL << 20;

}  // namespace

std::string MempoolFileText(const std::vector<TransactionPtr>& txs) {
  ordered_json arr = ordered_json::array();
  for (const auto& tx : txs) arr.push_back(TransactionToJson(*tx));
  return DumpIndented(arr);
}

// The sender check and the insertion share one lock, so two simultaneous calls for the same sender
// cannot both pass. True means queued in memory; the result of the file write is not reported.
bool Mempool::Add(const Transaction& tx) {
  if (!tx.IsValid()) return false;
  std::lock_guard<std::mutex> lock(mu);
  if (tx.To != ExemptRecipient && hasPendingFrom(tx.From)) {
    PrintLine("[Mempool] Double spend refusé : " + Utf8Prefix(tx.From, 16) +
              " a déjà une tx en attente");
    return false;
  }
  Transactions.push_back(std::make_shared<const Transaction>(tx));
  save();
  return true;
}

// A limit above the pool's size, SIZE_MAX included, returns everything.
std::vector<TransactionPtr> Mempool::GetPending(size_t limit) const {
  std::lock_guard<std::mutex> lock(mu);
  size_t n = std::min(limit, Transactions.size());
  return {Transactions.begin(), Transactions.begin() + static_cast<std::ptrdiff_t>(n)};
}

void Mempool::Clear(const std::vector<TransactionPtr>& confirmed) {
  std::lock_guard<std::mutex> lock(mu);
  std::unordered_set<std::string> ids;
  for (const auto& tx : confirmed) ids.insert(tx->ID);
  std::vector<TransactionPtr> kept;
  for (const auto& tx : Transactions) {
    if (!ids.count(tx->ID)) kept.push_back(tx);
  }
  Transactions = std::move(kept);
  save();
}

size_t Mempool::Size() const {
  std::lock_guard<std::mutex> lock(mu);
  return Transactions.size();
}

// An empty sender never counts as pending, so transactions without one are not limited to one at a
// time.
bool Mempool::hasPendingFrom(const std::string& address) const {
  if (address.empty()) return false;
  for (const auto& tx : Transactions) {
    if (tx->From == address) return true;
  }
  return false;
}

// Returns true only once the pool file has been written. A file that could not be read is first
// moved aside, and until that works nothing is written over it.
bool Mempool::save() const {
  if (unreadable_) {
    auto aside = SetAside(MempoolFile);
    if (!aside.ok()) return false;  // the unread file stays; the pool lives in memory only
    PrintLine(std::string("[Mempool] Fichier ") + MempoolFile + " illisible, mis de côté sous " + *aside);
    unreadable_ = false;
  }
  return WriteFileAtomic(MempoolFile, MempoolFileText(Transactions), 0644).ok();
}

void Mempool::Restore(const std::vector<std::pair<std::string, int64_t>>& lines) {
  std::lock_guard<std::mutex> lock(mu);
  size_t back = 0;
  for (const auto& [line, when] : lines) {
    auto tx = ParseTransactionLine(line, when);
    // Lines restored earlier in this loop count too: of two lines from one sender to ordinary
    // recipients, only the first comes back.
    if (!tx || (tx->To != ExemptRecipient && hasPendingFrom(tx->From))) continue;
    Transactions.push_back(std::make_shared<const Transaction>(std::move(*tx)));
    ++back;
  }
  if (back == 0) return;
  save();
  PrintLine("[Mempool] " + std::to_string(back) + " transaction(s) revenue(s) en attente");
}

// Matches by count, not mere presence: for lines A, A, B and a pool of A, A, A, C, the first two A
// are returned. Each match uses up one line.
std::vector<TransactionPtr> Mempool::CarriedBy(const std::vector<std::string>& lines) const {
  std::unordered_map<std::string, size_t> wanted;
  for (const auto& line : lines) ++wanted[line];
  std::vector<TransactionPtr> out;
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& tx : Transactions) {
    auto it = wanted.find(tx->ToString());
    if (it == wanted.end() || it->second == 0) continue;
    --it->second;
    out.push_back(tx);
  }
  return out;
}

// On false the list is untouched. The caller must hold the mutex and do the saving.
bool Mempool::removeIDs(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> gone(ids.begin(), ids.end());
  std::vector<TransactionPtr> kept;
  for (const auto& tx : Transactions) {
    if (!gone.count(tx->ID)) kept.push_back(tx);
  }
  if (kept.size() == Transactions.size()) return false;
  Transactions = std::move(kept);
  return true;
}

// Writes all the records each time. With none left the file is deleted, so the next start has
// nothing to recover.
void Mempool::saveJournal() const {
  if (journal_.empty()) {
    ::unlink(MempoolJournalFile);
    return;
  }
  ordered_json arr = ordered_json::array();
  for (const auto& m : journal_) arr.push_back({{"block", m.block}, {"ids", m.ids}});
  // Unrecorded, a crash before the pool's save leaves the transfers pending: mined twice,
  // never lost.
  (void)WriteFileAtomic(MempoolJournalFile, DumpIndented(arr), 0644);
}

void Mempool::MarkMined(const std::string& block_hash, const std::vector<TransactionPtr>& txs) {
  if (txs.empty()) return;
  std::lock_guard<std::mutex> lock(mu);
  Mined m{block_hash, {}};
  for (const auto& tx : txs) m.ids.push_back(tx->ID);
  journal_.push_back(std::move(m));
  saveJournal();
}

void Mempool::ClearMined(const std::string& block_hash) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = std::find_if(journal_.begin(), journal_.end(),
                         [&](const Mined& m) { return m.block == block_hash; });
  // Normal for a block without transfers, since MarkMined records nothing for it.
  if (it == journal_.end()) return;
  // The order matters: transfers leave memory, the pool file is written, and only then is the
  // record erased. A crash in between leaves a record from which RecoverMined can finish.
  removeIDs(it->ids);
  if (!save()) return;  // the record stays until a pool file without them is written
  journal_.erase(it);
  saveJournal();
}

void Mempool::RecoverMined(const std::function<bool(const std::string&)>& saved) {
  if (!FileExists(MempoolJournalFile)) return;
  auto text = ReadFileBounded(MempoolJournalFile, kMaxMempoolFileBytes);
  auto parsed = text.ok() ? ParseJson(*text) : Result<json>(text.error());
  std::lock_guard<std::mutex> lock(mu);
  size_t before = Transactions.size();
  if (parsed.ok() && parsed->is_array()) {
    for (const auto& entry : *parsed) {
      Mined m;
      // A malformed record is skipped alone; the others are still applied.
      if (!entry.is_object() || !DecodeString(entry, "block", m.block).ok()) continue;
      const json* ids = FindKey(entry, "ids");
      if (ids == nullptr || !ids->is_array()) continue;
      for (const auto& id : *ids) {
        if (id.is_string()) m.ids.push_back(id.get<std::string>());
      }
      // The callback runs with the mutex held, so it must not call a pool method that locks.
      // Removing IDs already gone has no effect, so a record may be completed twice.
      if (saved(m.block)) removeIDs(m.ids);
    }
  }
  if (Transactions.size() != before) {
    save();
    PrintLine("[Mempool] " + std::to_string(before - Transactions.size()) +
              " transaction(s) déjà minée(s) retirée(s)");
  }
  // Reached even when the journal could not be parsed; its file is deleted in that case too.
  journal_.clear();
  saveJournal();
}

// A JSON null is accepted as an empty pool, distinct from the nullopt that marks an unusable file.
std::optional<std::vector<TransactionPtr>> ParseMempoolFile(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed.ok() || !(parsed->is_array() || parsed->is_null())) return std::nullopt;
  // All or nothing: a file with one bad entry leaves the pool empty.
  std::vector<TransactionPtr> loaded;
  if (parsed->is_array()) {
    for (const auto& item : *parsed) {
      auto tx = TransactionFromJson(item);
      if (!tx.ok()) return std::nullopt;
      loaded.push_back(std::make_shared<const Transaction>(std::move(tx).value()));
    }
  }
  return loaded;
}

// Takes no lock, so it must finish before other threads use the pool. Each early return after the
// flag is set leaves it set, which makes the first save move the file aside.
void Mempool::Load() {
  if (!FileExists(MempoolFile)) return;
  unreadable_ = true;  // until the whole file has been taken in
  auto text = ReadFileBounded(MempoolFile, kMaxMempoolFileBytes);
  if (!text.ok()) return;
  auto loaded = ParseMempoolFile(*text);
  if (!loaded) return;
  Transactions = std::move(*loaded);
  unreadable_ = false;
  if (!Transactions.empty()) {
    PrintLine("[Mempool] " + std::to_string(Transactions.size()) + " transaction(s) rechargée(s)");
  }
}

void Mempool::Print() const {
  PrintLine("Mempool : " + std::to_string(Transactions.size()) + " transaction(s) en attente");
  for (const auto& tx : Transactions) tx->Print();
}

}  // namespace brv
