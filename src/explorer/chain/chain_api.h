// The chain as JSON (network figures, blocks, one block, an address and its history), and the
// reading of an address's history from the blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.h"
#include "web/http.h"

namespace brv {

class Site;
class ServeMux;

// One line of an address's history.
struct TxEntry {
  int64_t Block = 0;
  std::string Type;  // "minage", "envoi" or "réception"
  int64_t Amount = 0;
  int64_t Timestamp = 0;
  std::string Hash;
};


// The history of `address` over `blocks`, oldest first, mining before transfers in a block.
std::vector<TxEntry> AddressHistory(const std::vector<BlockPtr>& blocks,
                                    const std::string& address);

// The chain's JSON answers under /api/.
class ChainApi {
 public:
  explicit ChainApi(Site& s) : site(s) {}
  void Routes(ServeMux& mux);

  void apiStats(Response& w, const Request& r);
  void apiBlocks(Response& w, const Request& r);
  void apiBlock(Response& w, const Request& r);
  void apiAddress(Response& w, const Request& r);
  void apiHistory(Response& w, const Request& r);

 private:
  Site& site;
};

}  // namespace brv
