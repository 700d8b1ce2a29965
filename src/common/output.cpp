#include "common/output.h"

#include <cstdio>

namespace brv {

void PrintLine(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);  // one write: lines of threads never mix
  std::fflush(stdout);
}

}  // namespace brv
