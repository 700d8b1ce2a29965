/*
 * Keeps web sessions in memory and ties them to browsers through a cookie. Creating a session
 * stores a random token with a user id and an expiry; later requests bring the token back, and it
 * is looked up, checked for age and turned into a user by the caller's lookup. The free functions
 * forward to one shared table. Expired entries are refused at lookup whether or not they have been
 * swept, so the pruner only frees memory.
 */
#include <vector>

#include "auth/auth.h"

#include "common/text.h"

namespace brv {
namespace {

// RFC 6265 cookie-octets, plus the blank that browsers let through; one optional pair of quotes.
bool CleanCookieValue(std::string_view& v) {
  // The size test keeps a lone quote from being taken as a pair; it then fails in the loop below.
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (char c : v) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

std::string SessionSetCookie(const std::string& token) {
  return std::string(SessionCookieName) + "=" + token +
         "; Path=/; Max-Age=" + std::to_string(SessionLifetime.count()) +
         "; HttpOnly; SameSite=Lax";
}

std::string ClearingSetCookie() { return std::string(SessionCookieName) + "=; Path=/; Max-Age=0"; }

}  // namespace

// A malformed value does not end the search: a later cookie of the same name can still be used. An
// empty value is accepted here and simply matches no token in the table.
std::optional<std::string> SessionCookieValue(std::string_view header) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = TrimBlanks(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || part.substr(0, eq) != SessionCookieName) continue;
    std::string_view value = part.substr(eq + 1);
    if (CleanCookieValue(value)) return std::string(value);
  }
  return std::nullopt;
}

SessionTable::SessionTable(Clock now) : now_(std::move(now)) {}

NewSession SessionTable::CreateSession(const ObjectId& user_id) {
  NewSession created{GenerateToken(), ""};
  // The token and expiry are prepared before locking, so the exclusive lock covers just the
  // insertion.
  Session s{user_id, now_() + SessionLifetime};
  {
    std::unique_lock lock(mu);
    sessions[created.Token] = s;
  }
  created.SetCookie = SessionSetCookie(created.Token);
  return created;
}

Result<User> SessionTable::GetSession(std::string_view cookie_header,
                                      const UserLookup& lookup) const {
  std::optional<std::string> token = SessionCookieValue(cookie_header);
  if (!token) return Error("pas de session");
  std::optional<Session> found;
  {
    std::shared_lock lock(mu);
    auto it = sessions.find(*token);
    // The entry is copied because another thread may erase it once the lock is released.
    if (it != sessions.end()) found = it->second;
  }
  // A session is still valid at the exact instant of ExpiresAt; PruneExpired uses the same
  // comparison, so it removes no session that would still be accepted here.
  if (!found || now_() > found->ExpiresAt) return Error("session expirée");
  return lookup(found->UserID);
}

std::string SessionTable::DestroySession(std::string_view cookie_header) {
  if (std::optional<std::string> token = SessionCookieValue(cookie_header)) {
    std::unique_lock lock(mu);
    sessions.erase(*token);
  }
  return ClearingSetCookie();
}

AuthDecision SessionTable::RequireAuth(std::string_view cookie_header,
                                       const UserLookup& lookup) const {
  Result<User> user = GetSession(cookie_header, lookup);
  // Any error leads to the redirect, including one returned by the lookup itself.
  if (!user.ok()) return AuthDecision{false, User{}, 302, LoginPath};
  return AuthDecision{true, std::move(user).value(), 0, ""};
}

size_t SessionTable::PruneExpired() {
  const Time now = now_();
  // Collect under the shared lock so a sweep of a large table does not stall logins.
  std::vector<std::string> expired;
  {
    std::shared_lock lock(mu);
    for (const auto& [token, s] : sessions) {
      if (now > s.ExpiresAt) expired.push_back(token);
    }
  }
  if (expired.empty()) return 0;
  std::unique_lock lock(mu);
  size_t removed = 0;
  // A logout may have removed a token between the two locks; erase then returns 0, so the count
  // covers just what this sweep removed. Expiry is never extended, so a collected entry cannot
  // have become valid again.
  for (const auto& token : expired) removed += sessions.erase(token);
  return removed;
}

size_t SessionTable::Size() const {
  std::shared_lock lock(mu);
  return sessions.size();
}

SessionTable& Sessions() {
  static SessionTable table;
  return table;
}

NewSession CreateSession(const ObjectId& user_id) { return Sessions().CreateSession(user_id); }

Result<User> GetSession(std::string_view cookie_header, const UserLookup& lookup) {
  return Sessions().GetSession(cookie_header, lookup);
}

std::string DestroySession(std::string_view cookie_header) {
  return Sessions().DestroySession(cookie_header);
}

AuthDecision RequireAuth(std::string_view cookie_header, const UserLookup& lookup) {
  return Sessions().RequireAuth(cookie_header, lookup);
}

SessionPruner::SessionPruner(SessionTable& table, std::chrono::milliseconds interval) {
  // The thread starts in the constructor body, once the mutex, condition variable and flag it uses
  // exist. The first sweep comes after one full interval.
  thread_ = std::thread([this, &table, interval] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, interval, [this] { return stop_; })) {
      // The sweep runs without mu_, so Stop can set the flag meanwhile; the predicate sees it
      // before the next wait.
      lock.unlock();
      table.PruneExpired();
      lock.lock();
    }
  });
}

SessionPruner::~SessionPruner() { Stop(); }

void SessionPruner::Stop() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the thread's test of
    // stop_ and its wait.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Waits for a sweep in progress to finish. After an explicit Stop the thread is no longer
  // joinable, so the destructor's call does nothing more.
  if (thread_.joinable()) thread_.join();
}

}  // namespace brv
