// Small RAII types over the MongoDB C driver and the few requests the store makes with it.
// Internal to db/.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "db/store.h"

namespace brv::mongo {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr milliseconds kConnectDeadline{3000};
inline constexpr milliseconds kOperationDeadline{5000};
inline constexpr milliseconds kExchangeTimeout{2000};
inline constexpr const char* kDeadlineText = "délai de l'opération dépassé";

// A request is bounded by the pool's time-outs: 3 s to select the server, 2 s for the exchange,
// so 5 s in all. An operation of several requests also keeps one 5-second deadline, after which
// none of them starts.
class Deadline {
 public:
  explicit Deadline(milliseconds d) : end_(Clock::now() + d) {}
  bool Passed() const { return Clock::now() >= end_; }

 private:
  Clock::time_point end_;
};

class Doc {
 public:
  Doc() { bson_init(&b_); }
  ~Doc() { bson_destroy(&b_); }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  bson_t* get() { return &b_; }
  const bson_t* get() const { return &b_; }

 private:
  bson_t b_;
};

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// A client borrowed from the pool for one operation.
class Lease {
 public:
  explicit Lease(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~Lease() { mongoc_client_pool_push(pool_, client_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  mongoc_client_t* client() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// MONGODB_DB, default "brimvale", read at every call.
std::string DatabaseName();

// The collection `name` of the database named by MONGODB_DB.
CollectionPtr Collection(const Lease& lease, const char* name);

// The driver's failure; a duplicate key (server code 11000) is a conflict.
Error DriverError(const bson_error_t& e);

// Every document the query yields, decoded; a read error ends the list early, unreported.
template <typename T, typename Decode>
Result<std::vector<T>> FindAll(mongoc_collection_t* coll, const bson_t* filter, const bson_t* opts,
                               Decode decode) {
  CursorPtr cursor(mongoc_collection_find_with_opts(coll, filter, opts, nullptr));
  std::vector<T> out;
  const bson_t* doc = nullptr;
  bool any = false;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    any = true;
    out.push_back(decode(doc));
  }
  bson_error_t err;
  // An error before the first document means the query itself failed.
  if (!any && mongoc_cursor_error(cursor.get(), &err)) return DriverError(err);
  return out;
}

// The first document matching `filter`, decoded; kNoDocument when none does.
template <typename T, typename Decode>
Result<T> FindOne(mongoc_collection_t* coll, const bson_t* filter, Decode decode) {
  Doc opts;
  bson_append_int64(opts.get(), "limit", -1, 1);
  bson_append_bool(opts.get(), "singleBatch", -1, true);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll, filter, opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) return decode(doc);
  bson_error_t err;
  if (mongoc_cursor_error(cursor.get(), &err)) return DriverError(err);
  return Error(kNoDocument, ErrorKind::NotFound);
}

// One find-and-modify leaving the document after the change in `value`; kNoDocument when none
// matched.
Result<Doc*> FindAndModify(mongoc_collection_t* coll, const bson_t* query, const bson_t* update,
                           bool upsert, Doc& value);

// The number `key` of a write's reply (matchedCount, deletedCount); 0 when absent.
int64_t ReplyCount(const Doc& reply, const char* key);

// Starts the driver once per process, its log reduced to tagged error lines.
void InitDriver();

// Sets a time-out the URI leaves unset: a server that cannot be reached fails an operation
// within its deadline instead of the driver's 30 s default.
void SetDefaultTimeout(mongoc_uri_t* uri, const char* option, int32_t ms);

// createIndexes for one index with MongoDB's default name ("field_1" joined by "_"); its outcome
// is ignored.
void CreateIndex(const Lease& lease, const char* collection,
                 std::initializer_list<const char*> fields, bool unique);

}  // namespace brv::mongo
