// The embedded backend: one SQLite file in WAL mode, the same records, uniqueness rules,
// orderings and errors as the MongoDB backend.
//
// Writes go through one connection, one at a time (SQLite writes one at a time anyway); reads go
// through a small pool of connections, which WAL lets run beside the writer and each other. Every
// connection keeps its statements prepared for its whole life.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "db/reaction_toggle.h"
#include "db/sqlite_conn.h"
#include "db/store.h"

namespace brv {
namespace {

using namespace sqlite;

// The explorer answers from four workers: one reader each.
constexpr size_t kReaders = 4;

// The columns an older file lacks, added; one already there is the file being current.
template <typename R>
Status AddLaterColumns(Conn& conn) {
  // On an up-to-date file the loop meets a tolerated error for each statement, so it can run at
  // every start. Another error stops it, and columns added before that stay, since no transaction
  // wraps the loop; the next start then sees them as duplicates.
  for (const std::string& sql : LaterColumns<R>()) {
    Status st = conn.Exec(sql);
    if (!st.ok() && st.error().message().find("duplicate column") == std::string::npos) return st;
  }
  return Status::Ok();
}

// Statement texts built from the descriptions once.
struct Sql {
  // Stmt::Read takes columns by position, so a SELECT or RETURNING has to use these lists as they
  // stand, with anything extra placed after them.
  const std::string users = Columns<User>();
  const std::string posts = Columns<Post>();
  const std::string comments = Columns<Comment>();
  const std::string articles = Columns<ArticleReaction>();
  const std::string insertUser = InsertSql<User>();
  const std::string insertPost = InsertSql<Post>();
  const std::string insertComment = InsertSql<Comment>();
  const std::string insertReaction = InsertSql<Reaction>();
  // SQLite cannot bind a column name, so it is spliced into the text while the value stays a
  // parameter. Each column gives a different text and so its own entry in Conn's statement cache.
  // If several rows match, the lowest rowid wins.
  const std::string userBy(const char* column) const {
    return "SELECT " + users + " FROM users WHERE " + column + " = ? ORDER BY rowid LIMIT 1";
  }
};
// C++ runs this initialisation once even when threads race to the first call; afterwards the texts
// are only read, so no lock is needed.
const Sql& Statements() {
  static const Sql sql;
  return sql;
}

// Two locks split the work: write_mu_ is held for the whole of a write, read_mu_ just while a
// reader is borrowed or returned. No method takes one while holding the other, so they need no
// order between them. An `op` given to Write must not call Write again, because std::mutex is not
// recursive.
class SqliteStore : public Store {
 public:
  SqliteStore(std::unique_ptr<Conn> writer, std::vector<std::unique_ptr<Conn>> readers)
      : writer_(std::move(writer)), idle_(std::move(readers)) {}
  ~SqliteStore() override { Disconnect(); }

  void Disconnect() override {
    {
      // Waits for a running write to end before closing its connection. The null writer_ is then
      // what tells Write that the store is closed. A second call, such as the destructor's after
      // an explicit Disconnect, finds nothing left to close.
      std::lock_guard lock(write_mu_);
      writer_.reset();
    }
    std::lock_guard lock(read_mu_);
    // Set under the lock that Read holds when it tests the flag, so a waiting thread cannot miss
    // it. The notify_all below wakes the waiters, which return kNoStore instead of waiting for a
    // reader that will not come back to the pool.
    closed_ = true;
    idle_.clear();  // readers in use close as they come back
    read_cv_.notify_all();
  }

  Status CreateUser(User& u) override {
    // The record is filled in before the insert, so `u` carries the new ID and times even when the
    // insert fails, for example on a duplicate e-mail.
    u.ID = ObjectId::Generate();
    u.CreatedAt = NowMillis();
    u.UpdatedAt = NowMillis();
    return WriteUser([&](Conn& c) {
      return Stmt(c, Statements().insertUser).BindRecord(u).Run();
    });
  }

