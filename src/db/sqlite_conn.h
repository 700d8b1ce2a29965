// Connections, prepared statements and transactions of the embedded store. Internal to db/.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "common/status.h"
#include "db/sqlite_codec.h"

namespace brv::sqlite {

// One connection and the statements prepared on it, kept until it closes. Used by one thread at
// a time.
class Conn {
 public:
  // Opens (creating) the file; another process on it makes a write wait up to 5 s.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Status Exec(const std::string& sql);

  // The statement for `sql`, prepared on first use; null with `rc` set when it cannot be.
  sqlite3_stmt* Prepared(const std::string& sql, int& rc);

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
  // The failure as an error; a unique index's violation as MongoDB's duplicate-key conflict.
  Error Failure() const;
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
  explicit Transaction(Conn& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const Status& Begun() const { return begun_; }
  Status Commit();

 private:
  Conn& conn_;
  Status begun_;
  bool done_ = false;
};

}  // namespace brv::sqlite
