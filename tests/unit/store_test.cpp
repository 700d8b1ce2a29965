// One behavioural suite for both store backends: the embedded SQLite file and MongoDB (the real
// C driver against the wire-protocol test server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "db/store.h"
#include "tests/unit/mongo_test_server.h"
#include "tests/unit/test_util.h"

namespace brv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Most cases speak to a backend through the Store interface alone, so one set of expectations
// holds for both. The later ones go beneath it: raw SQLite connections plant old tables or failing
// triggers, and a raw driver client plants documents. The connection settings are environment
// variables shared by the whole process, so EnvGuard objects put them back, and tests on the
// shared server keep apart by database name. The sample builders leave ids and times unset; the
// store's create calls fill them in through their reference argument, and later checks rely on
// those values.
void QuietDriver() {
  mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
}

// One server for the whole test program, started on first use; each test gets its own database.
class SharedServerEnv : public ::testing::Environment {
 public:
  test::MongoTestServer& Get() {
    // A failed start leaves started_ false, so the next caller tries again. Callers check that
    // port() is above zero before using the server.
    if (!started_) started_ = server_.Start();
    return server_;
  }
  // Runs once after all tests, even when no test asked for the server, so Stop has to accept one
  // that was not started.
  void TearDown() override { server_.Stop(); }

 private:
  test::MongoTestServer server_;
  bool started_ = false;
};
// Registered during static initialisation, before the tests run. GoogleTest owns the environment
// and deletes it, so this pointer must not be deleted here.
auto* const g_server_env =
    static_cast<SharedServerEnv*>(::testing::AddGlobalTestEnvironment(new SharedServerEnv));

test::MongoTestServer& SharedServer() { return g_server_env->Get(); }

// Remembers one environment variable when constructed and restores it when destroyed, so it must
// be created before the test changes the variable.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = getenv(name);
    // Copied, because a later setenv may invalidate the pointer getenv returned.
    if (v != nullptr) old_ = v;
    // Separates a variable set to an empty value, which is set again, from one that did not exist,
    // which is removed.
    had_ = v != nullptr;
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the string literals passed here
  // do.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

enum class Backend { kSqlite, kMongo };

User SampleUser(const std::string& n) {
  User u;
  u.Email = n + "@exemple.fr";
  u.PasswordHash = "hash-" + n;
  u.Pseudo = "Pseudo" + n;
  u.Address = "BRV" + std::string(32, 'a');
  u.PubKey = "04" + n;
  // Filled by position: shape, body colour, background colour, expression, eyes, mouth, accessory.
  u.Avatar = {"circle", "#112233", "#445566", "neutre", "gros", "sourire", "couronne"};
  u.VerifyToken = std::string(63, 'f') + n.substr(0, 1);
  return u;
}

Post SamplePost(const ObjectId& author, const std::string& content) {
  Post p;
  p.UserID = author;
  p.Pseudo = "auteur";
  p.AvatarSVG = "<svg/>";
  p.Content = content;
  return p;
}

Comment SampleComment(const ObjectId& post, const ObjectId& author, const std::string& content) {
  Comment c;
  c.PostID = post;
  c.UserID = author;
  c.Pseudo = "w";
  c.AvatarSVG = "<svg/>";
  c.Content = content;
  return c;
}

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kSqlite) {
      // The directory comes first because the store is opened by a bare file name.
      dir_ = std::make_unique<test::TempDir>();
      auto opened = OpenSqliteStore("store.db");
      ASSERT_TRUE(opened.ok()) << opened.message();
      store_ = opened.value();
      return;
    }
    QuietDriver();
    ASSERT_GT(SharedServer().port(), 0);
    // Static, so it keeps counting from one test to the next: the first Mongo test uses database
    // t1, the next t2, and none sees another's records.
    static int db_counter = 0;
    // Connect takes no address, so both variables must be in place before it. They must also stay
    // for the whole test, since the database name is read again at each call; the guards restore
    // them only when the fixture is destroyed.
    setenv("MONGODB_URI", SharedServer().uri().c_str(), 1);
    setenv("MONGODB_DB", ("t" + std::to_string(++db_counter)).c_str(), 1);
    test::CaptureStdout out;
    Status st = Connect(store_);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(out.Take(), "[DB] Connecté à MongoDB Atlas\n");
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there may be no store yet.
    if (store_) store_->Disconnect();
  }

  // Returns the user as CreateUser left it, with its id and times. The check is an EXPECT because
  // GoogleTest's ASSERT macros cannot be used in a function that returns a value.
  User MustCreateUser(const std::string& n) {
    User u = SampleUser(n);
    Status st = store_->CreateUser(u);
    EXPECT_TRUE(st.ok()) << st.message();
    return u;
  }
  Post MustCreatePost(const ObjectId& author, const std::string& content) {
    Post p = SamplePost(author, content);
    Status st = store_->CreatePost(p);
    EXPECT_TRUE(st.ok()) << st.message();
    return p;
  }

  // Members are destroyed in reverse order: the store is released first, then its directory, and
  // the environment is restored last.
  EnvGuard uri_guard_{"MONGODB_URI"};
  EnvGuard db_guard_{"MONGODB_DB"};
  std::unique_ptr<test::TempDir> dir_;
  std::shared_ptr<Store> store_;
};

// Leaves out the mail fields (token, attempts, next time); tests that need them check them
// separately.
void ExpectSameUser(const User& got, const User& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Email, want.Email);
  EXPECT_EQ(got.PasswordHash, want.PasswordHash);
  EXPECT_EQ(got.Pseudo, want.Pseudo);
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.PubKey, want.PubKey);
  EXPECT_EQ(got.Avatar, want.Avatar);
  EXPECT_EQ(got.Verified, want.Verified);
  EXPECT_EQ(got.VerifyToken, want.VerifyToken);
  EXPECT_EQ(got.IsScammer, want.IsScammer);
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.UpdatedAt, want.UpdatedAt);
}