  Result<User> GetUserByEmail(const std::string& email) override { return UserBy("email", email); }
  Result<User> GetUserByPseudo(const std::string& pseudo) override {
    return UserBy("pseudo", pseudo);
  }
  Result<User> GetUserByAddress(const std::string& address) override {
    return UserBy("address", address);
  }
  Result<User> GetUserByPseudoAnyCase(const std::string& pseudo) override {
    return Read([&](Conn& c) -> Result<User> {
      // Two rows are enough to tell one match from several: with "Bob" and "BOB" stored, a search
      // for "bob" gets a second row and ends as kNoDocument.
      static const std::string sql = "SELECT " + Statements().users +
                                     " FROM users WHERE pseudo = ? COLLATE NOCASE ORDER BY rowid "
                                     "LIMIT 2";
      Stmt s(c, sql);
      if (!s.Bind(pseudo).Next()) {
        if (s.Failed()) return s.Failure();
        return Error(kNoDocument, ErrorKind::NotFound);
      }
      User u = s.Read<User>();
      if (s.Next()) return Error(kNoDocument, ErrorKind::NotFound);  // ambiguous
      return u;
    });
  }
  Result<User> GetUserByVerifyToken(const std::string& token) override {
    return UserBy("verify_token", token);
  }
  Result<User> GetUserByID(const ObjectId& id) override { return UserBy("id", id.Hex()); }

  Status VerifyUser(const ObjectId& id) override {
    return WriteUser([&](Conn& c) {
      // Run also succeeds when the UPDATE matches no row, which is why an unknown ID gives Ok.
      return Stmt(c, "UPDATE users SET verified = 1, verify_token = '', updated_at = ? WHERE id = ?")
          .Bind(NowMillis())
          .Bind(id)
          .Run();
    });
  }

  Result<User> VerifyUserByToken(const std::string& token, Time createdAfter) override {
    Result<User> out = Write([&](Conn& c) -> Result<User> {
      // The search and the change are one UPDATE, so a second call with the same token finds the
      // row already verified and matches nothing. RETURNING gives the row with its new values.
      static const std::string sql =
          "UPDATE users SET verified = 1, verify_token = '', mail_token = '', updated_at = ? "
          "WHERE verify_token = ? AND verified = 0 AND created_at > ? RETURNING " +
          Statements().users;
      Stmt s(c, sql);
      if (s.Bind(NowMillis()).Bind(token).Bind(createdAfter).Next()) {
        User u = s.Read<User>();
        s.Next();  // the statement ends, and its change is committed, here
        if (s.Failed()) return s.Failure();
        return u;
      }
      if (s.Failed()) return s.Failure();
      return Error(kNoDocument, ErrorKind::NotFound);
    });
    // Called directly because WriteUser returns a bare Status and would lose the user. Write has
    // released its lock by now, and the version moves even when no row matched.
    UsersChanged();
    return out;
  }

  // `u.ID` must already name the account: it selects the row and, unlike in CreateUser, is not
  // generated here.
  Status ReplaceUnverifiedUser(User& u) override {
    u.CreatedAt = NowMillis();
    u.UpdatedAt = NowMillis();
    return WriteUser([&](Conn& c) -> Status {
      // Every column but the ID, then the ID for the filter.
      static const std::string sql = [] {
        std::string set;
        User any;
        ForEachColumn<User>(any, [&](const auto& f, auto&) {
          if (!f.Has(fields::kKey)) set += (set.empty() ? "" : ", ") + std::string(f.name) + " = ?";
        });
        return "UPDATE users SET " + set + " WHERE id = ? AND verified = 0";
      }();
      Stmt s(c, sql);
      // This walk skips the key with the same test as the one that built the text, so each value
      // meets its own placeholder. Change one and the other must follow. The ID is bound last, for
      // the WHERE.
      ForEachColumn<User>(u, [&](const auto& f, const auto& v) {
        if (!f.Has(fields::kKey)) s.Bind(v);
      });
      Status st = s.Bind(u.ID).Run();
      // SQLite counts matched rows even if their values stay the same, so zero means that no
      // unverified account has this ID.
      if (st.ok() && s.Changes() == 0) return Error(kNoDocument, ErrorKind::NotFound);
      return st;
    });
  }

  Result<std::vector<User>> GetPendingMails(Time due, int64_t limit) override {
    return Read([&](Conn& c) -> Result<std::vector<User>> {
      static const std::string sql = "SELECT " + Statements().users +
                                     " FROM users WHERE mail_token != '' AND mail_next_at <= ? "
                                     "ORDER BY created_at LIMIT ?";
      Stmt s(c, sql);
      s.Bind(due).Bind(limit);
      std::vector<User> out;
      while (s.Next()) out.push_back(s.Read<User>());
      if (s.Failed()) return s.Failure();
      return out;
    });
  }

