// The .env file: any text gives a set of assignments, never a crash or a hang.
#include <cstdint>
#include <string_view>

#include "common/env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)brv::ParseDotEnv(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
