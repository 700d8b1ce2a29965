// The tests' block hasher: the program's own scrypt kernel behind a pipe, so that the Python
// tests build their chains at native speed instead of OpenSSL's scalar scrypt (about ten times
// slower here). One request a line on stdin, one answer a line on stdout:
//
//   {"Index":..,"Timestamp":..,"Transactions":[..],"PreviousHash":"..","Nonce":..,
//    "MinerAddress":"..","Difficulty":..,"mine":true|false}
//   -> {"Nonce":..,"Hash":".."}   (with "mine", the smallest nonce from the given one whose hash
//                                  meets Difficulty, as Block::Mine finds it)
//   -> {"error":".."}             (anything it cannot take: the caller hashes it itself)
#include <iostream>
#include <string>

#include "blockchain/block.h"
#include "common/json.h"

namespace {

using brv::json;

json Answer(const json& request) {
  brv::Block b;
  b.Index = request.at("Index").get<int64_t>();
  b.Timestamp = request.at("Timestamp").get<int64_t>();
  const json& txs = request.at("Transactions");
  if (!txs.is_null()) b.Transactions = txs.get<std::vector<std::string>>();
  b.PreviousHash = request.at("PreviousHash").get<std::string>();
  b.Nonce = request.at("Nonce").get<int64_t>();
  b.MinerAddress = request.at("MinerAddress").get<std::string>();
  b.Difficulty = request.value("Difficulty", int64_t{0});
  b.Hash = b.CalculateHash();
  if (request.value("mine", false)) b.Mine();
  return json{{"Nonce", b.Nonce}, {"Hash", b.Hash}};
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    try {
      answer = Answer(json::parse(line));
    } catch (const std::exception& e) {
      answer = json{{"error", e.what()}};
    }
    std::cout << answer.dump() << '\n' << std::flush;
  }
  return 0;
}
