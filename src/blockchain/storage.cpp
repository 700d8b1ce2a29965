#include "blockchain/chain.h"
#include "blockchain/verify_memo.h"
#include "common/files.h"
#include "common/json.h"
#include "common/output.h"

namespace brv {
namespace {

// A chain file beyond this size is refused rather than read into memory.
constexpr uint64_t kMaxChainFileBytes = 1ULL << 30;

}  // namespace

std::string ChainFileText(const Blockchain& bc) {
  // Written block by block rather than as one JSON tree: a long chain would otherwise be held a
  // second time, several times larger, at every save. The text is the tree's indented form.
  std::string out = "{\n  \"blocks\": ";
  if (bc.Blocks.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < bc.Blocks.size(); ++i) {
      const std::string block = DumpIndented(BlockToJson(*bc.Blocks[i]));
      out += "    ";
      for (char c : block) {  // JSON strings hold no raw line ends: each one starts a line
        out += c;
        if (c == '\n') out += "    ";
      }
      out += i + 1 < bc.Blocks.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += ",\n  \"difficulty\": " + std::to_string(bc.Difficulty);
  out += ",\n  \"total_supply\": " + std::to_string(bc.TotalSupply) + "\n}";
  return out;
}

Result<Blockchain> ParseChainFile(const std::string& text) {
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

Status Blockchain::Save() const {
  std::string text = ChainFileText(*this);
  if (Status s = WriteFileAtomic(ChainFile, text, 0644); !s.ok()) {
    return Error::Wrap("erreur écriture fichier", s.error());
  }
  (void)SaveVerifyMemo(Blocks, *memo);  // without it the next start only takes longer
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
  if (vouched != bc->Blocks.size() - 1) (void)SaveVerifyMemo(bc->Blocks, *bc->memo);
  PrintLine("[Storage] Blockchain chargée (" + std::to_string(bc->Blocks.size()) +
            " blocs, supply: " + std::to_string(bc->TotalSupply) + " BRV)");
  return bc;
}

}  // namespace brv
