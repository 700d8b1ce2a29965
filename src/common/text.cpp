#include "common/text.h"

namespace brv {

std::string shortAddr(const std::string& addr, size_t n) {
  if (addr.size() <= n) return addr;
  return addr.substr(0, n) + "...";
}

}  // namespace brv
