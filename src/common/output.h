#pragma once

#include <string>

namespace brv {

// One console line on stdout (the line end is added), flushed so logs interleave in order.
void PrintLine(const std::string& line);

}  // namespace brv
