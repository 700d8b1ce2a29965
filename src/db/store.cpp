#include "db/store.h"

#include <mutex>

#include "common/env.h"
#include "common/output.h"

namespace brv {
namespace {

// Stands in when no store is open, so callers get an error instead of a null pointer.
class NoStore : public Store {
 public:
  Status CreateUser(User&) override { return Fail(); }
  Result<User> GetUserByEmail(const std::string&) override { return Fail(); }
  Result<User> GetUserByPseudo(const std::string&) override { return Fail(); }
  Result<User> GetUserByAddress(const std::string&) override { return Fail(); }
  Result<User> GetUserByVerifyToken(const std::string&) override { return Fail(); }
  Result<User> GetUserByID(const ObjectId&) override { return Fail(); }
  Result<User> GetUserByPseudoAnyCase(const std::string&) override { return Fail(); }
  Status VerifyUser(const ObjectId&) override { return Fail(); }
  Result<User> VerifyUserByToken(const std::string&, Time) override { return Fail(); }
  Status ReplaceUnverifiedUser(User&) override { return Fail(); }
  Result<std::vector<User>> GetPendingMails(Time, int64_t) override { return Fail(); }
  Status RecordMailAttempt(const ObjectId&, const std::string&, bool, int64_t, Time) override {
    return Fail();
  }
  Status SetPasswordHash(const ObjectId&, const std::string&) override { return Fail(); }
  // A bool has no room for an error, so with no store a name or address reads as free; the insert
  // that follows is what fails.
  bool PseudoExists(const std::string&) override { return false; }
  bool EmailExists(const std::string&) override { return false; }
  Status CreatePost(Post&) override { return Fail(); }
  Result<std::vector<Post>> GetPosts(int64_t, const ObjectId&) override { return Fail(); }
  Result<ToggleResult> TogglePostReaction(const ObjectId&, const ObjectId&,
                                          const std::string&) override {
    return Fail();
  }
  Status DeletePost(const ObjectId&, const ObjectId&) override { return Fail(); }
  Status AddComment(Comment&) override { return Fail(); }
  Result<std::vector<Comment>> GetComments(const ObjectId&, int64_t) override { return Fail(); }
  Status DeleteComment(const ObjectId&, const ObjectId&) override { return Fail(); }
  Result<ArticleReaction> UpsertArticleReaction(const std::string&,
                                                const std::string&) override {
    return Fail();
  }

 private:
  static Error Fail() { return Error(kNoStore); }
};

std::mutex g_mu;
// Returns a reference to the shared slot, so it may be used only while g_mu is held.
std::shared_ptr<Store>& Current() {
  static std::shared_ptr<Store> current = std::make_shared<NoStore>();
  return current;
}

}  // namespace

std::shared_ptr<Store> GetStore() {
  // The lock covers just the copying of the pointer; operations on the store run outside it.
  std::lock_guard lock(g_mu);
  return Current();
}

void SetStore(std::shared_ptr<Store> store) {
  std::lock_guard lock(g_mu);
  Current() = store ? std::move(store) : std::make_shared<NoStore>();
}

Status ConnectStore() {
  if (!GetEnv("MONGODB_URI").empty()) {
    std::shared_ptr<Store> store;
    Status st = Connect(store);
    // A store can arrive together with an error, when the client exists but the ping failed. It is
    // installed all the same, and the caller still gets the error.
    if (store) SetStore(store);
    return st;
  }
  auto opened = OpenSqliteStore(kSqliteFile);
  if (!opened.ok()) {
    PrintLine(std::string("[DB] Base locale indisponible (") + kSqliteFile + "): " +
              opened.message());
    // The failure has been printed, so the program goes on with the failing store and the caller
    // sees Ok.
    SetStore(nullptr);
    return Status::Ok();
  }
  SetStore(opened.value());
  PrintLine(std::string("[DB] MONGODB_URI non défini : base locale SQLite ") + kSqliteFile);
  return Status::Ok();
}

void DisconnectStore() {
  // The order matters: keep the old store, replace it, then close it. New callers already get the
  // failing store while Disconnect waits for a write in progress, and that wait happens without
  // g_mu.
  std::shared_ptr<Store> store = GetStore();
  SetStore(nullptr);
  store->Disconnect();
}

}  // namespace brv
