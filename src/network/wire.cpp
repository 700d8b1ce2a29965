/*
 * Turns messages and blocks into JSON text and back, checking incoming text before any tree is
 * built from it. Scanner walks the raw bytes; DecodeMessage uses it to pull out the type and the
 * payload, and the payload, itself JSON inside a string, goes to ReadBlocks or ReadBlock. These
 * use Scanner again to find where a block ends and how large it is, and only then call ParseJson
 * and BlockFromJson. Nesting and size are thus bounded before memory is spent on a tree.
 */
#include "network/wire.h"

#include <cstdint>

#include "common/hex.h"
#include "common/json.h"
#include "common/text.h"

namespace brv {
namespace {

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Each branch puts the high bits in the first byte and 6 bits in each byte after it: 0xE9 becomes
// 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29). Callers pass neither a surrogate nor a value above
// 0x10FFFF.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A strict JSON scanner over one text: it checks the grammar, decodes only the strings it is
// asked for, and never builds a tree. Nesting deeper than MaxJsonDepth is refused.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipWs() {
    while (p_ < s_.size() && IsWs(s_[p_])) ++p_;
  }
  // Skips white space, then looks without consuming. '\0' stands for the end but may also be a
  // real byte of the text, which is why Eat checks the position too.
  char Peek() {
    SkipWs();
    return p_ < s_.size() ? s_[p_] : '\0';
  }
  bool Eat(char c) {
    if (Peek() != c || p_ >= s_.size()) return false;
    ++p_;
    return true;
  }
  bool AtEnd() {
    SkipWs();
    return p_ >= s_.size();
  }
  size_t pos() const { return p_; }

  // A string at the current position, decoded into `out` unless it is null.
  bool String(std::string* out) {
    if (Peek() != '"') return false;
    ++p_;
    // Its end first, so that the decoded text is allocated once, at its final size at most.
    size_t end = p_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    // Also catches a text ending in a backslash, where the step of 2 has carried `end` past the
    // size.
    if (end >= s_.size()) return false;
    if (out != nullptr) {
      out->clear();
      out->reserve(end - p_);
    }
    // Plain ASCII is copied in runs; the rest goes through Escape or Utf8. Neither can run past
    // `end`, because the closing quote is no hex digit, no backslash and no UTF-8 continuation
    // byte.
    while (p_ < end) {
      const size_t run = p_;
      while (p_ < end) {
        const auto c = static_cast<unsigned char>(s_[p_]);
        if (c < 0x20 || c >= 0x80 || c == '\\') break;
        ++p_;
      }
      if (out != nullptr && p_ > run) out->append(s_.data() + run, p_ - run);
      if (p_ >= end) break;
      const auto c = static_cast<unsigned char>(s_[p_]);
      // JSON requires control characters inside a string to be escaped.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape(out)) return false;
      } else if (!Utf8(out)) {
        return false;
      }
    }
    p_ = end + 1;
    return true;
  }

  // Any value, at `depth` containers deep.
  bool SkipValue(size_t depth) {
    const char c = Peek();
    if (c == '"') return String(nullptr);
    if (c == '{' || c == '[') {
      // Refused before going deeper, so that hostile nesting cannot exhaust the stack through the
      // recursion.
      if (depth >= MaxJsonDepth) return false;
      const char close = c == '{' ? '}' : ']';
      ++p_;
      if (Eat(close)) return true;
      do {
        if (c == '{' && (!String(nullptr) || !Eat(':'))) return false;
        // After a comma a value must follow: in "[1,]" the bracket reaches Number, which fails.
        if (!SkipValue(depth + 1)) return false;
      } while (Eat(','));
      return Eat(close);
    }
    if (c == 't') return Word("true");
    if (c == 'f') return Word("false");
    if (c == 'n') return Word("null");
    return Number();
  }

  // What follows the word is not looked at: in "nullx" the x is left over and fails the caller's
  // next Eat or AtEnd.
  bool Word(std::string_view w) {
    SkipWs();
    if (s_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

 private:
  bool Digits() {
    const size_t start = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    return p_ > start;
  }

  bool Number() {
    SkipWs();
    if (p_ < s_.size() && s_[p_] == '-') ++p_;
    // A leading zero stands alone: in "01" the 1 is left unread, and the caller finds it where a
    // comma, a bracket or the end should be.
    if (p_ < s_.size() && s_[p_] == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!Digits()) return false;
    }
    return true;
  }

  bool Hex4(uint32_t& v) {
    if (p_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(s_[p_++]);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  bool Escape(std::string* out) {
    ++p_;  // the backslash
    if (p_ >= s_.size()) return false;
    const char e = s_[p_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!Hex4(cp)) return false;
        // A low surrogate is valid only as the second half of a pair, which the next branch reads.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (p_ + 2 > s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u') return false;
          p_ += 2;
          if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          // Each half gives 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) AppendUtf8(*out, cp);
        return true;
      }
      default: return false;
    }
    if (out != nullptr) *out += plain;
    return true;
  }

  // One well-formed UTF-8 sequence (no overlong forms, surrogates or values past U+10FFFF).
  bool Utf8(std::string* out) {
    const auto b0 = static_cast<unsigned char>(s_[p_]);
    size_t len = 0;
    // The range of the second byte, narrowed below for four first bytes. E0 9F BF would be U+07FF,
    // which fits in two bytes; ED A0 80 would be the surrogate U+D800; F4 90 80 80 would be
    // U+110000, past the last code point.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out, as they could only begin overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (p_ + len > s_.size()) return false;
    for (size_t i = 1; i < len; ++i) {
      const auto b = static_cast<unsigned char>(s_[p_ + i]);
      if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return false;
    }
    if (out != nullptr) out->append(s_.data() + p_, len);
    p_ += len;
    return true;
  }

  std::string_view s_;
  size_t p_ = 0;
};

