/*
 * Creates, parses and prints the identifiers of records, and turns records into JSON. Each ToJson
 * overload hands its record to one template, which walks the record's field descriptions, so the
 * output follows those descriptions rather than code per type. Identifiers and times pass through
 * Hex and FormatRFC3339 on the way. The only shared state is in Generate: random process bytes and
 * an atomic counter, both set up on the first call.
 */
#include "db/records.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include "common/hex.h"
#include "common/timefmt.h"
#include "db/fields.h"

namespace brv {

bool ObjectId::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string ObjectId::Hex() const { return HexEncode(bytes); }

// `out` is assigned only after all 24 digits have parsed, so a failed call leaves the caller's
// value untouched.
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
    // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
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
  // The counter starts at a random value, and the atomic increment gives concurrent callers
  // different numbers.
  static std::atomic<uint32_t> counter = [] {
    uint32_t c = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&c), sizeof c);
    return c;
  }();
  ObjectId id;
  uint32_t secs = static_cast<uint32_t>(std::time(nullptr));
  uint32_t n = counter.fetch_add(1);
  // Seconds go in high byte first, so identifiers from different seconds compare in time order.
  // Only the counter's low 24 bits are kept: 0x01000000 yields the same last three bytes as 0.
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

namespace {

template <typename R>
ordered_json JsonOf(const R& r) {
  ordered_json j = ordered_json::object();
  for (const auto& field : fields::Of<R>()) {
    // Secret fields are dropped before their value is visited; a new sensitive field stays out of
    // the JSON only if its description carries this flag.
    if (field.Has(fields::kSecret)) continue;
    fields::Visit(field, r, [&](const auto& f, const auto& v) {
      using V = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<V, ObjectId>) {
        j[f.name] = v.Hex();
      } else if constexpr (std::is_same_v<V, Time>) {
        j[f.name] = FormatRFC3339(v);
      } else if constexpr (std::is_same_v<V, AvatarConfig>) {
        j[f.name] = JsonOf(v);
      } else if constexpr (std::is_same_v<V, std::string>) {
        // An empty transient string leaves its key out, while an empty stored string is still
        // written as "".
        if (!f.Has(fields::kTransient) || !v.empty()) j[f.name] = v;
      } else {
        j[f.name] = v;
      }
    });
  }
  return j;
}

}  // namespace

ordered_json ToJson(const AvatarConfig& a) { return JsonOf(a); }
ordered_json ToJson(const User& u) { return JsonOf(u); }
ordered_json ToJson(const Post& p) { return JsonOf(p); }
ordered_json ToJson(const Comment& c) { return JsonOf(c); }
ordered_json ToJson(const Reaction& r) { return JsonOf(r); }
ordered_json ToJson(const ArticleReaction& a) { return JsonOf(a); }

}  // namespace brv