TEST_P(StoreTest, CreatedUserIsFoundByEachKeyExactly) {
  // Times have millisecond resolution, so creation can fall in the same millisecond as this
  // reading. That is why the checks below accept equality.
  const Time before = NowMillis();
  User u = MustCreateUser("1");
  EXPECT_FALSE(u.ID.IsZero());
  EXPECT_GE(u.CreatedAt, before);
  EXPECT_GE(u.UpdatedAt, u.CreatedAt);

  const std::pair<const char*, Result<User>> lookups[] = {
      {"email", store_->GetUserByEmail(u.Email)},
      {"pseudo", store_->GetUserByPseudo(u.Pseudo)},
      {"address", store_->GetUserByAddress(u.Address)},
      {"token", store_->GetUserByVerifyToken(u.VerifyToken)},
      {"id", store_->GetUserByID(u.ID)},
  };
  for (const auto& [key, found] : lookups) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(found.ok()) << found.message();
    ExpectSameUser(found.value(), u);
  }

  // The store never normalises: another letter case or a blank is another key.
  const Result<User> misses[] = {
      store_->GetUserByEmail("1@EXEMPLE.fr"), store_->GetUserByEmail(" 1@exemple.fr"),
      store_->GetUserByPseudo("pseudo1"),     store_->GetUserByID(ObjectId::Generate()),
      store_->GetUserByVerifyToken(""),
  };
  for (const auto& miss : misses) {
    // A miss is an error with a fixed message and kind, not an empty user. That holds for an empty
    // token too, which matters because verified accounts store one.
    EXPECT_EQ(miss.message(), kNoDocument);
    EXPECT_TRUE(miss.error().Is(ErrorKind::NotFound));
  }
}

// The search's "@pseudo" in any letter case: one match only, and the pseudo is no pattern.
TEST_P(StoreTest, PseudoInAnyCaseFindsOnlyAnUnambiguousUser) {
  User dotted = SampleUser("1");
  // Read as a regular expression, A.b+ would match "A.bb", the dot standing for any character and
  // b+ for one or more b. Compared as text it matches just these four characters, in either case.
  dotted.Pseudo = "A.b+";
  ASSERT_TRUE(store_->CreateUser(dotted).ok());
  // These two differ only in letter case, so "twin" fits both and must find neither.
  User twin1 = SampleUser("2"), twin2 = SampleUser("3");
  twin1.Pseudo = "Twin";
  twin2.Pseudo = "tWIN";
  ASSERT_TRUE(store_->CreateUser(twin1).ok());
  ASSERT_TRUE(store_->CreateUser(twin2).ok());

  auto found = store_->GetUserByPseudoAnyCase("a.B+");
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found->Email, dotted.Email);
  for (const char* miss : {"axb+", "a.b", "A.bb", "twin", ""}) {
    EXPECT_EQ(store_->GetUserByPseudoAnyCase(miss).message(), kNoDocument) << miss;
  }
}

TEST_P(StoreTest, EmailAndPseudoAreUnique) {
  User first = MustCreateUser("1");

  User same_email = SampleUser("2");
  same_email.Email = first.Email;
  Status st = store_->CreateUser(same_email);
  ASSERT_FALSE(st.ok());
  // Both backends must word the clash as MongoDB does. The index name in the message is what tells
  // an email clash (email_1) from a pseudo clash (pseudo_1).
  EXPECT_THAT(st.message(), HasSubstr("E11000 duplicate key error collection: "));
  EXPECT_THAT(st.message(), HasSubstr("index: email_1"));
  EXPECT_TRUE(st.error().Is(ErrorKind::Conflict));

  User same_pseudo = SampleUser("3");
  same_pseudo.Pseudo = first.Pseudo;
  st = store_->CreateUser(same_pseudo);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("index: pseudo_1"));

  // Pseudos compare exactly: another letter case is another pseudo.
  User other_case = SampleUser("4");
  other_case.Pseudo = "PSEUDO1";
  EXPECT_TRUE(store_->CreateUser(other_case).ok());

  EXPECT_TRUE(store_->EmailExists(first.Email));
  EXPECT_FALSE(store_->EmailExists("2@exemple.fr"));
  EXPECT_TRUE(store_->PseudoExists("PSEUDO1"));
  // Pseudo1 and PSEUDO1 are both stored by now, and the all-lowercase form still counts as free.
  EXPECT_FALSE(store_->PseudoExists("pseudo1"));
  EXPECT_FALSE(store_->GetUserByEmail("2@exemple.fr").ok());
}

TEST_P(StoreTest, VerifyUserClearsTokenOnce) {
  User u = MustCreateUser("1");
  // Without a pause the update could land in the same millisecond as the creation, and the strict
  // comparison of UpdatedAt below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(store_->VerifyUser(u.ID).ok());

  auto got = store_->GetUserByID(u.ID);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_TRUE(got->Verified);
  EXPECT_EQ(got->VerifyToken, "");
  EXPECT_GT(got->UpdatedAt, u.UpdatedAt);
  EXPECT_EQ(got->CreatedAt, u.CreatedAt);
  EXPECT_FALSE(store_->GetUserByVerifyToken(u.VerifyToken).ok());

  // Verifying an unknown id is not reported as an error, unlike VerifyUserByToken, which answers
  // kNoDocument when nothing matches.
  EXPECT_TRUE(store_->VerifyUser(ObjectId::Generate()).ok());
}

