// Records as SQLite columns and the embedded store's schema, from the record descriptions.
// Internal to db/.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "db/fields.h"

namespace brv::sqlite {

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

// ALTER statements adding the columns an older file of the table may lack. On a current file
// each fails with "duplicate column name".
template <typename R>
std::vector<std::string> LaterColumns() {
  std::vector<std::string> out;
  R r;
  ForEachColumn<R>(r, [&](const auto& f, auto& v) {
    using V = std::decay_t<decltype(v)>;
    if (!f.Has(fields::kAddedLater)) return;
    const std::string table = fields::Record<R>::kTable;
    out.push_back("ALTER TABLE " + table + " ADD COLUMN " + f.name + " " + ColumnType<V>(f));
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

// Every table and index, WAL journal first. Unique indexes carry MongoDB's default names, which
// the duplicate-key errors repeat.
std::string Schema();

// "UNIQUE constraint failed: users.email" (SQLite) -> MongoDB's duplicate-key text for the
// index of the same name ("users" / "email_1").
std::string DuplicateKeyText(const std::string& sqlite_message);

}  // namespace brv::sqlite
