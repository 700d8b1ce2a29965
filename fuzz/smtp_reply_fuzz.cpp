// A mail relay's replies, line by line: complete, refused or waiting for more, never more lines
// than the bound and always one three-digit code.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "email/smtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  brv::SmtpReply reply;
  while (!input.empty()) {
    const size_t nl = input.find('\n');
    std::string line(input.substr(0, nl));
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto complete = reply.AddLine(line);
    if (!complete.ok()) {
      reply = brv::SmtpReply{};
      continue;
    }
    if (reply.code < 0 || reply.code > 999 || reply.lines.size() > 100) std::abort();
    if (*complete) reply = brv::SmtpReply{};
  }
  return 0;
}