TEST_P(StoreTest, OneOfParallelVerificationsOfOneTokenSucceeds) {
  User u = MustCreateUser("1");
  // A link older than its lifetime verifies nothing.
  EXPECT_EQ(store_->VerifyUserByToken(u.VerifyToken, NowMillis()).message(), kNoDocument);

  std::atomic<int> won{0};
  std::vector<std::thread> visits;
  for (int i = 0; i < 6; ++i) {
    visits.emplace_back([&] {
      // The second argument is the cutoff for the account's creation time. One hour before
      // creation keeps the link valid, so the six threads compete only for the token.
      auto got = store_->VerifyUserByToken(u.VerifyToken, u.CreatedAt - std::chrono::hours(1));
      if (got.ok()) {
        ++won;
        EXPECT_EQ(got->ID, u.ID);
        EXPECT_TRUE(got->Verified);
      } else {
        // Losers must see the ordinary "no document" answer, not a locking or write error. Finding
        // the token and clearing it therefore has to be one atomic step in the store.
        EXPECT_EQ(got.message(), kNoDocument);
      }
    });
  }
  for (auto& t : visits) t.join();
  EXPECT_EQ(won.load(), 1);
  auto stored = store_->GetUserByID(u.ID);
  ASSERT_TRUE(stored.ok()) << stored.message();
  EXPECT_TRUE(stored->Verified);
  EXPECT_EQ(stored->VerifyToken, "");
}

TEST_P(StoreTest, PendingMailsAreListedUntilSentAndKeepTheirAttempts) {
  const Time now = NowMillis();
  User pending = SampleUser("1");
  pending.MailToken = "jeton-1";
  // Due exactly at the time asked for below, so the test also shows that the time limit includes
  // its own bound.
  pending.MailNextAt = now;
  ASSERT_TRUE(store_->CreateUser(pending).ok());
  MustCreateUser("2");  // its mail went out

  auto due = store_->GetPendingMails(now, 10);
  ASSERT_TRUE(due.ok()) << due.message();
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].ID, pending.ID);
  EXPECT_EQ((*due)[0].MailToken, "jeton-1");

  // A failure postpones it; an outcome for another token (a newer registration) changes nothing.
  ASSERT_TRUE(store_->RecordMailAttempt(pending.ID, "jeton-1", false, 1, now + std::chrono::hours(1)).ok());
  ASSERT_TRUE(store_->RecordMailAttempt(pending.ID, "ancien", true, 0, now).ok());
  // The failed attempt moved the next try one hour on, so nothing is due at the present time.
  EXPECT_TRUE(store_->GetPendingMails(now, 10)->empty());
  auto later = store_->GetPendingMails(now + std::chrono::hours(2), 10);
  ASSERT_TRUE(later.ok() && later->size() == 1u);
  // Still one attempt and still the hour's delay: the success recorded under the token "ancien"
  // neither took the mail off the list nor set its attempts to 0.
  EXPECT_EQ((*later)[0].MailAttempts, 1);
  EXPECT_EQ((*later)[0].MailNextAt, now + std::chrono::hours(1));

  ASSERT_TRUE(store_->RecordMailAttempt(pending.ID, "jeton-1", true, 1, now).ok());
  // Asked for two hours ahead, so an empty list means the mail is done and not merely postponed.
  EXPECT_TRUE(store_->GetPendingMails(now + std::chrono::hours(2), 10)->empty());
}

TEST_P(StoreTest, OnlyAnUnverifiedAccountIsReplaced) {
  User first = MustCreateUser("1");
  // Keeps the replacement's creation time strictly later than the first one, as checked below.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  User again = SampleUser("2");
  again.Email = first.Email;
  // The replacement names the stored account by its id; the email stays the same while the pseudo
  // changes.
  again.ID = first.ID;
  again.MailToken = "jeton-2";
  Status st = store_->ReplaceUnverifiedUser(again);
  ASSERT_TRUE(st.ok()) << st.message();
  auto got = store_->GetUserByEmail(first.Email);
  ASSERT_TRUE(got.ok()) << got.message();
  // The comparison covers the times, so ReplaceUnverifiedUser has to write the new ones into its
  // argument as well as into the store.
  ExpectSameUser(*got, again);
  EXPECT_GT(got->CreatedAt, first.CreatedAt);
  EXPECT_EQ(got->MailToken, "jeton-2");
  // The replaced pseudo becomes free for someone else.
  EXPECT_FALSE(store_->PseudoExists(first.Pseudo));

  ASSERT_TRUE(store_->VerifyUser(first.ID).ok());
  // Once verified, the account no longer matches, so a second registration with the same email
  // cannot overwrite it.
  EXPECT_EQ(store_->ReplaceUnverifiedUser(again).message(), kNoDocument);
}

TEST_P(StoreTest, PostsComeNewestFirstWithTheReadersReactions) {
  // A zero id stands for a reader who is not logged in. An empty store gives an empty list, not an
  // error.
  auto empty = store_->GetPosts(50, ObjectId{});
  ASSERT_TRUE(empty.ok()) << empty.message();
  EXPECT_TRUE(empty->empty());

  const ObjectId author = ObjectId::Generate(), reader = ObjectId::Generate();
  // No pause separates the three posts, so they may share a creation millisecond, and newest first
  // must hold even then.
  Post a = MustCreatePost(author, "a");
  Post b = MustCreatePost(author, "b");
  Post c = MustCreatePost(author, "c");
  EXPECT_FALSE(a.ID.IsZero());
  EXPECT_EQ(a.Likes, 0);

  ASSERT_TRUE(store_->TogglePostReaction(b.ID, reader, "like").ok());
  ASSERT_TRUE(store_->TogglePostReaction(c.ID, reader, "dislike").ok());

  // The limit of 2 keeps the newest posts, c and b, and drops a. Counters show for everyone, but
  // an anonymous reader has no reaction of their own.
  auto anonymous = store_->GetPosts(2, ObjectId{});
  ASSERT_TRUE(anonymous.ok()) << anonymous.message();
  ASSERT_EQ(anonymous->size(), 2u);
  EXPECT_EQ((*anonymous)[0].Content, "c");
  EXPECT_EQ((*anonymous)[1].Content, "b");
  EXPECT_EQ((*anonymous)[1].Likes, 1);
  EXPECT_EQ((*anonymous)[1].UserReaction, "");

  auto mine = store_->GetPosts(50, reader);
  ASSERT_TRUE(mine.ok()) << mine.message();
  ASSERT_EQ(mine->size(), 3u);
  EXPECT_EQ((*mine)[0].UserReaction, "dislike");
  EXPECT_EQ((*mine)[1].UserReaction, "like");
  EXPECT_EQ((*mine)[2].UserReaction, "");
  EXPECT_EQ((*mine)[2].ID, a.ID);
  EXPECT_EQ((*mine)[2].CreatedAt, a.CreatedAt);
  EXPECT_EQ((*mine)[2].UserID, author);
}

