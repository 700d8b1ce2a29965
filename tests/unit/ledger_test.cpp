// Transactions, the pending pool, the miner and wallets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.h"
#include "crypto/sha256.h"
#include "mempool/mempool.h"
#include "miner/miner.h"
#include "tests/unit/test_util.h"
#include "wallet/wallet.h"

namespace brv {
namespace {

// The treasury share is one thousandth of the amount, cut down to a whole number: 1999 gives 1 and
// 2500 gives 2. A negative amount yields 0, so -5000 does not turn into a share of -5.
TEST(Transaction, TreasuryFeeAndLine) {
  const std::pair<int64_t, int64_t> treasury[] = {{999, 0}, {1000, 1}, {1999, 1}, {2500, 2},
                                                  {-5000, 0}};
  for (auto [amount, share] : treasury) {
    EXPECT_EQ(NewTransaction("a", "b", amount, 1).Treasury, share) << amount;
  }
  // The step lies just past the hundred: 100 costs 1 and 101 already costs 2, where rounding down
  // would still give 1.
  EXPECT_EQ(FeeFor(100), 1);
  EXPECT_EQ(FeeFor(101), 2);
  EXPECT_EQ(NewTransaction("A", "B", 2500, 2).ToString(), "A->B:2500BRV:fee2:treasury2");
}

TEST(Transaction, IdCoversSenderRecipientAmountFeeAndTime) {
  Transaction tx = NewTransaction("a", "b", 5, 1);
  // The digest is taken over the fields joined with no separator, so "a", "b", 5 and 1 become
  // "ab51" followed by the timestamp. Reading the timestamp back from the transaction keeps the
  // check independent of the clock.
  EXPECT_EQ(tx.ID, Sha256Hex("ab51" + std::to_string(tx.Timestamp)));
  // Works on a copy, so edits never add up, and compares a freshly computed ID with the one stored
  // at creation.
  auto changed = [&](auto edit) {
    Transaction t = tx;
    edit(t);
    return t.calculateID() != tx.ID;
  };
  EXPECT_TRUE(changed([](Transaction& t) { t.From = "x"; }));
  EXPECT_TRUE(changed([](Transaction& t) { t.To = "x"; }));
  EXPECT_TRUE(changed([](Transaction& t) { t.Amount = 6; }));
  EXPECT_TRUE(changed([](Transaction& t) { t.Fee = 2; }));
  EXPECT_TRUE(changed([](Transaction& t) { t.Timestamp += 1; }));
  // Treasury and signature stay outside the digest, so a transaction can be signed after its ID is
  // fixed without changing that ID.
  EXPECT_FALSE(changed([](Transaction& t) { t.Treasury = 9; }));
  EXPECT_FALSE(changed([](Transaction& t) { t.Signature = "s"; }));
}

TEST(Transaction, Validity) {
  // A zero fee is accepted while a zero amount is not: the lower bound is 0 for the fee and 1 for
  // the amount.
  EXPECT_TRUE(NewTransaction("a", "b", 1, 0).IsValid());
  EXPECT_FALSE(NewTransaction("", "b", 1, 1).IsValid());
  EXPECT_FALSE(NewTransaction("a", "", 1, 1).IsValid());
  EXPECT_FALSE(NewTransaction("a", "b", 0, 1).IsValid());
  EXPECT_FALSE(NewTransaction("a", "b", 1, -1).IsValid());
}

TEST(Transaction, PrintShortensId) {
  test::CaptureStdout out;
  Transaction tx = NewTransaction("a", "b", 5, 1);
  // An ID of three characters has nothing to cut and must be printed whole, without padding or an
  // out-of-range read.
  tx.ID = "abc";
  tx.Print();
  EXPECT_EQ(out.Take(),
            "TX abc\n  De      : a\n  Vers    : b\n  Montant : 5 BRV\n  Frais   : 1 BRV\n"
            "  Trésorerie (0.1%): 0 BRV\n");
}

TEST(Mempool, OnePendingPerSenderExceptToExemptRecipient) {
  test::TempDir dir;
  test::CaptureStdout out;
  Mempool mp;
  EXPECT_TRUE(mp.Add(NewTransaction("xk7qz", ExemptRecipient, 5, 1)));
  EXPECT_TRUE(mp.Add(NewTransaction("xk7qz", ExemptRecipient, 6, 1)));
  // Drains what the accepted transfers may have printed, so the next comparison sees the refusal
  // alone.
  out.Take();
  // The exemption depends on the recipient of the new transfer, not on those already waiting: both
  // pending ones go to the exempt recipient, yet they still block a transfer to "other".
  EXPECT_FALSE(mp.Add(NewTransaction("xk7qz", "other", 5, 1)));
  EXPECT_EQ(out.Take(), "[Mempool] Double spend refusé : xk7qz a déjà une tx en attente\n");
  EXPECT_FALSE(mp.Add(NewTransaction("sender", "b", 0, 1)));
  EXPECT_EQ(out.Take(), "");  // invalid: refused silently
  EXPECT_EQ(mp.Size(), 2u);
}

TEST(Mempool, PendingClearAndFile) {
  test::TempDir dir;
  test::CaptureStdout out;
  Mempool mp;
  // Each transfer needs its own sender, since a second one from the same sender would be refused.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(mp.Add(NewTransaction("s" + std::to_string(i), "r", 5, 1)));
  auto first = mp.GetPending(50);
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(first.front()->From, "s0");
  // Clearing takes out exactly the transfers of the snapshot. The pool hands them out in order of
  // arrival, so s50 is now at the front.
  mp.Clear(first);
  auto rest = mp.GetPending(50);
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest.front()->From, "s50");
  EXPECT_EQ(first.size(), 50u);  // the snapshot is unaffected

