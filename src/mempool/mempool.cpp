#include "mempool/mempool.h"

#include <unordered_set>

#include "common/files.h"
#include "common/json.h"
#include "common/output.h"
#include "common/text.h"

namespace brv {
namespace {

constexpr uint64_t kMaxMempoolFileBytes = 256ULL << 20;

}  // namespace

std::string MempoolFileText(const std::vector<TransactionPtr>& txs) {
  ordered_json arr = ordered_json::array();
  for (const auto& tx : txs) arr.push_back(TransactionToJson(*tx));
  return DumpIndented(arr);
}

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

bool Mempool::hasPendingFrom(const std::string& address) const {
  if (address.empty()) return false;
  for (const auto& tx : Transactions) {
    if (tx->From == address) return true;
  }
  return false;
}

void Mempool::save() const {
  if (unreadable_) {
    auto aside = SetAside(MempoolFile);
    if (!aside.ok()) return;  // the unread file stays; the pool lives in memory only
    PrintLine(std::string("[Mempool] Fichier ") + MempoolFile + " illisible, mis de côté sous " + *aside);
    unreadable_ = false;
  }
  (void)WriteFileAtomic(MempoolFile, MempoolFileText(Transactions), 0644);
}

void Mempool::DropIncluded(const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(mu);
  std::unordered_set<std::string> mined(lines.begin(), lines.end());
  std::vector<TransactionPtr> kept;
  for (const auto& tx : Transactions) {
    if (!mined.count(tx->ToString())) kept.push_back(tx);
  }
  if (kept.size() == Transactions.size()) return;
  Transactions = std::move(kept);
  save();
}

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
