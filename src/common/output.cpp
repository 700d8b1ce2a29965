#include "common/output.h"

#include <cstdio>

namespace brv {

void PrintLine(const std::string& line) {
  // Lines carry outside text (addresses, peers' messages): a control character in it must not
  // start a forged line or drive the terminal, so it is written as a visible escape.
  std::string text;
  text.reserve(line.size() + 1);
  for (char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", b);
      text += esc;
    } else {
      text += c;
    }
  }
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);  // one write: lines of threads never mix
  std::fflush(stdout);
}

}  // namespace brv
