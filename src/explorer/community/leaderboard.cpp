// The leaderboard of registered miners, public profiles with badges, and the latest blocks told
// as events. Figures come from a per-chain index and pseudos from a cache by address, so an
// answer costs the same on a chain of twenty blocks as on one of twenty thousand.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "common/timefmt.h"
#include "db/store.h"
#include "explorer/community/leaderboard.h"
#include "web/escape.h"
#include "explorer/site/site.h"
#include "web/router.h"
#include "explorer/site/layout.h"
#include "explorer/site/members.h"

namespace brv {

// ---- Rules ----

MinerStats MinerIndex::Of(const std::string& address) const {
  auto it = stats_.find(address);
  return it == stats_.end() ? MinerStats{} : it->second;
}

std::shared_ptr<const MinerIndex> IndexMiners(const std::vector<BlockPtr>& blocks,
                                              std::shared_ptr<const MinerIndex> prev) {
  size_t from = 0;
  if (prev && prev->stamp_.StartsOf(blocks)) {
    if (prev->stamp_.length == blocks.size()) return prev;
    from = prev->stamp_.length;
  }
  auto next = std::make_shared<MinerIndex>();
  if (from > 0) next->stats_ = prev->stats_;
  for (size_t i = from; i < blocks.size(); ++i) {
    MinerStats& s = next->stats_[blocks[i]->MinerAddress];
    s.Blocks++;
    s.Balance = WrappingAdd(s.Balance, blocks[i]->Reward);
  }
  next->ranking_.reserve(next->stats_.size());
  for (const auto& [address, stats] : next->stats_) {
    if (!address.empty() && address != "genesis") next->ranking_.push_back(address);
  }
  std::sort(next->ranking_.begin(), next->ranking_.end(),
            [&s = next->stats_](const std::string& a, const std::string& b) {
              return s.at(a).Blocks > s.at(b).Blocks;
            });
  next->stamp_ = ChainStamp::Of(blocks);
  return next;
}

std::string ActivityAge(int64_t elapsed) {
  if (elapsed < 60) return "à l'instant";
  if (elapsed < 3600) return "il y a " + std::to_string(elapsed / 60) + "m";
  return "il y a " + std::to_string(elapsed / 3600) + "h";
}

std::string ShortLabel(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  size_t cut = max_bytes;
  // Back off over continuation bytes (at most three) to the start of the split character.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return std::string(s.substr(0, cut)) + "...";
}

int64_t DaysActive(Time created, Time now) {
  return (now - created).count() / (24LL * 3600 * 1000);
}

std::string SinceText(Time t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  return std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]) + " " +
         std::to_string(static_cast<int>(ymd.year()));
}

std::vector<std::string> Badges(int64_t blocks, int64_t days) {
  std::vector<std::string> out;
  if (blocks >= 1) out.push_back("Premier bloc");
  if (blocks >= 10) out.push_back("10 blocs");
  if (blocks >= 100) out.push_back("Centurion");
  if (blocks >= 500) out.push_back("Vétéran");
  if (blocks >= 1000) out.push_back("Légende");
  if (days >= 30) out.push_back("1 mois");
  if (days >= 365) out.push_back("1 an");
  return out;
}

namespace {

// ---- The index of the explorer's chain ----

struct IndexCache {
  std::mutex mu;
  const Blockchain* chain = nullptr;
  std::shared_ptr<const MinerIndex> index;
};

// Call with the chain guard held, shared or exclusive.
std::shared_ptr<const MinerIndex> chainIndex(const Blockchain& bc) {
  static IndexCache cache;
  std::lock_guard lock(cache.mu);
  if (cache.chain != &bc) cache.index = nullptr;
  cache.chain = &bc;
  cache.index = IndexMiners(bc.Blocks, cache.index);
  return cache.index;
}

}  // namespace

// ---- Handlers ----

void Leaderboard::Routes(ServeMux& mux) {
  mux.Handle("/api/leaderboard", Bind(*this, &Leaderboard::apiLeaderboard));
  mux.Handle("/api/profile/", Bind(*this, &Leaderboard::apiProfile));
  mux.Handle("/api/activity", Bind(*this, &Leaderboard::apiActivity));
}

