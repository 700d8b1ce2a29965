/*
 * Rewrites text so that it can be placed in HTML, in scripts or in a URL path. JSON goes through
 * two steps: the library serialises the value, then webEscape replaces the remaining characters
 * that matter to HTML or JavaScript in the finished text. EscapePath and DecodePercent convert in
 * opposite directions.
 */
#include "web/escape.h"

#include <cstdint>
#include <cstdio>

#include "common/hex.h"

namespace brv {

std::string VisibleFormat(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeUtf8At(s, i);
    // Moving on by a single byte lets decoding resume at the next one, so one bad byte does not
    // swallow the valid text after it.
    if (len == 0) {  // not ours to judge: kept byte for byte
      out += s[i++];
      continue;
    }
    if (InvisibleCodePoint(cp)) {
      char esc[16];
      std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(cp));
      out += esc;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string HtmlAddress(std::string_view s) { return HtmlEscape(VisibleFormat(s)); }

namespace {

// The characters <, > and & only ever stand inside strings of a JSON text, and so do the raw
// bytes of U+2028/U+2029, so replacing them over the whole text is safe.
std::string webEscape(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  for (size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      // U+2028 is the bytes E2 80 A8 and U+2029 is E2 80 A9, so the last byte picks the escape.
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own increment passes the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string ScriptString(std::string_view s) {
  // With the `replace` handler, invalid UTF-8 becomes U+FFFD; the library's default would throw.
  return webEscape(json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string JsonText(const json& value) {
  return webEscape(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A separate overload keeps the fields in insertion order; converting to `json` would sort them.
std::string JsonText(const ordered_json& value) {
  return webEscape(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

std::string EscapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127. '%' is not in the kept set,
  // so a path that is already encoded gets encoded again.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' ||
                c == '\'' || c == '(' || c == ')' || c == '*' || c == ',' || c == ';' || c == ':' ||
                c == '@' || c == '=' || c == '+';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// `in` must not view `out`, which is cleared first. After a failure `out` holds whatever was
// decoded before the bad escape.
bool DecodePercent(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be present: "%4" at the end fails, while "%41" gives 4 * 16 + 1 = 65,
      // 'A'.
      if (i + 2 >= in.size()) return false;
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace brv
