#include "common/output.h"

#include <cstdio>

#include "common/text.h"

namespace brv {

void PrintLine(const std::string& line) {
  // Lines carry outside text (addresses, peers' messages): a control character in it must not
  // start a forged line or drive the terminal (C1 controls such as U+009B start escape
  // sequences), nor a bidirectional override turn the rest of the line round, so each is
  // written as a visible escape, as is a lone byte of the C1 range.
  std::string text;
  text.reserve(line.size() + 1);
  char esc[16];
  for (size_t i = 0; i < line.size();) {
    auto [cp, len] = DecodeUtf8At(line, i);
    if (len == 0) {
      const auto b = static_cast<unsigned char>(line[i]);
      if (b >= 0x80 && b <= 0x9f) {
        std::snprintf(esc, sizeof esc, "\\x%02x", b);
        text += esc;
      } else {
        text += line[i];
      }
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7f) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(cp));
      text += esc;
    } else if (InvisibleCodePoint(cp)) {
      std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(cp));
      text += esc;
    } else {
      text.append(line, i, len);
    }
    i += len;
  }
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);  // one write: lines of threads never mix
  std::fflush(stdout);
}

}  // namespace brv
