/*
 * Prepares the parts of a mail that have to survive strict transport: header text leaving
 * printable ASCII becomes encoded words, and body content gets a transfer encoding chosen from its
 * line lengths and bytes. EncodeAddressHeader separates a name from its address and passes only
 * the name to EncodeHeaderText, while MimePart measures the lines before deciding between plain
 * and base64 transfer. No state is kept between calls, so they may come in any order.
 */
#include "email/mime.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "common/hex.h"
#include "common/text.h"

namespace brv {
namespace {

// CR, LF and tab count as unprintable, so header text with a line break gets encoded by
// EncodeHeaderText and cannot begin a new header line.
bool PrintableAscii(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra byte that the resize cuts off: 4 input bytes need 9, of which 8 are kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Every line end (CR LF, lone LF, lone CR) as CR LF.
std::string CrlfLines(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 40);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out;
}

bool LinesFit(std::string_view s) {
  size_t run = 0;
  for (char c : s) {
    // Line ends themselves are not counted: a line of 998 bytes passes, one of 999 does not.
    run = (c == '\r' || c == '\n') ? 0 : run + 1;
    if (run > 998) return false;
  }
  return true;
}

}  // namespace

std::string EncodeHeaderText(std::string_view text) {
  // Plain ASCII holding "=?" is encoded too, since a reader could take it for the start of an
  // encoded word.
  if (PrintableAscii(text) && text.find("=?") == std::string_view::npos) return std::string(text);
  // 45 bytes make 60 base64 characters: with "=?UTF-8?B?" and "?=" a word stays within 75.
  constexpr size_t kChunk = 45;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size()) {
      size_t len = DecodeUtf8At(text, end).second;
      if (len == 0) len = 1;  // a stray byte travels alone, as it is
      // The word closes before the character that would take it past 45 bytes: fifteen 3-byte
      // characters fill it exactly, and a sixteenth opens the next word.
      if (end + len - i > kChunk) break;
      end += len;
    }
    // Readers drop the blank between two adjacent encoded words, so the fold leaves no gap in the
    // displayed text.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string EncodeAddressHeader(std::string_view value) {
  if (PrintableAscii(value)) return std::string(value);
  const size_t open = value.rfind('<');
  if (open == std::string_view::npos || value.back() != '>') return std::string(value);
  std::string_view name = TrimBlanks(value.substr(0, open));
  // The quotes are header syntax, not part of the name, and would be displayed if they were
  // encoded with it.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    name = name.substr(1, name.size() - 2);
  }
  const std::string_view address = value.substr(open);
  if (!PrintableAscii(address)) return std::string(value);
  if (name.empty()) return std::string(address);
  return EncodeHeaderText(name) + " " + std::string(address);
}

std::string MailDomainOf(std::string_view base_url) {
  std::string_view rest = base_url;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return "localhost";
    return "[IPv6:" + AsciiLower(rest.substr(1, close - 1)) + "]";
  }
  rest = rest.substr(0, rest.find(':'));
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty()) return "localhost";
  bool ipv4 = true;
  for (char c : rest) {
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!name_char) return "localhost";
    if (!(c >= '0' && c <= '9') && c != '.') ipv4 = false;
  }
  if (ipv4) return "[" + std::string(rest) + "]";
  return AsciiLower(rest);
}

std::string MimePart(std::string_view content_type, std::string_view content) {
  std::string out = "Content-Type: " + std::string(content_type) + "\r\n";
  if (!LinesFit(content)) {
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string b64 = Base64(content);
    for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
    return out;
  }
  bool ascii = true;
  for (char c : content) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  out += ascii ? "Content-Transfer-Encoding: 7bit\r\n\r\n"
               : "Content-Transfer-Encoding: 8bit\r\n\r\n";
  out += CrlfLines(content);
  // ComposeMessage puts the next boundary directly behind this part, so it must end a line. For
  // empty content the blank line after the headers already does.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

std::string NewBoundary() {
  std::array<uint8_t, 12> rnd{};
  RAND_bytes(rnd.data(), static_cast<int>(rnd.size()));
  // The '=' is why the boundary has to stand in quotes in the Content-Type header, as
  // ComposeMessage writes it.
  return "=_" + HexEncode(rnd);
}

}  // namespace brv
