// The records kept by the store: users and their avatar settings.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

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
};

}  // namespace brv