  // Nothing was saved explicitly: a second pool finds the 10 remaining transfers because the first
  // one wrote its file as it changed. Finding 10 rather than 60 shows that the clearing was
  // written too.
  Mempool reloaded;
  out.Take();
  reloaded.Load();
  EXPECT_EQ(out.Take(), "[Mempool] 10 transaction(s) rechargée(s)\n");
  EXPECT_EQ(reloaded.Size(), 10u);
  struct stat st;
  ASSERT_EQ(::stat(MempoolFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An emptied pool leaves an empty JSON array in its file, not a null or a missing file.
  mp.Clear(rest);
  EXPECT_EQ(*ReadFileBounded(MempoolFile, 1000), "[]");
}

TEST(Mempool, LoadIsAllOrNothing) {
  test::TempDir dir;
  test::CaptureStdout out;
  // Each text is paired with the number of transfers that must be loaded. Keys match in either
  // case and absent fields are accepted, so an entry with only a sender counts. One value of the
  // wrong type or one null rejects the whole file, including the good entry before it.
  const std::pair<const char*, size_t> files[] = {
      {R"([{"ID":"x","From":"a","To":"b","Amount":5,"Fee":1}])", 1},
      {R"([{"id":"x","from":"a","to":"b","amount":5}, {"From":"c"}])", 2},
      {R"([{"From":"a","Amount":"5"}])", 0},
      {R"([{"From":"a"}, null])", 0},
      {"{not json", 0},
      {R"({"From":"a"})", 0},
  };
  for (auto [text, size] : files) {
    ASSERT_TRUE(WriteFileAtomic(MempoolFile, text, 0644).ok());
    Mempool mp;
    mp.Load();
    EXPECT_EQ(mp.Size(), size) << text;
    std::string printed = out.Take();
    EXPECT_EQ(printed, size ? "[Mempool] " + std::to_string(size) + " transaction(s) rechargée(s)\n"
                            : "")
        << text;
  }
}

// A crash between the chain's save and the pool's is completed by the next writer, for the
// block the saved chain holds only, and transfers the journal does not name are kept.
TEST(Mempool, JournalCompletesOnlyWhatTheSavedChainHolds) {
  test::TempDir dir;
  test::CaptureStdout out;
  Mempool mp;
  ASSERT_TRUE(mp.Add(NewTransaction("BRVa", "BRVb", 5, 1)));
  ASSERT_TRUE(mp.Add(NewTransaction("BRVc", "BRVb", 5, 1)));
  ASSERT_TRUE(mp.Add(NewTransaction("BRVd", "BRVb", 5, 1)));
  auto pending = mp.GetPending(3);
  // Marking only journals the transfers under a block hash and leaves the pool file as it was.
  // "saved" plays a block that reached the chain file, "lost" one that did not.
  mp.MarkMined("saved", {pending[0]});
  mp.MarkMined("lost", {pending[1]});
  ASSERT_TRUE(FileExists(MempoolJournalFile));  // the process ends here, pool file unchanged

  Mempool next;
  next.Load();
  // The callback tells whether the saved chain holds a hash. BRVa goes with "saved", BRVc stays
  // because "lost" is unknown, and BRVd was never journaled. The journal is then removed, the
  // record of "lost" included.
  next.RecoverMined([](const std::string& hash) { return hash == "saved"; });
  auto left = next.GetPending(10);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]->From, "BRVc");
  EXPECT_EQ(left[1]->From, "BRVd");
  EXPECT_FALSE(FileExists(MempoolJournalFile));
  EXPECT_NE(out.Take().find("[Mempool] 1 transaction(s) déjà minée(s) retirée(s)"),
            std::string::npos);

