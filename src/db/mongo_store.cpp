// The MongoDB backend, on the official C driver with a client pool.
#include <algorithm>
#include <mongoc/mongoc.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>

#include "common/env.h"
#include "common/output.h"
#include "db/fields.h"
#include "db/store.h"

// The driver starts itself when the program is loaded, before main, and creates its counters file
// /dev/shm/mongoc-<pid> with O_EXCL; a process killed before its exit handlers leaves that file
// behind, and a later process given the same pid then prints a warning on standard error. No live
// process can own a file with our pid before the driver has made it, so one found here is such a
// leftover. The executable's pre-init functions run before any shared library's constructor.
namespace {
void RemoveLeftoverDriverCounters(int, char**, char**) {
  char path[40] = "/dev/shm/mongoc-";
  char digits[16];
  int n = 0;
  for (auto pid = static_cast<unsigned>(getpid()); n == 0 || pid != 0; pid /= 10)
    digits[n++] = static_cast<char>('0' + pid % 10);
  size_t at = std::strlen(path);
  while (n > 0) path[at++] = digits[--n];
  path[at] = '\0';
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) unlink(path);
}
}  // namespace
[[gnu::used, gnu::section(".preinit_array")]] static void (*const kDriverPreInit)(int, char**, char**) =
    RemoveLeftoverDriverCounters;

namespace brv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectDeadline{3000};
constexpr milliseconds kOperationDeadline{5000};
constexpr milliseconds kExchangeTimeout{2000};
constexpr const char* kDeadlineText = "délai de l'opération dépassé";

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

// ---- RAII over the C driver -------------------------------------------------------------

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
struct FamOptsDeleter {
  void operator()(mongoc_find_and_modify_opts_t* o) const {
    mongoc_find_and_modify_opts_destroy(o);
  }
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

std::string DatabaseName() { return GetEnv("MONGODB_DB", "brimvale"); }

// The collection `name` of the database named by MONGODB_DB, read at every call.
CollectionPtr Collection(const Lease& lease, const char* name) {
  return CollectionPtr(mongoc_client_get_collection(lease.client(), DatabaseName().c_str(), name));
}

// The driver's failure; a duplicate key (server code 11000) is a conflict.
Error DriverError(const bson_error_t& e) {
  return Error(e.message, e.code == 11000 ? ErrorKind::Conflict : ErrorKind::Io);
}

// ---- record <-> BSON ----------------------------------------------------------------------

void AppendString(bson_t* d, const char* key, const std::string& s) {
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

// Counters are 32-bit integers while they fit, like the server's own $inc results.
void AppendCounter(bson_t* d, const char* key, int64_t v) {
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
  return Time(milliseconds(bson_iter_date_time(it)));
}

int64_t IterInt(const bson_iter_t* it) { return bson_iter_as_int64(it); }
bool IterBool(const bson_iter_t* it) { return bson_iter_as_bool(it); }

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

constexpr auto DecodeUser = Decode<User>;
constexpr auto DecodePost = Decode<Post>;
constexpr auto DecodeComment = Decode<Comment>;
constexpr auto DecodeReaction = Decode<Reaction>;
constexpr auto DecodeArticleReaction = Decode<ArticleReaction>;

// ---- requests -----------------------------------------------------------------------------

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

// One find-and-modify returning the document after the change; kNoDocument when none matched.
Result<Doc*> FindAndModify(mongoc_collection_t* coll, const bson_t* query, const bson_t* update,
                           bool upsert, Doc& value) {
  std::unique_ptr<mongoc_find_and_modify_opts_t, FamOptsDeleter> opts(
      mongoc_find_and_modify_opts_new());
  mongoc_find_and_modify_opts_set_update(opts.get(), update);
  int flags = MONGOC_FIND_AND_MODIFY_RETURN_NEW;
  if (upsert) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
  mongoc_find_and_modify_opts_set_flags(opts.get(),
                                        static_cast<mongoc_find_and_modify_flags_t>(flags));
  Doc reply;
  bson_error_t err;
  if (!mongoc_collection_find_and_modify_with_opts(coll, query, opts.get(), reply.get(), &err)) {
    return DriverError(err);
  }
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply.get(), "value") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return Error(kNoDocument, ErrorKind::NotFound);
  }
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t found;
  if (!bson_init_static(&found, data, len)) return Error(kNoDocument, ErrorKind::NotFound);
  bson_concat(value.get(), &found);
  return &value;
}