  Status RecordMailAttempt(const ObjectId& id, const std::string& mailToken, bool done,
                           int64_t attempts, Time next) override {
    // Uses Write, not WriteUser: only mail_ columns change, so UsersVersion() stays as it is. Both
    // statements repeat the token in the WHERE, so a late report about a replaced mail matches no
    // row and still returns Ok.
    return Write([&](Conn& c) -> Status {
      if (done) {
        return Stmt(c, "UPDATE users SET mail_token = '' WHERE id = ? AND mail_token = ?")
            .Bind(id)
            .Bind(mailToken)
            .Run();
      }
      return Stmt(c, "UPDATE users SET mail_attempts = ?, mail_next_at = ? "
                     "WHERE id = ? AND mail_token = ?")
          .Bind(attempts)
          .Bind(next)
          .Bind(id)
          .Bind(mailToken)
          .Run();
    });
  }

  Status SetPasswordHash(const ObjectId& id, const std::string& hash) override {
    return WriteUser([&](Conn& c) {
      return Stmt(c, "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?")
          .Bind(hash)
          .Bind(NowMillis())
          .Bind(id)
          .Run();
    });
  }

  bool PseudoExists(const std::string& pseudo) override { return Exists("pseudo", pseudo); }
  bool EmailExists(const std::string& email) override { return Exists("email", email); }

  Status CreatePost(Post& p) override {
    p.ID = ObjectId::Generate();
    p.CreatedAt = NowMillis();
    // Counters set by the caller are overwritten; in this backend they move only through
    // TogglePostReaction.
    p.Likes = p.Dislikes = 0;
    return Write([&](Conn& c) { return Stmt(c, Statements().insertPost).BindRecord(p).Run(); });
  }

  Result<std::vector<Post>> GetPosts(int64_t limit, const ObjectId& userID) override {
    return Read([&](Conn& c) -> Result<std::vector<Post>> {
      // One statement, so the posts and the reader's reactions come from one snapshot; a zero
      // reader matches no reaction.
      static const std::string sql =
          "SELECT " + Columns<Post>("p.") +
          ", r.reaction_type FROM posts p LEFT JOIN reactions r ON r.user_id = ? AND "
          "r.target_id = p.id AND r.target_type = 'post' ORDER BY p.created_at DESC, p.id DESC "
          "LIMIT ?";
      // Placeholders are numbered in text order, so the reader in the join comes before the limit.
      // SQLite reads a negative LIMIT as none, hence -1 for 0 and below.
      Stmt s(c, sql);
      s.Bind(userID).Bind(limit > 0 ? limit : int64_t{-1});
      std::vector<Post> posts;
      while (s.Next()) {
        // Read moves `col` past the post's stored columns, which leaves it on reaction_type.
        // Without a reaction that column is NULL, and Text turns it into an empty string.
        int col = 0;
        posts.push_back(s.Read<Post>(col));
        posts.back().UserReaction = s.Text(col);
      }
      if (s.Failed()) return s.Failure();
      return posts;
    });
  }

  Result<ToggleResult> TogglePostReaction(const ObjectId& postID, const ObjectId& userID,
                                          const std::string& reaction) override {
    return Write([&](Conn& c) -> Result<ToggleResult> {
      // Declared before the statements, so on an early return they are reset before its destructor
      // rolls back. BEGIN IMMEDIATE takes the write lock at the start, so another process cannot
      // change the reaction between the lookup and the update.
      Transaction tx(c);
      if (!tx.Begun().ok()) return tx.Begun().error();
      Stmt find(c,
                "SELECT id, reaction_type FROM reactions WHERE user_id = ? AND target_id = ? AND "
                "target_type = 'post'");
      const bool found = find.Bind(userID).Bind(postID).Next();
      if (find.Failed()) return find.Failure();
      const std::string existingID = found ? find.Text(0) : "";
      const std::string existingType = found ? find.Text(1) : "";
      // Ends the read that a found row leaves open. The two texts had to be copied first, as the
      // row's values do not outlive the reset.
      find.Reset();

      const ReactionToggle t = DecideToggle(found, existingType, reaction);
      Status changed;
      switch (t.step) {
        case ReactionToggle::Step::Insert: {
          Reaction r{ObjectId::Generate(), userID, postID, "post", reaction, NowMillis()};
          changed = Stmt(c, Statements().insertReaction).BindRecord(r).Run();
          break;
        }
        case ReactionToggle::Step::Delete:
          changed = Stmt(c, "DELETE FROM reactions WHERE id = ?").Bind(existingID).Run();
          break;
        case ReactionToggle::Step::Switch:
          changed = Stmt(c, "UPDATE reactions SET reaction_type = ? WHERE id = ?")
                        .Bind(reaction)
                        .Bind(existingID)
                        .Run();
          break;
      }
      // Leaves before the counters are touched, and the rollback by `tx` keeps reactions and
      // counters in step.
      if (!changed.ok()) return changed.error();

      static const std::string sql =
          "UPDATE posts SET likes = likes + ?, dislikes = dislikes + ? WHERE id = ? RETURNING " +
          Statements().posts;
      // The amounts are added inside the UPDATE: with -1 and 1, a post at 3 likes and 1 dislike
      // comes back with 2 and 2.
      Stmt update(c, sql);
      if (!update.Bind(t.likes).Bind(t.dislikes).Bind(postID).Next()) {
        if (update.Failed()) return update.Failure();
        return Error(kNoDocument, ErrorKind::NotFound);  // the reaction change is rolled back with it
      }
      ToggleResult out{update.Read<Post>(), t.active};
      out.post.UserReaction = t.active;
      // RETURNING leaves the statement on its row, so it is ended before the COMMIT; `out` already
      // holds its own copy of the post.
      update.Reset();
      if (Status st = tx.Commit(); !st.ok()) return st.error();
      return out;
    });
  }

