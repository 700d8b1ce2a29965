#include "blockchain/verify_memo.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.h"
#include "common/files.h"
#include "common/hex.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace brv {
namespace {

// File layout, one item per line: the header, one hex digest per vouched block, then "hmac "
// and the HMAC-SHA-256 (under the key file's key) of every byte before that line.
constexpr std::string_view kHeader = "brimvale-memo 1\n";
constexpr std::string_view kMacPrefix = "hmac ";
constexpr size_t kDigestHex = 64;
constexpr size_t kKeyBytes = 32;
// 65 bytes a block: room for chains of some four million blocks.
constexpr uint64_t kMaxMemoBytes = 256ULL << 20;

bool FullCheckForced() {
  const std::string v = GetEnv("BRV_FULL_CHECK");
  return !v.empty() && v != "0";
}

// The key, when the key file is a regular file of ours that nobody else can read or write.
std::optional<std::string> ReadKey() {
  struct stat st;
  if (::lstat(VerifyMemoKeyFile, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  auto text = ReadFileBounded(VerifyMemoKeyFile, 4 * kKeyBytes);
  if (!text.ok()) return std::nullopt;
  std::string_view hex = *text;
  if (!hex.empty() && hex.back() == '\n') hex.remove_suffix(1);
  std::string key(kKeyBytes, '\0');
  const std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(key.data()), key.size());
  if (!DecodeLowerHex(hex, bytes)) return std::nullopt;
  return key;
}

Result<std::string> CreateKey() {
  std::array<uint8_t, kKeyBytes> key{};
  if (!SecureRandom(key.data(), key.size())) return Error("source aléatoire indisponible");
  if (Status s = WriteFileAtomic(VerifyMemoKeyFile, HexEncode(key) + "\n", 0600); !s.ok()) {
    return s.error();
  }
  return std::string(key.begin(), key.end());
}

std::string Mac(const std::string& key, std::string_view body) {
  const auto mac = HmacSha256(key, body);
  return HexEncode(mac);
}

}  // namespace

size_t LoadVerifyMemo(HashMemo& memo) {
  if (FullCheckForced()) return 0;
  const auto key = ReadKey();
  if (!key) return 0;
  auto text = ReadFileBounded(VerifyMemoFile, kMaxMemoBytes);
  if (!text.ok()) return 0;
  const std::string_view all = *text;

  // The keyed digest first: nothing of a memo that fails it is used.
  const size_t mac_at = all.rfind(kMacPrefix);
  if (mac_at == std::string_view::npos || (mac_at > 0 && all[mac_at - 1] != '\n')) return 0;
  const std::string_view body = all.substr(0, mac_at);
  const std::string_view stored = all.substr(mac_at + kMacPrefix.size());
  if (stored.size() != kDigestHex + 1 || stored.back() != '\n') return 0;
  const std::string expected = Mac(*key, body);
  if (CRYPTO_memcmp(expected.data(), stored.data(), kDigestHex) != 0) return 0;

  if (body.substr(0, kHeader.size()) != kHeader) return 0;
  std::string_view lines = body.substr(kHeader.size());
  if (lines.size() % (kDigestHex + 1) != 0) return 0;
  std::vector<HashMemo::Digest32> digests(lines.size() / (kDigestHex + 1));
  for (auto& digest : digests) {
    if (lines[kDigestHex] != '\n') return 0;
    if (!DecodeLowerHex(lines.substr(0, kDigestHex), std::span<uint8_t>(digest))) return 0;
    lines.remove_prefix(kDigestHex + 1);
  }
  memo.Reserve(memo.Count() + digests.size());
  for (const auto& d : digests) memo.RememberDigest(d);
  return digests.size();
}

Status SaveVerifyMemo(const HashMemo& memo) {
  auto key = ReadKey();
  if (!key) {
    auto fresh = CreateKey();
    if (!fresh.ok()) return fresh.error();
    key = std::move(*fresh);
  }
  const auto lines = memo.HexLines();
  HmacSha256Stream mac(*key);
  mac.Update(kHeader);
  for (const auto& piece : lines) mac.Update(*piece);
  const auto digest = mac.Final();
  if (!digest) return Error("HMAC indisponible");

  AtomicFileWriter file;
  Status s = file.Open(VerifyMemoFile, 0600);
  if (s.ok()) s = file.Write(kHeader);
  for (const auto& piece : lines) {
    if (s.ok()) s = file.Write(*piece);
  }
  if (s.ok()) s = file.Write(std::string(kMacPrefix) + HexEncode(*digest) + "\n");
  if (s.ok()) s = file.Commit();
  return s;
}

}  // namespace brv