int64_t ReplyCount(const Doc& reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply.get(), key)) return bson_iter_as_int64(&it);
  return 0;
}

// ---- the store ----------------------------------------------------------------------------

class MongoStore : public Store {
 public:
  explicit MongoStore(mongoc_client_pool_t* pool) : pool_(pool) {}
  ~MongoStore() override { Disconnect(); }

  void Disconnect() override {
    std::lock_guard lock(close_mu_);
    if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
    pool_ = nullptr;
  }

  mongoc_client_pool_t* pool() const { return pool_; }

  Status CreateUser(User& u) override {
    u.ID = ObjectId::Generate();
    u.CreatedAt = NowMillis();
    u.UpdatedAt = NowMillis();
    Doc doc;
    Encode(doc.get(), u);
    Status st = Insert("users", doc);
    UsersChanged();  // after the write, so no reader caches the old state under the new version
    return st;
  }

  Result<User> GetUserByEmail(const std::string& email) override {
    return UserBy("email", email);
  }
  Result<User> GetUserByPseudo(const std::string& pseudo) override {
    return UserBy("pseudo", pseudo);
  }
  Result<User> GetUserByAddress(const std::string& address) override {
    return UserBy("address", address);
  }
  Result<User> GetUserByPseudoAnyCase(const std::string& pseudo) override {
    // An anchored, case-insensitive regular expression of the pseudo with every ASCII
    // punctuation mark escaped.
    std::string pattern = "^";
    for (char c : pseudo) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x80 && !std::isalnum(u)) pattern += '\\';
      pattern += c;
    }
    pattern += '$';
    Lease lease(pool_);
    Doc filter;
    bson_t cond;
    bson_append_document_begin(filter.get(), "pseudo", -1, &cond);
    AppendString(&cond, "$regex", pattern);
    AppendString(&cond, "$options", "i");
    bson_append_document_end(filter.get(), &cond);
    bson_error_t err;
    auto users = Collection(lease, "users");
    int64_t n = mongoc_collection_count_documents(users.get(), filter.get(), nullptr, nullptr,
                                                  nullptr, &err);
    if (n < 0) return DriverError(err);
    if (n != 1) return Error(kNoDocument, ErrorKind::NotFound);
    return FindOne<User>(users.get(), filter.get(), DecodeUser);
  }
  Result<User> GetUserByVerifyToken(const std::string& token) override {
    return UserBy("verify_token", token);
  }
  Result<User> GetUserByID(const ObjectId& id) override {
    Lease lease(pool_);
    Doc filter;
    AppendId(filter.get(), "_id", id);
    return FindOne<User>(Collection(lease, "users").get(), filter.get(), DecodeUser);
  }

  Status VerifyUser(const ObjectId& id) override {
    return SetUserFields(id, [](bson_t* set) {
      bson_append_bool(set, "verified", -1, true);
      AppendString(set, "verify_token", "");
    });
  }

  Result<User> VerifyUserByToken(const std::string& token, Time createdAfter) override {
    Lease lease(pool_);
    Doc filter;
    AppendString(filter.get(), "verify_token", token);
    bson_append_bool(filter.get(), "verified", -1, false);
    bson_t after;
    bson_append_document_begin(filter.get(), "created_at", -1, &after);
    AppendTime(&after, "$gt", createdAfter);
    bson_append_document_end(filter.get(), &after);
    Doc update;
    bson_t set;
    bson_append_document_begin(update.get(), "$set", -1, &set);
    bson_append_bool(&set, "verified", -1, true);
    AppendString(&set, "verify_token", "");
    AppendString(&set, "mail_token", "");
    AppendTime(&set, "updated_at", NowMillis());
    bson_append_document_end(update.get(), &set);
    Doc value;
    auto changed =
        FindAndModify(Collection(lease, "users").get(), filter.get(), update.get(), false, value);
    if (!changed.ok()) return changed.error();
    return DecodeUser(value.get());
  }

  Status ReplaceUnverifiedUser(User& u) override {
    u.CreatedAt = NowMillis();
    u.UpdatedAt = NowMillis();
    User fields = u;
    fields.ID = ObjectId{};  // every field but the identifier
    Lease lease(pool_);
    Doc filter;
    AppendId(filter.get(), "_id", u.ID);
    bson_append_bool(filter.get(), "verified", -1, false);
    Doc update;
    bson_t set;
    bson_append_document_begin(update.get(), "$set", -1, &set);
    Encode(&set, fields);
    bson_append_document_end(update.get(), &set);
    Doc reply;
    bson_error_t err;
    bool ok = mongoc_collection_update_one(Collection(lease, "users").get(), filter.get(),
                                           update.get(), nullptr, reply.get(), &err);
    UsersChanged();
    if (!ok) return DriverError(err);
    if (ReplyCount(reply, "matchedCount") == 0) return Error(kNoDocument, ErrorKind::NotFound);
    return Status::Ok();
  }

  Result<std::vector<User>> GetPendingMails(Time due, int64_t limit) override {
    Lease lease(pool_);
    Doc filter;
    bson_t cond;
    bson_append_document_begin(filter.get(), "mail_token", -1, &cond);
    AppendString(&cond, "$gt", "");
    bson_append_document_end(filter.get(), &cond);
    bson_append_document_begin(filter.get(), "mail_next_at", -1, &cond);
    AppendTime(&cond, "$lte", due);
    bson_append_document_end(filter.get(), &cond);
    Doc opts;
    bson_t sort;
    bson_append_document_begin(opts.get(), "sort", -1, &sort);
    bson_append_int32(&sort, "created_at", -1, 1);
    bson_append_document_end(opts.get(), &sort);
    bson_append_int64(opts.get(), "limit", -1, limit);
    return FindAll<User>(Collection(lease, "users").get(), filter.get(), opts.get(), DecodeUser);
  }

  Status RecordMailAttempt(const ObjectId& id, const std::string& mailToken, bool done,
                           int64_t attempts, Time next) override {
    Lease lease(pool_);
    Doc filter;
    AppendId(filter.get(), "_id", id);
    AppendString(filter.get(), "mail_token", mailToken);
    Doc update;
    bson_t set;
    bson_append_document_begin(update.get(), "$set", -1, &set);
    if (done) {
      AppendString(&set, "mail_token", "");
    } else {
      AppendCounter(&set, "mail_attempts", attempts);
      AppendTime(&set, "mail_next_at", next);
    }
    bson_append_document_end(update.get(), &set);
    bson_error_t err;
    if (!mongoc_collection_update_one(Collection(lease, "users").get(), filter.get(),
                                      update.get(), nullptr, nullptr, &err)) {
      return DriverError(err);
    }
    return Status::Ok();
  }

  Status SetPasswordHash(const ObjectId& id, const std::string& hash) override {
    return SetUserFields(id, [&hash](bson_t* set) { AppendString(set, "password_hash", hash); });
  }

  // "$set" of `fields` and a fresh updated_at on the user `id`; the pseudo cache is dropped
  // whether or not the write went through.
  template <class Fill>
  Status SetUserFields(const ObjectId& id, const Fill& fields) {
    Lease lease(pool_);
    Doc filter;
    AppendId(filter.get(), "_id", id);
    Doc update;
    bson_t set;
    bson_append_document_begin(update.get(), "$set", -1, &set);
    fields(&set);
    AppendTime(&set, "updated_at", NowMillis());
    bson_append_document_end(update.get(), &set);
    bson_error_t err;
    const bool ok = mongoc_collection_update_one(Collection(lease, "users").get(), filter.get(),
                                                 update.get(), nullptr, nullptr, &err);
    UsersChanged();
    return ok ? Status::Ok() : DriverError(err);
  }

  bool PseudoExists(const std::string& pseudo) override { return CountUsers("pseudo", pseudo) > 0; }
  bool EmailExists(const std::string& email) override { return CountUsers("email", email) > 0; }

  Status CreatePost(Post& p) override {
    p.ID = ObjectId::Generate();
    p.CreatedAt = NowMillis();
    p.Likes = p.Dislikes = 0;
    Doc doc;
    Encode(doc.get(), p);
    return Insert("posts", doc);
  }

  Result<std::vector<Post>> GetPosts(int64_t limit, const ObjectId& userID) override {
    Deadline dl(kOperationDeadline);
    Lease lease(pool_);
    Doc filter, opts;
    bson_t sort;
    bson_append_document_begin(opts.get(), "sort", -1, &sort);
    bson_append_int32(&sort, "created_at", -1, -1);
    bson_append_int32(&sort, "_id", -1, -1);  // equal times: newest insertion first
    bson_append_document_end(opts.get(), &sort);
    if (limit > 0) bson_append_int64(opts.get(), "limit", -1, limit);
    auto posts = FindAll<Post>(Collection(lease, "posts").get(), filter.get(), opts.get(),
                               DecodePost);
    if (!posts.ok() || userID.IsZero() || posts->empty() || dl.Passed()) return posts;

    Doc rfilter;
    AppendId(rfilter.get(), "user_id", userID);
    bson_t target, in;
    bson_append_document_begin(rfilter.get(), "target_id", -1, &target);
    bson_append_array_begin(&target, "$in", -1, &in);
    for (size_t i = 0; i < posts->size(); ++i) {
      char buf[16];
      const char* key = nullptr;
      size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
      bson_oid_t oid;
      std::memcpy(oid.bytes, (*posts)[i].ID.bytes.data(), 12);
      bson_append_oid(&in, key, static_cast<int>(len), &oid);
    }
    bson_append_array_end(&target, &in);
    bson_append_document_end(rfilter.get(), &target);
    AppendString(rfilter.get(), "target_type", "post");
    auto reactions = FindAll<Reaction>(Collection(lease, "reactions").get(), rfilter.get(),
                                       nullptr, DecodeReaction);
    if (!reactions.ok()) return posts;
    std::map<ObjectId, std::string> mine;
    for (const Reaction& r : *reactions) mine[r.TargetID] = r.ReactionType;
    for (Post& p : *posts) {
      auto found = mine.find(p.ID);
      if (found != mine.end()) p.UserReaction = found->second;
    }
    return posts;
  }

  Result<ToggleResult> TogglePostReaction(const ObjectId& postID, const ObjectId& userID,
                                          const std::string& reaction) override {
    Deadline dl(kOperationDeadline);
    Lease lease(pool_);
    CollectionPtr reactions = Collection(lease, "reactions");
    Doc key;
    AppendId(key.get(), "user_id", userID);
    AppendId(key.get(), "target_id", postID);
    AppendString(key.get(), "target_type", "post");
    auto existing = FindOne<Reaction>(reactions.get(), key.get(), DecodeReaction);
    if (!existing.ok() && !existing.error().Is(ErrorKind::NotFound)) return existing.error();

    // Without transactions here, the reaction changes first and the counters follow only once
    // it has: a failed change leaves both as they were.
    const char* counter = reaction == "like" ? "likes" : "dislikes";
    const char* other = reaction == "like" ? "dislikes" : "likes";
    Doc inc;
    std::string active;
    bson_error_t err;
    bool changed_reaction = false;
    if (dl.Passed()) return Error(kDeadlineText);
    if (!existing.ok()) {
      Reaction r{ObjectId::Generate(), userID, postID, "post", reaction, NowMillis()};
      Doc doc;
      Encode(doc.get(), r);
      changed_reaction =
          mongoc_collection_insert_one(reactions.get(), doc.get(), nullptr, nullptr, &err);
      bson_append_int32(inc.get(), counter, -1, 1);
      active = reaction;
    } else if (existing->ReactionType == reaction) {
      Doc filter;
      AppendId(filter.get(), "_id", existing->ID);
      changed_reaction =
          mongoc_collection_delete_one(reactions.get(), filter.get(), nullptr, nullptr, &err);
      bson_append_int32(inc.get(), counter, -1, -1);
    } else {
      Doc filter;
      AppendId(filter.get(), "_id", existing->ID);
      Doc update;
      bson_t set;
      bson_append_document_begin(update.get(), "$set", -1, &set);
      AppendString(&set, "reaction_type", reaction);
      bson_append_document_end(update.get(), &set);
      changed_reaction = mongoc_collection_update_one(reactions.get(), filter.get(), update.get(),
                                                      nullptr, nullptr, &err);
      bson_append_int32(inc.get(), counter, -1, 1);
      bson_append_int32(inc.get(), other, -1, -1);
      active = reaction;
    }
    if (!changed_reaction) return DriverError(err);

    if (dl.Passed()) return Error(kDeadlineText);
    Doc update;
    bson_append_document(update.get(), "$inc", -1, inc.get());
    Doc filter;
    AppendId(filter.get(), "_id", postID);
    Doc value;
    auto changed = FindAndModify(Collection(lease, "posts").get(), filter.get(), update.get(),
                                 false, value);
    if (!changed.ok()) return changed.error();
    ToggleResult out{DecodePost(value.get()), active};
    out.post.UserReaction = active;
    return out;
  }

  // Children first, the post last: without transactions, a failure part-way leaves the post in
  // place for a retry instead of orphaned comments and reactions.
  Status DeletePost(const ObjectId& postID, const ObjectId& userID) override {
    Deadline dl(kOperationDeadline);
    Lease lease(pool_);
    CollectionPtr posts = Collection(lease, "posts");
    Doc filter;
    AppendId(filter.get(), "_id", postID);
    AppendId(filter.get(), "user_id", userID);
    auto owned = FindOne<Post>(posts.get(), filter.get(), DecodePost);
    if (!owned.ok()) {
      return owned.error().Is(ErrorKind::NotFound) ? Error(kPostNotOwned, ErrorKind::NotFound) : owned.error();
    }
    bson_error_t err;
    Doc comments;
    AppendId(comments.get(), "post_id", postID);
    if (dl.Passed()) return Error(kDeadlineText);
    if (!mongoc_collection_delete_many(Collection(lease, "comments").get(), comments.get(),
                                       nullptr, nullptr, &err)) {
      return DriverError(err);
    }
    Doc reactions;
    AppendId(reactions.get(), "target_id", postID);
    AppendString(reactions.get(), "target_type", "post");
    if (dl.Passed()) return Error(kDeadlineText);
    if (!mongoc_collection_delete_many(Collection(lease, "reactions").get(), reactions.get(),
                                       nullptr, nullptr, &err)) {
      return DriverError(err);
    }
    Doc reply;
    if (dl.Passed()) return Error(kDeadlineText);
    if (!mongoc_collection_delete_one(posts.get(), filter.get(), nullptr, reply.get(), &err)) {
      return DriverError(err);
    }
    if (ReplyCount(reply, "deletedCount") == 0) return Error(kPostNotOwned, ErrorKind::NotFound);  // deleted meanwhile
    return Status::Ok();
  }

  Status AddComment(Comment& c) override {
    c.ID = ObjectId::Generate();
    c.CreatedAt = NowMillis();
    Doc doc;
    Encode(doc.get(), c);
    return Insert("comments", doc);
  }

  Result<std::vector<Comment>> GetComments(const ObjectId& postID, int64_t limit) override {
    Lease lease(pool_);
    Doc filter, opts;
    AppendId(filter.get(), "post_id", postID);
    // Newest first up to the limit, then turned round.
    bson_t sort;
    bson_append_document_begin(opts.get(), "sort", -1, &sort);
    bson_append_int32(&sort, "created_at", -1, -1);
    bson_append_int32(&sort, "_id", -1, -1);
    bson_append_document_end(opts.get(), &sort);
    if (limit > 0) bson_append_int64(opts.get(), "limit", -1, limit);
    auto comments = FindAll<Comment>(Collection(lease, "comments").get(), filter.get(), opts.get(),
                                     DecodeComment);
    if (comments.ok()) std::reverse(comments->begin(), comments->end());
    return comments;
  }

  Status DeleteComment(const ObjectId& commentID, const ObjectId& userID) override {
    Lease lease(pool_);
    Doc filter;
    AppendId(filter.get(), "_id", commentID);
    AppendId(filter.get(), "user_id", userID);
    Doc reply;
    bson_error_t err;
    if (!mongoc_collection_delete_one(Collection(lease, "comments").get(), filter.get(), nullptr,
                                      reply.get(), &err)) {
      return DriverError(err);
    }
    if (ReplyCount(reply, "deletedCount") == 0) return Error(kCommentNotOwned, ErrorKind::NotFound);
    return Status::Ok();
  }

  Result<ArticleReaction> UpsertArticleReaction(const std::string& articleURL,
                                                const std::string& reaction) override {
    Lease lease(pool_);
    Doc filter, update;
    AppendString(filter.get(), "article_url", articleURL);
    bson_t inc, set_on_insert;
    bson_append_document_begin(update.get(), "$inc", -1, &inc);
    bson_append_int32(&inc, reaction == "like" ? "likes" : "dislikes", -1, 1);
    bson_append_document_end(update.get(), &inc);
    bson_append_document_begin(update.get(), "$setOnInsert", -1, &set_on_insert);
    AppendString(&set_on_insert, "article_url", articleURL);
    bson_append_document_end(update.get(), &set_on_insert);
    Doc value;
    auto changed = FindAndModify(Collection(lease, "article_reactions").get(), filter.get(),
                                 update.get(), true, value);
    if (!changed.ok()) return changed.error();
    return DecodeArticleReaction(value.get());
  }

 private:
  Status Insert(const char* collection, const Doc& doc) {
    Lease lease(pool_);
    bson_error_t err;
    if (!mongoc_collection_insert_one(Collection(lease, collection).get(), doc.get(), nullptr,
                                      nullptr, &err)) {
      return DriverError(err);
    }
    return Status::Ok();
  }

  Result<User> UserBy(const char* field, const std::string& value) {
    Lease lease(pool_);
    Doc filter;
    AppendString(filter.get(), field, value);
    return FindOne<User>(Collection(lease, "users").get(), filter.get(), DecodeUser);
  }

  int64_t CountUsers(const char* field, const std::string& value) {
    Lease lease(pool_);
    Doc filter;
    AppendString(filter.get(), field, value);
    bson_error_t err;
    return mongoc_collection_count_documents(Collection(lease, "users").get(), filter.get(),
                                             nullptr, nullptr, nullptr, &err);
  }

  std::mutex close_mu_;
  mongoc_client_pool_t* pool_;
};