  // Completed in the same run: the record goes with the transfers.
  next.MarkMined("tip", {left[0]});
  // Only the hash is passed; the transfers to remove come from the record made under it. BRVc
  // leaves and BRVd remains.
  next.ClearMined("tip");
  EXPECT_EQ(next.Size(), 1u);
  EXPECT_FALSE(FileExists(MempoolJournalFile));
}

TEST(Transaction, LineReadBack) {
  const Transaction tx = NewTransaction("BRVa", "BRVb", 5000, 2);
  // The line carries no time, so the caller supplies it. With the original timestamp the ID comes
  // out identical, as the time is part of the digest.
  auto back = ParseTransactionLine(tx.ToString(), tx.Timestamp);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, tx.ID);
  EXPECT_EQ(back->Treasury, 5);
  // Each line breaks one rule of the strict form: no transfer at all (twice), two arrows, a zero
  // amount, a leading zero in the fee, a missing BRV unit, an empty sender.
  for (const char* line : {"bloc vide", "wasm-browser-mine", "a->b->c:5BRV:fee1:treasury0",
                           "a->b:0BRV:fee1:treasury0", "a->b:5BRV:fee01:treasury0",
                           "a->b:5:fee1:treasury0", "->b:5BRV:fee1:treasury0"}) {
    EXPECT_FALSE(ParseTransactionLine(line, 0)) << line;
  }
}

// The history's reader takes the amount of any line of the transfer form, read from the right
// (addresses may hold the separators), even one the strict reader refuses.
TEST(Transaction, AmountReadFromTheRight) {
  struct Case {
    const char* line;
    int64_t amount;
    bool strict;  // whether ParseTransactionLine accepts it too
  } cases[] = {
      {"BRVa->BRVb:50BRV:fee1:treasury0", 50, true},
      {"BRV:x:9BRV:fee1:treasury0->BRVb:7BRV:fee1:treasury0", 7, true},  // separators in the sender
      {"BRVa->BRV:fee:treasury:12BRV:fee1:treasury0", 12, true},          // and in the receiver
      {"BRVa->BRVb:250BRV:fee2:treasury1", 250, true},
      {"a->b->c:5BRV:fee1:treasury0", 5, false},
      {"wasm-browser-mine", 0, false},
      {"bloc vide", 0, false},
      {"BRVa->BRVb:xBRV:fee1:treasury0", 0, false},
      {"BRVa->BRVb:50:fee1:treasury0", 0, false},
  };
  for (const auto& c : cases) {
    // A result of 0 means that no amount could be read. In the second row the sender itself
    // contains ":9BRV:fee1:treasury0", and reading from the right still finds 7.
    EXPECT_EQ(TransferAmount(c.line), c.amount) << c.line;
    EXPECT_EQ(ParseTransactionLine(c.line, 0).has_value(), c.strict) << c.line;
  }
}

