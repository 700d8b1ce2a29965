// The chain file: any text parses or is refused cleanly, the fast reader and the general one
// agree, and what parses is written back in a form that parses to the same text again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "blockchain/chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto bc = brv::ParseChainFile(text);
  auto general = brv::ParseChainFileGeneral(text);
  if (bc.ok() != general.ok()) std::abort();
  if (!bc.ok()) return 0;
  if (brv::ChainFileText(*general) != brv::ChainFileText(*bc)) std::abort();
  const std::string written = brv::ChainFileText(*bc);
  auto again = brv::ParseChainFile(written);
  if (!again.ok() || brv::ChainFileText(*again) != written) std::abort();
  return 0;
}
