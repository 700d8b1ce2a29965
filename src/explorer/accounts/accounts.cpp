// Account pages and the authentication API: login, registration (the page is the wizard of
// register.html), logout, the e-mail verification link.
#include "explorer/accounts/accounts.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "common/hex.h"
#include "common/output.h"
#include "crypto/ecdsa.h"
#include "crypto/sha256.h"
#include "db/store.h"
#include "web/templates.h"
#include "web/escape.h"
#include "email/email.h"
#include "explorer/site/site.h"
#include "web/router.h"
#include "explorer/site/layout.h"
#include "explorer/site/members.h"

namespace brv {
namespace {

// An unverified account older than this may be registered again (a lost mail, a typo in the
// password): the new registration replaces it and its mail goes out.
constexpr std::chrono::minutes ReRegisterAfter{5};

constexpr size_t MinPasswordBytes = 8;
// The longest address a mail can be sent to (RFC 5321).
constexpr size_t MaxEmailBytes = 254;
constexpr size_t MinPseudoChars = 3;
constexpr size_t MaxPseudoChars = 24;

UserLookup storeLookup() {
  return [](const ObjectId& id) { return GetStore()->GetUserByID(id); };
}

// ---- Text normalisation ----

// Length of the white-space character starting at s[i] (ASCII blanks and the Unicode spaces),
// or 0.
size_t spaceAt(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string trimSpace(const std::string& s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // Walk forward, so that the bytes of a space are never taken for the tail of another character.
  size_t end = begin, i = begin;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n == 0) {
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(begin, end - begin);
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Lower case for ASCII and the Latin, Greek and Cyrillic capitals that addresses can hold; any
// other byte is kept as it is.
std::string lowerText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      uint32_t cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      uint32_t lower = cp;
      if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||
          (cp >= 0x410 && cp <= 0x42F)) {
        lower = cp + 0x20;
      } else if (cp >= 0x400 && cp <= 0x40F) {
        lower = cp + 0x50;
      } else if (((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) && cp % 2 == 0) {
        lower = cp + 1;
      } else if (((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) && cp % 2 == 1) {
        lower = cp + 1;
      } else if (cp == 0x178) {
        lower = 0xFF;
      }
      appendUtf8(out, lower);
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

std::string normaliseEmail(const std::string& email) { return trimSpace(lowerText(email)); }

// Characters as code points; a byte that starts no valid sequence counts as one.
size_t charCount(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 1;
    bool valid = i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    i += valid ? len : 1;
  }
  return n;
}

// A pseudo made only of characters a reader sees as they are: no control, bidirectional
// override, zero-width character or line separator that would let one pseudo pass for another.
bool visiblePseudo(const std::string& pseudo) {
  for (size_t i = 0; i < pseudo.size();) {
    auto [cp, len] = DecodeUtf8At(pseudo, i);
    if (len == 0 || InvisibleCodePoint(cp)) return false;
    i += len;
  }
  return true;
}

// ---- Request bodies ----

struct RegisterRequest {
  std::string email, password, pseudo, address, pubKey, challenge, signature;
  AvatarConfig avatar;
};

struct LoginRequest {
  std::string email, password;
};

// The first JSON value of the body; trailing text after it is not looked at.
Result<json> firstJsonValue(const std::string& body) {
  std::istringstream in(body);
  json value;
  try {
    in >> value;
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  return value;
}

// An object (or null, which leaves every field empty); anything else is an error.
Result<json> bodyObject(const std::string& body) {
  auto parsed = firstJsonValue(body);
  if (!parsed.ok()) return parsed;
  if (parsed->is_null()) return json::object();
  if (!parsed->is_object()) return Error("objet attendu");
  return parsed;
}

Result<RegisterRequest> decodeRegister(const std::string& body) {
  auto obj = bodyObject(body);
  if (!obj.ok()) return obj.error();
  RegisterRequest req;
  for (auto [key, field] : {std::pair{"email", &req.email}, std::pair{"password", &req.password},
                            std::pair{"pseudo", &req.pseudo}, std::pair{"address", &req.address},
                            std::pair{"pub_key", &req.pubKey},
                            std::pair{"challenge", &req.challenge},
                            std::pair{"signature", &req.signature}}) {
    if (Status st = DecodeString(*obj, key, *field); !st.ok()) return st.error();
  }
  const json* avatar = FindKey(*obj, "avatar");
  if (avatar != nullptr && !avatar->is_null()) {
    if (!avatar->is_object()) return Error("avatar: objet attendu");
    AvatarConfig& a = req.avatar;
    for (auto [key, field] : {std::pair{"shape", &a.Shape}, std::pair{"body_color", &a.BodyColor},
                              std::pair{"bg_color", &a.BgColor},
                              std::pair{"expression", &a.Expression}, std::pair{"eyes", &a.Eyes},
                              std::pair{"mouth", &a.Mouth}, std::pair{"accessory", &a.Accessory}}) {
      if (Status st = DecodeString(*avatar, key, *field); !st.ok()) return st.error();
    }
  }
  return req;
}

Result<LoginRequest> decodeLogin(const std::string& body) {
  auto obj = bodyObject(body);
  if (!obj.ok()) return obj.error();
  LoginRequest req;
  if (Status st = DecodeString(*obj, "email", req.email); !st.ok()) return st.error();
  if (Status st = DecodeString(*obj, "password", req.password); !st.ok()) return st.error();
  return req;
}

// ---- Proof of possession ----

// The wizard's address of a public key: "BRV" and the first 32 hex digits of the SHA-256 of
// the key's hex text (not of its bytes).
std::string wizardAddress(const std::string& pubHex) {
  return "BRV" + Sha256Hex(pubHex).substr(0, 32);
}

// Why the registration does not prove that it holds the private key of its address, or "" when
// it does: a challenge of ours, unused and fresh (used up by this very check), the public key
// the address derives from, and that key's signature of the challenge.
std::string proofRefusal(ChallengeTable& challenges, const RegisterRequest& req) {
  if (req.challenge.empty() || !challenges.Take(req.challenge)) {
    return "Défi de signature inconnu, expiré ou déjà utilisé : réessayez";
  }
  std::string point, signature;
  if (req.pubKey.size() != 130 || !DecodeLowerHex(req.pubKey, point) || !IsP256PublicKey(point)) {
    return "Clé publique invalide";
  }
  if (req.address != wizardAddress(req.pubKey)) {
    return "L'adresse ne correspond pas à la clé publique";
  }
  if (!DecodeLowerHex(req.signature, signature) || !VerifyP256(point, req.challenge, signature)) {
    return "Signature invalide : la clé de cette adresse n'a pas signé le défi";
  }
  return "";
}

// ---- Pages ----

// The form styles the account cards share; the site style sheet has only the outer frame.
std::string formStyles(std::string_view extra = {}) {
  return "<style>" + std::string(Asset("accounts.css")) + std::string(extra) + "</style>\n";
}

// `next`: the page to return to once logged in, already checked by ReturnPath ("" for none).
std::string loginContent(const std::string& next) {
  return formStyles() + std::string(Asset("login.html")) +
         "<script type=\"application/json\" id=\"login-data\">" + JsonText(json{{"next", next}}) +
         "</script>\n<script>\n" + std::string(Asset("login.js")) + "</script>\n";
}

// One static fragment: markup, the wizard's style block and its script.
std::string wizardContent() {
  return formStyles(Asset("register.css")) + std::string(Asset("register.html")) + "<script>" +
         std::string(Asset("register.js")) + "</script>\n";
}

// The link's token is kept only as its digest, so a copy of the store holds no usable link.
std::string verifyTokenDigest(const std::string& token) { return Sha256Hex(token); }

bool linkExpired(const User& u) { return NowMillis() - u.CreatedAt > VerifyLinkLifetime; }

void verifyError(Response& w, const std::string& msg) {
  writeHTML(w, page("Vérification", verifyErrorHTML(msg), "wallet", nullptr));
}

// Logged-in visitors of the login and registration pages go to their wallet, or back to the
// page that sent them.
bool redirectIfLoggedIn(Response& w, const Request& r, const std::string& next = "") {
  if (!GetSession(r.Header("Cookie"), storeLookup()).ok()) return false;
  redirect(w, r, next.empty() ? "/wallet/dashboard" : next, 302);
  return true;
}

// Checked against when the e-mail is unknown, so that a login costs the same either way.
const std::string& decoyPasswordHash() {
  static const std::string hash = MakePasswordHash(GenerateToken());
  return hash;
}

}  // namespace

std::string verifyErrorHTML(const std::string& msg) {
  TemplateValues v;
  v.Set("message", msg);
  return formStyles() + RenderTemplate("verify_error.html", v);
}

std::string verifySuccessHTML(const std::string& pseudo) {
  TemplateValues v;
  v.Set("pseudo", VisibleFormat(pseudo));
  return formStyles() + RenderTemplate("verify_success.html", v);
}

Accounts::Accounts()
    : rlLogin(5, std::chrono::minutes(1)),
      rlRegister(3, std::chrono::minutes(10)),
      rlCheck(20, std::chrono::minutes(1)),
      rlChallenge(20, std::chrono::minutes(1)) {}

void Accounts::Routes(ServeMux& mux) {
  mux.Handle("/wallet", Bind(*this, &Accounts::handleWalletLogin));
  mux.Handle("/wallet/register", Bind(*this, &Accounts::handleRegister));
  mux.Handle("/wallet/logout", Bind(*this, &Accounts::handleLogout));
  mux.Handle("/verify", Bind(*this, &Accounts::handleVerify));
  mux.Handle("/api/auth/register", Bind(*this, &Accounts::apiRegister));
  mux.Handle("/api/auth/challenge", Bind(*this, &Accounts::apiChallenge));
  mux.Handle("/api/auth/login", Bind(*this, &Accounts::apiLogin));
  mux.Handle("/api/auth/check-email", Bind(*this, &Accounts::apiCheckEmail));
  mux.Handle("/api/auth/check-pseudo", Bind(*this, &Accounts::apiCheckPseudo));
  mux.Handle("/api/wallet/avatar", Bind(*this, &Accounts::apiUpdateAvatar));
}

void Accounts::StartMails() {
  mails = std::make_unique<MailQueue>(SendVerification, VerifyLinkLifetime);
}

void Accounts::handleWalletLogin(Response& w, const Request& r) {
  const std::string next = ReturnPath(r.Query("next")).value_or("");
  if (redirectIfLoggedIn(w, r, next)) return;
  writeHTML(w, page("Wallet — Connexion", loginContent(next), "wallet", nullptr));
}

void Accounts::handleRegister(Response& w, const Request& r) {
  if (redirectIfLoggedIn(w, r)) return;
  writeHTML(w, page("Wallet — Inscription", wizardContent(), "wallet", nullptr));
}

void Accounts::handleLogout(Response& w, const Request& r) {
  w.AddHeader("Set-Cookie", DestroySession(r.Header("Cookie")));
  redirect(w, r, "/wallet", 302);
}

void Accounts::handleVerify(Response& w, const Request& r) {
  const std::string token = r.Query("token");
  // Verified accounts all hold the empty token: never look it up.
  if (token.empty()) return verifyError(w, "Token manquant.");
  auto store = GetStore();
  const std::string digest = verifyTokenDigest(token);
  auto found = store->GetUserByVerifyToken(digest);
  if (!found.ok() || linkExpired(*found)) return verifyError(w, "Lien invalide ou expiré.");
  // One atomic step on the token and the unverified state: of parallel visits of one link,
  // one alone succeeds.
  auto verified = store->VerifyUserByToken(digest, NowMillis() - VerifyLinkLifetime);
  if (!verified.ok()) {
    return verifyError(w, verified.error().Is(ErrorKind::NotFound) ? "Lien invalide ou expiré."
                                                            : "Erreur lors de la vérification.");
  }
  // No session: whoever opens the link has not typed the account's password. A link reached
  // from another site (login CSRF), or a mail for an account someone else registered on this
  // address, must not log the browser into it. The page names the account and asks to log in.
  writeHTML(w, page("Compte vérifié", verifySuccessHTML(verified->Pseudo), "wallet", nullptr));
}

void Accounts::apiRegister(Response& w, const Request& r) {
  if (r.method != "POST") return httpError(w, "POST requis", 405);
  if (!rlRegister.Allow(clientIP(r))) {
    return jsonError(w, "Trop de tentatives, réessayez dans 10 minutes", 429);
  }
  auto decoded = decodeRegister(r.body);
  if (!decoded.ok()) return jsonError(w, "JSON invalide", 400);
  RegisterRequest& req = *decoded;
  req.email = normaliseEmail(req.email);
  req.pseudo = trimSpace(req.pseudo);

  if (req.email.empty() || req.password.empty() || req.pseudo.empty() || req.address.empty()) {
    return jsonError(w, "Tous les champs sont requis", 400);
  }
  if (req.password.size() < MinPasswordBytes) {
    return jsonError(w, "Mot de passe trop court", 400);
  }
  const size_t pseudoChars = charCount(req.pseudo);
  if (pseudoChars < MinPseudoChars || pseudoChars > MaxPseudoChars) {
    return jsonError(w, "Pseudo invalide (3-24 caractères)", 400);
  }
  if (!visiblePseudo(req.pseudo)) {
    return jsonError(w, "Pseudo invalide : caractères invisibles ou de contrôle interdits", 400);
  }
  if (req.address.rfind("BRV", 0) != 0) return jsonError(w, "Adresse BRV invalide", 400);
  // Copied into every post and comment: only what the wizard draws is taken.
  if (!AvatarFromWizard(req.avatar)) return jsonError(w, "Avatar invalide", 400);
  if (req.email.size() > MaxEmailBytes) return jsonError(w, "Email invalide", 400);
  // Claiming an address is proving its key: otherwise anyone could register on a miner's address
  // and spend from it through the web wallet.
  if (std::string why = proofRefusal(challenges, req); !why.empty()) {
    return jsonError(w, why, 400);
  }

  auto store = GetStore();
  // An unverified account of this e-mail, old enough to be replaced by this registration.
  std::optional<User> stale;
  if (store->EmailExists(req.email)) {
    auto existing = store->GetUserByEmail(req.email);
    if (!existing.ok() || existing->Verified || NowMillis() - existing->CreatedAt < ReRegisterAfter) {
      return jsonError(w, "Cet email est déjà utilisé", 409);
    }
    stale = std::move(existing).value();
  }
  if ((!stale || stale->Pseudo != req.pseudo) && store->PseudoExists(req.pseudo)) {
    return jsonError(w, "Ce pseudo est déjà pris", 409);
  }

  const std::string token = GenerateToken();
  User user;
  user.Email = req.email;
  user.PasswordHash = MakePasswordHash(req.password);
  user.Pseudo = req.pseudo;
  user.Address = req.address;
  user.PubKey = req.pubKey;
  user.Avatar = req.avatar;
  user.Verified = false;
  user.VerifyToken = verifyTokenDigest(token);
  // The mail is recorded with the account and sent from that record (mails), so that it
  // survives a crash right after this answer. Only the digest stays once it has gone.
  user.MailToken = token;
  user.MailNextAt = NowMillis();
  Status created = Status::Ok();
  if (stale) {
    user.ID = stale->ID;
    created = store->ReplaceUnverifiedUser(user);
    // Confirmed in between: the e-mail is taken after all.
    if (!created.ok() && created.error().Is(ErrorKind::NotFound)) {
      return jsonError(w, "Cet email est déjà utilisé", 409);
    }
  } else {
    created = store->CreateUser(user);
  }
  if (!created.ok()) return jsonError(w, "Erreur lors de la création du compte", 500);
  if (mails) mails->Wake();

  writeJSON(w, json{{"message", "Un email de confirmation a été envoyé à " + user.Email},
                    {"pending", true},
                    {"success", true}});
}

void Accounts::apiLogin(Response& w, const Request& r) {
  if (r.method != "POST") return httpError(w, "POST requis", 405);
  if (!rlLogin.Allow(clientIP(r))) {
    return jsonError(w, "Trop de tentatives, réessayez dans 1 minute", 429);
  }
  auto decoded = decodeLogin(r.body);
  if (!decoded.ok()) return jsonError(w, "JSON invalide", 400);

  auto store = GetStore();
  auto found = store->GetUserByEmail(normaliseEmail(decoded->email));
  if (!found.ok()) {
    VerifyPassword(decoyPasswordHash(), decoded->password);
    return jsonError(w, "Email ou mot de passe incorrect", 401);
  }
  User& user = *found;
  if (!VerifyPassword(user.PasswordHash, decoded->password)) {
    return jsonError(w, "Email ou mot de passe incorrect", 401);
  }
  if (!user.Verified) {
    return jsonError(w, "Veuillez confirmer votre adresse email avant de vous connecter.", 403);
  }
  if (NeedsRehash(user.PasswordHash)) {
    // A failed upgrade keeps the old hash, which still verifies: the login goes on.
    Status st = store->SetPasswordHash(user.ID, MakePasswordHash(decoded->password));
    if (!st.ok()) PrintLine("[DB] Mise à niveau du mot de passe impossible: " + st.message());
  }
  w.AddHeader("Set-Cookie", CreateSession(user.ID).SetCookie);
  writeJSON(w, json{{"address", user.Address}, {"pseudo", user.Pseudo}, {"success", true}});
}

void Accounts::apiChallenge(Response& w, const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return httpError(w, "GET requis", 405);
  if (!rlChallenge.Allow(clientIP(r))) {
    return jsonError(w, "Trop de tentatives, réessayez dans 1 minute", 429);
  }
  const std::string challenge = challenges.Issue();
  if (challenge.empty()) return jsonError(w, "Erreur serveur", 500);
  writeJSON(w, json{{"challenge", challenge}});
}

void Accounts::apiCheckEmail(Response& w, const Request& r) {
  if (!rlCheck.Allow(clientIP(r))) {
    return jsonError(w, "Trop de tentatives, réessayez dans 1 minute", 429);
  }
  const std::string email = normaliseEmail(r.Query("email"));
  writeJSON(w, json{{"available", !GetStore()->EmailExists(email)}});
}

void Accounts::apiCheckPseudo(Response& w, const Request& r) {
  if (!rlCheck.Allow(clientIP(r))) {
    return jsonError(w, "Trop de tentatives, réessayez dans 1 minute", 429);
  }
  const std::string pseudo = trimSpace(r.Query("pseudo"));
  writeJSON(w, json{{"available", pseudo.empty() || !GetStore()->PseudoExists(pseudo)}});
}

void Accounts::apiUpdateAvatar(Response& w, const Request&) {
  jsonError(w, "Avatar non modifiable", 403);
}

}  // namespace brv
