// The pre-mined difficulty-1 chains shared with the functional tests (tests/support/fixtures).
#pragma once

#include <fstream>
#include <sstream>
#include <vector>

#include "blockchain/block.h"
#include "tests/unit/test_util.h"

namespace brv::test {

inline const json& Fixtures() {
  static const json data = [] {
    std::ifstream in(TestSupportDir() / "fixtures" / "node_chains.json");
    std::stringstream text;
    text << in.rdbuf();
    return ParseJson(text.str()).value();
  }();
  return data;
}

inline BlockPtr FixtureBlock(const json& j) {
  return std::make_shared<Block>(BlockFromJson(j).value());
}

// The first `n` blocks of a fixture chain, each a fresh copy.
inline std::vector<BlockPtr> FixtureChain(const char* name, size_t n = SIZE_MAX) {
  std::vector<BlockPtr> out;
  for (const auto& j : Fixtures()[name]) {
    if (out.size() == n) break;
    out.push_back(FixtureBlock(j));
  }
  return out;
}

inline std::vector<BlockPtr> Copy(const std::vector<BlockPtr>& blocks) {
  std::vector<BlockPtr> out;
  for (const auto& b : blocks) out.push_back(std::make_shared<Block>(*b));
  return out;
}

}  // namespace brv::test
