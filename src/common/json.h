// The JSON rules shared by every file and message: keys match exactly first, else regardless
// of letter case; unknown keys are ignored; a missing key or null leaves the field as it was;
// a value of the wrong type is an error. Writers never fail on invalid UTF-8 (it is replaced).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace brv {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Parses text; the error says where the text stops being JSON.
Result<json> ParseJson(std::string_view text);

// The member of `obj` named `key`, matched exactly first, else regardless of ASCII case.
const json* FindKey(const json& obj, std::string_view key);

// Field decoders. Each leaves `out` untouched when the key is absent or null.
Status DecodeInt64(const json& obj, std::string_view key, int64_t& out);
Status DecodeString(const json& obj, std::string_view key, std::string& out);
Status DecodeStringList(const json& obj, std::string_view key, std::vector<std::string>& out,
                        bool& present);

// Two-space indented text, no line end after the last brace.
std::string DumpIndented(const ordered_json& value);
// Compact text on one line.
std::string DumpCompact(const ordered_json& value);

// Appends `s` as a JSON string, exactly as DumpCompact writes it, without building a value:
// for answers written piece by piece.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a JSON integer.
void AppendJsonInt(std::string& out, int64_t n);

}  // namespace brv
