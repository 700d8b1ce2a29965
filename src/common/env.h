#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/status.h"

namespace brv {

// Parses the text of a .env file: NAME=value lines, with an optional "export " prefix, "#"
// comments (whole lines, or after an unquoted value preceded by a space), single-quoted values
// taken literally and double-quoted values with \n, \t, \" and \\ escapes (they may span lines).
// Lines that are not assignments are skipped.
std::map<std::string, std::string> ParseDotEnv(std::string_view text);

// Loads the file into the environment; variables already defined (even empty) are kept.
Status LoadDotEnv(const std::string& path);

// The variable's value, or `fallback` when it is unset or empty.
std::string GetEnv(const char* name, const std::string& fallback = "");

// A duration setting: the variable, when it holds a positive whole number of seconds (digits
// only, at most six), replaces `out`; anything else leaves `out` as it is.
void SecondsSetting(const char* name, std::chrono::seconds& out);

}  // namespace brv