TEST_P(StoreTest, ReactionClicksToggle) {
  const ObjectId author = ObjectId::Generate(), u1 = ObjectId::Generate(),
                 u2 = ObjectId::Generate();
  Post p = MustCreatePost(author, "p");
  // One click on the same post: the counters expected after it, and the reaction the clicking user
  // is left with.
  struct Click {
    ObjectId user;
    const char* reaction;
    int64_t likes, dislikes;
    const char* active;
  };
  // The rows build on one another, so their order matters. A repeated click withdraws the reaction
  // and the opposite one moves it: u1's like after a dislike turns 0/1 into 1/0. After u2 dislikes
  // (1/1), u1's dislike gives 0/2, and u2's second click takes one back, 0/1.
  const Click clicks[] = {
      {u1, "like", 1, 0, "like"},        {u1, "like", 0, 0, ""},
      {u1, "dislike", 0, 1, "dislike"},  {u1, "like", 1, 0, "like"},
      {u2, "dislike", 1, 1, "dislike"},  {u1, "dislike", 0, 2, "dislike"},
      {u2, "dislike", 0, 1, ""},
  };
  for (size_t i = 0; i < std::size(clicks); ++i) {
    const Click& c = clicks[i];
    SCOPED_TRACE(i);
    auto r = store_->TogglePostReaction(p.ID, c.user, c.reaction);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->post.ID, p.ID);
    EXPECT_EQ(r->post.Likes, c.likes);
    EXPECT_EQ(r->post.Dislikes, c.dislikes);
    EXPECT_EQ(r->activeReaction, c.active);
    EXPECT_EQ(r->post.UserReaction, c.active);
  }

  auto missing = store_->TogglePostReaction(ObjectId::Generate(), u1, "like");
  EXPECT_EQ(missing.message(), kNoDocument);
}

TEST_P(StoreTest, OnlyTheAuthorDeletesAPostWithItsComments) {
  const ObjectId author = ObjectId::Generate(), other = ObjectId::Generate();
  Post p = MustCreatePost(author, "p");
  Post kept = MustCreatePost(author, "kept");
  Comment c = SampleComment(p.ID, other, "c");
  ASSERT_TRUE(store_->AddComment(c).ok());
  // A comment on the other post shows that the deletion is limited to the deleted post's own
  // comments.
  Comment elsewhere = SampleComment(kept.ID, other, "e");
  ASSERT_TRUE(store_->AddComment(elsewhere).ok());
  ASSERT_TRUE(store_->TogglePostReaction(p.ID, other, "like").ok());

  // A refusal must leave everything in place, hence the count of both posts right after it.
  EXPECT_EQ(store_->DeletePost(p.ID, other).message(), kPostNotOwned);
  EXPECT_EQ(store_->GetPosts(10, ObjectId{})->size(), 2u);

  ASSERT_TRUE(store_->DeletePost(p.ID, author).ok());
  auto left = store_->GetPosts(10, other);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, kept.ID);
  EXPECT_TRUE(store_->GetComments(p.ID)->empty());
  EXPECT_EQ(store_->GetComments(kept.ID)->size(), 1u);
  // A post that is gone gives the same answer as one owned by somebody else, so the caller cannot
  // tell the two apart.
  EXPECT_EQ(store_->DeletePost(p.ID, author).message(), kPostNotOwned);
}

TEST_P(StoreTest, CommentsComeOldestFirstAndOnlyTheirAuthorDeletesThem) {
  // Two different people, so the test can show that owning the post gives no right to delete other
  // people's comments on it.
  const ObjectId post_author = ObjectId::Generate(), writer = ObjectId::Generate();
  Post p = MustCreatePost(post_author, "p");
  std::vector<Comment> written;
  for (const char* text : {"un", "deux", "trois"}) {
    Comment c = SampleComment(p.ID, writer, text);
    ASSERT_TRUE(store_->AddComment(c).ok());
    EXPECT_FALSE(c.ID.IsZero());
    // Copied only after AddComment, so the copy holds the id and time the store assigned.
    written.push_back(c);
  }
  auto got = store_->GetComments(p.ID);
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(got->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*got)[i].ID, written[i].ID);
    EXPECT_EQ((*got)[i].Content, written[i].Content);
    EXPECT_EQ((*got)[i].CreatedAt, written[i].CreatedAt);
    EXPECT_EQ((*got)[i].PostID, p.ID);
    EXPECT_EQ((*got)[i].AvatarSVG, "<svg/>");
  }
  // A limit keeps the newest, still oldest first.
  auto newest = store_->GetComments(p.ID, 2);
  ASSERT_TRUE(newest.ok()) << newest.message();
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].ID, written[1].ID);
  EXPECT_EQ((*newest)[1].ID, written[2].ID);

  EXPECT_EQ(store_->DeleteComment(written[1].ID, post_author).message(), kCommentNotOwned);
  ASSERT_TRUE(store_->DeleteComment(written[1].ID, writer).ok());
  // Deleting twice answers as if the comment belonged to someone else, just as for posts.
  EXPECT_EQ(store_->DeleteComment(written[1].ID, writer).message(), kCommentNotOwned);
  EXPECT_EQ(store_->GetComments(p.ID)->size(), 2u);
  EXPECT_TRUE(store_->GetComments(ObjectId::Generate())->empty());
}

