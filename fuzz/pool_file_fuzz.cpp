// The pending pool's file: parsed all or nothing, and written back stably.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mempool/mempool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto txs = brv::ParseMempoolFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!txs) return 0;
  const std::string written = brv::MempoolFileText(*txs);
  auto again = brv::ParseMempoolFile(written);
  if (!again || brv::MempoolFileText(*again) != written) std::abort();
  return 0;
}