// The value of "type" or "payload": a key matching exactly wins over one matching regardless of
// case; among equals, the last one wins, as with a repeated key.
struct Slot {
  enum State { Unset, Text, Null, Bad } state = Unset;
  std::string text;
};

// Reads one value and overwrites what an earlier key left, so a later good value also replaces a
// Bad one. Returns false only for broken JSON; a number, an object or the like is skipped and
// marked Bad, for DecodeMessage to judge at the end.
bool ReadSlot(Scanner& sc, Slot& slot) {
  const char c = sc.Peek();
  if (c == '"') {
    slot.state = Slot::Text;
    return sc.String(&slot.text);
  }
  if (c == 'n' && sc.Word("null")) {
    slot.state = Slot::Null;
    slot.text.clear();
    return true;
  }
  slot.state = Slot::Bad;
  slot.text.clear();
  // Depth 1, since the value lies inside the message object.
  return sc.SkipValue(1);
}

// An exact key wins even when its value is null or Bad: {"type":null,"TYPE":"X"} has an empty
// type.
Slot& Pick(Slot& exact, Slot& folded) { return exact.state != Slot::Unset ? exact : folded; }

}  // namespace

std::string EncodeMessage(Message msg) {
  ordered_json j;
  j["type"] = std::move(msg.Type);
  j["payload"] = std::move(msg.Payload);  // a chain payload may be tens of megabytes
  std::string line = DumpCompact(j);
  // The newline ends the message for the peer, who reads by lines.
  line += '\n';
  return line;
}

// An absent or null field gives an empty string, so "{}" decodes to an empty message; the caller
// has to judge the type. Broken JSON, text after the object, or a chosen field that is not a
// string gives nullopt.
std::optional<Message> DecodeMessage(std::string_view line) {
  Scanner sc(line);
  if (!sc.Eat('{')) return std::nullopt;
  Slot type, type_folded, payload, payload_folded;
  if (!sc.Eat('}')) {
    std::string key;
    do {
      if (!sc.String(&key) || !sc.Eat(':')) return std::nullopt;
      Slot* slot = nullptr;
      if (key == "type") {
        slot = &type;
      } else if (key == "payload") {
        slot = &payload;
      } else if (EqualFoldAscii(key, "type")) {
        slot = &type_folded;
      } else if (EqualFoldAscii(key, "payload")) {
        slot = &payload_folded;
      }
      if (slot != nullptr ? !ReadSlot(sc, *slot) : !sc.SkipValue(1)) return std::nullopt;
    } while (sc.Eat(','));
    if (!sc.Eat('}')) return std::nullopt;
  }
  if (!sc.AtEnd()) return std::nullopt;
  Slot& t = Pick(type, type_folded);
  Slot& p = Pick(payload, payload_folded);
  // Tested after Pick, so a Bad value under a key that lost does not matter.
  if (t.state == Slot::Bad || p.state == Slot::Bad) return std::nullopt;
  Message msg;
  msg.Type = std::move(t.text);
  msg.Payload = std::move(p.text);
  return msg;
}