TEST_P(StoreTest, ArticleCountersStartAtZeroAndOnlyGrow) {
  // Counters are keyed by URL alone, and the first reaction creates the record. No user is passed,
  // so a second like adds one more instead of withdrawing the first, unlike reactions to posts.
  auto first = store_->UpsertArticleReaction("https://news/1", "like");
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_FALSE(first->ID.IsZero());
  EXPECT_EQ(first->ArticleURL, "https://news/1");
  EXPECT_EQ(first->Likes, 1);
  EXPECT_EQ(first->Dislikes, 0);

  auto second = store_->UpsertArticleReaction("https://news/1", "like");
  auto third = store_->UpsertArticleReaction("https://news/1", "dislike");
  ASSERT_TRUE(third.ok()) << third.message();
  EXPECT_EQ(second->Likes, 2);
  EXPECT_EQ(third->ID, first->ID);
  EXPECT_EQ(third->Likes, 2);
  EXPECT_EQ(third->Dislikes, 1);

  auto other = store_->UpsertArticleReaction("https://news/2", "dislike");
  EXPECT_EQ(other->Likes, 0);
  EXPECT_EQ(other->Dislikes, 1);
  EXPECT_NE(other->ID, first->ID);
}

TEST_P(StoreTest, ConcurrentCountersLoseNothing) {
  Post p = MustCreatePost(ObjectId::Generate(), "p");
  // The threads also race to create the record for the same new URL. If two of them each created
  // one, or an increment were lost, the total would fall short of 4 * 10 = 40.
  constexpr int kThreads = 4, kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // A fresh user in each thread, because a second click by the same user would withdraw the
      // like. Four threads therefore leave four likes.
      if (!store_->TogglePostReaction(p.ID, ObjectId::Generate(), "like").ok()) ++failures;
      for (int i = 0; i < kRounds; ++i) {
        if (!store_->UpsertArticleReaction("https://news/x", "like").ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // The record is read back through one more reaction. It is a dislike, so the likes it returns
  // are still the 40 from the threads.
  EXPECT_EQ(store_->UpsertArticleReaction("https://news/x", "dislike")->Likes, kThreads * kRounds);
  EXPECT_EQ(store_->GetPosts(1, ObjectId{})->at(0).Likes, kThreads);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::kSqlite, Backend::kMongo),
                         [](const auto& suite) {
                           return suite.param == Backend::kSqlite ? "Sqlite" : "Mongo";
                         });

// An embedded file written before accounts kept their pending mail gains the columns on opening.
TEST(SqliteStoreFile, OlderFileGainsTheMailColumns) {
  test::TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open("old.db", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT NOT NULL, "
                         "password_hash TEXT NOT NULL, pseudo TEXT NOT NULL, address TEXT NOT NULL, "
                         "pub_key TEXT NOT NULL, shape TEXT NOT NULL, body_color TEXT NOT NULL, "
                         "bg_color TEXT NOT NULL, expression TEXT NOT NULL, eyes TEXT NOT NULL, "
                         "mouth TEXT NOT NULL, accessory TEXT NOT NULL, verified INTEGER NOT NULL, "
                         "verify_token TEXT NOT NULL, is_scammer INTEGER NOT NULL, "
                         "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                         "INSERT INTO users VALUES ('0123456789abcdef01234567', 'vieux@exemple.fr', "
                         "'h', 'vieux', 'BRV', '', '', '', '', '', '', '', '', 1, '', 0, 1, 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The raw connection is closed before the store opens the file, so the store alone works on it
  // while the columns are added.
  sqlite3_close(db);

  auto opened = OpenSqliteStore("old.db");
  ASSERT_TRUE(opened.ok()) << opened.message();
  auto store = opened.value();
  auto old = store->GetUserByEmail("vieux@exemple.fr");
  ASSERT_TRUE(old.ok()) << old.message();
  // A row from before the new columns must read as having no mail waiting. The list of due mails
  // further down confirms it, holding the new user alone.
  EXPECT_EQ(old->MailToken, "");
  User u = SampleUser("1");
  u.MailToken = "jeton";
  ASSERT_TRUE(store->CreateUser(u).ok());
  // The new user's MailNextAt was left at its default, which counts as due already.
  auto due = store->GetPendingMails(NowMillis(), 10);
  ASSERT_TRUE(due.ok() && due->size() == 1u);
  EXPECT_EQ((*due)[0].ID, u.ID);
  store->Disconnect();
  // A second opening finds the columns there already.
  EXPECT_TRUE(OpenSqliteStore("old.db").ok());
}

// ---- stored layouts and transactions -----------------------------------------------------

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  // A failed ASSERT returns from this helper only, so the calling test goes on, marked as failed.
  // SQLite sets the message on error, which is the only time it is printed.
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << message;
}

// Files written before the records were described in one place keep reading: same tables, same
// column names and types.
TEST(SqliteLayout, FilesOfTheEarlierLayoutStillRead) {
  test::TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open("old.db", &db), SQLITE_OK);
  // WAL mode is recorded in the file itself, so the store finds it on when it opens the file. The
  // INSERT names no columns, so its values must follow the order of the table definition.
  Exec(db, R"sql(
    PRAGMA journal_mode = WAL;
    CREATE TABLE users (
      id TEXT PRIMARY KEY, email TEXT NOT NULL, password_hash TEXT NOT NULL, pseudo TEXT NOT NULL,
      address TEXT NOT NULL, pub_key TEXT NOT NULL,
      shape TEXT NOT NULL, body_color TEXT NOT NULL, bg_color TEXT NOT NULL,
      expression TEXT NOT NULL, eyes TEXT NOT NULL, mouth TEXT NOT NULL, accessory TEXT NOT NULL,
      verified INTEGER NOT NULL, verify_token TEXT NOT NULL, is_scammer INTEGER NOT NULL,
      created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    INSERT INTO users VALUES ('65f1a2b3c4d5e6f708192a3b', 'a@exemple.fr', 'h', 'Alice', 'BRVa',
      '04ab', 'circle', '#111', '#222', 'neutre', 'gros', 'sourire', 'couronne', 1, '', 0,
      1742000000120, 1742000000999);)sql");
  sqlite3_close(db);

  auto opened = OpenSqliteStore("old.db");
  ASSERT_TRUE(opened.ok()) << opened.message();
  auto store = opened.value();
  auto u = store->GetUserByAddress("BRVa");
  ASSERT_TRUE(u.ok()) << u.message();
  EXPECT_EQ(u->ID.Hex(), "65f1a2b3c4d5e6f708192a3b");
  EXPECT_EQ(u->Pseudo, "Alice");
  EXPECT_EQ(u->PasswordHash, "h");
  EXPECT_EQ(u->Avatar, (AvatarConfig{"circle", "#111", "#222", "neutre", "gros", "sourire",
                                     "couronne"}));
  EXPECT_TRUE(u->Verified);
  EXPECT_FALSE(u->IsScammer);
  // Times are stored as whole milliseconds since 1970, so the last three digits, 120, must survive
  // the reading.
  EXPECT_EQ(u->CreatedAt.time_since_epoch().count(), 1742000000120);
  EXPECT_EQ(u->UpdatedAt.time_since_epoch().count(), 1742000000999);

  // And what the store writes reads back by the old column names.
  Post p = SamplePost(u->ID, "x");
  ASSERT_TRUE(store->CreatePost(p).ok());
  store->Disconnect();
  ASSERT_EQ(sqlite3_open("old.db", &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  // Preparing the statement is a check in itself: it fails if any of these columns has another
  // name. The indexes read below follow this SELECT: 0 is id, 1 user_id, 4 content and 7
  // created_at.
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT id, user_id, pseudo, avatar_svg, content, likes, dislikes, "
                               "created_at FROM posts",
                               -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), p.ID.Hex());
  EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), u->ID.Hex());
  EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 4)), std::string("x"));
  EXPECT_EQ(sqlite3_column_int64(s, 7), p.CreatedAt.time_since_epoch().count());
  // The text pointers read above belong to the statement and end with it, and a connection with an
  // open statement would refuse to close.
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// A failure part-way through a change of several statements leaves nothing of it behind, and
// the same change succeeds once the cause is gone.
TEST(SqliteTransactions, ChangesOfSeveralStatementsAreAllOrNothing) {
  test::TempDir dir;
  auto opened = OpenSqliteStore("t.db");
  ASSERT_TRUE(opened.ok()) << opened.message();
  auto store = opened.value();
  // reader has already reacted to the post and late has not, so a half-done change would show
  // differently for each of them.
  const ObjectId author = ObjectId::Generate(), reader = ObjectId::Generate(),
                 late = ObjectId::Generate();
  Post p = SamplePost(author, "p");
  ASSERT_TRUE(store->CreatePost(p).ok());
  Comment c = SampleComment(p.ID, reader, "c");
  ASSERT_TRUE(store->AddComment(c).ok());
  ASSERT_TRUE(store->TogglePostReaction(p.ID, reader, "like").ok());

  // Another connection makes the last statement of each change fail.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open("t.db", &db), SQLITE_OK);
  // Triggers are part of the file's schema, so they also act on the store's own connection.
  // RAISE(ABORT) undoes only the statement that hit it and leaves the transaction open, so the
  // earlier statements disappear only if the store itself rolls back.
  Exec(db,
       "CREATE TRIGGER no_reaction_delete BEFORE DELETE ON reactions "
       "BEGIN SELECT RAISE(ABORT, 'refusé'); END;"
       "CREATE TRIGGER no_counter BEFORE UPDATE ON posts "
       "BEGIN SELECT RAISE(ABORT, 'refusé'); END;");

  // The trigger's text must reach the caller unchanged, as the error message of the failed change.
  EXPECT_EQ(store->DeletePost(p.ID, author).message(), "refusé");
  EXPECT_EQ(store->TogglePostReaction(p.ID, late, "dislike").message(), "refusé");
  auto seen_by_late = store->GetPosts(10, late);
  ASSERT_EQ(seen_by_late->size(), 1u);
  EXPECT_EQ((*seen_by_late)[0].UserReaction, "");  // the reaction went with the counters
  EXPECT_EQ((*seen_by_late)[0].Likes, 1);
  EXPECT_EQ((*seen_by_late)[0].Dislikes, 0);
  // The comment is still there, so whatever DeletePost had done before the failure was undone.
  EXPECT_EQ(store->GetComments(p.ID)->size(), 1u);
  EXPECT_EQ(store->GetPosts(10, reader)->at(0).UserReaction, "like");

  Exec(db, "DROP TRIGGER no_reaction_delete; DROP TRIGGER no_counter;");
  sqlite3_close(db);
  // This also shows that the failures left no transaction open on the store's connection, since a
  // new change goes through on it.
  EXPECT_EQ(store->TogglePostReaction(p.ID, late, "dislike")->post.Dislikes, 1);
  ASSERT_TRUE(store->DeletePost(p.ID, author).ok());
  EXPECT_TRUE(store->GetPosts(10, reader)->empty());
  EXPECT_TRUE(store->GetComments(p.ID)->empty());
}

