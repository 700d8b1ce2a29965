// The embedded backend: one SQLite file in WAL mode, the same records, uniqueness rules,
// orderings and errors as the MongoDB backend.
//
// Writes go through one connection, one at a time (SQLite writes one at a time anyway); reads go
// through a small pool of connections, which WAL lets run beside the writer and each other. Every
// connection keeps its statements prepared for its whole life.
#include <algorithm>
#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "db/fields.h"
#include "db/store.h"

namespace brv {
namespace {

// The explorer answers from four workers: one reader each.
constexpr size_t kReaders = 4;

// ---- columns from the record descriptions --------------------------------------------------

// Calls `column(name, member)` for each stored column of `r`, in order, with nested records'
// columns inline.
template <typename R, typename Rec, typename F>
void ForEachColumn(Rec& r, F&& column) {
  for (const auto& field : fields::Of<R>()) {
    if (!field.Stored()) continue;
    fields::Visit(field, r, [&](const auto& f, auto& v) {
      using V = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<V, AvatarConfig>) {
        ForEachColumn<AvatarConfig>(v, column);
      } else {
        column(f, v);
      }
    });
  }
}

// "id, email, ..." (each name after `prefix`, e.g. "p.").
template <typename R>
std::string Columns(const std::string& prefix = "") {
  std::string out;
  R r;
  ForEachColumn<R>(r, [&](const auto& f, auto&) {
    out += (out.empty() ? "" : ", ") + prefix + f.name;
  });
  return out;
}

// "TEXT NOT NULL" and the like; columns added after the first files carry a default, which
// their rows in older files take.
template <typename V, typename F>
std::string ColumnType(const F& f) {
  const bool text = std::is_same_v<V, std::string> || std::is_same_v<V, ObjectId>;
  std::string type = text ? "TEXT NOT NULL" : "INTEGER NOT NULL";
  if (f.Has(fields::kUnique)) type += " UNIQUE";
  if (f.Has(fields::kAddedLater)) type += text ? " DEFAULT ''" : " DEFAULT 0";
  return type;
}

// ALTER statements adding the columns an older file of the table lacks.
template <typename R>
Status AddLaterColumns(sqlite3* db) {
  Status out;
  R r;
  ForEachColumn<R>(r, [&](const auto& f, auto& v) {
    using V = std::decay_t<decltype(v)>;
    if (!out.ok() || !f.Has(fields::kAddedLater)) return;
    const std::string table = fields::Record<R>::kTable;
    // A column already there fails with "duplicate column name": that is the file being current.
    std::string sql = "ALTER TABLE " + table + " ADD COLUMN " + f.name + " " + ColumnType<V>(f);
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : sqlite3_errmsg(db);
      if (text.find("duplicate column") == std::string::npos) out = Error(text);
    }
    sqlite3_free(message);
  });
  return out;
}

template <typename R>
std::string CreateTable() {
  std::string out = std::string("CREATE TABLE IF NOT EXISTS ") + fields::Record<R>::kTable + " (";
  std::string cols;
  R r;
  ForEachColumn<R>(r, [&](const auto& f, auto& v) {
    using V = std::decay_t<decltype(v)>;
    cols += (cols.empty() ? "" : ", ") + std::string(f.name);
    if (f.Has(fields::kKey)) {
      cols += " TEXT PRIMARY KEY";
      return;
    }
    cols += " " + ColumnType<V>(f);
  });
  return out + cols + ");\n";
}

template <typename R>
std::string InsertSql() {
  std::string marks;
  R r;
  ForEachColumn<R>(r, [&](const auto&, auto&) { marks += marks.empty() ? "?" : ", ?"; });
  return std::string("INSERT INTO ") + fields::Record<R>::kTable + " (" + Columns<R>() +
         ") VALUES (" + marks + ")";
}

