#include "db/sqlite_conn.h"

namespace brv::sqlite {
namespace {

Error OpenError(sqlite3* db, int rc) {
  return Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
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

Conn::~Conn() {
  for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Status Conn::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  Error e(message != nullptr ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return e;
}

sqlite3_stmt* Conn::Prepared(const std::string& sql, int& rc) {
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

Error Stmt::Failure() const {
  std::string message = sqlite3_errmsg(db_);
  if ((rc_ & 0xff) == SQLITE_CONSTRAINT && message.find("UNIQUE") != std::string::npos) {
    return Error(DuplicateKeyText(message), ErrorKind::Conflict);
  }
  return Error(message);
}

Transaction::Transaction(Conn& conn) : conn_(conn) {
  begun_ = Stmt(conn_, "BEGIN IMMEDIATE").Run();
}

Transaction::~Transaction() {
  // A failed rollback leaves nothing to undo: SQLite has already ended the transaction.
  if (begun_.ok() && !done_) (void)Stmt(conn_, "ROLLBACK").Run();
}

Status Transaction::Commit() {
  done_ = true;
  Status st = Stmt(conn_, "COMMIT").Run();
  if (!st.ok()) (void)Stmt(conn_, "ROLLBACK").Run();  // as above
  return st;
}

}  // namespace brv::sqlite
