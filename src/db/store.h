// The document store: accounts, posts, comments, reactions and article counters.
//
// Two backends behave alike: MongoDB (when MONGODB_URI is set) and an embedded SQLite file of the
// working directory (otherwise), so one machine runs the whole explorer with no server. Every
// operation is safe to call from many threads at once; none throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "db/records.h"

namespace brv {

// Error text of a lookup that matched nothing (and of a reaction to an unknown post).
inline constexpr const char* kNoDocument = "aucun document trouvé";
// Error text of every operation when no store could be opened.
inline constexpr const char* kNoStore = "base de données non disponible";
// Ownership errors of the deletions.
inline constexpr const char* kPostNotOwned = "post introuvable ou non autorisé";
inline constexpr const char* kCommentNotOwned = "commentaire introuvable ou non autorisé";

// A post after a click on "like" or "dislike", and the clicking user's reaction after it
// ("like", "dislike" or empty).
struct ToggleResult {
  Post post;
  std::string activeReaction;
};

// A duplicate e-mail, pseudo or reaction triple fails with MongoDB's duplicate-key text
// ("E11000 duplicate key error collection: ... index: email_1 ..."), through either backend.
class Store {
 public:
  virtual ~Store() = default;

  // Gives `u` a new ID, CreatedAt then UpdatedAt = now, and inserts it.
  virtual Status CreateUser(User& u) = 0;
  // Exact matches (case-sensitive, untrimmed); kNoDocument when nothing matches.
  virtual Result<User> GetUserByEmail(const std::string& email) = 0;
  virtual Result<User> GetUserByPseudo(const std::string& pseudo) = 0;
  virtual Result<User> GetUserByAddress(const std::string& address) = 0;
  virtual Result<User> GetUserByVerifyToken(const std::string& token) = 0;
  virtual Result<User> GetUserByID(const ObjectId& id) = 0;
  // The one user whose pseudo equals `pseudo` regardless of ASCII letter case; kNoDocument when
  // none or several match.
  virtual Result<User> GetUserByPseudoAnyCase(const std::string& pseudo) = 0;
  // Sets verified, clears the token, renews updated_at. An unknown ID is not an error.
  virtual Status VerifyUser(const ObjectId& id) = 0;
  // One atomic step on the unverified user holding the token `token` and created after
  // `createdAfter`: sets verified, clears the token and any pending mail, renews updated_at, and
  // returns the user so changed. kNoDocument when none matches: of parallel calls with one
  // token, exactly one succeeds.
  virtual Result<User> VerifyUserByToken(const std::string& token, Time createdAfter) = 0;
  // Overwrites the unverified account `u.ID` with `u` (every field but the ID; CreatedAt and
  // UpdatedAt renewed): a new registration of an e-mail that was never confirmed. kNoDocument
  // when the account is verified or gone.
  virtual Status ReplaceUnverifiedUser(User& u) = 0;
  // Users whose verification mail is still to send (MailToken not empty) with MailNextAt at or
  // before `due`, oldest account first, at most `limit`.
  virtual Result<std::vector<User>> GetPendingMails(Time due, int64_t limit) = 0;
  // The outcome of an attempt to send the pending mail `mailToken` of user `id`: `done` clears it
  // (sent, or given up), otherwise `attempts` and `next` are recorded. Nothing changes when the
  // account's pending mail is no longer `mailToken` (verified or registered again meanwhile).
  virtual Status RecordMailAttempt(const ObjectId& id, const std::string& mailToken, bool done,
                                   int64_t attempts, Time next) = 0;
  // Replaces the stored password hash (a login upgrading an old-form hash) and renews
  // updated_at. An unknown ID is not an error.
  virtual Status SetPasswordHash(const ObjectId& id, const std::string& hash) = 0;
  // A failed count reads as false.
  virtual bool PseudoExists(const std::string& pseudo) = 0;
  virtual bool EmailExists(const std::string& email) = 0;

