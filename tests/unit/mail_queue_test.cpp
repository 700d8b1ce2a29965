// The verification mails kept with the accounts: sent from that record, a failure postponed with
// its count, every pending mail sent at once when a queue starts (a restart), an expired one
// dropped.
#include "explorer/accounts/mail_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "db/store.h"
#include "tests/unit/test_util.h"

namespace brv {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A relay stand-in that records each attempt and fails while `up` is false.
struct Relay {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> tried;
  bool up = false;

  MailQueue::Sender sender() {
    return [this](const std::string&, const std::string&, const std::string& token) -> Status {
      std::lock_guard lock(mu);
      tried.push_back(token);
      cv.notify_all();
      if (!up) return Error("erreur connexion SMTP: refusée");
      return Status::Ok();
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return tried.size();
  }
};

// Waits (at most 20 s) until `done` holds; false when it never did.
template <typename F>
bool WaitFor(F done) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class MailQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenSqliteStore("store.db");
    ASSERT_TRUE(opened.ok()) << opened.message();
    SetStore(opened.value());
  }
  void TearDown() override { SetStore(nullptr); }

  User Pending(const std::string& token) {
    User u;
    u.Email = token + "@exemple.fr";
    u.Pseudo = token;
    u.MailToken = token;
    u.MailNextAt = NowMillis();
    EXPECT_TRUE(GetStore()->CreateUser(u).ok());
    return u;
  }
  User Stored(const User& u) { return GetStore()->GetUserByID(u.ID).value(); }

  test::TempDir dir_;
};

TEST_F(MailQueueTest, FailedMailIsPostponedAndARestartSendsIt) {
  const User u = Pending("jeton");
  Relay relay;
  test::CaptureStdout out;
  const Time before = NowMillis();
  {
    MailQueue queue(relay.sender(), hours(24));
    ASSERT_TRUE(WaitFor([&] { return Stored(u).MailAttempts == 1; }));
  }
  const User failed = Stored(u);
  EXPECT_EQ(failed.MailToken, "jeton");
  EXPECT_GE(failed.MailNextAt, before + seconds(30));
  EXPECT_EQ(relay.count(), 1u);
  EXPECT_NE(out.Take().find("[Email] Erreur envoi vérification: erreur connexion SMTP: refusée\n"),
            std::string::npos);

  // The relay is back and the program starts again: the mail goes at once, delay or not.
  relay.up = true;
  {
    MailQueue queue(relay.sender(), hours(24));
    ASSERT_TRUE(WaitFor([&] { return Stored(u).MailToken.empty(); }));
  }
  EXPECT_EQ(relay.tried, (std::vector<std::string>{"jeton", "jeton"}));
  EXPECT_FALSE(Stored(u).Verified);
}

TEST_F(MailQueueTest, NewMailGoesWhenWokenAndAnExpiredOneIsDropped) {
  Relay relay;
  relay.up = true;
  test::CaptureStdout out;
  {
    MailQueue queue(relay.sender(), hours(24));
    const User fresh = Pending("nouveau");
    queue.Wake();
    ASSERT_TRUE(WaitFor([&] { return Stored(fresh).MailToken.empty(); }));
  }
  {
    MailQueue queue(relay.sender(), std::chrono::milliseconds(-1));  // every link has expired
    const User old = Pending("vieux");
    queue.Wake();
    ASSERT_TRUE(WaitFor([&] { return Stored(old).MailToken.empty(); }));
  }
  EXPECT_EQ(relay.tried, std::vector<std::string>{"nouveau"});
  EXPECT_NE(out.Take().find("[Email] Envoi abandonné, lien de vérification expiré : vieux@exemple.fr"),
            std::string::npos);
}

}  // namespace
}  // namespace brv