// A chain replaced under the pool: transfers of dropped blocks come back unless their sender has
// one pending; the lines an accepted block carries name the pending transfers it takes, once
// each.
TEST(Mempool, RestoreAndCarriedBy) {
  test::TempDir dir;
  test::CaptureStdout out;
  Mempool mp;
  ASSERT_TRUE(mp.Add(NewTransaction("BRVa", "BRVb", 5, 1)));
  // Of the three lines one comes back: BRVa already has a transfer waiting, and "bloc vide" is not
  // a transfer. The number beside each line becomes the timestamp of the restored transaction.
  mp.Restore({{"BRVa->BRVc:7BRV:fee1:treasury0", 100},  // BRVa has one pending
              {"BRVd->BRVb:7BRV:fee1:treasury0", 100},
              {"bloc vide", 100}});
  auto pending = mp.GetPending(10);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1]->From, "BRVd");
  EXPECT_EQ(pending[1]->Timestamp, 100);
  EXPECT_NE(out.Take().find("[Mempool] 1 transaction(s) revenue(s) en attente"), std::string::npos);

  const std::string line = pending[0]->ToString();
  // The repeated line matches the one pending transfer a single time, and "autre" matches none,
  // hence 1.
  EXPECT_EQ(mp.CarriedBy({line, line, "autre"}).size(), 1u);
  EXPECT_TRUE(mp.CarriedBy({"bloc vide"}).empty());
}

TEST(Miner, TakesFiftyOldestAndClearsThem) {
  test::TempDir dir;
  test::CaptureStdout out;
  Blockchain bc = NewBlockchain();
  bc.Difficulty = 0;
  Mempool mp;
  // One transfer more than a block takes, so that exactly one must stay behind.
  for (int i = 0; i < 51; ++i) mp.Add(NewTransaction("s" + std::to_string(i), "r", 5, 1));
  Miner miner = NewMiner("xyz", bc, mp);
  BlockPtr b = miner.MineBlock();
  ASSERT_EQ(b->Transactions.size(), 50u);
  EXPECT_EQ(b->Transactions[0], "s0->r:5BRV:fee1:treasury0");
  EXPECT_EQ(mp.Size(), 1u);
  EXPECT_EQ(bc.GetBalance("xyz"), 11);

  // This block takes the transfer left over and empties the pool. The next one finds nothing and
  // carries the marker "bloc vide" instead of an empty list.
  BlockPtr empty_pool = NewMiner("xyz", bc, mp).MineBlock();
  EXPECT_EQ(empty_pool->Transactions.size(), 1u);
  BlockPtr empty = NewMiner("xyz", bc, mp).MineBlock();
  EXPECT_EQ(empty->Transactions, std::vector<std::string>{"bloc vide"});
  EXPECT_TRUE(bc.IsValid());
}

TEST(Wallet, AddressIsHalfTheDigestOfThePublicKey) {
  // Keys are generated afresh each time, so several rounds also give shorter keys a chance to
  // occur. An address is "BRV" plus the first 32 of the digest's 64 hex digits, 35 characters in
  // all.
  for (int i = 0; i < 20; ++i) {
    auto w = NewWallet();
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w->Address.size(), 35u);
    EXPECT_EQ(w->Address.substr(0, 3), "BRV");
    std::string pub(w->PublicKey.begin(), w->PublicKey.end());
    EXPECT_EQ(w->Address.substr(3), Sha256Hex(pub).substr(0, 32));
    // An upper bound rather than an equality, because a key with leading zero bytes is shorter
    // than 64.
    EXPECT_LE(w->PublicKey.size(), 64u);
  }
  // Leading zero bytes are not part of the key text: a 63-byte key has its own address.
  std::vector<uint8_t> key(63, 7);
  EXPECT_EQ(generateAddress(key), "BRV" + Sha256Hex(std::string(63, '\x07')).substr(0, 32));
}

TEST(Wallet, FileForm) {
  SavedWallet w{"BRVabc", "", "0a0b"};
  EXPECT_EQ(WalletFileText(w),
            "{\n  \"address\": \"BRVabc\",\n  \"priv_key\": \"\",\n  \"pub_key\": \"0a0b\"\n}");
  // Key names match in either case, and a value of the wrong type leaves its field empty without
  // spoiling the others. Unreadable text gives an empty wallet rather than an error, so a caller
  // has to look at the address.
  SavedWallet partly = ParseWalletFile(R"({"ADDRESS":"BRVx","pub_key":5})");
  EXPECT_EQ(partly.Address, "BRVx");
  EXPECT_EQ(partly.PubKeyHex, "");
  EXPECT_EQ(ParseWalletFile("garbage").Address, "");
}

}  // namespace
}  // namespace brv
