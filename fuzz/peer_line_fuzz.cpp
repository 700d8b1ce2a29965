// One line from a peer: the message, and for a chain the blocks it carries, decode or are refused
// cleanly; decoded blocks are encoded back into a payload that decodes to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto msg = brv::DecodeMessage(line);
  // The payload of a BLOCKS message is itself JSON; decode it whatever the type, and the whole
  // line as a payload too.
  for (std::string_view payload : {msg ? std::string_view(msg->Payload) : line, line}) {
    auto blocks = brv::DecodeBlocks(payload);
    if (!blocks.ok()) continue;
    const std::string encoded = brv::EncodeBlocks(*blocks);
    auto again = brv::DecodeBlocks(encoded);
    if (!again.ok() || brv::EncodeBlocks(*again) != encoded) std::abort();
  }
  if (msg && brv::DecodeMessage(brv::EncodeMessage(*msg))->Payload != msg->Payload) std::abort();
  return 0;
}
