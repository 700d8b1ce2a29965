#include <cstdint>
#include <optional>
#include <string_view>

#include "blockchain/chain.h"
#include "blockchain/verify_memo.h"
#include "common/files.h"
#include "common/json.h"
#include "common/output.h"

namespace brv {
namespace {

// A chain file beyond this size is refused rather than read into memory.
constexpr uint64_t kMaxChainFileBytes = 1ULL << 30;

// The chain file is written to disk in pieces of this size.
constexpr size_t kWritePiece = 1 << 20;

// The chain file is written and read by hand in the form the JSON tree's indented dump gives,
// because at 100,000 blocks building and walking the tree cost seconds per load or save.

// A JSON string literal, as the tree's dump writes it (invalid UTF-8 replaced).
void AppendString(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += DumpCompact(ordered_json(s));  // escapes and UTF-8: the library's own rules
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

// One block as the indented dump of BlockToJson, each line after the first shifted by four.
void AppendBlock(std::string& out, const Block& b) {
  out += "{\n      \"Index\": ";
  out += std::to_string(b.Index);
  out += ",\n      \"Timestamp\": ";
  out += std::to_string(b.Timestamp);
  out += ",\n      \"Transactions\": ";
  if (b.TransactionsNull && b.Transactions.empty()) {
    out += "null";
  } else if (b.Transactions.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < b.Transactions.size(); ++i) {
      out += "        ";
      AppendString(out, b.Transactions[i]);
      out += i + 1 < b.Transactions.size() ? ",\n" : "\n";
    }
    out += "      ]";
  }
  out += ",\n      \"PreviousHash\": ";
  AppendString(out, b.PreviousHash);
  out += ",\n      \"Hash\": ";
  AppendString(out, b.Hash);
  out += ",\n      \"Nonce\": ";
  out += std::to_string(b.Nonce);
  out += ",\n      \"Difficulty\": ";
  out += std::to_string(b.Difficulty);
  out += ",\n      \"Reward\": ";
  out += std::to_string(b.Reward);
  out += ",\n      \"MinerAddress\": ";
  AppendString(out, b.MinerAddress);
  out += "\n    }";
}

// Writes the chain file's text to `sink` in pieces of about `piece` bytes.
template <class Sink>
Status WriteChainText(const Blockchain& bc, size_t piece, Sink&& sink) {
  std::string out;
  out.reserve(std::min(piece, bc.Blocks.size() * 640) + 256);  // a block takes 400-600 bytes
  out = "{\n  \"blocks\": ";
  if (bc.Blocks.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < bc.Blocks.size(); ++i) {
      out += "    ";
      AppendBlock(out, *bc.Blocks[i]);
      out += i + 1 < bc.Blocks.size() ? ",\n" : "\n";
      if (out.size() >= piece) {
        if (Status s = sink(out); !s.ok()) return s;
        out.clear();
      }
    }
    out += "  ]";
  }
  out += ",\n  \"difficulty\": " + std::to_string(bc.Difficulty);
  out += ",\n  \"total_supply\": " + std::to_string(bc.TotalSupply) + "\n}";
  return sink(out);
}

// Reads the text this program writes (any JSON blank between tokens allowed) straight into
// blocks. Anything else, escapes and numbers out of range included, makes it give up, and the
// general reader, which knows every rule and every error message, takes the text instead: the
// result is the same either way.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Blockchain> Read() {
    Blockchain bc;
    if (!Punct('{') || !Key("blocks") || !Punct('[')) return std::nullopt;
    Blank();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      do {
        auto b = std::make_shared<Block>();
        if (!ReadBlock(*b)) return std::nullopt;
        bc.Blocks.push_back(std::move(b));
      } while (Punct(','));
      if (!Punct(']')) return std::nullopt;
    }
    if (!Punct(',') || !Key("difficulty") || !Int(bc.Difficulty) || !Punct(',') ||
        !Key("total_supply") || !Int(bc.TotalSupply) || !Punct('}')) {
      return std::nullopt;
    }
    Blank();
    if (p_ != end_) return std::nullopt;
    return bc;
  }

 private:
  bool ReadBlock(Block& b) {
    if (!Punct('{')) return false;
    if (!Key("Index") || !Int(b.Index) || !Punct(',')) return false;
    if (!Key("Timestamp") || !Int(b.Timestamp) || !Punct(',')) return false;
    if (!Key("Transactions")) return false;
    Blank();
    if (Literal("null")) {
      b.TransactionsNull = true;
    } else {
      if (!Punct('[')) return false;
      Blank();
      if (p_ < end_ && *p_ == ']') {
        ++p_;
      } else {
        do {
          std::string& t = b.Transactions.emplace_back();
          if (!String(t)) return false;
        } while (Punct(','));
        if (!Punct(']')) return false;
      }
    }
    if (!Punct(',')) return false;
    if (!Key("PreviousHash") || !String(b.PreviousHash) || !Punct(',')) return false;
    if (!Key("Hash") || !String(b.Hash) || !Punct(',')) return false;
    if (!Key("Nonce") || !Int(b.Nonce) || !Punct(',')) return false;
    if (!Key("Difficulty") || !Int(b.Difficulty) || !Punct(',')) return false;
    if (!Key("Reward") || !Int(b.Reward) || !Punct(',')) return false;
    if (!Key("MinerAddress") || !String(b.MinerAddress)) return false;
    return Punct('}');
  }

  void Blank() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Punct(char c) {
    Blank();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // `"name":`, the name exactly.
  bool Key(std::string_view name) {
    Blank();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    if (!Literal(name) || p_ == end_ || *p_ != '"') return false;
    ++p_;
    return Punct(':');
  }

  // A string of printable ASCII or well-formed UTF-8, without escapes.
  bool String(std::string& out) {
    Blank();
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.assign(start, p_);
        ++p_;
        return true;
      }
      if (c < 0x20 || c == '\\') return false;
      if (c < 0x80) {
        ++p_;
      } else if (!Utf8Char()) {
        return false;
      }
    }
    return false;
  }

  // One multi-byte UTF-8 character, by the ranges of RFC 3629 (no overlong forms, surrogates
  // or code points past U+10FFFF), as the general reader checks them.
  bool Utf8Char() {
    auto at = [&](size_t i) -> unsigned {
      return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u;
    };
    auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return at(i) >= lo && at(i) <= hi;
    };
    const unsigned c = at(0);
    size_t n;
    if (c >= 0xC2 && c <= 0xDF) {
      n = cont(1) ? 2 : 0;
    } else if (c == 0xE0) {
      n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      n = cont(1) && cont(2) ? 3 : 0;
    } else if (c == 0xED) {
      n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    } else if (c == 0xF0) {
      n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    } else if (c == 0xF4) {
      n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    } else {
      n = 0;
    }
    p_ += n;
    return n > 0;
  }

  // A JSON integer that fits in int64 ("-0" and leading zeros are left to the general reader).
  bool Int(int64_t& out) {
    Blank();
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const size_t n = static_cast<size_t>(p_ - digits);
    if (n == 0 || n > 18 || (digits[0] == '0' && (n > 1 || negative))) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    int64_t v = 0;
    for (const char* d = digits; d < p_; ++d) v = v * 10 + (*d - '0');
    out = negative ? -v : v;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::string ChainFileText(const Blockchain& bc) {
  std::string text;
  (void)WriteChainText(bc, SIZE_MAX, [&](std::string& whole) {  // one piece: the whole text
    text.swap(whole);
    return Status::Ok();
  });
  return text;
}

Result<Blockchain> ParseChainFileGeneral(const std::string& text) {
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const json& j = *parsed;
  if (!j.is_object()) return Error("objet JSON attendu");
  Blockchain bc;
  bc.Difficulty = 0;
  bc.TotalSupply = 0;
  if (const json* blocks = FindKey(j, "blocks"); blocks != nullptr && !blocks->is_null()) {
    if (!blocks->is_array()) return Error("valeur de type invalide pour « blocks »");
    bc.Blocks.reserve(blocks->size());
    for (const auto& item : *blocks) {
      auto b = BlockFromJson(item);
      if (!b.ok()) return b.error();
      bc.Blocks.push_back(std::make_shared<Block>(std::move(b).value()));
    }
  }
  if (Status s = DecodeInt64(j, "difficulty", bc.Difficulty); !s.ok()) return s.error();
  if (Status s = DecodeInt64(j, "total_supply", bc.TotalSupply); !s.ok()) return s.error();
  return bc;
}

Result<Blockchain> ParseChainFile(const std::string& text) {
  if (auto bc = CanonicalReader(text).Read()) return std::move(*bc);
  return ParseChainFileGeneral(text);
}

Status Blockchain::Save() const {
  AtomicFileWriter file;
  Status s = file.Open(ChainFile, 0644);
  if (s.ok()) s = WriteChainText(*this, kWritePiece, [&](std::string& piece) { return file.Write(piece); });
  if (s.ok()) s = file.Commit();
  if (!s.ok()) return Error::Wrap("erreur écriture fichier", s.error());
  (void)SaveVerifyMemo(*memo);  // without it the next start only takes longer
  PrintLine("[Storage] Blockchain sauvegardée (" + std::to_string(Blocks.size()) + " blocs)");
  return Status::Ok();
}

Result<Blockchain> Load(const CheckProgress& progress) {
  if (!FileExists(ChainFile)) {
    PrintLine("[Storage] Aucune blockchain trouvée, création depuis le genesis...");
    return NewBlockchain();
  }
  auto text = ReadFileBounded(ChainFile, kMaxChainFileBytes);
  if (!text.ok()) return Error::Wrap("erreur lecture fichier", text.error());
  auto bc = ParseChainFile(*text);
  if (!bc.ok()) return Error::Wrap("erreur désérialisation", bc.error());
  // An empty chain has no last block for anything to build on: refuse it like a broken one.
  if (bc->Blocks.empty()) return Error("blockchain corrompue — intégrité invalide");
  // Blocks proven at an earlier start are not hashed again.
  const size_t vouched = LoadVerifyMemo(*bc->memo);
  if (!bc->IsValid(progress)) return Error("blockchain corrompue — intégrité invalide");
  // Blocks hashed just now, or entries for blocks that are not in this chain: the file is stale.
  bool stale = bc->memo->Count() != vouched;
  if (bc->memo->Count() != bc->Blocks.size() - 1) {
    auto exact = std::make_shared<HashMemo>();  // this chain's blocks only
    exact->Reserve(bc->Blocks.size());
    for (size_t i = 1; i < bc->Blocks.size(); ++i) exact->Remember(*bc->Blocks[i]);
    bc->memo = std::move(exact);
    stale = true;
  }
  if (stale) (void)SaveVerifyMemo(*bc->memo);
  PrintLine("[Storage] Blockchain chargée (" + std::to_string(bc->Blocks.size()) +
            " blocs, supply: " + std::to_string(bc->TotalSupply) + " BRV)");
  return bc;
}

}  // namespace brv