void Leaderboard::apiLeaderboard(Response& w, const Request&) {
  std::shared_ptr<const MinerIndex> index;
  {
    auto lock = site.readChain();
    index = chainIndex(site.bc);
  }
  auto store = GetStore();
  ordered_json rows = nullptr;
  // The ranking is by blocks: the first ten registered owners met are the answer.
  for (const std::string& address : index->Ranking()) {
    auto owner = MemberOf(*store, address);
    if (!owner) continue;
    const MinerStats stats = index->Of(address);
    ordered_json row;
    row["pseudo"] = owner->Pseudo;
    row["blocks"] = stats.Blocks;
    row["balance"] = stats.Balance;
    row["avatar_svg"] = renderAvatarSVG(owner->Avatar, 28);
    rows.push_back(std::move(row));
    if (rows.size() == 10) break;
  }
  writeJSON(w, rows);
}

void Leaderboard::apiProfile(Response& w, const Request& r) {
  // The pseudo is decoded from the path as sent, so that one holding "/" (sent as %2F) is found.
  auto pieces = PathPieces(r.rawPath.empty() ? r.path : r.rawPath);
  if (pieces.size() < 4) return jsonError(w, "pseudo manquant", 400);
  std::string pseudo;
  if (!DecodePercent(pieces[3], pseudo)) pseudo.clear();
  auto found = pseudo.empty() ? Result<User>(Error(kNoDocument, ErrorKind::NotFound))
                              : GetStore()->GetUserByPseudo(pseudo);
  if (!found.ok()) return jsonError(w, "Utilisateur introuvable", 404);
  const User& user = *found;

  MinerStats stats;
  {
    auto lock = site.readChain();
    stats = chainIndex(site.bc)->Of(user.Address);
  }
  const int64_t days = DaysActive(user.CreatedAt, NowMillis());
  ordered_json badges = nullptr;
  for (auto& badge : Badges(stats.Blocks, days)) badges.push_back(std::move(badge));

  ordered_json out;
  out["pseudo"] = user.Pseudo;
  out["address"] = user.Address;
  out["avatar_svg"] = renderAvatarSVG(user.Avatar, 60);
  out["blocks_mined"] = stats.Blocks;
  out["balance"] = stats.Balance;
  out["days_active"] = days;
  out["since"] = SinceText(user.CreatedAt);
  out["badges"] = std::move(badges);
  writeJSON(w, out);
}

void Leaderboard::apiActivity(Response& w, const Request&) {
  std::vector<BlockPtr> latest;
  {
    auto lock = site.readChain();
    const size_t n = site.bc.Blocks.size();
    const size_t first = std::max<size_t>(n > 8 ? n - 8 : 0, 1);  // never the genesis block
    if (first < n) latest.assign(site.bc.Blocks.begin() + static_cast<std::ptrdiff_t>(first),
                                 site.bc.Blocks.end());
  }
  auto store = GetStore();
  const int64_t now = NowUnix();
  ordered_json items = nullptr;
  for (auto it = latest.rbegin(); it != latest.rend(); ++it) {
    const Block& b = **it;
    auto owner = MemberOf(*store, b.MinerAddress);
    // Shown as text by the page: what cannot be seen is written out, so that an address holding
    // a bidirectional override cannot turn the sentence round.
    std::string label = owner ? "@" + VisibleFormat(owner->Pseudo)
                              : ShortLabel(VisibleFormat(b.MinerAddress), 16);
    ordered_json item;
    item["type"] = "block";
    item["text"] = "Bloc #" + std::to_string(b.Index) + " trouvé par " + label + " (+" +
                   std::to_string(b.Reward) + " BRV)";
    // A stored stamp may be anything (the chain file is taken as it is): no overflow.
    int64_t elapsed = 0;
    if (__builtin_sub_overflow(now, b.Timestamp, &elapsed)) {
      elapsed = b.Timestamp < 0 ? INT64_MAX : INT64_MIN;
    }
    item["time"] = ActivityAge(elapsed);
    items.push_back(std::move(item));
  }
  writeJSON(w, items);
}

}  // namespace brv
