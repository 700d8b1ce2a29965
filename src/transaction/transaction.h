// Transfers between addresses: creation, identifier, the line carried in blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/status.h"

namespace brv {

struct Transaction {
  std::string ID;
  std::string From;
  std::string To;
  int64_t Amount = 0;
  int64_t Fee = 0;
  int64_t Treasury = 0;
  int64_t Timestamp = 0;
  std::string Signature;

  // SHA-256 of From, To, Amount, Fee and Timestamp, as 64 hex digits.
  std::string calculateID() const;
  // "from->to:<amount>BRV:fee<fee>:treasury<treasury>", what a block stores.
  std::string ToString() const;
  // Non-empty sender and recipient, positive amount, fee not negative.
  bool IsValid() const;
  void Print() const;
};

using TransactionPtr = std::shared_ptr<const Transaction>;

// The transfer a block line written by ToString stands for, dated `timestamp` (a line carries no
// time), its ID computed; nothing for a line that is no transfer ("bloc vide", a marker) or
// whose parts cannot be told apart.
std::optional<Transaction> ParseTransactionLine(const std::string& line, int64_t timestamp);

// The amount a transfer line names, read as leniently as the address history needs (the line
// need not be one ParseTransactionLine accepts); 0 when the line has another form.
int64_t TransferAmount(std::string_view line);

// Treasury share (TreasuryShare), the current time and the ID filled in.
Transaction NewTransaction(const std::string& from, const std::string& to, int64_t amount,
                           int64_t fee);
// Longest address a transfer may name.
constexpr size_t MaxAddressBytes = 128;
// The form of every address this program makes, and the one a new transfer must name: "BRV"
// followed by ASCII letters and digits, MaxAddressBytes at most (so that a block of transfers
// stays far within what peers accept).
bool AddressAccepted(std::string_view address);

// 1 coin for amounts up to 100, else 2.
int64_t FeeFor(int64_t amount);
// The treasury's share of a transfer: 0.1 % of the amount, truncated, never negative.
int64_t TreasuryShare(int64_t amount);

ordered_json TransactionToJson(const Transaction& tx);
Result<Transaction> TransactionFromJson(const json& j);

}  // namespace brv
