// P-256 key pairs, their addresses and the wallet file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace brv {

inline constexpr const char* WalletFile = "wallet.json";

struct Wallet {
  // The private key lives only as long as the Wallet; it is never written anywhere.
  std::vector<uint8_t> PrivateKey;
  // X then Y, each big-endian without leading zero bytes (normally 64 bytes).
  std::vector<uint8_t> PublicKey;
  std::string Address;
};

struct SavedWallet {
  std::string Address;
  std::string PrivKeyHex;  // always empty
  std::string PubKeyHex;
};

Result<Wallet> NewWallet();
// "BRV" followed by the first 32 hex digits of SHA-256(pubKey).
std::string generateAddress(const std::vector<uint8_t>& pub_key);

std::string WalletFileText(const SavedWallet& w);
// Fields that decode are kept; malformed text leaves the others empty.
SavedWallet ParseWalletFile(const std::string& text);

}  // namespace brv