  Status DeletePost(const ObjectId& postID, const ObjectId& userID) override {
    return Write([&](Conn& c) -> Status {
      Transaction tx(c);
      if (!tx.Begun().ok()) return tx.Begun();
      // The author is tested in the WHERE, so a missing post and another user's post both give
      // zero changes and the same error. This DELETE runs first, so comments and reactions are
      // touched only once ownership is established.
      Stmt del(c, "DELETE FROM posts WHERE id = ? AND user_id = ?");
      if (Status st = del.Bind(postID).Bind(userID).Run(); !st.ok()) return st;
      // Has to be read before the next DELETE, which replaces the connection's change count.
      if (del.Changes() == 0) return Error(kPostNotOwned, ErrorKind::NotFound);
      del.Reset();
      if (Status st = Stmt(c, "DELETE FROM comments WHERE post_id = ?").Bind(postID).Run();
          !st.ok()) {
        return st;
      }
      if (Status st =
              Stmt(c, "DELETE FROM reactions WHERE target_id = ? AND target_type = 'post'")
                  .Bind(postID)
                  .Run();
          !st.ok()) {
        return st;
      }
      return tx.Commit();
    });
  }

  Status AddComment(Comment& c) override {
    c.ID = ObjectId::Generate();
    c.CreatedAt = NowMillis();
    return Write(
        [&](Conn& conn) { return Stmt(conn, Statements().insertComment).BindRecord(c).Run(); });
  }

  Result<std::vector<Comment>> GetComments(const ObjectId& postID, int64_t limit) override {
    return Read([&](Conn& c) -> Result<std::vector<Comment>> {
      // Newest first up to the limit, then turned round.
      static const std::string sql = "SELECT " + Statements().comments +
                                     " FROM comments WHERE post_id = ? "
                                     "ORDER BY created_at DESC, id DESC LIMIT ?";
      // With comments made at times 1 to 5 and a limit of 2, the query yields 5 then 4, and the
      // reversal returns 4 then 5. Sorting ascending with the same limit would yield 1 and 2.
      Stmt s(c, sql);
      s.Bind(postID).Bind(limit > 0 ? limit : int64_t{-1});
      std::vector<Comment> comments;
      while (s.Next()) comments.push_back(s.Read<Comment>());
      if (s.Failed()) return s.Failure();
      std::reverse(comments.begin(), comments.end());
      return comments;
    });
  }

  Status DeleteComment(const ObjectId& commentID, const ObjectId& userID) override {
    return Write([&](Conn& c) -> Status {
      // A single statement is atomic by itself, so no Transaction is needed here.
      Stmt del(c, "DELETE FROM comments WHERE id = ? AND user_id = ?");
      if (Status st = del.Bind(commentID).Bind(userID).Run(); !st.ok()) return st;
      if (del.Changes() == 0) return Error(kCommentNotOwned, ErrorKind::NotFound);
      return Status::Ok();
    });
  }

  Result<ArticleReaction> UpsertArticleReaction(const std::string& articleURL,
                                                const std::string& reaction) override {
    return Write([&](Conn& c) -> Result<ArticleReaction> {
      static const std::string sql =
          "INSERT INTO article_reactions (" + Statements().articles +
          ") VALUES (?, ?, ?, ?) ON CONFLICT (article_url) DO UPDATE SET likes = likes + "
          "excluded.likes, dislikes = dislikes + excluded.dislikes RETURNING " +
          Statements().articles;
      const bool like = reaction == "like";
      Stmt s(c, sql);
      // The new row carries the increment: 1 and 0 for a like, 0 and 1 otherwise. On a conflict
      // those amounts are added, so an article at 4 and 2 that gets a dislike becomes 4 and 3. The
      // stored ID is kept and the one generated here is dropped.
      if (!s.BindRecord(ArticleReaction{ObjectId::Generate(), articleURL, like, !like}).Next()) {
        return s.Failed() ? s.Failure() : Error(kNoDocument, ErrorKind::NotFound);
      }
      return s.Read<ArticleReaction>();
    });
  }