// Unique indexes carry MongoDB's default names, which the duplicate-key errors repeat.
std::string Schema() {
  return "PRAGMA journal_mode = WAL;\n" + CreateTable<User>() +
         "CREATE UNIQUE INDEX IF NOT EXISTS email_1 ON users (email);\n"
         "CREATE UNIQUE INDEX IF NOT EXISTS pseudo_1 ON users (pseudo);\n"
         "CREATE INDEX IF NOT EXISTS verify_token_1 ON users (verify_token);\n"
         "CREATE INDEX IF NOT EXISTS address_1 ON users (address);\n" +
         CreateTable<Post>() + "CREATE INDEX IF NOT EXISTS created_at_1 ON posts (created_at);\n" +
         CreateTable<Comment>() + "CREATE INDEX IF NOT EXISTS post_id_1 ON comments (post_id);\n" +
         CreateTable<Reaction>() +
         "CREATE UNIQUE INDEX IF NOT EXISTS user_id_1_target_id_1_target_type_1\n"
         "  ON reactions (user_id, target_id, target_type);\n"
         "CREATE INDEX IF NOT EXISTS target_id_1 ON reactions (target_id);\n" +
         CreateTable<ArticleReaction>();
}

// "UNIQUE constraint failed: users.email" (SQLite) -> MongoDB's duplicate-key text for the
// index of the same name ("users" / "email_1").
std::string DuplicateKeyText(const std::string& sqlite_message) {
  const std::string marker = "constraint failed: ";
  auto pos = sqlite_message.find(marker);
  if (pos == std::string::npos) return "E11000 duplicate key error";
  std::string rest = sqlite_message.substr(pos + marker.size());
  std::string table, index;
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find(", ", start);
    std::string column = rest.substr(start, end == std::string::npos ? end : end - start);
    size_t dot = column.find('.');
    table = column.substr(0, dot);
    std::string field = column.substr(dot + 1);
    if (field == "id") field = "_id";
    index += (index.empty() ? "" : "_") + field + (field == "_id" ? "_" : "_1");
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return "E11000 duplicate key error collection: " + table + " index: " + index;
}

// ---- connections and statements -----------------------------------------------------------

Error OpenError(sqlite3* db, int rc) {
  return Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// One connection and the statements prepared on it, kept until it closes. Used by one thread at
// a time.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const std::string& path) {
    sqlite3* db = nullptr;
    // Each connection is guarded by the store, so SQLite's own per-connection mutex is not needed.
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
      Error e = OpenError(db, rc);
      sqlite3_close_v2(db);
      return e;
    }
    // Another process on the same file (a second explorer) waits instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<Conn>(new Conn(db));
  }
  ~Conn() {
    for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Status Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    Error e(message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return e;
  }

  // The statement for `sql`, prepared on first use; null with `rc` set when it cannot be.
  sqlite3_stmt* Prepared(const std::string& sql, int& rc) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) {
      rc = SQLITE_OK;
      return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
    stmts_.emplace(sql, stmt);
    return stmt;
  }

  sqlite3* db() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// One use of a prepared statement; parameters are bound in order. Reset when it ends, so the
