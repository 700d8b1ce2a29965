// The MongoDB backend, on the official C driver with a client pool.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "common/env.h"
#include "common/output.h"
#include "db/mongo_codec.h"
#include "db/mongo_driver.h"
#include "db/reaction_toggle.h"
#include "db/store.h"

namespace brv {
namespace {

using namespace mongo;

// A Store over a pool of driver clients. An operation holds a Lease for its own scope, builds its
// filter and update as BSON, and turns driver failures into Error values through DriverError.
// There are no transactions, so methods that write to several collections depend on the order of
// their steps.
class MongoStore : public Store {
 public:
  // Takes ownership of the pool, which Disconnect destroys.
  explicit MongoStore(mongoc_client_pool_t* pool) : pool_(pool) {}
  ~MongoStore() override { Disconnect(); }

  // May be called more than once: the pointer is cleared after the first call, so the destructor's
  // own call then finds nothing to do. Operations read pool_ without this lock, so none may be
  // running or start afterwards.
  void Disconnect() override {
    std::lock_guard lock(close_mu_);
    if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
    pool_ = nullptr;
  }

  mongoc_client_pool_t* pool() const { return pool_; }

  // The identifier and both times are written into the caller's record before the insert, so they
  // stay there even when it fails. An email or pseudo already taken comes back as a Conflict from
  // the unique indexes that Connect asks for.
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
  // Counts the matches before reading one, so that an ambiguous name is refused: with both "Sky"
  // and "sky" stored, a search for "SKY" finds two and returns NotFound.
  Result<User> GetUserByPseudoAnyCase(const std::string& pseudo) override {
    // An anchored, case-insensitive regular expression of the pseudo with every ASCII
    // punctuation mark escaped.
    std::string pattern = "^";
    for (char c : pseudo) {
      const auto u = static_cast<unsigned char>(c);
      // The cast matters because isalnum is undefined for negative values. Bytes from 0x80 up are
      // parts of UTF-8 sequences, and a backslash between them would break the character. As an
      // example, "a.b_c" becomes "^a\.b\_c$", where the dot matches a dot and nothing else.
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
    // A negative count is a failed query and must not be taken for "no such user"; zero and two or
    // more both end as NotFound below.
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
    // The token is emptied in the same update that sets the flag, so there is no moment when a
    // verified user still has a usable token.
    return SetUserFields(id, [](bson_t* set) {
      bson_append_bool(set, "verified", -1, true);
      AppendString(set, "verify_token", "");
    });
  }

  // The token, the unverified state and the age are tested in the same atomic request that sets
  // the flag. Of two calls racing with one token, the second no longer matches and gets NotFound.
  // The creation time must be strictly later than createdAfter.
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
    // An empty mail_token takes the user out of GetPendingMails, so no further mail is picked up
    // for an address already verified.
    AppendString(&set, "mail_token", "");
    AppendTime(&set, "updated_at", NowMillis());
    bson_append_document_end(update.get(), &set);
    Doc value;
    auto changed =
        FindAndModify(Collection(lease, "users").get(), filter.get(), update.get(), false, value);
    if (!changed.ok()) return changed.error();
    return DecodeUser(value.get());
  }

  // The filter requires verified to be false, so an account verified in the meantime is left
  // untouched and the caller gets NotFound. Renewing CreatedAt also restarts the age that
  // VerifyUserByToken tests.
  Status ReplaceUnverifiedUser(User& u) override {
    u.CreatedAt = NowMillis();
    u.UpdatedAt = NowMillis();
    User fields = u;
    // MongoDB refuses to change _id, and Encode leaves out a zero key. Working on a copy lets u
    // keep its identifier, which the filter below needs.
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
    // Comes before the error test because a time-out can hide a write that the server did apply.
    UsersChanged();
    if (!ok) return DriverError(err);
    // Tests the documents matched, not those modified, so writing values equal to the stored ones
    // still succeeds.
    if (ReplyCount(reply, "matchedCount") == 0) return Error(kNoDocument, ErrorKind::NotFound);
    return Status::Ok();
  }

