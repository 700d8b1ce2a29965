// Records to BSON documents and back, walking the record descriptions. Internal to db/.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "db/fields.h"

namespace brv::mongo {

void AppendString(bson_t* d, const char* key, const std::string& s);
void AppendId(bson_t* d, const char* key, const ObjectId& id);
void AppendTime(bson_t* d, const char* key, Time t);
// Counters are 32-bit integers while they fit, like the server's own $inc results.
void AppendCounter(bson_t* d, const char* key, int64_t v);

// A value of another type reads as zero.
std::string IterString(const bson_iter_t* it);
ObjectId IterId(const bson_iter_t* it);
Time IterTime(const bson_iter_t* it);
inline int64_t IterInt(const bson_iter_t* it) { return bson_iter_as_int64(it); }
inline bool IterBool(const bson_iter_t* it) { return bson_iter_as_bool(it); }

// A record as a document, in field order; the key only once set.
template <typename R>
void Encode(bson_t* d, const R& r) {
  for (const auto& field : fields::Of<R>()) {
    if (!field.Stored()) continue;
    fields::Visit(field, r, [&](const auto& f, const auto& v) {
      using V = std::decay_t<decltype(v)>;
      const char* key = f.Has(fields::kKey) ? "_id" : f.name;
      if constexpr (std::is_same_v<V, ObjectId>) {
        if (!f.Has(fields::kKey) || !v.IsZero()) AppendId(d, key, v);
      } else if constexpr (std::is_same_v<V, std::string>) {
        AppendString(d, key, v);
      } else if constexpr (std::is_same_v<V, bool>) {
        bson_append_bool(d, key, -1, v);
      } else if constexpr (std::is_same_v<V, int64_t>) {
        AppendCounter(d, key, v);
      } else if constexpr (std::is_same_v<V, Time>) {
        AppendTime(d, key, v);
      } else {
        bson_t sub;
        bson_append_document_begin(d, key, -1, &sub);
        Encode(&sub, v);
        bson_append_document_end(d, &sub);
      }
    });
  }
}

// Fields are matched by name; unknown ones are skipped and a value of another type reads as zero.
template <typename R>
void DecodeFields(bson_iter_t* it, R& r) {
  while (bson_iter_next(it)) {
    const std::string_view k = bson_iter_key(it);
    for (const auto& field : fields::Of<R>()) {
      if (!field.Stored() || k != (field.Has(fields::kKey) ? "_id" : field.name)) continue;
      fields::Visit(field, r, [&](const auto&, auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ObjectId>) {
          v = IterId(it);
        } else if constexpr (std::is_same_v<V, std::string>) {
          v = IterString(it);
        } else if constexpr (std::is_same_v<V, bool>) {
          v = IterBool(it);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          v = IterInt(it);
        } else if constexpr (std::is_same_v<V, Time>) {
          v = IterTime(it);
        } else if (BSON_ITER_HOLDS_DOCUMENT(it)) {
          bson_iter_t sub;
          if (bson_iter_recurse(it, &sub)) DecodeFields(&sub, v);
        }
      });
      break;
    }
  }
}

template <typename R>
R Decode(const bson_t* doc) {
  R r;
  bson_iter_t it;
  if (bson_iter_init(&it, doc)) DecodeFields(&it, r);
  return r;
}

inline constexpr auto DecodeUser = Decode<User>;
inline constexpr auto DecodePost = Decode<Post>;
inline constexpr auto DecodeComment = Decode<Comment>;
inline constexpr auto DecodeReaction = Decode<Reaction>;
inline constexpr auto DecodeArticleReaction = Decode<ArticleReaction>;

}  // namespace brv::mongo
