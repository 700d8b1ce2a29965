// The leaderboard of registered miners, public profiles with badges and the latest blocks told as
// events, with their rules kept apart from the handlers so they can be tested alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blockchain/block.h"
#include "blockchain/chain.h"
#include "db/records.h"
#include "web/http.h"

namespace brv {

class Site;
class ServeMux;

struct MinerStats {
  int64_t Blocks = 0;
  int64_t Balance = 0;  // the sum of the blocks' rewards, as GetBalance adds them
};

// Blocks mined and balance of every miner address of one chain, so that the leaderboard and the
// profiles cost the same on a long chain as on a short one.
class MinerIndex {
 public:
  // Zero figures for an address that never mined.
  MinerStats Of(const std::string& address) const;
  // Miner addresses by blocks mined, most first; the empty address and "genesis" left out.
  const std::vector<std::string>& Ranking() const { return ranking_; }

 private:
  friend std::shared_ptr<const MinerIndex> IndexMiners(const std::vector<BlockPtr>&,
                                                       std::shared_ptr<const MinerIndex>);
  std::unordered_map<std::string, MinerStats> stats_;
  std::vector<std::string> ranking_;
  ChainStamp stamp_;  // the blocks covered, to know the chain only grew since
};

// The index of `blocks`: `prev` itself when they are the blocks it covers, `prev` extended when
// they only grew since, else built anew.
std::shared_ptr<const MinerIndex> IndexMiners(const std::vector<BlockPtr>& blocks,
                                              std::shared_ptr<const MinerIndex> prev);

// The age of a block in the activity feed: "à l'instant", "il y a 5m", "il y a 48h".
std::string ActivityAge(int64_t elapsed_seconds);

// `s` cut to at most `max_bytes` bytes without splitting a character, then "...", when it is
// longer than `max_bytes` bytes; else `s` whole.
std::string ShortLabel(std::string_view s, size_t max_bytes);

// Whole days from `created` to `now`, truncated toward zero.
int64_t DaysActive(Time created, Time now);
// "Mar 2026": English month and year of `t`, in UTC.
std::string SinceText(Time t);
// Earned badges in their fixed order.
std::vector<std::string> Badges(int64_t blocks_mined, int64_t days_active);

class Leaderboard {
 public:
  explicit Leaderboard(Site& s) : site(s) {}
  void Routes(ServeMux& mux);

  void apiLeaderboard(Response& w, const Request& r);
  void apiProfile(Response& w, const Request& r);
  void apiActivity(Response& w, const Request& r);

 private:
  Site& site;
};

}  // namespace brv
