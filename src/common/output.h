#pragma once

#include <string>

namespace brv {

// One console line on stdout (the line end is added), flushed so logs interleave in order.
// Control characters inside it are written as visible escapes ("\x0a"): one call, one line.
void PrintLine(const std::string& line);

}  // namespace brv