// connection holds no open read.
class Stmt {
 public:
  Stmt(Conn& conn, const std::string& sql) : db_(conn.db()) { stmt_ = conn.Prepared(sql, rc_); }
  ~Stmt() { Reset(); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(const std::string& v) {
    if (ok()) {
      sqlite3_bind_text(stmt_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }
  Stmt& Bind(const char* v) { return Bind(std::string(v)); }
  Stmt& Bind(const ObjectId& id) { return Bind(id.Hex()); }
  Stmt& Bind(int64_t v) {
    if (ok()) sqlite3_bind_int64(stmt_, ++n_, v);
    return *this;
  }
  Stmt& Bind(bool v) { return Bind(static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& Bind(Time t) { return Bind(static_cast<int64_t>(t.time_since_epoch().count())); }
  Stmt& Bind(const AvatarConfig&) = delete;  // nested records bind column by column

  // Binds every stored column of `r`, in order.
  template <typename R>
  Stmt& BindRecord(const R& r) {
    ForEachColumn<R>(r, [&](const auto&, const auto& v) { Bind(v); });
    return *this;
  }

  // True while a row is available; false at the end or on an error (see Failed()).
  bool Next() {
    if (!ok()) return false;
    rc_ = sqlite3_step(stmt_);
    return rc_ == SQLITE_ROW;
  }
  // Runs a statement that returns no rows.
  Status Run() {
    Next();
    return rc_ == SQLITE_DONE ? Status::Ok() : Status(Failure());
  }
  // Ends the statement early (before a commit, which open statements would block).
  void Reset() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    n_ = 0;
  }
  bool Failed() const { return rc_ != SQLITE_ROW && rc_ != SQLITE_DONE && rc_ != SQLITE_OK; }
  Error Failure() const {
    std::string message = sqlite3_errmsg(db_);
    if ((rc_ & 0xff) == SQLITE_CONSTRAINT && message.find("UNIQUE") != std::string::npos) {
      return Error(DuplicateKeyText(message), ErrorKind::Conflict);
    }
    return Error(message);
  }
  int Changes() const { return sqlite3_changes(db_); }

  std::string Text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }

  // The record whose stored columns start at `col`, in order; `col` ends past them.
  template <typename R>
  R Read(int& col) const {
    R r;
    ForEachColumn<R>(r, [&](const auto&, auto& v) {
      using V = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<V, ObjectId>) {
        ObjectId::FromHex(Text(col), v);
      } else if constexpr (std::is_same_v<V, std::string>) {
        v = Text(col);
      } else if constexpr (std::is_same_v<V, bool>) {
        v = Int(col) != 0;
      } else if constexpr (std::is_same_v<V, int64_t>) {
        v = Int(col);
      } else {
        v = Time(std::chrono::milliseconds(Int(col)));
      }
      ++col;
    });
    return r;
  }
  template <typename R>
  R Read() const {
    int col = 0;
    return Read<R>(col);
  }

 private:
  bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
  int n_ = 0;
};

// A write transaction on the writer: rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Conn& conn) : conn_(conn) { begun_ = Stmt(conn_, "BEGIN IMMEDIATE").Run(); }
  ~Transaction() {
    // A failed rollback leaves nothing to undo: SQLite has already ended the transaction.
    if (begun_.ok() && !done_) (void)Stmt(conn_, "ROLLBACK").Run();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const Status& Begun() const { return begun_; }
  Status Commit() {
    done_ = true;
    Status st = Stmt(conn_, "COMMIT").Run();
    if (!st.ok()) (void)Stmt(conn_, "ROLLBACK").Run();  // as above
    return st;
  }

 private:
  Conn& conn_;
  Status begun_;
  bool done_ = false;
};

// Statement texts built from the descriptions once.
struct Sql {
  const std::string users = Columns<User>();
  const std::string posts = Columns<Post>();
  const std::string comments = Columns<Comment>();
  const std::string articles = Columns<ArticleReaction>();
  const std::string insertUser = InsertSql<User>();
  const std::string insertPost = InsertSql<Post>();
  const std::string insertComment = InsertSql<Comment>();
  const std::string insertReaction = InsertSql<Reaction>();
  const std::string userBy(const char* column) const {
    return "SELECT " + users + " FROM users WHERE " + column + " = ? ORDER BY rowid LIMIT 1";
  }
};
const Sql& Statements() {
  static const Sql sql;
  return sql;
}

class SqliteStore : public Store {
 public:
  SqliteStore(std::unique_ptr<Conn> writer, std::vector<std::unique_ptr<Conn>> readers)
      : writer_(std::move(writer)), idle_(std::move(readers)) {}
  ~SqliteStore() override { Disconnect(); }

  void Disconnect() override {
    {
      std::lock_guard lock(write_mu_);
      writer_.reset();
    }
    std::lock_guard lock(read_mu_);
    closed_ = true;
    idle_.clear();  // readers in use close as they come back
    read_cv_.notify_all();
  }

  Status CreateUser(User& u) override {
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
      return Stmt(c, "UPDATE users SET verified = 1, verify_token = '', updated_at = ? WHERE id = ?")
          .Bind(NowMillis())
          .Bind(id)
          .Run();
    });
  }

