#include "db/mongo_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "common/env.h"
#include "common/output.h"
#include "db/mongo_codec.h"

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

namespace brv::mongo {
namespace {

struct FamOptsDeleter {
  void operator()(mongoc_find_and_modify_opts_t* o) const {
    mongoc_find_and_modify_opts_destroy(o);
  }
};

// The driver's own log would write untagged debug lines to the console: only its errors get
// through, as one tagged line each.
void driverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_ERROR) return;
  PrintLine(std::string("[DB] ") + (domain ? domain : "mongoc") + ": " + (message ? message : ""));
}

}  // namespace

std::string DatabaseName() { return GetEnv("MONGODB_DB", "brimvale"); }

CollectionPtr Collection(const Lease& lease, const char* name) {
  return CollectionPtr(mongoc_client_get_collection(lease.client(), DatabaseName().c_str(), name));
}

Error DriverError(const bson_error_t& e) {
  return Error(e.message, e.code == 11000 ? ErrorKind::Conflict : ErrorKind::Io);
}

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

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(driverLog, nullptr);
    mongoc_init();
  });
}

void SetDefaultTimeout(mongoc_uri_t* uri, const char* option, int32_t ms) {
  if (!mongoc_uri_has_option(uri, option)) mongoc_uri_set_option_as_int32(uri, option, ms);
}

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

}  // namespace brv::mongo
