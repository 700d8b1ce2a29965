/*
 * Turns the text of a dotenv file into environment variables and reads settings back out of the
 * environment. The parser moves a single index forward through the text: the helpers advance it by
 * reference, and each pass of the main loop ends past the line or quoted value it consumed.
 * LoadDotEnv passes the parsed pairs to setenv, so GetEnv and SecondsSetting see them only if it
 * ran first; setenv can race with getenv in other threads.
 */
#include "common/env.h"

#include <cstdlib>

#include "common/files.h"

namespace brv {
namespace {

// Digits and dots count only after the first character: "A1.b" is a name, while "1A" yields an
// empty one and its line is skipped.
bool IsNameChar(char c, bool first) {
  if (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '.');
}

void SkipBlanks(std::string_view text, size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}

void SkipLine(std::string_view text, size_t& i) {
  while (i < text.size() && text[i] != '\n') ++i;
  if (i < text.size()) ++i;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::map<std::string, std::string> ParseDotEnv(std::string_view text) {
  std::map<std::string, std::string> out;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // byte order mark
  size_t i = 0;
  while (i < text.size()) {
    SkipBlanks(text, i);
    if (i >= text.size()) break;
    if (text[i] == '\n' || text[i] == '\r' || text[i] == '#') {
      SkipLine(text, i);
      continue;
    }
    // The blank is part of the match, so "export=1" still assigns a variable called "export".
    if (text.substr(i, 7) == "export " || text.substr(i, 7) == "export\t") {
      i += 7;
      SkipBlanks(text, i);
    }
    size_t start = i;
    while (i < text.size() && IsNameChar(text[i], i == start)) ++i;
    std::string name(text.substr(start, i - start));
    SkipBlanks(text, i);
    if (name.empty() || i >= text.size() || (text[i] != '=' && text[i] != ':')) {
      SkipLine(text, i);
      continue;
    }
    ++i;
    SkipBlanks(text, i);

    std::string value;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      char quote = text[i++];
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == quote) {
          closed = true;
          break;
        }
        // The backslash and the next character are consumed together, so \" does not end the
        // value; an unknown escape such as \q gives plain q.
        if (quote == '"' && c == '\\' && i < text.size()) {
          char n = text[i++];
          switch (n) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            default: value += n; break;
          }
          continue;
        }
        value += c;
      }
      SkipLine(text, i);  // anything after the closing quote (a comment) is ignored
      // Without a closing quote the loop has already run to the end of the text, so the assignment
      // is dropped and parsing ends.
      if (!closed) continue;
    } else {
      size_t end = i;
      while (end < text.size() && text[end] != '\n') {
        // A "#" glued to the value belongs to it: "A=b#c" gives "b#c", "A=b #c" gives "b".
        if (text[end] == '#' && end > i && (text[end - 1] == ' ' || text[end - 1] == '\t')) break;
        ++end;
      }
      value = TrimRight(std::string(text.substr(i, end - i)));
      i = end;
      SkipLine(text, i);
    }
    // A name assigned twice keeps its last value.
    out[name] = value;
  }
  return out;
}

Status LoadDotEnv(const std::string& path) {
  auto text = ReadFileBounded(path, 1 << 20);
  if (!text.ok()) return text.error();
  for (const auto& [name, value] : ParseDotEnv(*text)) {
    if (std::getenv(name.c_str()) == nullptr) ::setenv(name.c_str(), value.c_str(), 0);
  }
  return Status::Ok();
}

std::string GetEnv(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

void SecondsSetting(const char* name, std::chrono::seconds& out) {
  const std::string text = GetEnv(name);
  // Six digits cap the number at 999999, so std::stoi can neither overflow nor throw here.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    return;
  }
  if (const int n = std::stoi(text); n > 0) out = std::chrono::seconds(n);
}

}  // namespace brv
