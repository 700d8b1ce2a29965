// Building blocks of the chain pages, the chain JSON answers and the mining page: pure functions
// over blocks and texts, kept apart from the handlers so they can be tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.h"
#include "db/records.h"
#include "explorer/http.h"

namespace brv {

// Block times in the server's local time zone: "05/03 14:07", "05/03/2026 14:07",
// "05/03/2026 14:07:09".
std::string ShortTime(int64_t unix_seconds);
std::string LongTime(int64_t unix_seconds);
std::string FullTime(int64_t unix_seconds);

// The server's time zone at that instant, named: "CET (UTC+01:00)", "UTC (UTC+00:00)".
std::string ZoneName(int64_t unix_seconds);

// `shown` (one of the forms above) in a <time> element that carries the instant and names the
// zone; the page script writes the age beside it.
std::string TimeTag(int64_t unix_seconds, const std::string& shown);

// The pieces of a path split at every "/" ("/block/5" gives "", "block", "5").
std::vector<std::string> PathPieces(std::string_view path);

// A decimal integer with an optional sign and nothing else, or nothing (overflow included).
std::optional<int64_t> ParseDecimal(std::string_view text);

// The visitor's account when the session cookie names one; any failure means no one.
std::optional<User> VisitorAccount(const Request& r);

// The pseudo of the account that owns `address`; "" when none or when the store fails.
std::string PseudoOf(const std::string& address);

// The home page's content around its nine values; `rows` is the latest blocks' table body.
std::string homeContent(const Block& last, int64_t totalBlocks, int64_t totalSupply,
                        const std::string& rows);

// The mining page's content for a logged-in `user`, or for a visitor when null.
std::string mineHTML(const User* user);

// One line of an address's history.
struct TxEntry {
  int64_t Block = 0;
  std::string Type;  // "minage", "envoi" or "réception"
  int64_t Amount = 0;
  int64_t Timestamp = 0;
  std::string Hash;
};

// The amount moved by a transfer line "from->to:<amount>BRV:fee<f>:treasury<t>", read from the
// right because the addresses are free text; 0 when the line has another form.
int64_t TransferAmount(std::string_view line);

// The history of `address` over `blocks`, oldest first, mining before transfers in a block.
std::vector<TxEntry> AddressHistory(const std::vector<BlockPtr>& blocks,
                                    const std::string& address);

}  // namespace brv
