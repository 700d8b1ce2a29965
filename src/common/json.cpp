/*
 * Wraps the JSON library so that parse failures come back as errors instead of exceptions, and
 * gives decoders and writers common rules. The decoders look their member up through FindKey, then
 * check its type before assigning `out`. The Append functions add text directly to a caller's
 * buffer.
 */
#include "common/json.h"

#include <charconv>
#include <limits>

#include "common/text.h"

namespace brv {
namespace {

Error TypeError(std::string_view key, const char* expected) {
  return Error("valeur de type invalide pour « " + std::string(key) + " » (" + expected +
               " attendu)");
}

}  // namespace

Result<json> ParseJson(std::string_view text) {
  // The parser takes a NUL byte for the end of the text: what follows would be lost unread.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    // Positions count from 1, as the library's do: a NUL at index 4 is reported as byte 5.
    return Error("JSON invalide à l'octet " + std::to_string(nul + 1));
  }
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // The library reports an unexpected end as one past the last byte: for a text of 3 bytes,
    // position 4 means it was cut short.
    if (e.byte >= text.size() + 1 || e.byte == 0) return Error("JSON tronqué ou vide");
    return Error("JSON invalide à l'octet " + std::to_string(e.byte));
  } catch (const std::exception& e) {
    // Covers what is not a syntax error, such as a number too large for a double.
    return Error(std::string("JSON invalide: ") + e.what());
  }
}

// The pointer refers into `obj` and holds only while that value lives unchanged. Objects of this
// type keep their keys sorted, so among several case variants the last in byte order wins:
// "Amount" over "AMOUNT" when looking for "amount".
const json* FindKey(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  const json* found = nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldAscii(i.key(), key)) {
      found = &i.value();  // the last matching key wins, as a repeated key does
    }
  }
  return found;
}

Status DecodeInt64(const json& obj, std::string_view key, int64_t& out) {
  const json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return Status::Ok();
  // is_number_integer is also true for unsigned values, which the parser uses for non-negative
  // integers; they go to the range check below. A number such as 1.0 is a float and is refused.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Status::Ok();
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error("nombre hors limites pour « " + std::string(key) + " »");
    }
    out = static_cast<int64_t>(u);
    return Status::Ok();
  }
  return TypeError(key, "nombre entier");
}

Status DecodeString(const json& obj, std::string_view key, std::string& out) {
  const json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return Status::Ok();
  if (!v->is_string()) return TypeError(key, "texte");
  out = v->get<std::string>();
  return Status::Ok();
}

// `present` becomes true only when a list was decoded, even an empty one. An absent key leaves
// `out` alone, while null empties it; both leave `present` false.
Status DecodeStringList(const json& obj, std::string_view key, std::vector<std::string>& out,
                        bool& present) {
  const json* v = FindKey(obj, key);
  present = false;
  if (v == nullptr) return Status::Ok();
  if (v->is_null()) {
    out.clear();
    return Status::Ok();
  }
  if (!v->is_array()) return TypeError(key, "liste de textes");
  // Items are gathered apart, so a wrong element halfway through leaves `out` unchanged.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return TypeError(key, "liste de textes");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  present = true;
  return Status::Ok();
}

std::string DumpIndented(const ordered_json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string DumpCompact(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void AppendJsonString(std::string& out, std::string_view s) {
  // Hashes, addresses and transfer lines are printable ASCII: written as they are. Anything
  // else goes through the library, so both writers always agree.
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Nothing has been appended yet when this test fails a character, so the whole string can
    // still go through the library.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += DumpCompact(ordered_json(std::string(s)));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

void AppendJsonInt(std::string& out, int64_t n) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

}  // namespace brv
