// The records kept by the store (users, posts, comments, reactions, article counters) and
// their JSON forms: keys in field order, identifiers as 24 hex digits, times in RFC 3339.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/json.h"

namespace brv {

// A 12-byte store identifier, written as 24 lower-case hex digits; all zero means unset.
struct ObjectId {
  std::array<uint8_t, 12> bytes{};

  bool IsZero() const;
  std::string Hex() const;
  // Parses 24 hex digits (either case); false for anything else.
  static bool FromHex(const std::string& hex, ObjectId& out);
  static ObjectId Generate();
  auto operator<=>(const ObjectId&) const = default;
};

// Stored times are UTC with millisecond precision.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;
Time NowMillis();
// RFC 3339 in UTC, e.g. "2026-03-15T10:04:05.123Z" (fraction only when non-zero).
std::string FormatRFC3339(Time t);

struct AvatarConfig {
  std::string Shape;
  std::string BodyColor;
  std::string BgColor;
  std::string Expression;
  std::string Eyes;
  std::string Mouth;
  std::string Accessory;
  bool operator==(const AvatarConfig&) const = default;
};

struct User {
  ObjectId ID;
  std::string Email;
  std::string PasswordHash;
  std::string Pseudo;
  std::string Address;
  std::string PubKey;
  AvatarConfig Avatar;
  bool Verified = false;
  std::string VerifyToken;
  bool IsScammer = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  // The verification mail still to send: its link's token (empty once sent), the failed
  // attempts so far and when to try next. Kept with the account so that no crash loses it.
  std::string MailToken;
  int64_t MailAttempts = 0;
  Time MailNextAt{};
};

struct Post {
  ObjectId ID;
  ObjectId UserID;
  std::string Pseudo;
  std::string AvatarSVG;
  std::string Content;
  int64_t Likes = 0;
  int64_t Dislikes = 0;
  std::string UserReaction;  // the reader's own reaction; never stored
  Time CreatedAt{};
};

struct Comment {
  ObjectId ID;
  ObjectId PostID;
  ObjectId UserID;
  std::string Pseudo;
  std::string AvatarSVG;
  std::string Content;
  std::string UserReaction;  // never stored, never filled
  Time CreatedAt{};
};

struct Reaction {
  ObjectId ID;
  ObjectId UserID;
  ObjectId TargetID;
  std::string TargetType;    // "post"
  std::string ReactionType;  // "like" or "dislike"
  Time CreatedAt{};
};

struct ArticleReaction {
  ObjectId ID;
  std::string ArticleURL;
  int64_t Likes = 0;
  int64_t Dislikes = 0;
};

// JSON forms. A user's password hash and verification token are never written; a post's or
// comment's `user_reaction` only when not empty.
ordered_json ToJson(const AvatarConfig& a);
ordered_json ToJson(const User& u);
ordered_json ToJson(const Post& p);
ordered_json ToJson(const Comment& c);
ordered_json ToJson(const Reaction& r);
ordered_json ToJson(const ArticleReaction& a);

}  // namespace brv
