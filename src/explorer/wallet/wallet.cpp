// The web wallet: the five pages of a logged-in account and the send and balance endpoints. The
// server builds each transfer for the account's own address; the command-line miner carries it
// from the pool file into a block.
#include "explorer/wallet/wallet.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "auth/auth.h"
#include "common/text.h"
#include "db/store.h"
#include "web/templates.h"
#include "web/escape.h"
#include "explorer/site/site.h"
#include "web/router.h"
#include "explorer/site/layout.h"
#include "explorer/site/members.h"
#include "explorer/wallet/qr.h"
#include "transaction/transaction.h"

namespace brv {
namespace {

UserLookup storeLookup() {
  return [](const ObjectId& id) { return GetStore()->GetUserByID(id); };
}

// The wallet's frame: its styles, the sidebar, the page's main column, then the page's data
// (`data`, read by its script from the "wallet-data" slot) and its script: the named embedded
// scripts one after the other.
std::string walletFrame(const User& user, const std::string& key, const std::string& main,
                        const ordered_json& data, std::initializer_list<std::string_view> scripts) {
  TemplateValues d;
  d.SetAsset("style", "wallet.css");
  d.Set("sidebar", walletSidebar(user, key));
  d.Set("main", main);
  // JSON written raw inside its element: its encoding keeps it there.
  d.Set("data", JsonText(data));
  std::string script;
  // The scripts are joined in list order into one text, so shared code has to be named before the
  // script that uses it, as the callers do with wallet_rows.js.
  for (std::string_view name : scripts) script += Asset(name);
  d.Set("script", std::move(script));
  return RenderTemplate("wallet_frame.html", d);
}

}  // namespace

// The checks run from the cheapest to the most specific, and the first to fail chooses the
// message. The size is tested before parsing, so an oversized body never reaches the parser.
Result<SendRequest> DecodeSend(const std::string& body) {
  const Error notJson("JSON invalide", ErrorKind::Invalid);
  if (body.size() > MaxSendBodyBytes) return notJson;
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return notJson;
  // A body of JSON null is treated as an empty object and goes on to the field checks; arrays,
  // numbers and strings are refused just below.
  json obj = parsed->is_null() ? json::object() : *parsed;
  if (!obj.is_object()) return notJson;
  SendRequest out;
  std::string to;
  if (!DecodeString(obj, "to", to).ok() || !DecodeInt64(obj, "amount", out.Amount).ok()) {
    return notJson;
  }
  // Trimmed before the check, so the address that is validated is also the one compared with the
  // sender's and written into the transaction.
  out.To = std::string(TrimBlanks(to));
  if (!RecipientAccepted(out.To)) {
    return Error("Adresse destinataire invalide", ErrorKind::Invalid);
  }
  // Both ends are allowed: 1 and 10,000,000 pass, 0 and 10,000,001 do not.
  if (out.Amount < 1 || out.Amount > MaxSendAmount) {
    return Error("Montant invalide", ErrorKind::Invalid);
  }
  return out;
}

bool RecipientAccepted(const std::string& to) { return AddressAccepted(to); }

// Uses the same `FeeFor` that `apiWalletSend` passes to `NewTransaction`; a change to how the fee
// is chosen must be made in both places, or the balance check and the transaction would disagree.
int64_t TotalDebited(int64_t amount) { return amount + FeeFor(amount) + TreasuryShare(amount); }

ordered_json PendingFor(const std::vector<TransactionPtr>& pool, const std::string& address) {
  ordered_json out = ordered_json::array();
  for (const auto& tx : pool) {
    std::string type;
    // The sender is tested first, so a transfer is listed once, as "envoi", even when the address
    // also appears elsewhere in its line. The pool's order is kept.
    if (tx->From == address) {
      type = "envoi";
    } else if (tx->ToString().find(address) != std::string::npos) {
      type = "réception";
    } else {
      continue;
    }
    ordered_json item;
    item["type"] = type;
    item["amount"] = tx->Amount;
    item["timestamp"] = tx->Timestamp;
    out.push_back(std::move(item));
  }
  return out;
}

// The balance is drawn by the server, while the pending transfers reach the page only through the
// JSON data, for the scripts to use.
std::string dashboardHTML(const User& user, int64_t balance, const ordered_json& pending) {
  TemplateValues d;
  d.Set("balance", std::to_string(balance));
  d.Set("address", user.Address);
  return walletFrame(user, "dashboard", RenderTemplate("wallet_dashboard.html", d),
                     {{"address", user.Address}, {"pending", pending}},
                     {"wallet_rows.js", "wallet_dashboard.js"});
}

std::string sendHTML(const User& user, int64_t balance) {
  TemplateValues d;
  d.Set("balance", std::to_string(balance));
  return walletFrame(user, "send", RenderTemplate("wallet_send.html", d), {{"balance", balance}},
                     {"wallet_send.js"});
}

std::string receiveHTML(const User& user) {
  TemplateValues d;
  d.Set("address", user.Address);
  // `QrSVG` returns "" when it cannot encode the address; the page is still rendered, with the
  // address as text.
  d.Set("qr", QrSVG(user.Address, 200));
  return walletFrame(user, "receive", RenderTemplate("wallet_receive.html", d),
                     {{"address", user.Address}}, {"wallet_receive.js"});
}

std::string historyHTML(const User& user, const ordered_json& pending) {
  // The template receives no values: what is specific to the account travels in the sidebar and in
  // the JSON data.
  TemplateValues d;
  return walletFrame(user, "history", RenderTemplate("wallet_history.html", d),
                     {{"address", user.Address}, {"pending", pending}},
                     {"wallet_rows.js", "wallet_history.js"});
}

std::string profileHTML(const User& user) {
  TemplateValues d;
  d.Set("avatar", renderAvatarSVGInline(user.Avatar, 80));
  d.Set("pseudo", VisibleFormat(user.Pseudo));
  d.Set("address", user.Address);
  d.Set("email", user.Email);
  // The data carries the pseudo exactly as stored, whereas the markup above gets it through
  // `VisibleFormat`.
  return walletFrame(user, "profile", RenderTemplate("wallet_profile.html", d),
                     {{"pseudo", user.Pseudo}}, {"wallet_profile.js"});
}

namespace {

// The page's account, or the redirect to the login page (nothing else written) and null. The
// login leads back to the page asked for.
std::optional<User> pageAccount(Response& w, const Request& r) {
  AuthDecision auth = RequireAuth(r.Header("Cookie"), storeLookup());
  if (auth.Ok) return std::move(auth.Account);
  w.status = auth.HttpStatus;
  // The raw path and query are used because `LoginHref` expects them still percent-encoded. A
  // request for /wallet/send?a=1 is sent to "/wallet?next=/wallet/send%3Fa%3D1".
  const std::string target = r.rawQuery.empty() ? r.rawPath : r.rawPath + "?" + r.rawQuery;
  // The dashboard keeps the address chosen by `RequireAuth`, with no return target added.
  w.SetHeader("Location", r.path == "/wallet/dashboard" ? auth.Location : LoginHref(target));
  return std::nullopt;
}

}  // namespace

// The send limit, 10 per minute, is kept in this object and keyed by client IP in `apiWalletSend`,
// so accounts behind one IP share it.
WebWallet::WebWallet(Site& s) : site(s), rlSend(10, std::chrono::minutes(1)) {}

// The handlers made by `Bind` hold a reference to this object, so it must outlive every use of the
// mux.
void WebWallet::Routes(ServeMux& mux) {
  mux.Handle("/wallet/dashboard", Bind(*this, &WebWallet::handleDashboard));
  mux.Handle("/wallet/send", Bind(*this, &WebWallet::handleSend));
  mux.Handle("/wallet/receive", Bind(*this, &WebWallet::handleReceive));
  mux.Handle("/wallet/history", Bind(*this, &WebWallet::handleHistory));
  mux.Handle("/wallet/profile", Bind(*this, &WebWallet::handleProfile));
  mux.Handle("/api/wallet/send", Bind(*this, &WebWallet::apiWalletSend));
  mux.Handle("/api/wallet/balance", Bind(*this, &WebWallet::apiWalletBalance));
}

void WebWallet::handleDashboard(Response& w, const Request& r) {
  auto user = pageAccount(w, r);
  if (!user) return;
  int64_t balance;
  {
    // The shared lock covers the balance alone. Rendering happens after its release, so a thread
    // waiting to change the chain is not held up by HTML work.
    auto lock = site.readChain();
    balance = site.bc.GetBalance(user->Address);
  }
  // The largest `size_t` asks for the pool without a limit on the count. The pool is read after
  // the chain lock is released, so the balance and the pending list may come from slightly
  // different moments.
  ordered_json pending =
      PendingFor(site.mp.GetPending(std::numeric_limits<size_t>::max()), user->Address);
  writeHTML(w, page("Dashboard", dashboardHTML(*user, balance, pending), "wallet", &*user));
}

void WebWallet::handleSend(Response& w, const Request& r) {
  auto user = pageAccount(w, r);
  if (!user) return;
  int64_t balance;
  {
    auto lock = site.readChain();
    // This balance is what the form shows; `apiWalletSend` reads it again, since the chain may
    // have changed by the time the form is sent.
    balance = site.bc.GetBalance(user->Address);
  }
  writeHTML(w, page("Envoyer", sendHTML(*user, balance), "wallet", &*user));
}

void WebWallet::handleReceive(Response& w, const Request& r) {
  auto user = pageAccount(w, r);
  if (!user) return;
  writeHTML(w, page("Recevoir", receiveHTML(*user), "wallet", &*user));
}

void WebWallet::handleHistory(Response& w, const Request& r) {
  auto user = pageAccount(w, r);
  if (!user) return;
  // The server supplies only the pending part of the history, so this handler needs no chain lock.
  ordered_json pending =
      PendingFor(site.mp.GetPending(std::numeric_limits<size_t>::max()), user->Address);
  writeHTML(w, page("Historique", historyHTML(*user, pending), "wallet", &*user));
}

void WebWallet::handleProfile(Response& w, const Request& r) {
  auto user = pageAccount(w, r);
  if (!user) return;
  writeHTML(w, page("Profil", profileHTML(*user), "wallet", &*user));
}

// Each refusal returns at once, and nothing is written to the pool until all the checks have
// passed.
void WebWallet::apiWalletSend(Response& w, const Request& r) {
  if (r.method != "POST") return httpError(w, "POST requis", 405);
  auto user = GetSession(r.Header("Cookie"), storeLookup());
  if (!user.ok()) return jsonError(w, "Non authentifié", 401);
  // Asked after the session check, so requests without a login use up none of the allowance, and
  // before decoding, so malformed requests do count.
  if (!rlSend.Allow(clientIP(r))) return jsonError(w, "Trop de tentatives", 429);
  auto req = DecodeSend(r.body);
  if (!req.ok()) return jsonError(w, req.message(), 400);
  if (req->To == user->Address) {
    return jsonError(w, "Vous ne pouvez pas vous envoyer des BRV à vous-même", 400);
  }
  int64_t balance;
  {
    auto lock = site.readChain();
    balance = site.bc.GetBalance(user->Address);
  }
  // The whole debit is compared, not the amount alone; a balance exactly equal to it is enough.
  if (balance < TotalDebited(req->Amount)) {
    return jsonError(w, "Solde insuffisant (" + std::to_string(balance) + " BRV disponible)", 400);
  }
  // The sender comes from the session's account, never from the body, so a request can spend only
  // from the address of the account it is logged in as.
  Transaction tx = NewTransaction(user->Address, req->To, req->Amount, FeeFor(req->Amount));
  // The pool has the last word, and its refusal gets one message whether the transaction was
  // invalid or already there.
  if (!site.mp.Add(tx)) return jsonError(w, "Transaction invalide ou doublon", 400);
  ordered_json out;
  // The figures come from the transaction as built, so the reply shows the fee and treasury share
  // it really carries. `ordered_json` writes the keys in the order they are set here.
  out["amount"] = tx.Amount;
  out["fee"] = tx.Fee;
  out["success"] = true;
  out["treasury"] = tx.Treasury;
  out["tx_id"] = tx.ID;
  writeJSON(w, out);
}

void WebWallet::apiWalletBalance(Response& w, const Request& r) {
  auto user = GetSession(r.Header("Cookie"), storeLookup());
  // Unlike the pages, which redirect to the login, the endpoints answer 401 in JSON for a script
  // to handle.
  if (!user.ok()) return jsonError(w, "Non authentifié", 401);
  int64_t balance;
  {
    // Held only while the balance is read; the reply is built from the copy.
    auto lock = site.readChain();
    balance = site.bc.GetBalance(user->Address);
  }
  ordered_json out;
  out["address"] = user->Address;
  out["balance"] = balance;
  out["pseudo"] = user->Pseudo;
  writeJSON(w, out);
}

}  // namespace brv