  // Gives `p` a new ID and CreatedAt = now, with zero counters, and inserts it.
  virtual Status CreatePost(Post& p) = 0;
  // At most `limit` posts (no limit when <= 0), newest first; with `userID` not zero each post
  // carries that reader's reaction. An empty store gives an empty list.
  virtual Result<std::vector<Post>> GetPosts(int64_t limit, const ObjectId& userID) = 0;
  // A click on `reaction`: none -> set, same -> removed, other -> switched; the post's counters
  // follow. An unknown post fails with kNoDocument (the embedded store then changes nothing;
  // MongoDB keeps the reaction record). A failed change of the reaction changes no counter.
  virtual Result<ToggleResult> TogglePostReaction(const ObjectId& postID, const ObjectId& userID,
                                                  const std::string& reaction) = 0;
  // Deletes the post when `userID` wrote it, with its comments and reactions; else kPostNotOwned.
  // All or nothing on the embedded store; on MongoDB the post goes last, so a failure leaves it
  // in place for a retry.
  virtual Status DeletePost(const ObjectId& postID, const ObjectId& userID) = 0;
  // Gives `c` a new ID and CreatedAt = now and inserts it (the post is not checked).
  virtual Status AddComment(Comment& c) = 0;
  // The newest `limit` comments of the post (all of them when `limit` is 0 or less), oldest first.
  virtual Result<std::vector<Comment>> GetComments(const ObjectId& postID, int64_t limit = 0) = 0;
  // Deletes the comment when `userID` wrote it; else kCommentNotOwned.
  virtual Status DeleteComment(const ObjectId& commentID, const ObjectId& userID) = 0;
  // Adds one "like" (or, for any other text, one dislike) to the article's counters, creating
  // them on first use; returns them after the increment.
  virtual Result<ArticleReaction> UpsertArticleReaction(const std::string& articleURL,
                                                        const std::string& reaction) = 0;

  // Closes the connection or file; later operations fail.
  virtual void Disconnect() {}

  // Grows whenever a user is written through this store: caches of pseudos by address compare
  // it to know they are still right.
  uint64_t UsersVersion() const { return usersVersion_.load(std::memory_order_acquire); }

 protected:
  void UsersChanged() { usersVersion_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<uint64_t> usersVersion_{0};
};

// MongoDB: reads MONGODB_URI (empty: "MONGODB_URI non défini", no store), creates the client
// and, under one 3-second deadline, pings the server ("MongoDB inaccessible: %w"), prints
// "[DB] Connecté à MongoDB Atlas" and creates the four indexes (their outcome ignored). `out`
// receives the store as soon as its client exists: after a failed ping it stays usable and works
// once the server is reachable. Collections live in the database MONGODB_DB (default
// "brimvale"), read at every operation. Each operation runs under its own 5-second deadline.
Status Connect(std::shared_ptr<Store>& out);

// The embedded store in the SQLite file `path` (created when missing, WAL journal).
Result<std::shared_ptr<Store>> OpenSqliteStore(const std::string& path);

// The file of the embedded store, in the working directory.
inline constexpr const char* kSqliteFile = "brimvale.db";

// Opens the process-wide store for the explorer: `Connect` when MONGODB_URI is set (its error
// is returned, for the "⚠ MongoDB non connecté: %v" warning; the store is installed whenever a
// client exists), else the embedded file with one "[DB]" line (a file that cannot be opened is
// reported on a "[DB]" line too and leaves every operation failing with kNoStore; still Ok).
Status ConnectStore();
// Disconnects the process-wide store; operations then fail with kNoStore.
void DisconnectStore();
// The process-wide store; before ConnectStore, one whose operations fail with kNoStore.
std::shared_ptr<Store> GetStore();
// Installs `store` as the process-wide store (null restores the failing one).
void SetStore(std::shared_ptr<Store> store);

}  // namespace brv