// The driver's own log would write untagged debug lines to the console: only its errors get
// through, as one tagged line each.
void driverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_ERROR) return;
  PrintLine(std::string("[DB] ") + (domain ? domain : "mongoc") + ": " + (message ? message : ""));
}

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(driverLog, nullptr);
    mongoc_init();
  });
}

// Time-outs the URI leaves unset: a server that cannot be reached fails an operation within its
// deadline instead of the driver's 30 s default.
void SetDefaultTimeout(mongoc_uri_t* uri, const char* option, int32_t ms) {
  if (!mongoc_uri_has_option(uri, option)) mongoc_uri_set_option_as_int32(uri, option, ms);
}

// createIndexes for one index with MongoDB's default name ("field_1" joined by "_").
void CreateIndex(const Lease& lease, const char* collection,
                 std::initializer_list<const char*> fields, bool unique) {
  Doc cmd;
  AppendString(cmd.get(), "createIndexes", collection);
  bson_t indexes, index, key;
  bson_append_array_begin(cmd.get(), "indexes", -1, &indexes);
  bson_append_document_begin(&indexes, "0", -1, &index);
  bson_append_document_begin(&index, "key", -1, &key);
  std::string name;
  for (const char* f : fields) {
    bson_append_int32(&key, f, -1, 1);
    name += (name.empty() ? "" : "_") + std::string(f) + "_1";
  }
  bson_append_document_end(&index, &key);
  AppendString(&index, "name", name);
  if (unique) bson_append_bool(&index, "unique", -1, true);
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);
  mongoc_database_t* db = mongoc_client_get_database(lease.client(), DatabaseName().c_str());
  bson_error_t err;
  // An index that cannot be made now leaves the store usable; a later start tries again.
  (void)mongoc_database_write_command_with_opts(db, cmd.get(), nullptr, nullptr, &err);
  mongoc_database_destroy(db);
}

}  // namespace

