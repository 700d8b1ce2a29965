#include "db/records.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "common/hex.h"
#include "common/timefmt.h"

namespace brv {

bool ObjectId::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string ObjectId::Hex() const { return HexEncode(bytes); }

bool ObjectId::FromHex(const std::string& hex, ObjectId& out) {
  if (hex.size() != 24) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ObjectId id;
  for (size_t i = 0; i < 12; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  out = id;
  return true;
}

ObjectId ObjectId::Generate() {
  // Seconds since the epoch, 5 random bytes per process, then a counter: MongoDB's layout.
  static std::array<uint8_t, 5> process_bytes = [] {
    std::array<uint8_t, 5> b{};
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    return b;
  }();
  static std::atomic<uint32_t> counter = [] {
    uint32_t c = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&c), sizeof c);
    return c;
  }();
  ObjectId id;
  uint32_t secs = static_cast<uint32_t>(std::time(nullptr));
  uint32_t n = counter.fetch_add(1);
  id.bytes = {static_cast<uint8_t>(secs >> 24), static_cast<uint8_t>(secs >> 16),
              static_cast<uint8_t>(secs >> 8),  static_cast<uint8_t>(secs),
              process_bytes[0], process_bytes[1], process_bytes[2], process_bytes[3],
              process_bytes[4], static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
              static_cast<uint8_t>(n)};
  return id;
}

Time NowMillis() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now());
}

std::string FormatRFC3339(Time t) { return FormatRfc3339Utc(t.time_since_epoch().count()); }

ordered_json ToJson(const AvatarConfig& a) {
  return ordered_json{{"shape", a.Shape},          {"body_color", a.BodyColor},
                      {"bg_color", a.BgColor},     {"expression", a.Expression},
                      {"eyes", a.Eyes},            {"mouth", a.Mouth},
                      {"accessory", a.Accessory}};
}

ordered_json ToJson(const User& u) {
  ordered_json j;
  j["id"] = u.ID.Hex();
  j["email"] = u.Email;
  j["pseudo"] = u.Pseudo;
  j["address"] = u.Address;
  j["pub_key"] = u.PubKey;
  j["avatar"] = ToJson(u.Avatar);
  j["verified"] = u.Verified;
  j["is_scammer"] = u.IsScammer;
  j["created_at"] = FormatRFC3339(u.CreatedAt);
  j["updated_at"] = FormatRFC3339(u.UpdatedAt);
  return j;
}

ordered_json ToJson(const Post& p) {
  ordered_json j;
  j["id"] = p.ID.Hex();
  j["user_id"] = p.UserID.Hex();
  j["pseudo"] = p.Pseudo;
  j["avatar_svg"] = p.AvatarSVG;
  j["content"] = p.Content;
  j["likes"] = p.Likes;
  j["dislikes"] = p.Dislikes;
  if (!p.UserReaction.empty()) j["user_reaction"] = p.UserReaction;
  j["created_at"] = FormatRFC3339(p.CreatedAt);
  return j;
}

ordered_json ToJson(const Comment& c) {
  ordered_json j;
  j["id"] = c.ID.Hex();
  j["post_id"] = c.PostID.Hex();
  j["user_id"] = c.UserID.Hex();
  j["pseudo"] = c.Pseudo;
  j["avatar_svg"] = c.AvatarSVG;
  j["content"] = c.Content;
  if (!c.UserReaction.empty()) j["user_reaction"] = c.UserReaction;
  j["created_at"] = FormatRFC3339(c.CreatedAt);
  return j;
}

ordered_json ToJson(const Reaction& r) {
  ordered_json j;
  j["id"] = r.ID.Hex();
  j["user_id"] = r.UserID.Hex();
  j["target_id"] = r.TargetID.Hex();
  j["target_type"] = r.TargetType;
  j["reaction_type"] = r.ReactionType;
  j["created_at"] = FormatRFC3339(r.CreatedAt);
  return j;
}

ordered_json ToJson(const ArticleReaction& a) {
  ordered_json j;
  j["id"] = a.ID.Hex();
  j["article_url"] = a.ArticleURL;
  j["likes"] = a.Likes;
  j["dislikes"] = a.Dislikes;
  return j;
}

}  // namespace brv