// ---- MongoDB connection --------------------------------------------------------------------

class MongoConnectTest : public ::testing::Test {
 protected:
  // Connecting is left to the tests, because each needs its own environment first. The guards
  // below are built before this runs and so hold the original values.
  void SetUp() override { QuietDriver(); }
  EnvGuard uri_guard_{"MONGODB_URI"};
  EnvGuard db_guard_{"MONGODB_DB"};
};

TEST_F(MongoConnectTest, UnusableUriCreatesNoStore) {
  std::shared_ptr<Store> store;
  unsetenv("MONGODB_URI");
  EXPECT_EQ(Connect(store).message(), "MONGODB_URI non défini");
  EXPECT_EQ(store, nullptr);

  // An address whose scheme is not MongoDB's is refused before any server is contacted, so here
  // too no store is made. A server that is merely down is treated differently, as a later test
  // shows.
  setenv("MONGODB_URI", "http://127.0.0.1/", 1);
  Status st = Connect(store);
  EXPECT_THAT(st.message(), StartsWith("erreur connexion MongoDB: "));
  // The message is only a prefix around the underlying error, which must stay reachable as the
  // cause.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(store, nullptr);
}

TEST_F(MongoConnectTest, CollectionsLiveInTheDatabaseNamedAtEachCall) {
  ASSERT_GT(SharedServer().port(), 0);
  setenv("MONGODB_URI", SharedServer().uri().c_str(), 1);
  // With no name set, the user created below goes to the default database, which the later lookups
  // show to be "brimvale".
  unsetenv("MONGODB_DB");
  std::shared_ptr<Store> store;
  {
    test::CaptureStdout quiet;
    ASSERT_TRUE(Connect(store).ok());
  }
  User u = SampleUser("db");
  ASSERT_TRUE(store->CreateUser(u).ok());

  // The same store with no new connection: only the variable changes, and the user is no longer
  // found.
  setenv("MONGODB_DB", "ailleurs", 1);
  EXPECT_FALSE(store->EmailExists(u.Email));
  setenv("MONGODB_DB", "brimvale", 1);
  EXPECT_TRUE(store->EmailExists(u.Email));
  // An empty name is treated like an unset one and leads back to the default database.
  setenv("MONGODB_DB", "", 1);
  EXPECT_TRUE(store->GetUserByEmail(u.Email).ok());
  store->Disconnect();
}

