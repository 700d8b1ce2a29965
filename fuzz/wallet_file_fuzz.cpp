// The wallet file: whatever decodes is kept, and the file written from it reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wallet/wallet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const brv::SavedWallet w =
      brv::ParseWalletFile(std::string(reinterpret_cast<const char*>(data), size));
  const std::string written = brv::WalletFileText(w);
  if (brv::WalletFileText(brv::ParseWalletFile(written)) != written) std::abort();
  return 0;
}