  Result<User> VerifyUserByToken(const std::string& token, Time createdAfter) override {
    Result<User> out = Write([&](Conn& c) -> Result<User> {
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
    UsersChanged();
    return out;
  }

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
      ForEachColumn<User>(u, [&](const auto& f, const auto& v) {
        if (!f.Has(fields::kKey)) s.Bind(v);
      });
      Status st = s.Bind(u.ID).Run();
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
      Stmt s(c, sql);
      s.Bind(userID).Bind(limit > 0 ? limit : int64_t{-1});
      std::vector<Post> posts;
      while (s.Next()) {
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
      Transaction tx(c);
      if (!tx.Begun().ok()) return tx.Begun().error();
      Stmt find(c,
                "SELECT id, reaction_type FROM reactions WHERE user_id = ? AND target_id = ? AND "
                "target_type = 'post'");
      const bool found = find.Bind(userID).Bind(postID).Next();
      if (find.Failed()) return find.Failure();
      const std::string existingID = found ? find.Text(0) : "";
      const std::string existingType = found ? find.Text(1) : "";
      find.Reset();

      const bool like = reaction == "like";
      int64_t likes = 0, dislikes = 0;
      std::string active;
      Status changed;
      if (!found) {
        Reaction r{ObjectId::Generate(), userID, postID, "post", reaction, NowMillis()};
        changed = Stmt(c, Statements().insertReaction).BindRecord(r).Run();
        (like ? likes : dislikes) = 1;
        active = reaction;
      } else if (existingType == reaction) {
        changed = Stmt(c, "DELETE FROM reactions WHERE id = ?").Bind(existingID).Run();
        (like ? likes : dislikes) = -1;
      } else {
        changed = Stmt(c, "UPDATE reactions SET reaction_type = ? WHERE id = ?")
                      .Bind(reaction)
                      .Bind(existingID)
                      .Run();
        likes = like ? 1 : -1;
        dislikes = -likes;
        active = reaction;
      }
      if (!changed.ok()) return changed.error();

      static const std::string sql =
          "UPDATE posts SET likes = likes + ?, dislikes = dislikes + ? WHERE id = ? RETURNING " +
          Statements().posts;
      Stmt update(c, sql);
      if (!update.Bind(likes).Bind(dislikes).Bind(postID).Next()) {
        if (update.Failed()) return update.Failure();
        return Error(kNoDocument, ErrorKind::NotFound);  // the reaction change is rolled back with it
      }
      ToggleResult out{update.Read<Post>(), active};
      out.post.UserReaction = active;
      update.Reset();
      if (Status st = tx.Commit(); !st.ok()) return st.error();
      return out;
    });
  }

  Status DeletePost(const ObjectId& postID, const ObjectId& userID) override {
    return Write([&](Conn& c) -> Status {
      Transaction tx(c);
      if (!tx.Begun().ok()) return tx.Begun();
      Stmt del(c, "DELETE FROM posts WHERE id = ? AND user_id = ?");
      if (Status st = del.Bind(postID).Bind(userID).Run(); !st.ok()) return st;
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
    std::unique_ptr<Conn> conn;
    {
      std::unique_lock lock(read_mu_);
      read_cv_.wait(lock, [&] { return closed_ || !idle_.empty(); });
      if (closed_) return Error(kNoStore);
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    auto out = op(*conn);
    std::lock_guard lock(read_mu_);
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
      if (s.Bind(value).Next()) return s.Read<User>();
      if (s.Failed()) return s.Failure();
      return Error(kNoDocument, ErrorKind::NotFound);
    });
  }

  bool Exists(const char* column, const std::string& value) {
    auto found = Read([&](Conn& c) -> Result<bool> {
      Stmt s(c, std::string("SELECT EXISTS (SELECT 1 FROM users WHERE ") + column + " = ?)");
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
  if (Status st = (*writer)->Exec(schema); !st.ok()) return st.error();
  if (Status st = AddLaterColumns<User>((*writer)->db()); !st.ok()) return st.error();
  if (Status st = (*writer)->Exec("PRAGMA synchronous = NORMAL"); !st.ok()) return st.error();
  std::vector<std::unique_ptr<Conn>> readers;
  for (size_t i = 0; i < kReaders; ++i) {
    auto reader = Conn::Open(path);
    if (!reader.ok()) return reader.error();
    if (Status st = (*reader)->Exec("PRAGMA query_only = 1"); !st.ok()) return st.error();
    readers.push_back(std::move(reader).value());
  }
  return std::shared_ptr<Store>(
      std::make_shared<SqliteStore>(std::move(writer).value(), std::move(readers)));
}

}  // namespace brv
