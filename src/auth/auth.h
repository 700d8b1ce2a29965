// Passwords, random tokens and the in-memory sessions of the web explorer.
//
// The session functions work on header texts rather than on a particular HTTP library: they take
// the request's Cookie header and give back the Set-Cookie header value to send, so any server can
// call them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/status.h"
#include "db/records.h"

namespace brv {

// ---- Passwords ----

// Default of the PASSWORD_SALT setting. Hashes already stored only verify with the salt they were
// made with, so a deployment keeps the setting at that value.
inline constexpr char DefaultPasswordSalt[] = "qz_pepper_value_77";

// PASSWORD_SALT, or DefaultPasswordSalt when unset or empty.
std::string PasswordSalt();

// The historical stored form: SHA-256 of the password's bytes followed by the salt, as 64
// lower-case hex digits. Kept only so that accounts stored this way can still log in.
std::string HashPassword(const std::string& password);

// Cost of new password hashes: ~16 MiB and a few tens of milliseconds per login.
inline constexpr uint64_t PasswordScryptN = 16384;
inline constexpr uint32_t PasswordScryptR = 8;
inline constexpr uint32_t PasswordScryptP = 1;

// The form to store: "scrypt$N$r$p$<salt hex>$<hash hex>", scrypt of the password followed by
// PASSWORD_SALT, with 16 random salt bytes of its own and a 32-byte result.
std::string MakePasswordHash(const std::string& password);

// True when `password` matches `stored`, in either form (scrypt text, or the 64-digit SHA-256
// form). The comparison takes the same time wherever the digests differ.
bool VerifyPassword(const std::string& stored, const std::string& password);

// True when `stored` is not a scrypt hash at today's cost: after a successful login its owner's
// hash should be replaced by MakePasswordHash(password).
bool NeedsRehash(const std::string& stored);

// ---- Tokens ----

// 32 bytes of the system's secure random source as 64 lower-case hex digits. Ends the process
// if the source fails rather than give out a guessable token.
std::string GenerateToken();

// ---- Sessions ----

inline constexpr char SessionCookieName[] = "brv_session";
inline constexpr std::chrono::seconds SessionLifetime{604800};  // from creation, never extended
inline constexpr char LoginPath[] = "/wallet";                  // where RequireAuth sends visitors

// One logged-in browser; never changed after creation.
struct Session {
  ObjectId UserID;
  Time ExpiresAt{};
};

// How GetSession finds the session's user (the store's GetUserByID).
using UserLookup = std::function<Result<User>(const ObjectId&)>;

// What CreateSession produced.
struct NewSession {
  std::string Token;
  std::string SetCookie;  // "brv_session=<token>; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax"
};

// RequireAuth's decision. When !Ok the handler answers with status HttpStatus (302), a Location
// header of Location ("/wallet") and nothing else.
struct AuthDecision {
  bool Ok = false;
  User Account;  // meaningful only when Ok
  int HttpStatus = 0;
  std::string Location;
};

// The value of the first well-formed "brv_session" cookie of a Cookie header. Several Cookie
// headers are passed joined with "; ".
std::optional<std::string> SessionCookieValue(std::string_view cookie_header);

// Token -> session table. Thread-safe: lookups share the lock, changes take it alone, and the
// user lookup runs outside it.
class SessionTable {
 public:
  using Clock = std::function<Time()>;
  explicit SessionTable(Clock now = NowMillis);

  NewSession CreateSession(const ObjectId& user_id);
  // The session's user; "pas de session" without the cookie, "session expirée" for an unknown or
  // expired token, otherwise the lookup's own result unchanged.
  Result<User> GetSession(std::string_view cookie_header, const UserLookup& lookup) const;
  // Forgets the cookie's session (if any); returns the clearing Set-Cookie value
  // "brv_session=; Path=/; Max-Age=0", to send in every case.
  std::string DestroySession(std::string_view cookie_header);
  AuthDecision RequireAuth(std::string_view cookie_header, const UserLookup& lookup) const;

  // Removes expired entries (they no longer authenticate anyway); returns how many went.
  size_t PruneExpired();
  size_t Size() const;

 private:
  Clock now_;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Session> sessions;
};

// The process-wide table, empty at start, and the same operations on it.
SessionTable& Sessions();
NewSession CreateSession(const ObjectId& user_id);
Result<User> GetSession(std::string_view cookie_header, const UserLookup& lookup);
std::string DestroySession(std::string_view cookie_header);
AuthDecision RequireAuth(std::string_view cookie_header, const UserLookup& lookup);

// Sweeps a table's expired sessions every `interval` on a thread of its own until stopped
// (Stop or destruction). The table must outlive it.
class SessionPruner {
 public:
  explicit SessionPruner(SessionTable& table,
                         std::chrono::milliseconds interval = std::chrono::minutes(10));
  ~SessionPruner();
  SessionPruner(const SessionPruner&) = delete;
  SessionPruner& operator=(const SessionPruner&) = delete;

  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace brv
