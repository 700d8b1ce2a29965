#pragma once

#include <string>

namespace brv {

// `addr` itself when at most n bytes long, else its first n bytes followed by "...".
std::string shortAddr(const std::string& addr, size_t n);

}  // namespace brv