// Documents as they are stored (counters as the server's $inc leaves them, int32 or int64) read
// into records.
TEST_F(MongoConnectTest, DocumentsOfTheStoredLayoutRead) {
  ASSERT_GT(SharedServer().port(), 0);
  setenv("MONGODB_URI", SharedServer().uri().c_str(), 1);
  setenv("MONGODB_DB", "couche", 1);
  std::shared_ptr<Store> store;
  {
    test::CaptureStdout quiet;
    ASSERT_TRUE(Connect(store).ok());
  }
  bson_oid_t uid, pid;
  bson_oid_init_from_string(&uid, "65f1a2b3c4d5e6f708192a3b");
  bson_oid_init_from_string(&pid, "65f1a2b3c4d5e6f708192a3c");
  // The field "inconnu" belongs to no record and must be ignored. The mail fields are absent, as
  // in older documents, and the read must still succeed.
  bson_t* user = BCON_NEW(
      "_id", BCON_OID(&uid), "email", "a@exemple.fr", "password_hash", "h", "pseudo", "Alice",
      "address", "BRVa", "pub_key", "04ab", "avatar", "{", "shape", "circle", "body_color", "#111",
      "bg_color", "#222", "expression", "neutre", "eyes", "gros", "mouth", "sourire", "accessory",
      "couronne", "}", "verified", BCON_BOOL(true), "verify_token", "", "is_scammer",
      BCON_BOOL(false), "created_at", BCON_DATE_TIME(1742000000120), "updated_at",
      BCON_DATE_TIME(1742000000999), "inconnu", BCON_INT32(7));
  // The two counters differ in width on purpose. 5000000000 is above the 32-bit maximum of
  // 2147483647, so a reader that narrowed it would return a wrong number.
  bson_t* post = BCON_NEW("_id", BCON_OID(&pid), "user_id", BCON_OID(&uid), "pseudo", "Alice",
                          "avatar_svg", "<svg/>", "content", "x", "likes", BCON_INT32(3),
                          "dislikes", BCON_INT64(5000000000), "created_at",
                          BCON_DATE_TIME(1742000000120));
  // The documents are inserted with the plain driver, so the store's own writing code has no part
  // in their layout. The database name must match MONGODB_DB above.
  mongoc_client_t* client = mongoc_client_new(SharedServer().uri().c_str());
  for (auto [name, doc] : {std::pair{"users", user}, std::pair{"posts", post}}) {
    mongoc_collection_t* coll = mongoc_client_get_collection(client, "couche", name);
    bson_error_t err;
    EXPECT_TRUE(mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &err)) << err.message;
    // The insert does not take over the document, so it is freed here, and the collection handle
    // must go before the client it came from.
    mongoc_collection_destroy(coll);
    bson_destroy(doc);
  }
  mongoc_client_destroy(client);

  auto u = store->GetUserByEmail("a@exemple.fr");
  ASSERT_TRUE(u.ok()) << u.message();
  EXPECT_EQ(u->ID.Hex(), "65f1a2b3c4d5e6f708192a3b");
  EXPECT_EQ(u->Pseudo, "Alice");
  EXPECT_EQ(u->Avatar, (AvatarConfig{"circle", "#111", "#222", "neutre", "gros", "sourire",
                                     "couronne"}));
  EXPECT_TRUE(u->Verified);
  EXPECT_EQ(u->UpdatedAt.time_since_epoch().count(), 1742000000999);
  auto posts = store->GetPosts(10, u->ID);
  ASSERT_TRUE(posts.ok()) << posts.message();
  ASSERT_EQ(posts->size(), 1u);
  EXPECT_EQ((*posts)[0].UserID, u->ID);
  EXPECT_EQ((*posts)[0].Likes, 3);
  EXPECT_EQ((*posts)[0].Dislikes, 5000000000);
  store->Disconnect();
}

