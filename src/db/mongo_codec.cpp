/*
 * Writes and reads single BSON values for the record codec. The readers test the element's type
 * before touching its value, so a mistyped field gives a default value instead of a bad read.
 */
#include "db/mongo_codec.h"

#include <chrono>
#include <cstring>

namespace brv::mongo {

void AppendString(bson_t* d, const char* key, const std::string& s) {
  // The explicit length keeps a string with a zero byte inside whole; the -1 lets the library
  // measure the key.
  bson_append_utf8(d, key, -1, s.data(), static_cast<int>(s.size()));
}

void AppendId(bson_t* d, const char* key, const ObjectId& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.bytes.data(), 12);
  bson_append_oid(d, key, -1, &oid);
}

void AppendTime(bson_t* d, const char* key, Time t) {
  bson_append_date_time(d, key, -1, t.time_since_epoch().count());
}

void AppendCounter(bson_t* d, const char* key, int64_t v) {
  // For example, 2147483647 is stored as int32 and 2147483648 as int64.
  if (v >= INT32_MIN && v <= INT32_MAX) {
    bson_append_int32(d, key, -1, static_cast<int32_t>(v));
  } else {
    bson_append_int64(d, key, -1, v);
  }
}

std::string IterString(const bson_iter_t* it) {
  if (!BSON_ITER_HOLDS_UTF8(it)) return {};
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  return std::string(s, len);
}

ObjectId IterId(const bson_iter_t* it) {
  ObjectId id;
  if (BSON_ITER_HOLDS_OID(it)) std::memcpy(id.bytes.data(), bson_iter_oid(it)->bytes, 12);
  return id;
}

Time IterTime(const bson_iter_t* it) {
  if (!BSON_ITER_HOLDS_DATE_TIME(it)) return Time{};
  return Time(std::chrono::milliseconds(bson_iter_date_time(it)));
}

}  // namespace brv::mongo