  // Returns the users whose mail is due at or before the given time, oldest account first, so that
  // a small limit does not starve those waiting longest. The limit is passed on as it is, and
  // MongoDB takes zero as no limit.
  Result<std::vector<User>> GetPendingMails(Time due, int64_t limit) override {
    Lease lease(pool_);
    Doc filter;
    bson_t cond;
    bson_append_document_begin(filter.get(), "mail_token", -1, &cond);
    // Greater than the empty string means any non-empty token. MongoDB compares within one type
    // here, so documents without the field do not match either.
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

  // The token is part of the filter, so the outcome of an older mail cannot overwrite the state of
  // a newer one issued to the same user. When nothing matches, the result is still Ok.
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
      // Emptying the token is what ends the retries; the attempt count and next time keep their
      // last values, since GetPendingMails no longer selects the user.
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
    // The callback appends to the open "$set" document. It must not add updated_at itself, because
    // that key follows right after and would then appear twice.
    fields(&set);
    AppendTime(&set, "updated_at", NowMillis());
    bson_append_document_end(update.get(), &set);
    bson_error_t err;
    const bool ok = mongoc_collection_update_one(Collection(lease, "users").get(), filter.get(),
                                                 update.get(), nullptr, nullptr, &err);
    UsersChanged();
    // Ok means that the server accepted the request; an identifier matching no user gives Ok as
    // well.
    return ok ? Status::Ok() : DriverError(err);
  }

  // A failed count is negative and so reads as false here. These two answers are a hint for the
  // caller, while the unique index on the field decides when the user is written.
  bool PseudoExists(const std::string& pseudo) override { return CountUsers("pseudo", pseudo) > 0; }
  bool EmailExists(const std::string& email) override { return CountUsers("email", email) > 0; }

  // Overwrites the caller's identifier, time and counters, so a new post starts at zero whatever p
  // held. UserReaction is transient and Encode skips it.
  Status CreatePost(Post& p) override {
    p.ID = ObjectId::Generate();
    p.CreatedAt = NowMillis();
    p.Likes = p.Dislikes = 0;
    Doc doc;
    Encode(doc.get(), p);
    return Insert("posts", doc);
  }