Status Connect(std::shared_ptr<Store>& out) {
  const std::string uri_text = GetEnv("MONGODB_URI");
  if (uri_text.empty()) return Error("MONGODB_URI non défini");
  Deadline dl(kConnectDeadline);
  InitDriver();

  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &err);
  if (uri == nullptr) return Error::Wrap("erreur connexion MongoDB", DriverError(err));
  SetDefaultTimeout(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                    static_cast<int32_t>(kConnectDeadline.count()));
  SetDefaultTimeout(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                    static_cast<int32_t>(kConnectDeadline.count()));
  SetDefaultTimeout(uri, MONGOC_URI_SOCKETTIMEOUTMS,
                    static_cast<int32_t>(kExchangeTimeout.count()));
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (pool == nullptr) return Error::Wrap("erreur connexion MongoDB", DriverError(err));
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  auto store = std::make_shared<MongoStore>(pool);
  out = store;

  Lease lease(pool);
  Doc ping, reply;
  bson_append_int32(ping.get(), "ping", -1, 1);
  if (!mongoc_client_command_simple(lease.client(), "admin", ping.get(), nullptr, reply.get(),
                                    &err)) {
    return Error::Wrap("MongoDB inaccessible", DriverError(err));
  }
  PrintLine("[DB] Connecté à MongoDB Atlas");

  struct IndexSpec {
    const char* collection;
    std::initializer_list<const char*> fields;
    bool unique;
  };
  const IndexSpec specs[] = {
      {"users", {"email"}, true},
      {"users", {"pseudo"}, true},
      {"users", {"verify_token"}, false},
      {"reactions", {"user_id", "target_id", "target_type"}, true},
  };
  for (const IndexSpec& s : specs) {
    if (dl.Passed()) break;
    CreateIndex(lease, s.collection, s.fields, s.unique);
  }
  return Status::Ok();
}

}  // namespace brv