 private:
  // Runs `op` on the writer, one at a time; kNoStore once closed.
  template <typename Op>
  auto Write(Op op) -> decltype(op(std::declval<Conn&>())) {
    std::lock_guard lock(write_mu_);
    // Tested under the lock, so Disconnect cannot close the connection between this test and the
    // end of `op`.
    if (!writer_) return Error(kNoStore);
    return op(*writer_);
  }

  // A write to the users: caches of users learn of it once it has happened, so none keeps the
  // old state under the new version.
  template <typename Op>
  Status WriteUser(Op op) {
    Status st = Write(op);
    UsersChanged();
    return st;
  }

  // Runs `op` on an idle reader, waiting for one; kNoStore once closed.
  template <typename Op>
  auto Read(Op op) -> decltype(op(std::declval<Conn&>())) {
    // Declared outside the locked block because the connection belongs to this call while `op`
    // runs without the lock, which is what lets several reads proceed together.
    std::unique_ptr<Conn> conn;
    {
      std::unique_lock lock(read_mu_);
      // The wait also ends on closing, so closed_ is tested first below; idle_ may be empty then.
      read_cv_.wait(lock, [&] { return closed_ || !idle_.empty(); });
      if (closed_) return Error(kNoStore);
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    auto out = op(*conn);
    std::lock_guard lock(read_mu_);
    // After a Disconnect the reader is not put back, and `conn` closes it when this function
    // returns.
    if (!closed_) {
      idle_.push_back(std::move(conn));
      read_cv_.notify_one();
    }
    return out;
  }

  // `column` is one of this file's literals, never caller text.
  Result<User> UserBy(const char* column, const std::string& value) {
    return Read([&](Conn& c) -> Result<User> {
      Stmt s(c, Statements().userBy(column));
      // Next returns false both for no row and for an error, so Failed() has to separate the two
      // before kNoDocument is returned.
      if (s.Bind(value).Next()) return s.Read<User>();
      if (s.Failed()) return s.Failure();
      return Error(kNoDocument, ErrorKind::NotFound);
    });
  }

  bool Exists(const char* column, const std::string& value) {
    auto found = Read([&](Conn& c) -> Result<bool> {
      Stmt s(c, std::string("SELECT EXISTS (SELECT 1 FROM users WHERE ") + column + " = ?)");
      // SELECT EXISTS yields one row whether or not a user matches, so getting no row means
      // failure.
      if (s.Bind(value).Next()) return s.Int(0) != 0;
      return s.Failure();
    });
    return found.ok() && *found;  // a failed count reads as false, as documented
  }

  std::mutex write_mu_;
  std::unique_ptr<Conn> writer_;
  std::mutex read_mu_;
  std::condition_variable read_cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<Store>> OpenSqliteStore(const std::string& path) {
  auto writer = Conn::Open(path);
  if (!writer.ok()) return writer.error();
  static const std::string schema = Schema();
  // The schema has to exist before columns can be added to its tables, and both steps finish
  // before a reader opens the file. On any early return the connections opened so far are closed
  // by their unique_ptr.
  if (Status st = (*writer)->Exec(schema); !st.ok()) return st.error();
  if (Status st = AddLaterColumns<User>(**writer); !st.ok()) return st.error();
  // This setting belongs to a connection, not to the file; the writer is the one that commits, so
  // it alone needs it.
  if (Status st = (*writer)->Exec("PRAGMA synchronous = NORMAL"); !st.ok()) return st.error();
  std::vector<std::unique_ptr<Conn>> readers;
  for (size_t i = 0; i < kReaders; ++i) {
    auto reader = Conn::Open(path);
    if (!reader.ok()) return reader.error();
    // Also a per-connection setting: a statement that writes, sent to a reader by mistake, fails
    // instead of bypassing write_mu_.
    if (Status st = (*reader)->Exec("PRAGMA query_only = 1"); !st.ok()) return st.error();
    readers.push_back(std::move(reader).value());
  }
  return std::shared_ptr<Store>(
      std::make_shared<SqliteStore>(std::move(writer).value(), std::move(readers)));
}

}  // namespace brv
