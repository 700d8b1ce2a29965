/*
 * Links requests and miner addresses to accounts, and carries a visitor through the login and
 * back. `PseudoOf` goes through `MemberOf`, which asks one process-wide cache before the store;
 * `VisitorAccount` resolves the session cookie without that cache. `LoginHref` writes the wanted
 * page into the login address, and `ReturnPath` decides whether such a target may be followed.
 */
#include "explorer/site/members.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "auth/auth.h"

namespace brv {
namespace {

// Entries hold while the store's users version stays the same, for at most MemberTTL.
class MemberCache {
 public:
  static constexpr std::chrono::seconds MemberTTL{30};
  // Addresses that left the chain (a reorganisation) are never asked again: a bound keeps them
  // from piling up.
  static constexpr size_t MaxEntries = 8192;

  std::optional<Member> Owner(Store& store, const std::string& address) {
    // Read before the lookup, so that a user written while it runs shows as a different version at
    // the end.
    const uint64_t version = store.UsersVersion();
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      // The table serves one store at one version; a change of either empties it whole.
      if (store_ != &store || version_ != version) {
        entries_.clear();
        store_ = &store;
        version_ = version;
      }
      auto it = entries_.find(address);
      if (it != entries_.end() && now - it->second.at < MemberTTL) return it->second.owner;
    }
    // The lock is released during the lookup, so a slow store does not hold up cached answers. Two
    // threads may look up the same address at once; the later one to finish overwrites the entry.
    auto found = store.GetUserByAddress(address);
    if (!found.ok() && !found.error().Is(ErrorKind::NotFound)) return std::nullopt;
    std::optional<Member> owner;
    // NotFound leaves `owner` empty and is remembered like a found user, which spares the store
    // repeated questions about addresses without an account.
    if (found.ok()) owner = Member{found->Pseudo, found->Avatar};
    std::lock_guard lock(mu_);
    // A user written during the lookup makes its answer unsure: it is not kept.
    if (store_ == &store && version_ == version && store.UsersVersion() == version) {
      // At the bound the whole table is dropped, with no search for the oldest entry; later calls
      // fill it again.
      if (entries_.size() >= MaxEntries) entries_.clear();
      entries_[address] = Entry{owner, now};
    }
    return owner;
  }

 private:
  struct Entry {
    std::optional<Member> owner;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  const Store* store_ = nullptr;
  uint64_t version_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace

std::optional<Member> MemberOf(Store& store, const std::string& address) {
  static MemberCache cache;
  return cache.Owner(store, address);
}

std::optional<User> VisitorAccount(const Request& r) {
  auto store = GetStore();
  if (!store) return std::nullopt;
  auto user = GetSession(r.Header("Cookie"),
                         [&store](const ObjectId& id) { return store->GetUserByID(id); });
  if (!user.ok()) return std::nullopt;
  return std::move(user).value();
}

std::string PseudoOf(const std::string& address) {
  auto store = GetStore();
  if (!store) return "";
  auto owner = MemberOf(*store, address);
  return owner ? owner->Pseudo : "";
}

std::optional<std::string> ReturnPath(std::string_view next) {
  // The length test must come first: indexing an empty `string_view` is undefined.
  if (next.size() < 1 || next.size() > 2048 || next[0] != '/') return std::nullopt;
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return std::nullopt;
  for (char ch : next) {
    // Where `char` is signed, an uncast UTF-8 byte such as 0xC3 would be negative and be refused
    // as a control character.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  }
  // The query is cut off for the comparison only: "/login?x=1" is refused as "/login", while
  // "/wallet/send" passes because whole paths are compared.
  const std::string_view path = next.substr(0, next.find_first_of("?#"));
  for (std::string_view own :
       {"/wallet", "/wallet/register", "/wallet/logout", "/login", "/register", "/verify"}) {
    if (path == own) return std::nullopt;
  }
  if (path.starts_with("/api/")) return std::nullopt;
  return std::string(next);
}

std::string LoginHref(std::string_view pathAndQuery) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "/wallet?next=";
  for (char ch : pathAndQuery) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is encoded too, so one decoding gives the target back exactly: "/a?b=%20" becomes
    // "/a%3Fb%3D%2520".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                      c == '/';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace brv
