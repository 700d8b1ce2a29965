// The web wallet: its pages and endpoints, and its rules for a send request, apart from the
// handlers so that they can be tested alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/records.h"
#include "transaction/transaction.h"
#include "web/http.h"
#include "web/ratelimit.h"

namespace brv {

inline constexpr int64_t MaxSendAmount = 10'000'000;
// A send request is two short fields: anything longer is not one.
inline constexpr size_t MaxSendBodyBytes = 4096;
inline constexpr size_t MaxRecipientBytes = MaxAddressBytes;

// A decoded send request, or the French refusal of the first check it fails ("JSON invalide",
// "Adresse destinataire invalide", "Montant invalide"). `To` has its surrounding blanks removed.
struct SendRequest {
  std::string To;
  int64_t Amount = 0;
};
Result<SendRequest> DecodeSend(const std::string& body);

// "BRV" followed by letters and digits only: no blanks, markup or the separators of a
// transaction line, which would make the line and the histories built from it ambiguous.
bool RecipientAccepted(const std::string& to);

// Amount, fee and treasury share together: what a send takes from the balance.
int64_t TotalDebited(int64_t amount);

// The pool's transfers that concern `address`, oldest first: {type, amount, timestamp} with type
// "envoi" (it sends) or "réception".
ordered_json PendingFor(const std::vector<TransactionPtr>& pool, const std::string& address);

// The pages' contents (sidebar and main column), to be wrapped by `page`.
std::string dashboardHTML(const User& user, int64_t balance, const ordered_json& pending);
std::string sendHTML(const User& user, int64_t balance);
std::string receiveHTML(const User& user);
std::string historyHTML(const User& user, const ordered_json& pending);
std::string profileHTML(const User& user);

class Site;
class ServeMux;

// The pages of a logged-in account and the send and balance endpoints.
class WebWallet {
 public:
  explicit WebWallet(Site& s);
  void Routes(ServeMux& mux);

  void handleDashboard(Response& w, const Request& r);
  void handleSend(Response& w, const Request& r);
  void handleReceive(Response& w, const Request& r);
  void handleHistory(Response& w, const Request& r);
  void handleProfile(Response& w, const Request& r);
  void apiWalletSend(Response& w, const Request& r);
  void apiWalletBalance(Response& w, const Request& r);

 private:
  Site& site;
  RateLimiter rlSend;
};

}  // namespace brv