  // Reads the posts, then fetches the user's reactions to all of them with one "$in" query instead
  // of one query per post. The reactions are an extra: if their query fails, the posts are
  // returned without them.
  Result<std::vector<Post>> GetPosts(int64_t limit, const ObjectId& userID) override {
    Deadline dl(kOperationDeadline);
    Lease lease(pool_);
    Doc filter, opts;
    bson_t sort;
    bson_append_document_begin(opts.get(), "sort", -1, &sort);
    bson_append_int32(&sort, "created_at", -1, -1);
    bson_append_int32(&sort, "_id", -1, -1);  // equal times: newest insertion first
    bson_append_document_end(opts.get(), &sort);
    // Zero or a negative limit returns every post.
    if (limit > 0) bson_append_int64(opts.get(), "limit", -1, limit);
    auto posts = FindAll<Post>(Collection(lease, "posts").get(), filter.get(), opts.get(),
                               DecodePost);
    // A zero userID stands for no particular user, so there are no reactions to look up; an empty
    // list would give an empty "$in". A passed deadline skips the second query, not the posts
    // already read.
    if (!posts.ok() || userID.IsZero() || posts->empty() || dl.Passed()) return posts;

    Doc rfilter;
    AppendId(rfilter.get(), "user_id", userID);
    bson_t target, in;
    bson_append_document_begin(rfilter.get(), "target_id", -1, &target);
    bson_append_array_begin(&target, "$in", -1, &in);
    for (size_t i = 0; i < posts->size(); ++i) {
      char buf[16];
      const char* key = nullptr;
      // A BSON array is a document whose keys are "0", "1", "2" and so on. The library may point
      // key at a string of its own instead of buf, so key is the one to use. Sixteen bytes hold
      // the ten digits of the largest 32-bit index and its terminator.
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
    // Keyed by post, so the reactions can arrive in any order; posts without an entry keep an
    // empty UserReaction.
    std::map<ObjectId, std::string> mine;
    for (const Reaction& r : *reactions) mine[r.TargetID] = r.ReactionType;
    for (Post& p : *posts) {
      auto found = mine.find(p.ID);
      if (found != mine.end()) p.UserReaction = found->second;
    }
    return posts;
  }

  // Looks up the user's reaction to the post, lets DecideToggle choose the step and the counter
  // changes, applies the step to the reactions, then the changes to the post. The result holds the
  // post as it stands after the update.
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
    // NotFound is the normal case of a first reaction. Other errors stop here, before anything is
    // written, since treating them as "no reaction" would lead to a wrong step.
    if (!existing.ok() && !existing.error().Is(ErrorKind::NotFound)) return existing.error();

    // Without transactions here, the reaction changes first and the counters follow only once
    // it has: a failed change leaves both as they were.
    const ReactionToggle t =
        DecideToggle(existing.ok(), existing.ok() ? existing->ReactionType : "", reaction);
    bson_error_t err;
    bool changed_reaction = false;
    if (dl.Passed()) return Error(kDeadlineText);
    // If two first reactions race, the unique index on user, target and type admits one insert.
    // The other returns as a Conflict before it reaches the counters, so the post is not counted
    // twice.
    if (t.step == ReactionToggle::Step::Insert) {
      Reaction r{ObjectId::Generate(), userID, postID, "post", reaction, NowMillis()};
      Doc doc;
      Encode(doc.get(), r);
      changed_reaction =
          mongoc_collection_insert_one(reactions.get(), doc.get(), nullptr, nullptr, &err);
    } else if (t.step == ReactionToggle::Step::Delete) {
      Doc filter;
      AppendId(filter.get(), "_id", existing->ID);
      changed_reaction =
          mongoc_collection_delete_one(reactions.get(), filter.get(), nullptr, nullptr, &err);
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
    }
    if (!changed_reaction) return DriverError(err);

    if (dl.Passed()) return Error(kDeadlineText);
    Doc inc;
    // Counters that do not change are left out of "$inc". With likes at -1 and dislikes at 1, the
    // update is {likes: -1, dislikes: 1}; with dislikes at 0, it names likes alone.
    if (t.likes != 0) bson_append_int32(inc.get(), "likes", -1, static_cast<int32_t>(t.likes));
    if (t.dislikes != 0) {
      bson_append_int32(inc.get(), "dislikes", -1, static_cast<int32_t>(t.dislikes));
    }
    Doc update;
    bson_append_document(update.get(), "$inc", -1, inc.get());
    Doc filter;
    AppendId(filter.get(), "_id", postID);
    Doc value;
    // No upsert here: a post deleted meanwhile must give NotFound, not come back as a document
    // holding nothing but counters.
    auto changed = FindAndModify(Collection(lease, "posts").get(), filter.get(), update.get(),
                                 false, value);
    if (!changed.ok()) return changed.error();
    ToggleResult out{DecodePost(value.get()), t.active};
    // The reaction is never stored with the post, so decoding leaves it empty and it is filled in
    // from the toggle.
    out.post.UserReaction = t.active;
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
    // Ownership is checked before any delete, because the comment and reaction filters name the
    // post alone and would otherwise empty a post belonging to another user.
    auto owned = FindOne<Post>(posts.get(), filter.get(), DecodePost);
    if (!owned.ok()) {
      // A missing post and one owned by somebody else give the same error.
      return owned.error().Is(ErrorKind::NotFound) ? Error(kPostNotOwned, ErrorKind::NotFound) : owned.error();
    }
    bson_error_t err;
    Doc comments;
    AppendId(comments.get(), "post_id", postID);
    // The deadline is tested before each delete. Stopping between them is harmless to a retry: the
    // post is still found, and deleting children already gone matches nothing and succeeds.
    if (dl.Passed()) return Error(kDeadlineText);
    if (!mongoc_collection_delete_many(Collection(lease, "comments").get(), comments.get(),
                                       nullptr, nullptr, &err)) {
      return DriverError(err);
    }
    Doc reactions;
    AppendId(reactions.get(), "target_id", postID);
    // Limits the delete to reactions recorded against posts, as the collection tells its targets
    // apart by type.
    AppendString(reactions.get(), "target_type", "post");
    if (dl.Passed()) return Error(kDeadlineText);
    if (!mongoc_collection_delete_many(Collection(lease, "reactions").get(), reactions.get(),
                                       nullptr, nullptr, &err)) {
      return DriverError(err);
    }
    Doc reply;
    if (dl.Passed()) return Error(kDeadlineText);
    // Uses the ownership filter again, so the check holds at the moment of the delete as well.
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

  // Returns the latest comments in reading order, oldest first. With c1, c2 and c3 stored and a
  // limit of 2, the query yields c3, c2 and the caller gets c2, c3. Sorting upwards with the same
  // limit would return c1, c2 and miss the newest.
  Result<std::vector<Comment>> GetComments(const ObjectId& postID, int64_t limit) override {
    Lease lease(pool_);
    Doc filter, opts;
    AppendId(filter.get(), "post_id", postID);
    // Newest first up to the limit, then turned round.
    bson_t sort;
    bson_append_document_begin(opts.get(), "sort", -1, &sort);
    bson_append_int32(&sort, "created_at", -1, -1);
    // Settles the order of comments created in the same millisecond, so repeated calls agree.
    bson_append_int32(&sort, "_id", -1, -1);
    bson_append_document_end(opts.get(), &sort);
    if (limit > 0) bson_append_int64(opts.get(), "limit", -1, limit);
    auto comments = FindAll<Comment>(Collection(lease, "comments").get(), filter.get(), opts.get(),
                                     DecodeComment);
    if (comments.ok()) std::reverse(comments->begin(), comments->end());
    return comments;
  }

  // The owner is part of the delete's filter, which makes check and removal one atomic step.
  // Nothing deleted means that the comment is missing or belongs to another user, and both give
  // the same error.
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

  // Counts one more like or dislike for an article in a single atomic upsert, creating its
  // document on the first reaction. "$inc" starts a missing counter from zero, so a first "like"
  // stores likes as 1 and no dislikes field, which Decode then leaves at its default.
  Result<ArticleReaction> UpsertArticleReaction(const std::string& articleURL,
                                                const std::string& reaction) override {
    Lease lease(pool_);
    Doc filter, update;
    AppendString(filter.get(), "article_url", articleURL);
    bson_t inc, set_on_insert;
    bson_append_document_begin(update.get(), "$inc", -1, &inc);
    // Any value other than "like" counts as a dislike, so callers must validate the text first.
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
  // Borrows its own client, so callers need no Lease. A duplicate key comes back as a Conflict
  // through DriverError.
  Status Insert(const char* collection, const Doc& doc) {
    Lease lease(pool_);
    bson_error_t err;
    if (!mongoc_collection_insert_one(Collection(lease, collection).get(), doc.get(), nullptr,
                                      nullptr, &err)) {
      return DriverError(err);
    }
    return Status::Ok();
  }

  // Exact, case-sensitive match on one field. If several users match, the first one the server
  // yields is returned.
  Result<User> UserBy(const char* field, const std::string& value) {
    Lease lease(pool_);
    Doc filter;
    AppendString(filter.get(), field, value);
    return FindOne<User>(Collection(lease, "users").get(), filter.get(), DecodeUser);
  }

  // Returns -1 when the query fails, so callers must not read the result as a plain count.
  int64_t CountUsers(const char* field, const std::string& value) {
    Lease lease(pool_);
    Doc filter;
    AppendString(filter.get(), field, value);
    bson_error_t err;
    return mongoc_collection_count_documents(Collection(lease, "users").get(), filter.get(),
                                             nullptr, nullptr, nullptr, &err);
  }

  // Keeps two Disconnect calls from destroying the pool twice.
  std::mutex close_mu_;
  // Owned, and null once disconnected.
  mongoc_client_pool_t* pool_;
};

}  // namespace

// Builds the pool from MONGODB_URI, checks the server with a ping and asks for the indexes. A
// missing or malformed URI leaves `out` untouched. It is set before the ping, so when the server
// does not answer the caller gets an error and still holds a store over the pool.
Status Connect(std::shared_ptr<Store>& out) {
  const std::string uri_text = GetEnv("MONGODB_URI");
  if (uri_text.empty()) return Error("MONGODB_URI non défini");
  Deadline dl(kConnectDeadline);
  InitDriver();

  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &err);
  if (uri == nullptr) return Error::Wrap("erreur connexion MongoDB", DriverError(err));
  // These limits, 3000 ms to select a server, 3000 ms to connect and 2000 ms for an exchange,
  // apply where the URI sets none. They must be in place before the pool is made, which takes its
  // own copy of the URI.
  SetDefaultTimeout(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                    static_cast<int32_t>(kConnectDeadline.count()));
  SetDefaultTimeout(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                    static_cast<int32_t>(kConnectDeadline.count()));
  SetDefaultTimeout(uri, MONGOC_URI_SOCKETTIMEOUTMS,
                    static_cast<int32_t>(kExchangeTimeout.count()));
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (pool == nullptr) return Error::Wrap("erreur connexion MongoDB", DriverError(err));
  // Has to be set before the first client is taken from the pool.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  // From here the store owns the pool, so the returns below need not destroy it.
  auto store = std::make_shared<MongoStore>(pool);
  out = store;

  Lease lease(pool);
  Doc ping, reply;
  // Creating the pool contacts no server; the ping is the first exchange and shows whether the
  // address and credentials work.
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
  // The unique entries are what turn a duplicate email, pseudo or reaction into a Conflict. Order
  // matters: if time runs out, the later ones are skipped.
  const IndexSpec specs[] = {
      {"users", {"email"}, true},
      {"users", {"pseudo"}, true},
      {"users", {"verify_token"}, false},
      {"reactions", {"user_id", "target_id", "target_type"}, true},
  };
  for (const IndexSpec& s : specs) {
    // The deadline began before the pool was built, so a slow connection leaves less time for
    // indexes. Skipping them does not fail the connection.
    if (dl.Passed()) break;
    CreateIndex(lease, s.collection, s.fields, s.unique);
  }
  return Status::Ok();
}

}  // namespace brv