std::string EncodeBlocks(const std::vector<BlockPtr>& blocks) {
  // Block by block, so that a long chain is never held twice as a JSON tree.
  std::string out = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += ',';
    out += DumpCompact(BlockToJson(*blocks[i]));
  }
  out += ']';
  return out;
}

// Hands over the blocks one by one in order, so those before a fault have already been given to
// `take` when the fault is returned. `at` holds the index of the element last begun and is left
// alone for an empty list; `why` is set only for Refused.
PayloadFault ReadBlocks(std::string_view payload, size_t max_block_bytes,
                        const std::function<Status(size_t pos, BlockPtr b)>& take, Status* why,
                        size_t* at) {
  Scanner sc(payload);
  if (!sc.Eat('[')) return PayloadFault::Malformed;
  if (sc.Eat(']')) return sc.AtEnd() ? PayloadFault::None : PayloadFault::Malformed;
  size_t pos = 0;
  do {
    if (at != nullptr) *at = pos;
    if (sc.Peek() != '{') return PayloadFault::Malformed;
    // Peek has skipped the white space, so the length counts the element alone, from brace to
    // brace.
    const size_t start = sc.pos();
    if (!sc.SkipValue(1)) return PayloadFault::Malformed;
    const size_t len = sc.pos() - start;
    // Measured on the raw text before ParseJson, so that an oversized block never becomes a tree.
    if (len > max_block_bytes) return PayloadFault::TooBig;
    // One bounded element at a time: its tree is small and dropped before the next.
    auto parsed = ParseJson(payload.substr(start, len));
    if (!parsed.ok()) return PayloadFault::Malformed;
    auto b = BlockFromJson(*parsed);
    if (!b.ok()) return PayloadFault::Malformed;
    if (Status s = take(pos, std::make_shared<Block>(std::move(b).value())); !s.ok()) {
      if (why != nullptr) *why = s;
      return PayloadFault::Refused;
    }
    ++pos;
  } while (sc.Eat(','));
  // A missing bracket or trailing text is found only here, after the blocks were taken: the caller
  // must not keep them unless None is returned.
  if (!sc.Eat(']') || !sc.AtEnd()) return PayloadFault::Malformed;
  return PayloadFault::None;
}

Result<std::vector<BlockPtr>> DecodeBlocks(std::string_view payload) {
  std::vector<BlockPtr> blocks;
  auto take = [&](size_t, BlockPtr b) {
    blocks.push_back(std::move(b));
    return Status::Ok();
  };
  // SIZE_MAX means no limit on the size of a block; on any fault the blocks gathered so far are
  // dropped.
  if (ReadBlocks(payload, SIZE_MAX, take, nullptr, nullptr) != PayloadFault::None) {
    return Error("liste de blocs invalide");
  }
  return blocks;
}

PayloadFault ReadBlock(std::string_view payload, size_t max_bytes, Block& out) {
  if (payload.size() > max_bytes) return PayloadFault::TooBig;
  Scanner sc(payload);
  // The whole payload must be a single object. It is the outermost container, hence depth 0, where
  // ReadBlocks starts its elements at 1.
  if (sc.Peek() != '{' || !sc.SkipValue(0) || !sc.AtEnd()) return PayloadFault::Malformed;
  auto parsed = ParseJson(payload);
  if (!parsed.ok()) return PayloadFault::Malformed;
  auto b = BlockFromJson(*parsed);
  if (!b.ok()) return PayloadFault::Malformed;
  // `out` is written only on success; with a fault it keeps its former value.
  out = std::move(b).value();
  return PayloadFault::None;
}

}  // namespace brv
