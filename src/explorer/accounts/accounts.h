// Accounts: the login, registration and verification pages, the account endpoints, and the
// fragments the verification page shows inside the site layout.
#pragma once

#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "explorer/accounts/challenges.h"
#include "explorer/accounts/mail_queue.h"
#include "web/http.h"
#include "web/ratelimit.h"

namespace brv {

class ServeMux;

// The verification mail announces this validity; the link is refused past it, and a mail not
// sent by then is dropped.
inline constexpr std::chrono::hours VerifyLinkLifetime{24};

// The failed verification card: red cross, "Lien invalide", `msg` (escaped here) and a link to
// the registration page.
std::string verifyErrorHTML(const std::string& msg);
// The confirmed account card: green check, "Email confirmé !", a welcome naming `pseudo`
// (escaped here) and an invitation to log in to that account.
std::string verifySuccessHTML(const std::string& pseudo);

class Accounts {
 public:
  Accounts();
  void Routes(ServeMux& mux);
  // Starts sending the verification mails recorded with the accounts, those left pending by an
  // earlier run first. Handlers driven without it record mails without sending them.
  void StartMails();

  // Pages.
  void handleWalletLogin(Response& w, const Request& r);
  void handleRegister(Response& w, const Request& r);
  void handleLogout(Response& w, const Request& r);
  void handleVerify(Response& w, const Request& r);
  // Endpoints.
  void apiRegister(Response& w, const Request& r);
  void apiChallenge(Response& w, const Request& r);
  void apiLogin(Response& w, const Request& r);
  void apiCheckEmail(Response& w, const Request& r);
  void apiCheckPseudo(Response& w, const Request& r);
  void apiUpdateAvatar(Response& w, const Request& r);

 private:
  RateLimiter rlLogin;
  RateLimiter rlRegister;
  // The e-mail and pseudo availability checks, one allowance for both: they tell whether an
  // account exists, so they are not for enumerating.
  RateLimiter rlCheck;
  // Registration challenges, and how many one client may ask for.
  RateLimiter rlChallenge;
  ChallengeTable challenges;
  std::unique_ptr<MailQueue> mails;
};

}  // namespace brv
