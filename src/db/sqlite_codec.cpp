/*
 * Builds the SQL script that sets up the embedded store and rewrites SQLite's uniqueness errors in
 * MongoDB's wording. The two are tied by index names: the error text is rebuilt from column names,
 * so it matches the schema only while each unique index is named after its columns in order.
 */
#include "db/sqlite_codec.h"

namespace brv::sqlite {

// Each table precedes its indexes, which need it to exist. IF NOT EXISTS lets the script run again
// on a filled file, but adds no columns to an existing table; LaterColumns supplies those
// statements.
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

std::string DuplicateKeyText(const std::string& sqlite_message) {
  const std::string marker = "constraint failed: ";
  auto pos = sqlite_message.find(marker);
  if (pos == std::string::npos) return "E11000 duplicate key error";
  std::string rest = sqlite_message.substr(pos + marker.size());
  std::string table, index;
  size_t start = 0;
  // One "table.column" per pass: "reactions.user_id, reactions.target_id" gives user_id_1, then
  // user_id_1_target_id_1.
  while (start < rest.size()) {
    size_t end = rest.find(", ", start);
    std::string column = rest.substr(start, end == std::string::npos ? end : end - start);
    size_t dot = column.find('.');
    table = column.substr(0, dot);
    std::string field = column.substr(dot + 1);
    // MongoDB calls the key `_id` and its index `_id_`, without the 1.
    if (field == "id") field = "_id";
    index += (index.empty() ? "" : "_") + field + (field == "_id" ? "_" : "_1");
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return "E11000 duplicate key error collection: " + table + " index: " + index;
}

}  // namespace brv::sqlite
