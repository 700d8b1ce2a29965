// The embedded backend: one SQLite file in WAL mode, the same records, uniqueness rules,
// orderings and errors as the MongoDB backend.
#include <sqlite3.h>

#include <mutex>

#include "db/store.h"

namespace brv {
namespace {

// Unique indexes carry MongoDB's default names, which the duplicate-key errors repeat.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, email TEXT NOT NULL, password_hash TEXT NOT NULL, pseudo TEXT NOT NULL,
  address TEXT NOT NULL, pub_key TEXT NOT NULL,
  shape TEXT NOT NULL, body_color TEXT NOT NULL, bg_color TEXT NOT NULL, expression TEXT NOT NULL,
  eyes TEXT NOT NULL, mouth TEXT NOT NULL, accessory TEXT NOT NULL,
  verified INTEGER NOT NULL, verify_token TEXT NOT NULL, is_scammer INTEGER NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, mail_token TEXT NOT NULL DEFAULT '',
  mail_attempts INTEGER NOT NULL DEFAULT 0, mail_next_at INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS email_1 ON users (email);
CREATE UNIQUE INDEX IF NOT EXISTS pseudo_1 ON users (pseudo);
CREATE INDEX IF NOT EXISTS verify_token_1 ON users (verify_token);
CREATE INDEX IF NOT EXISTS address_1 ON users (address);
CREATE TABLE IF NOT EXISTS posts (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, pseudo TEXT NOT NULL, avatar_svg TEXT NOT NULL,
  content TEXT NOT NULL, likes INTEGER NOT NULL, dislikes INTEGER NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS created_at_1 ON posts (created_at);
CREATE TABLE IF NOT EXISTS comments (
  id TEXT PRIMARY KEY, post_id TEXT NOT NULL, user_id TEXT NOT NULL, pseudo TEXT NOT NULL,
  avatar_svg TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS post_id_1 ON comments (post_id);
CREATE TABLE IF NOT EXISTS reactions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, target_id TEXT NOT NULL,
  target_type TEXT NOT NULL, reaction_type TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS user_id_1_target_id_1_target_type_1
  ON reactions (user_id, target_id, target_type);
CREATE INDEX IF NOT EXISTS target_id_1 ON reactions (target_id);
CREATE TABLE IF NOT EXISTS article_reactions (
  id TEXT PRIMARY KEY, article_url TEXT NOT NULL UNIQUE, likes INTEGER NOT NULL,
  dislikes INTEGER NOT NULL);
)sql";

constexpr const char* kUserColumns =
    "id, email, password_hash, pseudo, address, pub_key, shape, body_color, bg_color, "
    "expression, eyes, mouth, accessory, verified, verify_token, is_scammer, created_at, "
    "updated_at, mail_token, mail_attempts, mail_next_at";
// Columns added since the first files were written, for files that lack them.
constexpr const char* kAddedUserColumns[][2] = {
    {"mail_token", "TEXT NOT NULL DEFAULT ''"},
    {"mail_attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"mail_next_at", "INTEGER NOT NULL DEFAULT 0"},
};
constexpr const char* kPostColumns =
    "id, user_id, pseudo, avatar_svg, content, likes, dislikes, created_at";
constexpr const char* kCommentColumns =
    "id, post_id, user_id, pseudo, avatar_svg, content, created_at";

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

// One prepared statement; parameters are bound in order.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(const std::string& v) {
    if (ok()) sqlite3_bind_text(stmt_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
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
  bool Failed() const { return rc_ != SQLITE_ROW && rc_ != SQLITE_DONE && rc_ != SQLITE_OK; }
  Error Failure() const {
    std::string message = sqlite3_errmsg(db_);
    if ((rc_ & 0xff) == SQLITE_CONSTRAINT) return Error(DuplicateKeyText(message));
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
  ObjectId Id(int col) const {
    ObjectId id;
    ObjectId::FromHex(Text(col), id);
    return id;
  }
  Time At(int col) const { return Time(std::chrono::milliseconds(Int(col))); }

 private:
  bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
  int n_ = 0;
};

User ReadUser(const Stmt& s) {
  User u;
  u.ID = s.Id(0);
  u.Email = s.Text(1);
  u.PasswordHash = s.Text(2);
  u.Pseudo = s.Text(3);
  u.Address = s.Text(4);
  u.PubKey = s.Text(5);
  u.Avatar = {s.Text(6), s.Text(7), s.Text(8), s.Text(9), s.Text(10), s.Text(11), s.Text(12)};
  u.Verified = s.Int(13) != 0;
  u.VerifyToken = s.Text(14);
  u.IsScammer = s.Int(15) != 0;
  u.CreatedAt = s.At(16);
  u.UpdatedAt = s.At(17);
  u.MailToken = s.Text(18);
  u.MailAttempts = s.Int(19);
  u.MailNextAt = s.At(20);
  return u;
}

Post ReadPost(const Stmt& s) {
  Post p;
  p.ID = s.Id(0);
  p.UserID = s.Id(1);
  p.Pseudo = s.Text(2);
  p.AvatarSVG = s.Text(3);
  p.Content = s.Text(4);
  p.Likes = s.Int(5);
  p.Dislikes = s.Int(6);
  p.CreatedAt = s.At(7);
  return p;
}

Comment ReadComment(const Stmt& s) {
  Comment c;
  c.ID = s.Id(0);
  c.PostID = s.Id(1);
  c.UserID = s.Id(2);
  c.Pseudo = s.Text(3);
  c.AvatarSVG = s.Text(4);
  c.Content = s.Text(5);
  c.CreatedAt = s.At(6);
  return c;
}

class SqliteStore : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override { Disconnect(); }

  void Disconnect() override {
    std::lock_guard lock(mu_);
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  Status CreateUser(User& u) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    u.ID = ObjectId::Generate();
    u.CreatedAt = NowMillis();
    u.UpdatedAt = NowMillis();
    Stmt s(db_, std::string("INSERT INTO users (") + kUserColumns +
                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const AvatarConfig& a = u.Avatar;
    s.Bind(u.ID).Bind(u.Email).Bind(u.PasswordHash).Bind(u.Pseudo).Bind(u.Address).Bind(u.PubKey);
    s.Bind(a.Shape).Bind(a.BodyColor).Bind(a.BgColor).Bind(a.Expression).Bind(a.Eyes);
    s.Bind(a.Mouth).Bind(a.Accessory).Bind(u.Verified).Bind(u.VerifyToken).Bind(u.IsScammer);
    s.Bind(u.CreatedAt).Bind(u.UpdatedAt).Bind(u.MailToken).Bind(u.MailAttempts).Bind(u.MailNextAt);
    Status st = s.Run();
    UsersChanged();  // after the write, so no reader caches the old state under the new version
    return st;
  }

  Result<User> GetUserByEmail(const std::string& email) override { return UserBy("email", email); }
  Result<User> GetUserByPseudo(const std::string& pseudo) override {
    return UserBy("pseudo", pseudo);
  }
  Result<User> GetUserByAddress(const std::string& address) override {
    return UserBy("address", address);
  }
  Result<User> GetUserByPseudoAnyCase(const std::string& pseudo) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    Stmt s(db_, std::string("SELECT ") + kUserColumns +
                    " FROM users WHERE pseudo = ? COLLATE NOCASE ORDER BY rowid LIMIT 2");
    if (!s.Bind(pseudo).Next()) {
      if (s.Failed()) return s.Failure();
      return Error(kNoDocument);
    }
    User u = ReadUser(s);
    if (s.Next()) return Error(kNoDocument);  // ambiguous
    return u;
  }
  Result<User> GetUserByVerifyToken(const std::string& token) override {
    return UserBy("verify_token", token);
  }
  Result<User> GetUserByID(const ObjectId& id) override { return UserBy("id", id.Hex()); }

  Status VerifyUser(const ObjectId& id) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    Stmt s(db_, "UPDATE users SET verified = 1, verify_token = '', updated_at = ? WHERE id = ?");
    return s.Bind(NowMillis()).Bind(id).Run();
  }

  Result<User> VerifyUserByToken(const std::string& token, Time createdAfter) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    Stmt s(db_, std::string("UPDATE users SET verified = 1, verify_token = '', mail_token = '', "
                            "updated_at = ? WHERE verify_token = ? AND verified = 0 AND "
                            "created_at > ? RETURNING ") +
                    kUserColumns);
    if (s.Bind(NowMillis()).Bind(token).Bind(createdAfter).Next()) {
      User u = ReadUser(s);
      s.Next();  // the statement ends, and its change is committed, here
      if (s.Failed()) return s.Failure();
      return u;
    }
    if (s.Failed()) return s.Failure();
    return Error(kNoDocument);
  }

  Status ReplaceUnverifiedUser(User& u) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    u.CreatedAt = NowMillis();
    u.UpdatedAt = NowMillis();
    Stmt s(db_,
           "UPDATE users SET email = ?, password_hash = ?, pseudo = ?, address = ?, pub_key = ?, "
           "shape = ?, body_color = ?, bg_color = ?, expression = ?, eyes = ?, mouth = ?, "
           "accessory = ?, verified = ?, verify_token = ?, is_scammer = ?, created_at = ?, "
           "updated_at = ?, mail_token = ?, mail_attempts = ?, mail_next_at = ? "
           "WHERE id = ? AND verified = 0");
    const AvatarConfig& a = u.Avatar;
    s.Bind(u.Email).Bind(u.PasswordHash).Bind(u.Pseudo).Bind(u.Address).Bind(u.PubKey);
    s.Bind(a.Shape).Bind(a.BodyColor).Bind(a.BgColor).Bind(a.Expression).Bind(a.Eyes);
    s.Bind(a.Mouth).Bind(a.Accessory).Bind(u.Verified).Bind(u.VerifyToken).Bind(u.IsScammer);
    s.Bind(u.CreatedAt).Bind(u.UpdatedAt).Bind(u.MailToken).Bind(u.MailAttempts).Bind(u.MailNextAt);
    s.Bind(u.ID);
    Status st = s.Run();
    if (st.ok() && s.Changes() == 0) st = Error(kNoDocument);
    UsersChanged();
    return st;
  }

