/*
 * Builds transfers, writes each one as a single text line and as JSON, and reads both forms back.
 * ToString and ParseTransactionLine form a pair: the parser rebuilds the line from what it read
 * and accepts only an exact match, so a change to the format must be made in both.
 * SplitTransferLine does the cutting for the strict parser and for the lenient TransferAmount.
 * NewTransaction fills in the derived fields but checks nothing; IsValid and AddressAccepted are
 * separate calls.
 */
#include "transaction/transaction.h"

#include "common/output.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "crypto/sha256.h"

namespace brv {

// Treasury and Signature stay out of the hash. The order of the parts and their decimal form
// define the ID, so changing either gives existing transfers new IDs.
std::string Transaction::calculateID() const {
  return Sha256Hex(From + To + std::to_string(Amount) + std::to_string(Fee) +
                   std::to_string(Timestamp));
}

std::string Transaction::ToString() const {
  return From + "->" + To + ":" + std::to_string(Amount) + "BRV:fee" + std::to_string(Fee) +
         ":treasury" + std::to_string(Treasury);
}

bool Transaction::IsValid() const {
  return !From.empty() && !To.empty() && Amount > 0 && Fee >= 0;
}

void Transaction::Print() const {
  // substr(0, 16) also accepts a shorter or empty ID, so a transfer without one still prints.
  PrintLine("TX " + ID.substr(0, 16));
  PrintLine("  De      : " + From);
  PrintLine("  Vers    : " + To);
  PrintLine("  Montant : " + std::to_string(Amount) + " BRV");
  PrintLine("  Frais   : " + std::to_string(Fee) + " BRV");
  PrintLine("  Trésorerie (0.1%): " + std::to_string(Treasury) + " BRV");
}

Transaction NewTransaction(const std::string& from, const std::string& to, int64_t amount,
                           int64_t fee) {
  Transaction tx;
  tx.From = from;
  tx.To = to;
  tx.Amount = amount;
  tx.Fee = fee;
  tx.Treasury = TreasuryShare(amount);
  tx.Timestamp = NowUnix();
  // Comes last because the hash covers the fields set above, the timestamp included.
  tx.ID = tx.calculateID();
  return tx;
}

namespace {

// A transfer line "from->to:<amount>BRV:fee<f>:treasury<t>" cut into its parts, found from the
// right because the numbers' parts hold no ':' while the addresses might.
struct LineParts {
  std::string_view head;  // "from->to"
  // Still text, not yet checked to be numbers.
  std::string_view amount, fee, treasury;
};

// For "a->b:50BRV:fee1:treasury0", ":treasury" is found at 15, ":fee" at 10 and the amount's colon
// at 4, which gives "a->b", "50", "1" and "0". The parts are views into `line` and must not
// outlive it.
std::optional<LineParts> SplitTransferLine(std::string_view line) {
  const size_t treasury = line.rfind(":treasury");
  if (treasury == std::string_view::npos) return std::nullopt;
  const size_t fee = line.rfind(":fee", treasury);
  // Testing fee < 3 first keeps the unsigned fee - 3 from wrapping around.
  if (fee == std::string_view::npos || fee < 3 || line.substr(fee - 3, 3) != "BRV") {
    return std::nullopt;
  }
  // Position fee - 3 holds the 'B' of "BRV", so the colon found lies before it and the amount's
  // length below cannot go negative; it may be zero.
  const size_t amount = line.rfind(':', fee - 3);
  if (amount == std::string_view::npos) return std::nullopt;
  return LineParts{line.substr(0, amount), line.substr(amount + 1, fee - 3 - amount - 1),
                   line.substr(fee + 4, treasury - fee - 4), line.substr(treasury + 9)};
}

}  // namespace

std::optional<Transaction> ParseTransactionLine(const std::string& line, int64_t timestamp) {
  const auto parts = SplitTransferLine(line);
  if (!parts) return std::nullopt;
  const size_t arrow = parts->head.find("->");
  // Exactly one arrow is required: "a->b->c" could be split in two ways, so it is refused.
  if (arrow == std::string_view::npos || parts->head.find("->", arrow + 2) != std::string_view::npos) {
    return std::nullopt;
  }
  Transaction tx;
  tx.From = std::string(parts->head.substr(0, arrow));
  tx.To = std::string(parts->head.substr(arrow + 2));
  const auto a = ParseDecimal(parts->amount);
  const auto f = ParseDecimal(parts->fee);
  const auto t = ParseDecimal(parts->treasury);
  if (!a || !f || !t) return std::nullopt;  // "+5" parses, but fails the round trip below
  tx.Amount = *a;
  tx.Fee = *f;
  tx.Treasury = *t;
  tx.Timestamp = timestamp;
  // Writing the line again rejects spellings ToString would not produce, such as an amount of
  // "007", which would come back as "7".
  if (tx.ToString() != line || !tx.IsValid()) return std::nullopt;
  tx.ID = tx.calculateID();
  return tx;
}

// Neither the arrow nor the other two numbers are checked, so a line with an unreadable fee still
// yields its amount. An amount that does not parse counts as 0.
int64_t TransferAmount(std::string_view line) {
  const auto parts = SplitTransferLine(line);
  if (!parts) return 0;
  return ParseDecimal(parts->amount).value_or(0);
}

bool AddressAccepted(std::string_view address) {
  if (address.size() > MaxAddressBytes || !address.starts_with("BRV")) return false;
  for (char c : address) {
    // Explicit ASCII ranges keep the answer independent of the locale.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

int64_t FeeFor(int64_t amount) { return amount <= 100 ? 1 : 2; }

// Integer division drops the remainder: 999 gives 0 and 2500 gives 2.
int64_t TreasuryShare(int64_t amount) { return amount < 0 ? 0 : amount / 1000; }

ordered_json TransactionToJson(const Transaction& tx) {
  ordered_json j;
  j["ID"] = tx.ID;
  j["From"] = tx.From;
  j["To"] = tx.To;
  j["Amount"] = tx.Amount;
  j["Fee"] = tx.Fee;
  j["Treasury"] = tx.Treasury;
  j["Timestamp"] = tx.Timestamp;
  j["Signature"] = tx.Signature;
  return j;
}

Result<Transaction> TransactionFromJson(const json& j) {
  if (!j.is_object()) return Error("transaction invalide (objet JSON attendu)");
  Transaction tx;
  // Every field is decoded while the list is being built; the loop then returns the first failure
  // in list order. The ID is copied from the object, not computed.
  for (Status s : {DecodeString(j, "ID", tx.ID), DecodeString(j, "From", tx.From),
                   DecodeString(j, "To", tx.To), DecodeInt64(j, "Amount", tx.Amount),
                   DecodeInt64(j, "Fee", tx.Fee), DecodeInt64(j, "Treasury", tx.Treasury),
                   DecodeInt64(j, "Timestamp", tx.Timestamp),
                   DecodeString(j, "Signature", tx.Signature)}) {
    if (!s.ok()) return s.error();
  }
  return tx;
}

}  // namespace brv