TEST_F(MongoConnectTest, ServerDownAtStartServesOnceItComesUp) {
  // Nothing listens on this port yet; the server started later must use the same one, because the
  // store keeps the address it was given.
  const int port = test::MongoTestServer::FreePort();
  setenv("MONGODB_URI", ("mongodb://127.0.0.1:" + std::to_string(port) + "/").c_str(), 1);
  setenv("MONGODB_DB", "relance", 1);
  std::shared_ptr<Store> store;
  test::CaptureStdout out;
  const auto start = std::chrono::steady_clock::now();
  Status st = Connect(store);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(st.message(), StartsWith("MongoDB inaccessible: "));
  // Connect has to keep trying for a while before it gives up. Only a lower bound is checked, so a
  // slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
  EXPECT_EQ(out.Take(), "");
  // An unreachable server is reported as an error, yet the store is still handed over, and it must
  // work later without a second Connect.
  ASSERT_NE(store, nullptr);

  test::MongoTestServer late;
  ASSERT_TRUE(late.Start(port));
  User u = SampleUser("late");
  Status created = store->CreateUser(u);
  EXPECT_TRUE(created.ok()) << created.message();
  EXPECT_TRUE(store->GetUserByEmail(u.Email).ok());
  store->Disconnect();
}

// ---- the process-wide store ----------------------------------------------------------------

TEST(ProcessStore, WithoutUriTheEmbeddedFileServesAndKeepsData) {
  EnvGuard uri_guard("MONGODB_URI");
  unsetenv("MONGODB_URI");
  test::TempDir dir;
  // Before any connection GetStore still returns something that can be called, and its operations
  // fail with kNoStore, so callers need no null check.
  EXPECT_EQ(GetStore()->GetUserByEmail("x").message(), kNoStore);

  test::CaptureStdout out;
  ASSERT_TRUE(ConnectStore().ok());
  EXPECT_EQ(out.Take(), "[DB] MONGODB_URI non défini : base locale SQLite brimvale.db\n");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / kSqliteFile));
  User u = SampleUser("p");
  ASSERT_TRUE(GetStore()->CreateUser(u).ok());
  DisconnectStore();
  // Disconnecting brings back that same answer instead of leaving a closed store in place.
  EXPECT_EQ(GetStore()->GetUserByEmail(u.Email).message(), kNoStore);

  ASSERT_TRUE(ConnectStore().ok());
  auto again = GetStore()->GetUserByEmail(u.Email);
  ASSERT_TRUE(again.ok()) << again.message();
  // The same id after reconnecting shows that the record came from the file and was not held in
  // memory.
  EXPECT_EQ(again->ID, u.ID);
  DisconnectStore();
}

// ---- JSON forms ----------------------------------------------------------------------------

TEST(RecordJson, KeysInFieldOrderWithoutSecrets) {
  ObjectId id;
  ASSERT_TRUE(ObjectId::FromHex("65f1a2b3c4d5e6f708192a3b", id));
  // The 120 milliseconds appear as ".12" in the expected texts: trailing zeros of the fraction are
  // dropped.
  const Time t{std::chrono::milliseconds(1742000000120)};

  User u = SampleUser("1");
  u.ID = id;
  u.CreatedAt = u.UpdatedAt = t;
  // The comparison is on the whole text, so it fixes the key order and would fail if the password
  // hash, the verification token or a mail field appeared.
  EXPECT_EQ(DumpCompact(ToJson(u)),
            R"({"id":"65f1a2b3c4d5e6f708192a3b","email":"1@exemple.fr","pseudo":"Pseudo1",)"
            R"("address":"BRVaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","pub_key":"041","avatar":)"
            R"({"shape":"circle","body_color":"#112233","bg_color":"#445566",)"
            R"("expression":"neutre","eyes":"gros","mouth":"sourire","accessory":"couronne"},)"
            R"("verified":false,"is_scammer":false,"created_at":"2025-03-15T00:53:20.12Z",)"
            R"("updated_at":"2025-03-15T00:53:20.12Z"})");

  Post p = SamplePost(id, "x");
  p.ID = id;
  p.CreatedAt = t;
  EXPECT_EQ(DumpCompact(ToJson(p)),
            R"({"id":"65f1a2b3c4d5e6f708192a3b","user_id":"65f1a2b3c4d5e6f708192a3b",)"
            R"("pseudo":"auteur","avatar_svg":"<svg/>","content":"x","likes":0,"dislikes":0,)"
            R"("created_at":"2025-03-15T00:53:20.12Z"})");
  // The key is left out while the reaction is empty, as in the text above, and once set it stands
  // between the counters and the date.
  p.UserReaction = "like";
  EXPECT_THAT(DumpCompact(ToJson(p)),
              HasSubstr(R"("dislikes":0,"user_reaction":"like","created_at")"));

  Comment c = SampleComment(id, id, "c");
  c.ID = id;
  c.CreatedAt = t;
  EXPECT_EQ(DumpCompact(ToJson(c)),
            R"({"id":"65f1a2b3c4d5e6f708192a3b","post_id":"65f1a2b3c4d5e6f708192a3b",)"
            R"("user_id":"65f1a2b3c4d5e6f708192a3b","pseudo":"w","avatar_svg":"<svg/>","content":"c",)"
            R"("created_at":"2025-03-15T00:53:20.12Z"})");

  EXPECT_EQ(DumpCompact(ToJson(ArticleReaction{id, "u", 2, 0})),
            R"({"id":"65f1a2b3c4d5e6f708192a3b","article_url":"u","likes":2,"dislikes":0})");
}

}  // namespace
}  // namespace brv