  Result<std::vector<User>> GetPendingMails(Time due, int64_t limit) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    Stmt s(db_, std::string("SELECT ") + kUserColumns +
                    " FROM users WHERE mail_token != '' AND mail_next_at <= ? "
                    "ORDER BY created_at LIMIT ?");
    s.Bind(due).Bind(limit);
    std::vector<User> out;
    while (s.Next()) out.push_back(ReadUser(s));
    if (s.Failed()) return s.Failure();
    return out;
  }

  Status RecordMailAttempt(const ObjectId& id, const std::string& mailToken, bool done,
                           int64_t attempts, Time next) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    if (done) {
      Stmt s(db_, "UPDATE users SET mail_token = '' WHERE id = ? AND mail_token = ?");
      return s.Bind(id).Bind(mailToken).Run();
    }
    Stmt s(db_, "UPDATE users SET mail_attempts = ?, mail_next_at = ? "
                "WHERE id = ? AND mail_token = ?");
    return s.Bind(attempts).Bind(next).Bind(id).Bind(mailToken).Run();
  }

  Status SetPasswordHash(const ObjectId& id, const std::string& hash) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    Stmt s(db_, "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?");
    return s.Bind(hash).Bind(NowMillis()).Bind(id).Run();
  }

  bool PseudoExists(const std::string& pseudo) override { return Exists("pseudo", pseudo); }
  bool EmailExists(const std::string& email) override { return Exists("email", email); }

  Status CreatePost(Post& p) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    p.ID = ObjectId::Generate();
    p.CreatedAt = NowMillis();
    p.Likes = p.Dislikes = 0;
    Stmt s(db_, std::string("INSERT INTO posts (") + kPostColumns +
                    ") VALUES (?, ?, ?, ?, ?, 0, 0, ?)");
    return s.Bind(p.ID).Bind(p.UserID).Bind(p.Pseudo).Bind(p.AvatarSVG).Bind(p.Content)
        .Bind(p.CreatedAt)
        .Run();
  }

  Result<std::vector<Post>> GetPosts(int64_t limit, const ObjectId& userID) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    Stmt s(db_, std::string("SELECT ") + kPostColumns +
                    " FROM posts ORDER BY created_at DESC, id DESC LIMIT ?");
    s.Bind(limit > 0 ? limit : int64_t{-1});
    std::vector<Post> posts;
    while (s.Next()) posts.push_back(ReadPost(s));
    if (posts.empty() && s.Failed()) return s.Failure();
    if (userID.IsZero()) return posts;
    for (Post& p : posts) {
      Stmt r(db_,
             "SELECT reaction_type FROM reactions WHERE user_id = ? AND target_id = ? AND "
             "target_type = 'post'");
      if (r.Bind(userID).Bind(p.ID).Next()) p.UserReaction = r.Text(0);
    }
    return posts;
  }

  Result<ToggleResult> TogglePostReaction(const ObjectId& postID, const ObjectId& userID,
                                          const std::string& reaction) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    Stmt find(db_,
              "SELECT id, reaction_type FROM reactions WHERE user_id = ? AND target_id = ? AND "
              "target_type = 'post'");
    bool found = find.Bind(userID).Bind(postID).Next();
    const bool like = reaction == "like";
    int64_t likes = 0, dislikes = 0;
    std::string active;
    // As with the other backend, the record change is not checked: the counters follow.
    if (!found) {
      Stmt(db_,
           "INSERT INTO reactions (id, user_id, target_id, target_type, reaction_type, "
           "created_at) VALUES (?, ?, ?, 'post', ?, ?)")
          .Bind(ObjectId::Generate())
          .Bind(userID)
          .Bind(postID)
          .Bind(reaction)
          .Bind(NowMillis())
          .Run();
      (like ? likes : dislikes) = 1;
      active = reaction;
    } else if (find.Text(1) == reaction) {
      Stmt(db_, "DELETE FROM reactions WHERE id = ?").Bind(find.Text(0)).Run();
      (like ? likes : dislikes) = -1;
    } else {
      Stmt(db_, "UPDATE reactions SET reaction_type = ? WHERE id = ?")
          .Bind(reaction)
          .Bind(find.Text(0))
          .Run();
      likes = like ? 1 : -1;
      dislikes = -likes;
      active = reaction;
    }
    Stmt update(db_, std::string("UPDATE posts SET likes = likes + ?, dislikes = dislikes + ? "
                                 "WHERE id = ? RETURNING ") +
                         kPostColumns);
    if (!update.Bind(likes).Bind(dislikes).Bind(postID).Next()) {
      if (update.Failed()) return update.Failure();
      return Error(kNoDocument);
    }
    ToggleResult out{ReadPost(update), active};
    out.post.UserReaction = active;
    return out;
  }

  Status DeletePost(const ObjectId& postID, const ObjectId& userID) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    Stmt del(db_, "DELETE FROM posts WHERE id = ? AND user_id = ?");
    if (Status st = del.Bind(postID).Bind(userID).Run(); !st.ok()) return st;
    if (del.Changes() == 0) return Error(kPostNotOwned);
    Stmt(db_, "DELETE FROM comments WHERE post_id = ?").Bind(postID).Run();
    Stmt(db_, "DELETE FROM reactions WHERE target_id = ? AND target_type = 'post'")
        .Bind(postID)
        .Run();
    return Status::Ok();
  }

  Status AddComment(Comment& c) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    c.ID = ObjectId::Generate();
    c.CreatedAt = NowMillis();
    Stmt s(db_, std::string("INSERT INTO comments (") + kCommentColumns +
                    ") VALUES (?, ?, ?, ?, ?, ?, ?)");
    return s.Bind(c.ID).Bind(c.PostID).Bind(c.UserID).Bind(c.Pseudo).Bind(c.AvatarSVG)
        .Bind(c.Content)
        .Bind(c.CreatedAt)
        .Run();
  }

  Result<std::vector<Comment>> GetComments(const ObjectId& postID) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    Stmt s(db_, std::string("SELECT ") + kCommentColumns +
                    " FROM comments WHERE post_id = ? ORDER BY created_at, id");
    s.Bind(postID);
    std::vector<Comment> comments;
    while (s.Next()) comments.push_back(ReadComment(s));
    if (comments.empty() && s.Failed()) return s.Failure();
    return comments;
  }

  Status DeleteComment(const ObjectId& commentID, const ObjectId& userID) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    Stmt del(db_, "DELETE FROM comments WHERE id = ? AND user_id = ?");
    if (Status st = del.Bind(commentID).Bind(userID).Run(); !st.ok()) return st;
    if (del.Changes() == 0) return Error(kCommentNotOwned);
    return Status::Ok();
  }

  Result<ArticleReaction> UpsertArticleReaction(const std::string& articleURL,
                                                const std::string& reaction) override {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    const int64_t like = reaction == "like" ? 1 : 0;
    Stmt s(db_,
           "INSERT INTO article_reactions (id, article_url, likes, dislikes) VALUES (?, ?, ?, ?) "
           "ON CONFLICT (article_url) DO UPDATE SET likes = likes + excluded.likes, "
           "dislikes = dislikes + excluded.dislikes RETURNING id, article_url, likes, dislikes");
    if (!s.Bind(ObjectId::Generate()).Bind(articleURL).Bind(like).Bind(1 - like).Next()) {
      return s.Failed() ? s.Failure() : Error(kNoDocument);
    }
    return ArticleReaction{s.Id(0), s.Text(1), s.Int(2), s.Int(3)};
  }

 private:
  // `column` is one of this file's literals, never caller text.
  Result<User> UserBy(const char* column, const std::string& value) {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return Error(kNoStore);
    Stmt s(db_, std::string("SELECT ") + kUserColumns + " FROM users WHERE " + column +
                    " = ? ORDER BY rowid LIMIT 1");
    if (s.Bind(value).Next()) return ReadUser(s);
    if (s.Failed()) return s.Failure();
    return Error(kNoDocument);
  }

  bool Exists(const char* column, const std::string& value) {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return false;
    Stmt s(db_, std::string("SELECT COUNT(*) FROM users WHERE ") + column + " = ?");
    return s.Bind(value).Next() && s.Int(0) > 0;
  }

  // One connection: SQLite writes one at a time anyway, and the operations are short.
  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace

Result<std::shared_ptr<Store>> OpenSqliteStore(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return e;
  }
  // Another process on the same file (a second explorer) waits instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    Error e(message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    sqlite3_close_v2(db);
    return e;
  }
  for (const auto& [column, type] : kAddedUserColumns) {
    Stmt has(db, std::string("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = '") +
                     column + "'");
    if (has.Next() && has.Int(0) > 0) continue;
    std::string alter = std::string("ALTER TABLE users ADD COLUMN ") + column + " " + type;
    if (sqlite3_exec(db, alter.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      Error e(message ? message : sqlite3_errmsg(db));
      sqlite3_free(message);
      sqlite3_close_v2(db);
      return e;
    }
  }
  return std::shared_ptr<Store>(std::make_shared<SqliteStore>(db));
}

}  // namespace brv
