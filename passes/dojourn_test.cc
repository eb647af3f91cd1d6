/*
 * Checks the two journal sweeps, fix_transactions and dojournal, together with move_to_difference
 * and the resuming JournalWalker, on ledgers built in memory. The pass tests build a sound Ledger,
 * damage it, rebuild the account keys through Keyed, run a pass and compare records, header,
 * report and screen with what is expected. The sweep tests run the same books twice, with and
 * without a read hook that does nothing, and demand equal results, since a watched read sends the
 * passes a different way. The walker tests hold each resumed walk against walk_from_head on the
 * same chain, also after links were rewritten. Damage has to follow make_sound, and a rewritten
 * record has to be reported to the walker before its next walk.
 */
#include "passes/dojourn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "passes/doaccts.h"
#include "support/flags.h"
#include "testkit/memory_disk.h"
#include "testkit/memory_ledger.h"
#include "testkit/run_end_check.h"

namespace keldrune::testing {
namespace {

// These account numbers are shared by all the books below. No test adds an account numbered
// `nowhere`, so a record naming it has lost its account, and `group` is only ever added as a
// master, which cannot take postings.
const std::int32_t cash = acct(1000);
const std::int32_t bank = acct(1100);
const std::int32_t sales = acct(1200);
const std::int32_t group = acct(2000);
const std::int32_t nowhere = acct(3000);
const std::int32_t difference = acct(9999);

// The screen is compared as one exact string: a heading for each sweep, then one dot for each
// account or record the sweep visits, so a wrong number of dots shows a sweep that stopped early
// or ran too far.
std::string heading(const std::string& text) { return "\r\n\r\n" + text + "\r\n"; }
std::string dots(int n) { return std::string(static_cast<std::size_t>(n), '.'); }

// The line move_to_difference leaves in the report; in the sweeps it follows directly on the
// complaint about the account.
std::string moved(int record) {
  return "\nTransaction " + std::to_string(record) + " is now under the Voucher Difference account";
}

// This text names Fix_transactions even when move_to_difference is called on its own, as the tests
// of a missing difference account do.
const std::string cannot_recover =
    "\nFix_transactions couldn't find the voucher difference account\nSorry, can't recover";

// The books with their account keys rebuilt, as the passes before these
// leave them; the screen is looked at only from here on.
struct Keyed {
  explicit Keyed(const Ledger& books) : mr(books) {
    // The index of account numbers must stand before a pass runs, because the passes find accounts
    // through it. The mark is taken after the rebuild, so whatever the rebuild shows is cut from
    // screen().
    reconstruct_keys(mr.run());
    mark = mr.screen().size();
  }
  std::string screen() { return mr.screen().substr(mark); }
  Store& store() { return mr.store(); }
  // The bytes as the store holds them now, which include what a pass has written but not yet put
  // back on disk.
  const ByteImage& transactions_file() { return mr.store().bytes(Stream::transactions); }
  std::vector<std::uint8_t> raw(int record) { return raw_in(transactions_file(), record); }
  // Beyond what a record number reaches the store holds nothing: the file.
  std::vector<std::uint8_t> raw_on_disk(int record) { return raw_in(mr.on_disk(Stream::transactions), record); }
  // Copies one whole record out of the file's bytes. Nothing checks the range, so the record must
  // lie completely inside `bytes`.
  static std::vector<std::uint8_t> raw_in(std::span<const std::uint8_t> bytes, int record) {
    auto at = bytes.begin() + record * static_cast<int>(transaction_record_size);
    return {at, at + static_cast<int>(transaction_record_size)};
  }

  MemoryRun mr;
  // Length of the screen text when the key rebuild ended.
  std::size_t mark = 0;
};

// A free record that still carries what a live one had.
void scribble_free(TransactionRecord& t) {
  // A voucher number of 0 is what makes the record free. The account, amount, posted bit and links
  // below are those of a live record, so a pass that judged by any of them would post, link or
  // re-home it.
  t.voucher_number = 0;
  t.account = cash;
  t.amount = 12.5;
  t.flags = bit_set(0, posted_bit);
  set_text(t.reference, "JUNK");
  t.next_in_account = 2;
  t.prev_in_voucher = 1;
  t.self = 44;
  t.next_in_voucher = 6;
  // A stale list link to record 0: a free list taken over from the records, and not built anew,
  // would run there.
  t.next_free = 0;
}

// What dojournal must leave of a free record: the blank free record for that number, with only the
// link to the next higher free record filled in, or -1 for the last.
TransactionRecord cleared_free(int record, int next_free) {
  TransactionRecord t = free_transaction(record);
  t.next_free = static_cast<std::int16_t>(next_free);
  return t;
}

// Reads the whole report back from its start, so the file must be open for reading as well as
// writing, as one from tmpfile is. `ch` is an int to keep EOF apart from a byte of 0xFF.
std::string report_text(std::FILE* report) {
  std::rewind(report);
  std::string text;
  for (int ch; (ch = std::fgetc(report)) != EOF;) text.push_back(static_cast<char>(ch));
  return text;
}

TEST(FixTransactions, EmptiesEveryIndexedChainEvenALoop) {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(3, cash, "CASH");
  books.add_account(4, bank, "BANK");
  books.add_voucher(1);
  books.add_transaction(1, cash, 5.0, false);
  books.add_transaction(1, cash, -5.0, false);
  books.make_sound();
  // Cash's chain runs 0, 1, 0 and so on without end, so a pass that emptied chains by following
  // their links would never finish. Bank shares the same two records the other way round, and
  // slots 298 and 299 have only one end of a chain set.
  books.accounts[3].first_transaction = 0;
  books.accounts[3].last_transaction = 1;
  books.transactions[0].next_in_account = 1;
  books.transactions[1].next_in_account = 0;
  books.accounts[4].first_transaction = 1;
  books.accounts[4].last_transaction = 0;
  books.accounts[298].first_transaction = 1;
  books.accounts[299].last_transaction = 0;

  Keyed k(books);
  fix_transactions(k.mr.run());

  const ControlRecord& control = k.store().control;
  ASSERT_EQ(control.account_count, 4);
  // Goes by the index and not by slot, as the accounts lie on scattered slots: each index entry
  // gives the slot of its account record.
  for (int i = 0; i < control.account_count; ++i) {
    AccountRecord a = k.mr.account(control.number_index[static_cast<std::size_t>(i)].record);
    EXPECT_EQ(a.first_transaction, -1) << a.number;
    EXPECT_EQ(a.last_transaction, -1) << a.number;
  }
  // Both records are un-posted, so re-linking has nothing to thread and their old links must be
  // gone.
  EXPECT_EQ(k.mr.transaction(0).next_in_account, -1);
  EXPECT_EQ(k.mr.transaction(1).next_in_account, -1);
  // Nothing is reported, although both records are un-posted, because the postings check covers
  // only records below posted_count. The four dots on the screen stand for the two accounts added
  // here and the two standard ones; the last two dots stand for the two transactions.
  EXPECT_EQ(k.mr.report(), "");
  // A posted_count of 0 shows the postings heading and visits nothing.
  EXPECT_EQ(k.screen(), heading("Un-linking transactions") + dots(4) + heading("Checking Transaction Postings") +
                            heading("Re-linking transactions") + dots(2));
}

// One value of posted_count and what it leads to. `visited` is the number of dots the postings
// check shows; `first_reported` belongs to record 1 and `last_reported` to record 3, the two live
// records that start un-posted.
struct PostingCase {
  std::int16_t posted_count;
  int visited;
  bool first_reported;
  bool last_reported;
};

class JournalPostings : public ::testing::TestWithParam<PostingCase> {};

// Four records: 0 posted, 1 un-posted, 2 free, 3 un-posted. The postings check visits records 0 up
// to posted_count, held between nothing and the end of the file, so counts of -5, 3 and 100 visit
// 0, 3 and 4 records.
TEST_P(JournalPostings, PostsLiveRecordsBelowTheCount) {
  const PostingCase& c = GetParam();
  // A sub-account, to show that the report prints the number with its part after the point, as
  // 1200.5.
  const std::int32_t loan = acct(1200, 5);
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, cash, "CASH");
  books.add_account(1, loan, "LOAN");
  books.add_voucher(1);
  books.add_transaction(1, cash, 10.0, true);
  books.add_transaction(1, cash, -1234.5, false);
  books.add_free_transaction();
  books.add_transaction(1, loan, 1224.5, false);
  books.make_sound();
  books.transactions[1].flags = 0x4001;  // bits the posting must keep
  // A free record that was never posted: not a transaction to post or link.
  books.transactions[2].account = cash;
  books.transactions[2].amount = 7.0;
  // Link, account and amount of a live record on a free one: if the sweeps took it for live, it
  // would be posted, reported or linked behind cash's records.
  books.transactions[2].next_in_account = 0;
  books.control.posted_count = c.posted_count;

  Keyed k(books);
  // Taken before the pass so that the free record can be compared byte for byte, including the
  // fields the pass might clear.
  std::vector<std::uint8_t> free_before = k.raw(2);
  fix_transactions(k.mr.run());

  std::string expected;
  // The amount is followed by a minus sign when negative and by a blank when not, which is why the
  // second text has two blanks before "for".
  if (c.first_reported)
    expected += "\nA transaction of      1,234.50- for account 1000 was not posted.  Posting.";
  if (c.last_reported)
    expected += "\nA transaction of      1,224.50  for account 1200.5 was not posted.  Posting.";
  EXPECT_EQ(k.mr.report(), expected);
  // `printed` turns 1 as soon as something is reported and stays 0 when the report is empty.
  EXPECT_EQ(k.mr.run().report.printed, expected.empty() ? 0 : 1);
  EXPECT_EQ(k.screen(), heading("Un-linking transactions") + dots(4) + heading("Checking Transaction Postings") +
                            dots(c.visited) + heading("Re-linking transactions") + dots(4));

  // Posting sets the bit 0x0002 and leaves the others as they were: 0x4001 becomes 0x4003, and
  // record 3 goes from 0 to 2.
  EXPECT_EQ(k.mr.transaction(1).flags, c.first_reported ? 0x4003 : 0x4001);
  EXPECT_EQ(k.mr.transaction(3).flags, c.last_reported ? 0x0002 : 0x0000);
  EXPECT_EQ(k.raw(2), free_before);

  // What was posted here is on its chain; what is not stays off every chain.
  AccountRecord c_acct = k.mr.account(0);
  // Cash's chain is 0, 1 once record 1 is posted and 0 alone otherwise. It never goes on to record
  // 2, though that record names cash too.
  EXPECT_EQ(c_acct.first_transaction, 0);
  EXPECT_EQ(c_acct.last_transaction, c.first_reported ? 1 : 0);
  EXPECT_EQ(k.mr.transaction(0).next_in_account, c.first_reported ? 1 : -1);
  EXPECT_EQ(k.mr.transaction(1).next_in_account, -1);
  AccountRecord l_acct = k.mr.account(1);
  // Loan has record 3 as its one transaction, so its chain is either that record at both ends or
  // empty.
  EXPECT_EQ(l_acct.first_transaction, c.last_reported ? 3 : -1);
  EXPECT_EQ(l_acct.last_transaction, c.last_reported ? 3 : -1);
  EXPECT_EQ(k.mr.transaction(3).next_in_account, -1);
}

INSTANTIATE_TEST_SUITE_P(Counts, JournalPostings,
                         ::testing::Values(PostingCase{-5, 0, false, false},  // negative: nothing visited
                                           PostingCase{3, 3, true, false},    // record 3 lies at the count
                                           PostingCase{100, 4, true, true}),  // beyond the end of the file
                         [](const ::testing::TestParamInfo<PostingCase>& info) {
                           // Cases are named by index because a test name may not hold the minus
                           // sign of -5.
                           return "Count" + std::to_string(info.index);
                         });

// Chains must follow the record numbers and not the stored `self`, and every damaged field must
// come back to its sound value. Records 1 and 6 are un-posted and so belong on no chain.
TEST(FixTransactions, ChainsFollowRecordOrderUnderARepairedSelf) {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, cash, "CASH");
  books.add_account(1, bank, "BANK");
  books.add_account(2, sales, "SALES");
  books.add_voucher(1);
  books.add_transaction(1, bank, 3.0, true);    // 0
  books.add_transaction(1, bank, 5.0, false);   // 1
  books.add_transaction(1, sales, 1.0, true);   // 2
  books.add_transaction(1, sales, -1.0, true);  // 3
  books.add_transaction(1, cash, 1.0, true);    // 4
  books.add_transaction(1, bank, -4.0, true);   // 5
  books.add_transaction(1, bank, -6.0, false);  // 6
  books.add_transaction(1, sales, 2.0, true);   // 7
  books.add_transaction(1, sales, -3.0, true);  // 8
  books.add_transaction(1, cash, 2.0, true);    // 9
  books.make_sound();
  // Copied before the damage, so it serves as the expected state of all ten records after the
  // pass.
  std::vector<TransactionRecord> sound = books.transactions;
  // Threading by the stored `self` would give bank the chain 6, 8 where 0, 5 is right.
  books.transactions[0].self = 6;
  books.transactions[5].self = 8;
  books.transactions[1].next_in_account = 7;
  books.transactions[6].next_in_account = 3;
  // Cash's old chain starts at record 9, runs back to 4 and from there into record 2, which
  // belongs to sales. None of this may survive the re-linking.
  books.transactions[4].next_in_account = 2;
  books.transactions[9].next_in_account = 4;
  books.accounts[0].first_transaction = 9;
  books.accounts[0].last_transaction = 4;

  Keyed k(books);
  fix_transactions(k.mr.run());

  struct Chain {
    int slot;
    std::vector<int> members;
  };
  // For each account the head is the lowest of its posted records and the tail the highest; each
  // record links to the next one and the last holds -1, so cash is 4 then 9 with nothing behind 9.
  for (const Chain& chain : {Chain{0, {4, 9}}, Chain{1, {0, 5}}, Chain{2, {2, 3, 7, 8}}}) {
    AccountRecord a = k.mr.account(chain.slot);
    EXPECT_EQ(a.first_transaction, chain.members.front()) << chain.slot;
    EXPECT_EQ(a.last_transaction, chain.members.back()) << chain.slot;
    for (std::size_t m = 0; m < chain.members.size(); ++m)
      EXPECT_EQ(k.mr.transaction(chain.members[m]).next_in_account,
                m + 1 < chain.members.size() ? chain.members[m + 1] : -1)
          << chain.members[m];
  }
  // Un-posted records are off every chain; nothing else of any record moved.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(to_bytes(k.mr.transaction(i)), to_bytes(sound[static_cast<std::size_t>(i)])) << i;
  EXPECT_EQ(k.mr.report(), "");
}

// Re-linking looks up the account of each live record, posted or not. A record whose account is
// missing or is a master is moved to the difference account, and the sweep then goes on with the
// next record.
TEST(FixTransactions, RehomesRecordsWhoseAccountIsMissingOrAMaster) {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, cash, "CASH");
  books.add_master(1, group, "GROUP");
  books.add_voucher(1);
  books.add_transaction(1, cash, 10.0, true);   // 0
  books.add_transaction(1, nowhere, -4.0, true);  // 1
  books.add_transaction(1, group, -6.0, true);  // 2
  books.add_transaction(1, 0, 3.0, true);       // 3: live, but no account
  books.add_free_transaction();                 // 4
  books.add_transaction(1, cash, -3.0, true);   // 5
  books.add_transaction(1, nowhere, 0.0, false);  // 6: looked up although not posted
  books.make_sound();
  std::vector<TransactionRecord> before = books.transactions;
  scribble_free(books.transactions[4]);
  // A link past the last record, 6. Nobody may follow or mend it, because free records are left
  // alone here.
  books.transactions[4].next_in_account = 7;

  Keyed k(books);
  std::vector<std::uint8_t> free_before = k.raw(4);
  fix_transactions(k.mr.run());

  // The lines come in record order, each complaint directly before the move it leads to. An
  // account number is padded to four places, so account 0 is reported with three extra blanks.
  EXPECT_EQ(k.mr.report(), "\nAccount 3000 is missing" + moved(1) + "\nTransaction can't post to master account 2000" +
                               moved(2) + "\nAccount    0 is missing" + moved(3) + "\nAccount 3000 is missing" + moved(6));
  EXPECT_EQ(k.mr.run().report.printed, 1);
  for (int r : {1, 2, 3, 6}) {
    TransactionRecord t = k.mr.transaction(r);
    EXPECT_EQ(t.account, difference) << r;
    // A moved record loses its posted bit and its link but keeps its voucher number and amount, so
    // the voucher it belongs to still adds up.
    EXPECT_EQ(t.flags, 0) << r;
    EXPECT_EQ(t.next_in_account, -1) << r;
    EXPECT_EQ(t.voucher_number, 1) << r;
    EXPECT_EQ(t.amount, before[static_cast<std::size_t>(r)].amount) << r;
  }
  // The list keeps the records in the order they were met.
  const BadList& bad = k.mr.run().bad_list;
  ASSERT_EQ(bad.count(), 4);
  EXPECT_EQ(bad[0], 1);
  EXPECT_EQ(bad[1], 2);
  EXPECT_EQ(bad[2], 3);
  EXPECT_EQ(bad[3], 6);

  // A free record stays exactly as stored, posted bit and account included.
  EXPECT_EQ(k.raw(4), free_before);
  // Cash runs from 0 straight to 5. Free record 4 lies between them with cash as its account and
  // the posted bit set, so taking it for live would give 0, 4, 5.
  EXPECT_EQ(k.mr.account(0).first_transaction, 0);
  EXPECT_EQ(k.mr.account(0).last_transaction, 5);
  EXPECT_EQ(k.mr.transaction(0).next_in_account, 5);
  // Neither the master on slot 1 nor slot 299 gets a chain: the moved records are un-posted, and
  // only posted ones are threaded.
  for (int slot : {1, 299}) {
    EXPECT_EQ(k.mr.account(slot).first_transaction, -1) << slot;
    EXPECT_EQ(k.mr.account(slot).last_transaction, -1) << slot;
  }
}

TEST(MoveToDifference, ListsARecordOnceAndLeavesTheAccountBuffer) {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, cash, "CASH");
  books.add_voucher(1);
  books.add_transaction(1, cash, 10.0, true);
  books.add_transaction(1, cash, -10.0, true);
  books.make_sound();

  Keyed k(books);
  Store& store = k.store();
  // The shared account buffer gets an account that is in none of the books, so that any lookup
  // which read an account into the buffer would show in the comparison below.
  store.account = empty_account();
  store.account.number = acct(4321);
  set_text(store.account.name, "IN HAND");
  std::vector<std::uint8_t> account_before = to_bytes(store.account);
  // move_to_difference works on the record in the shared transaction buffer, so the record has to
  // be read there first. The second call below goes by what the first one left in it.
  store.read_transaction(1, store.transaction);
  move_to_difference(k.mr.run(), 1);
  move_to_difference(k.mr.run(), 1);

  // Each call reports its move, but the list of bad records takes record 1 only once.
  EXPECT_EQ(k.mr.report(), moved(1) + moved(1));
  EXPECT_EQ(to_bytes(store.account), account_before);
  ASSERT_EQ(k.mr.run().bad_list.count(), 1);
  EXPECT_EQ(k.mr.run().bad_list[0], 1);
  TransactionRecord t = k.mr.transaction(1);
  EXPECT_EQ(t.account, difference);
  EXPECT_EQ(t.flags, 0);
  EXPECT_EQ(t.amount, -10.0);
  EXPECT_EQ(t.voucher_number, 1);
}

// The parameter is the difference account the books are configured with, each value unusable for a
// different reason.
class MoveToDifferenceEnd : public ::testing::TestWithParam<std::int32_t> {};

// With no usable difference account the run stops before the record is
// written: every write is refused, so an attempt would show as the
// write-failure message.
TEST_P(MoveToDifferenceEnd, StopsWithoutAUsableDifferenceAccount) {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, cash, "CASH");
  books.add_master(1, group, "GROUP");
  books.add_voucher(1);
  books.add_transaction(1, cash, 10.0, true);
  books.add_transaction(1, nowhere, -10.0, true);
  books.make_sound();
  books.config.difference_account = GetParam();

  Keyed k(books);
  std::FILE* report = std::tmpfile();
  ASSERT_NE(report, nullptr);
  // The report goes to a file of the test's own from here on, so that it can be read back after
  // the run has ended.
  k.mr.run().report.attach(report);
  k.mr.store().refuse_writes_from(Stream::transactions, 0);
  k.store().read_transaction(1, k.store().transaction);
  RunEnd end = run_end_of([&] { move_to_difference(k.mr.run(), 1); });
  EXPECT_EQ(end.status(), 1);
  // The message is empty because the reason was given in the report. A refused write would have
  // ended the run with an internal-error message here.
  EXPECT_EQ(end.message(), "");
  // The move is announced before the difference account is looked for, so the line about it stands
  // in the report although the move never happened.
  EXPECT_EQ(report_text(report), moved(1) + cannot_recover);
  std::fclose(report);
}

INSTANTIATE_TEST_SUITE_P(Unusable, MoveToDifferenceEnd,
                         ::testing::Values(0,            // none configured
                                           acct(8888),   // not an account
                                           acct(2000)));  // a master account

// A case in which a pass meets a refused transaction write. `books` adds the records, `pass` is
// the code to run, and `message` is the inner text of the internal error that must end the run.
struct JournalWriteFailure {
  const char* name;
  std::function<void(Ledger&)> books;
  std::function<void(Run&)> pass;
  const char* message;
  // When not negative: transaction writes are refused only once this many
  // transaction reads were made (a write to a record the pass read cannot
  // fail at the record-number limit, so nothing else reaches it).
  int reads_let_through = -1;
};

class JournalWriteFailureEnd : public ::testing::TestWithParam<JournalWriteFailure> {};

TEST_P(JournalWriteFailureEnd, NamesTheWrite) {
  const JournalWriteFailure& c = GetParam();
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, cash, "CASH");
  books.add_voucher(1);
  // The records are added before make_sound, so these books are sound apart from what a case adds
  // on purpose, and the refused write is what stops the run.
  c.books(books);
  books.make_sound();
  // Lies above the last record of every case, so the postings check covers all their records; it
  // makes a write only where a live record is un-posted.
  books.control.posted_count = 5;

  Keyed k(books);
  int reads = 0;
  // Refusing from record 0 on makes the first transaction write of the pass fail.
  if (c.reads_let_through < 0) k.store().refuse_writes_from(Stream::transactions, 0);
  else
    k.store().read_hook = [&](Stream s, int) {
      // The counter is compared before it is raised: with 5 let through, reads 0 to 4 pass and the
      // sixth turns the refusal on. Reads of other streams are not counted.
      if (s == Stream::transactions && reads++ == c.reads_let_through) k.store().refuse_writes_from(s, 0);
    };
  RunEnd end = run_end_of([&] { c.pass(k.mr.run()); });
  EXPECT_EQ(end.status(), 1);
  EXPECT_EQ(end.message(), message_text(Message::internal_error, {c.message}));
}

// The texts tell the writes apart, and two of them differ only in a capital letter: "couldn't" for
// the posting and "Couldn't" for the old tail of a chain. Re-linking a record gives the Dojournal
// text even though fix_transactions makes that write.
INSTANTIATE_TEST_SUITE_P(
    Writes, JournalWriteFailureEnd,
    ::testing::Values(
        JournalWriteFailure{"Posting",
                     [](Ledger& b) { b.add_transaction(1, cash, 1.0, false); },
                     [](Run& r) { fix_transactions(r); }, "Fix_transactions couldn't write a transaction"},
        JournalWriteFailure{"Relinking",
                     [](Ledger& b) { b.add_transaction(1, cash, 1.0, true); },
                     [](Run& r) { fix_transactions(r); }, "Dojournal couldn't write a transaction"},
        // Records 0 and 1 are re-linked (two writes); the third write is the
        // old tail, record 0, taking record 1 behind it: refused once the
        // pass has read that tail.
        JournalWriteFailure{"OldTail",
                     [](Ledger& b) {
                       // Two posted records on one account are needed: the second has to be hung
                       // behind the first, and that is the extra write to the tail.
                       b.add_transaction(1, cash, 1.0, true);
                       b.add_transaction(1, cash, -1.0, true);
                     },
                     [](Run& r) { fix_transactions(r); }, "Fix_transactions Couldn't write a transaction", 5},
        // A sound free record is rewritten as it stands: still refused.
        JournalWriteFailure{"FreeRecord",
                     [](Ledger& b) { b.add_free_transaction(); },
                     [](Run& r) { (void)dojournal(r); }, "Dojournal couldn't write a transaction"},
        JournalWriteFailure{"Rehoming",
                     [](Ledger& b) { b.add_transaction(1, nowhere, 1.0, true); },
                     [](Run& r) { (void)dojournal(r); }, "Dojournal couldn't write a transaction"}),
    [](const ::testing::TestParamInfo<JournalWriteFailure>& info) { return std::string(info.param.name); });

// With a stored count of 0 and no records dojournal returns 1 at once: no heading, no new count,
// and no header written, so even a wrong free-list head stays.
TEST(Dojournal, EmptyFileWithNoCountIsLeftAlone) {
  Ledger books;
  books.add_standard_accounts();
  books.make_sound();

  Keyed k(books);
  k.store().control.free_transaction = 5;
  // The header as it is on disk, to show afterwards that the pass wrote none; the one in memory
  // was just changed on purpose.
  std::vector<std::uint8_t> disk_before = to_bytes(k.mr.control_on_disk());
  EXPECT_EQ(dojournal(k.mr.run()), 1);
  EXPECT_EQ(k.screen(), "");
  EXPECT_EQ(k.store().control.transaction_count, 0);
  EXPECT_EQ(k.store().control.free_transaction, 5);
  EXPECT_EQ(to_bytes(k.mr.control_on_disk()), disk_before);
}

// A count of 0 alone does not make dojournal leave early. The file holds three records, so it is
// swept, the count becomes 3, and the free list starts at record 1.
TEST(Dojournal, StoredCountOfZeroWithRecordsIsRecounted) {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, cash, "CASH");
  books.add_voucher(1);
  books.add_transaction(1, cash, 1.0, true);
  books.add_free_transaction();
  books.add_transaction(1, cash, -1.0, true);
  books.make_sound();

  Keyed k(books);
  k.store().control.transaction_count = 0;
  k.store().control.free_transaction = -1;
  EXPECT_EQ(dojournal(k.mr.run()), 1);
  EXPECT_EQ(k.screen(), heading("Checking Journal Links") + dots(3));
  EXPECT_EQ(k.mr.control_on_disk().transaction_count, 3);
  EXPECT_EQ(k.mr.control_on_disk().free_transaction, 1);
}

// Free records 3, 7 and 9 must be chained in rising order, whatever links they held, with the head
// and the count written to the header.
TEST(Dojournal, RebuildsTheFreeListAndTheCount) {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, cash, "CASH");
  books.add_account(2, sales, "SALES");
  books.add_voucher(1);
  for (double amount : {1.0, 2.0, 3.0}) books.add_transaction(1, cash, amount, true);  // 0-2
  books.add_free_transaction();                                                     // 3
  for (double amount : {-1.0, -2.0, -3.0}) books.add_transaction(1, cash, amount, true);  // 4-6
  books.add_free_transaction();                                                        // 7
  books.add_transaction(1, cash, 5.0, true);                                           // 8
  books.add_free_transaction();                                                        // 9
  books.add_transaction(1, sales, -5.0, false);                                        // 10
  books.make_sound();
  for (int r : {3, 7, 9}) scribble_free(books.transactions[static_cast<std::size_t>(r)]);
  // An old link leading backwards from 7 to 3; the rebuilt list has to run 3, 7, 9, -1.
  books.transactions[7].next_free = 3;
  // Un-posted: its account's chain is empty and its own link is wild, and
  // neither is looked at.
  books.transactions[10].next_in_account = 40;

  Keyed k(books);
  std::vector<std::uint8_t> cut(k.transactions_file().begin(), k.transactions_file().end());
  cut.insert(cut.end(), 40, 0xFF);  // a record cut short
  // The file now ends in part of a record. Only whole records count, so the new total is 11 and
  // the screen shows 11 dots.
  k.mr.replace_file(Stream::transactions, cut);
  // Stored count and list head are both wrong: 5 is too low for eleven records, and 9 is the last
  // free record where 3 is the first.
  k.store().control.transaction_count = 5;
  k.store().control.free_transaction = 9;
  std::vector<std::uint8_t> unposted_before = k.raw(10);

  EXPECT_EQ(dojournal(k.mr.run()), 1);
  EXPECT_EQ(to_bytes(k.mr.transaction(3)), to_bytes(cleared_free(3, 7)));
  EXPECT_EQ(to_bytes(k.mr.transaction(7)), to_bytes(cleared_free(7, 9)));
  EXPECT_EQ(to_bytes(k.mr.transaction(9)), to_bytes(cleared_free(9, -1)));
  EXPECT_EQ(k.raw(10), unposted_before);
  // The header in memory and the one on disk must agree, so both are held against the same values.
  for (const ControlRecord& c : {k.store().control, k.mr.control_on_disk()}) {
    EXPECT_EQ(c.transaction_count, 11);
    EXPECT_EQ(c.free_transaction, 3);
  }
  EXPECT_EQ(k.screen(), heading("Checking Journal Links") + dots(11));
  EXPECT_EQ(k.mr.report(), "");
}

// Here the stored count, 9, is too high for four records and the stored head names a live record.
// The head must become -1, for an empty list.
TEST(Dojournal, FileWithoutFreeRecordsHasAnEmptyFreeList) {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, cash, "CASH");
  books.add_voucher(1);
  for (double amount : {1.0, 2.0, -1.0, -2.0}) books.add_transaction(1, cash, amount, true);
  books.make_sound();

  Keyed k(books);
  k.store().control.transaction_count = 9;
  k.store().control.free_transaction = 2;
  EXPECT_EQ(dojournal(k.mr.run()), 1);
  EXPECT_EQ(k.mr.control_on_disk().transaction_count, 4);
  EXPECT_EQ(k.mr.control_on_disk().free_transaction, -1);
}

// Record numbers are shorts: both sweeps stop before record 32767, so the
// count still fits and what lies beyond is never looked at.
TEST(Dojournal, SweepsStopBelowTheShortLimit) {
  Ledger books;
  books.add_standard_accounts();
  books.add_voucher(1);
  for (int r = 0; r < 32767; ++r) books.add_free_transaction();
  // The first record beyond the sweeps. Its account does not exist, so if either sweep reached it
  // the report would not be empty.
  books.add_transaction(1, nowhere, 1.0, true);  // 32767
  books.make_sound();

  Keyed k(books);
  // Read from the disk because the store does not hold this record.
  std::vector<std::uint8_t> beyond = k.raw_on_disk(32767);
  fix_transactions(k.mr.run());
  EXPECT_EQ(dojournal(k.mr.run()), 1);
  EXPECT_EQ(k.mr.report(), "");
  // Puts the store's changes on disk; without it the comparison on the next line would look at a
  // file the passes had not yet touched.
  ASSERT_EQ(k.store().write_back(), std::nullopt);
  EXPECT_EQ(k.raw_on_disk(32767), beyond);
  EXPECT_EQ(k.mr.control_on_disk().transaction_count, 32767);
  EXPECT_EQ(k.mr.control_on_disk().free_transaction, 0);
  // The free list ends at 32766, the last record the sweep visits, and its length of 32767 is the
  // largest value a short can hold.
  EXPECT_EQ(k.mr.transaction(32766).next_free, -1);
}

// A broken chain and where the fault is told. A chain that ends too early is named in the report,
// a cross-linked one on the screen, so each case leaves the other text empty.
struct JournalFault {
  const char* name;
  std::function<void(Ledger&)> damage;
  const char* report;
  const char* screen;
};

class JournalFaults : public ::testing::TestWithParam<JournalFault> {};

// Cash holds posted records 5, 8 and 12; record 2 is free; the rest are bank's.
TEST_P(JournalFaults, FailWithoutWritingTheHeader) {
  const JournalFault& c = GetParam();
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, cash, "CASH");
  books.add_account(1, bank, "BANK");
  books.add_voucher(1);
  // Of the nine bank records the first six carry -1.0 and the rest 0.0, which balances cash's
  // three times 2.0.
  int banked = 0;
  for (int r = 0; r < 13; ++r) {
    if (r == 2)
      books.add_free_transaction();
    else if (r == 5 || r == 8 || r == 12)
      books.add_transaction(1, cash, 2.0, true);
    else
      books.add_transaction(1, bank, banked++ < 6 ? -1.0 : 0.0, true);
  }
  books.make_sound();
  scribble_free(books.transactions[2]);
  // The true count is 13 and the true list head is 2. With 14 and -1 stored, a header written in
  // spite of the fault would be noticed.
  books.control.transaction_count = 14;
  books.control.free_transaction = -1;
  c.damage(books);

  Keyed k(books);
  EXPECT_EQ(dojournal(k.mr.run()), 0);
  EXPECT_EQ(k.mr.report(), c.report);
  // A fault shown only on the screen leaves `printed` at 0.
  EXPECT_EQ(k.mr.run().report.printed, std::string(c.report).empty() ? 0 : 1);
  // All 13 dots are shown since both faults come up at record 12, the last one, whose dot is out
  // before its chain is checked.
  EXPECT_EQ(k.screen(), heading("Checking Journal Links") + dots(13) + c.screen);
  // The count and the list on disk are the old ones; the freed record stays freed.
  EXPECT_EQ(k.mr.control_on_disk().transaction_count, 14);
  EXPECT_EQ(k.mr.control_on_disk().free_transaction, -1);
  EXPECT_EQ(to_bytes(k.mr.transaction(2)), to_bytes(cleared_free(2, -1)));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, JournalFaults,
    ::testing::Values(
        JournalFault{"EndsEarly", [](Ledger& b) { b.transactions[8].next_in_account = -1; }, "\nJournal links are bad",
                     ""},
        JournalFault{"RunsBack",
                     [](Ledger& b) {
                       // Cash now runs 8, 5, 8 and round again. Postings 5 and 8 are both reached
                       // before anything repeats; the walk to 12 comes back to 8 and is
                       // cross-linked.
                       b.accounts[0].first_transaction = 8;
                       b.accounts[0].last_transaction = 5;
                       b.transactions[8].next_in_account = 5;
                       b.transactions[5].next_in_account = 8;
                     },
                     "", "\nTransactions for account 1000 were cross-linked"}),
    [](const ::testing::TestParamInfo<JournalFault>& info) { return std::string(info.param.name); });

class JournalChainLength : public ::testing::TestWithParam<int> {};

// No chain is cross-linked for its length alone; a repeat after a long chain
// still is.
TEST_P(JournalChainLength, OnlyARepeatCountsAsCrossLinked) {
  const int members = GetParam();
  for (bool repeat : {false, true}) {
    SCOPED_TRACE(repeat);
    Ledger books;
    books.add_standard_accounts();
    books.add_account(0, cash, "CASH");
    books.add_voucher(1);
    // Amounts of 0.0 keep the voucher balanced at any number of records.
    for (int r = 0; r < members; ++r) books.add_transaction(1, cash, 0.0, true);
    books.make_sound();
    // The one before last leads back into the middle: every posting before
    // the last is reached, the walk to the last one meets a record twice.
    if (repeat) books.transactions[static_cast<std::size_t>(members - 2)].next_in_account = static_cast<std::int16_t>(members / 2);

    Keyed k(books);
    // With 999 members record 997 leads back to 499. Postings 0 to 997 are still reached, and the
    // walk to 998 meets 499 a second time, so the check fails at the last record with all the dots
    // shown.
    EXPECT_EQ(dojournal(k.mr.run()), repeat ? 0 : 1);
    EXPECT_EQ(k.screen(), heading("Checking Journal Links") + dots(members) +
                              (repeat ? "\nTransactions for account 1000 were cross-linked" : ""));
    EXPECT_EQ(k.mr.report(), "");
  }
}

// Lengths just below, at and just above 1000, and one far beyond it.
INSTANTIATE_TEST_SUITE_P(Members, JournalChainLength, ::testing::Values(999, 1000, 1001, 6000));

struct Rehome {
  const char* name;
  std::int32_t account;
  const char* report;
};

class DojournalRehomes : public ::testing::TestWithParam<Rehome> {};

// A record dojournal has to re-home makes it return 0, even though the move itself succeeds.
TEST_P(DojournalRehomes, MovesTheRecordAndFails) {
  const Rehome& c = GetParam();
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, cash, "CASH");
  books.add_master(1, group, "GROUP");
  books.add_voucher(1);
  books.add_transaction(1, cash, 4.0, true);
  books.add_transaction(1, c.account, -4.0, true);
  books.make_sound();

  Keyed k(books);
  EXPECT_EQ(dojournal(k.mr.run()), 0);
  // The complaint differs by case, but the move that follows is the same one fix_transactions
  // makes.
  EXPECT_EQ(k.mr.report(), c.report + moved(1));
  TransactionRecord t = k.mr.transaction(1);
  EXPECT_EQ(t.account, difference);
  EXPECT_EQ(t.flags, 0);
  ASSERT_EQ(k.mr.run().bad_list.count(), 1);
  EXPECT_EQ(k.mr.run().bad_list[0], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, DojournalRehomes,
    ::testing::Values(Rehome{"Missing", nowhere, "\nAccount 3000 is missing"},
                      Rehome{"NoAccount", 0, "\nAccount    0 is missing"},
                      Rehome{"Master", group, "\nTransaction can't post to master account 2000"}),
    [](const ::testing::TestParamInfo<Rehome>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- both sweeps alike

// Everything a pass leaves that anything after it can see.
struct Left {
  std::string end;  // what the pass returned, or how the run ended
  std::string report, screen;
  // Indexed by the number of the Stream, so there has to be a place for each one in all_streams.
  ByteImage files[4];
  // The header and the two shared buffers as raw bytes: what a pass leaves in the buffers counts
  // as part of its result.
  std::vector<std::uint8_t> control, transaction, account;
  int current_account = 0;
  std::vector<int> bad_list;
  // The stream the store reports as having reached its limit, -1 when there is none.
  int limit_reached = -1;
};

// Books damaged in the ways the sweeps must step aside for, and some set-up
// of the store once the keys are rebuilt.
struct SweepCase {
  std::string name;
  Ledger books;
  // May be null. It runs once for each run of a case, so it must do the same thing each time.
  std::function<void(Store&)> setup;
};

// Runs `passes` on the books as the store serves them plainly or, with a
// read hook that does nothing, record by record as every read is seen.
Left left_by(const SweepCase& c, const std::function<void(Run&, std::string&)>& passes, bool seen) {
  Keyed k(c.books);
  Store& store = k.store();
  if (c.setup) c.setup(store);
  // Set only after the keys are rebuilt and the set-up is done, so both runs start from the same
  // store and differ only in whether the passes' reads are watched.
  if (seen) store.read_hook = [](Stream, int) {};
  Left left;
  try {
    passes(k.mr.run(), left.end);
  } catch (const RunEnd& end) {
    // Appended and not assigned, so that anything the passes had noted before the run ended is
    // kept.
    left.end += "ended " + std::to_string(end.status()) + ": " + end.message();
  }
  // Taken off before the results are gathered, so both runs are gathered alike.
  store.read_hook = nullptr;
  left.report = k.mr.report();
  left.screen = k.screen();
  for (Stream s : all_streams) left.files[static_cast<int>(s)] = store.bytes(s);
  left.control = to_bytes(store.control);
  left.transaction = to_bytes(store.transaction);
  left.account = to_bytes(store.account);
  left.current_account = store.current_account;
  for (int i = 0; i < k.mr.run().bad_list.count(); ++i) left.bad_list.push_back(k.mr.run().bad_list[i]);
  if (store.limit_reached()) left.limit_reached = static_cast<int>(*store.limit_reached());
  return left;
}

// Runs three sequences on each case. After re-linking, the check sees repaired chains; run alone
// it meets the damage itself, so both are needed to reach every way a walk can end.
void expect_alike(const SweepCase& c) {
  const std::pair<const char*, std::function<void(Run&, std::string&)>> runs[] = {
      {"re-linking", [](Run& run, std::string&) { fix_transactions(run); }},
      {"re-linking and check",
       [](Run& run, std::string& end) {
         fix_transactions(run);
         end = "checked " + std::to_string(dojournal(run));
       }},
      {"check alone", [](Run& run, std::string& end) { end = "checked " + std::to_string(dojournal(run)); }},
  };
  // Each of the runs builds its books anew from the same case, so nothing one pass leaves behind
  // reaches the next.
  for (const auto& [what, passes] : runs) {
    SCOPED_TRACE(c.name + ", " + what);
    Left plain = left_by(c, passes, false);
    Left seen = left_by(c, passes, true);
    EXPECT_EQ(plain.end, seen.end);
    EXPECT_EQ(plain.report, seen.report);
    EXPECT_EQ(plain.screen, seen.screen);
    for (Stream s : all_streams) EXPECT_EQ(plain.files[static_cast<int>(s)], seen.files[static_cast<int>(s)]) << static_cast<int>(s);
    EXPECT_EQ(plain.control, seen.control);
    EXPECT_EQ(plain.transaction, seen.transaction);
    EXPECT_EQ(plain.account, seen.account);
    EXPECT_EQ(plain.current_account, seen.current_account);
    EXPECT_EQ(plain.bad_list, seen.bad_list);
    EXPECT_EQ(plain.limit_reached, seen.limit_reached);
  }
}

// Cash, bank and sales on slots 0 to 2, their master on 3, and voucher 1:
// the chart the sweeps' books are made on.
Ledger sweep_chart() {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, cash, "CASH");
  books.add_account(1, bank, "BANK");
  books.add_account(2, sales, "SALES");
  books.add_master(3, group, "GROUP");
  books.add_voucher(1);
  return books;
}

// Cash (slot 0), bank (1) and sales (2) take turns over twelve records, one
// of them free; record 4 is un-posted and the postings check covers them all.
Ledger turns() {
  Ledger books = sweep_chart();
  // Record r goes to owner r % 3. Cash gets 0, 3 and 9, as its turn at 6 is the free record; bank
  // gets 1, 4, 7 and 10, and sales 2, 5, 8 and 11.
  const std::int32_t owners[3] = {cash, bank, sales};
  for (int r = 0; r < 12; ++r) {
    if (r == 6)
      books.add_free_transaction();
    else
      books.add_transaction(1, owners[r % 3], 0.0, r != 4);
  }
  books.make_sound();
  books.control.posted_count = 12;
  return books;
}

// Applies the damage after make_sound has run in turns(), so the passes meet it just as the case
// sets it.
template <class F>
Ledger turns_with(F&& damage) {
  Ledger books = turns();
  damage(books);
  return books;
}

TEST(JournalSweeps, PlainBooksGiveWhatTheRecordByRecordSweepGives) {
  const std::vector<SweepCase> cases = {
      {"sound", turns(), nullptr},
      {"chains scrambled",
       turns_with([](Ledger& b) {
         // Record 0 jumps over 3 to 9, record 3 links to itself, and record 7 has a negative link.
         // Bank's head is a record of sales, and the tail of sales is its first record.
         b.transactions[0].next_in_account = 9;
         b.transactions[3].next_in_account = 3;
         b.transactions[5].self = 40;
         b.transactions[7].next_in_account = -5;
         b.accounts[1].first_transaction = 11;
         b.accounts[2].last_transaction = 2;
       }),
       nullptr},
      {"missing account half-way", turns_with([](Ledger& b) { b.transactions[7].account = nowhere; }), nullptr},
      {"master account half-way", turns_with([](Ledger& b) { b.transactions[8].account = group; }), nullptr},
      {"account 0", turns_with([](Ledger& b) { b.transactions[5].account = 0; }), nullptr},
      // The early end comes with chains half built: they must stand as built.
      {"no difference account half-way",
       turns_with([](Ledger& b) {
         // Record 9 is met after 0 to 8 were threaded, and with no difference account to move it
         // to the run ends there.
         b.transactions[9].account = nowhere;
         b.config.difference_account = 0;
       }),
       nullptr},
      {"difference account a master",
       turns_with([](Ledger& b) {
         // The difference account is itself a master, so it is refused just as a missing one is.
         b.transactions[10].account = group;
         b.config.difference_account = group;
       }),
       nullptr},
      {"unposted below the count", turns_with([](Ledger& b) { b.transactions[2].flags = 0; }), nullptr},
      {"free record on a chain",
       turns_with([](Ledger& b) {
         // In the check alone cash's chain leaves record 3 for the free record 6 and never comes
         // to posting 9.
         scribble_free(b.transactions[6]);
         b.transactions[3].next_in_account = 6;
       }),
       nullptr},
      // Alone, the check walks cash's chain out of the file.
      {"link past the end of the file", turns_with([](Ledger& b) { b.transactions[0].next_in_account = 40; }), nullptr},
      {"two numbers, one account",
       turns(),
       [](Store& s) {
         // Bank's number now leads to slot 0, which is cash's, so transactions under two numbers
         // are threaded onto one account record.
         for (int i = 0; i < s.control.account_count; ++i)
           if (s.control.number_index[static_cast<std::size_t>(i)].number == bank)
             s.control.number_index[static_cast<std::size_t>(i)].record = 0;
       }},
      {"index out of order",
       turns(),
       [](Store& s) { std::swap(s.control.number_index[0], s.control.number_index[1]); }},
  };
  for (const SweepCase& c : cases) expect_alike(c);
  // Writes refused from each record on: the plain sweep meets the refusal
  // where the record-by-record one does.
  for (int from = 0; from <= 12; ++from)
    expect_alike({"writes refused from " + std::to_string(from), turns_with([](Ledger& b) {
                    // A wrong link and an un-posted record give the passes more to write. The
                    // records run from 0 to 11, so starting the refusal at 12 lets every write
                    // through and 0 refuses them all.
                    b.transactions[3].next_in_account = 7;
                    b.transactions[11].flags = 0;
                  }),
                  [from](Store& s) { s.refuse_writes_from(Stream::transactions, from); }});
}

TEST(JournalSweeps, RandomBooksGiveWhatTheRecordByRecordSweepGives) {
  // A fixed seed makes each run draw the same books, so a failing round can be repeated by its
  // number.
  std::mt19937 random(20261226);
  // Gives 0 to n - 1 and needs n above 0. The plain remainder yields the same numbers with every
  // standard library, which the library's distributions do not promise.
  auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::int32_t numbers[4] = {cash, bank, sales, group};
  for (int round = 0; round < 300; ++round) {
    Ledger books = sweep_chart();
    int n = 1 + below(30);
    for (int r = 0; r < n; ++r) {
      if (below(8) == 0)
        books.add_free_transaction();
      else
        books.add_transaction(1, numbers[below(3)], 0.0, below(6) != 0);
    }
    books.make_sound();
    // From -1 to n + 1, so counts below zero, at the end of the file and just past it all come up.
    books.control.posted_count = static_cast<std::int16_t>(below(n + 3) - 1);
    // One link in eight is drawn from -3 to n + 2 and may fall off either end; the others name a
    // record of the file.
    auto link = [&] { return static_cast<std::int16_t>(below(8) == 0 ? below(n + 6) - 3 : below(n)); };
    // Up to five damages, which may fall on the same record, so a later one can change or undo an
    // earlier one.
    for (int damage = below(6); damage > 0; --damage) {
      TransactionRecord& t = books.transactions[static_cast<std::size_t>(below(n))];
      switch (below(7)) {
        case 0: t.next_in_account = link(); break;
        case 1: t.self = link(); break;
        case 2: t.account = below(2) == 0 ? nowhere : 0; break;
        case 3: t.account = group; break;
        // Flips the posted bit, so a posted record becomes un-posted and the other way round, with
        // its links left as they were.
        case 4: t.flags = static_cast<std::int16_t>(t.flags ^ bit_set(0, posted_bit)); break;
        // The link is drawn after the scribbling, which would overwrite it with 2.
        case 5: scribble_free(t); t.next_in_account = link(); break;
        default: books.accounts[static_cast<std::size_t>(below(3))].first_transaction = link(); break;
      }
    }
    if (below(5) == 0) books.config.difference_account = below(2) == 0 ? 0 : group;
    // -1 refuses nothing. Otherwise writes are refused from a record between 0 and n, where n lies
    // past the last record.
    int refuse = below(4) == 0 ? below(n + 1) : -1;
    // Drawn here and handed to the set-up by value, because the set-up runs for every pass and
    // both ways; drawing inside it would give each run different damage.
    int share = below(6);
    expect_alike({"round " + std::to_string(round), books, [refuse, share](Store& s) {
                    if (refuse >= 0) s.refuse_writes_from(Stream::transactions, refuse);
                    // One time in six two account numbers share a slot, and one time in six the
                    // index is out of order.
                    if (share == 0) s.control.number_index[1].record = s.control.number_index[0].record;
                    if (share == 1) std::swap(s.control.number_index[0], s.control.number_index[2]);
                  }});
    // A failure stays set for the rest of the test, so the first bad round ends the loop and its
    // number is the one shown.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace keldrune::testing

// ---------------------------------------------------------------- the resuming journal walk

namespace keldrune::testing {
namespace {

// One account's chain in a transactions file of `links.size()` records:
// record r links to links[r].
struct Chain {
  std::vector<int> links;
  int head;
};

// Writes a file of live records that hold nothing but their number and their link, as the walks
// need no more, and attaches it to the store.
void fill_chain(Store& store, const std::vector<int>& links) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t r = 0; r < links.size(); ++r) {
    TransactionRecord t;
    t.voucher_number = 1;
    t.self = static_cast<std::int16_t>(r);
    t.next_in_account = static_cast<std::int16_t>(links[r]);
    std::vector<std::uint8_t> b = to_bytes(t);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  // The twin outlives every store the tests attach to it.
  static testing::MemoryDisk memory;
  memory.put("TRANS.DAT", std::move(bytes));
  // Opened for update because the tests rewrite links through the store.
  store.attach(Stream::transactions, memory.open("TRANS.DAT", open_for_update));
}

// A walk's outcome, or the message of the read that ended the run.
std::string outcome(const std::function<JournalWalk()>& walk) {
  // A walk that follows a link past the file ends the run by throwing RunEnd. Its message is
  // returned as the outcome, so the two walks must also agree on how they fail.
  try {
    switch (walk()) {
      case JournalWalk::reached: return "reached";
      case JournalWalk::ended: return "ended";
      case JournalWalk::cross_linked: return "cross-linked";
    }
  } catch (const RunEnd& end) {
    return end.message();
  }
  return "?";
}

// Walks to each posting in turn both ways, and between postings rewrites
// links as `rewrite` says (record, new link), telling the walker.
void expect_same_walks(const Chain& c, const std::vector<int>& postings,
                       const std::vector<std::vector<std::pair<int, int>>>& rewrites = {}) {
  Store store;
  fill_chain(store, c.links);
  AccountRecord account;
  account.first_transaction = static_cast<std::int16_t>(c.head);
  JournalWalker walker;
  SeenSet seen;
  for (std::size_t k = 0; k < postings.size(); ++k) {
    // `rewrites` may be shorter than `postings`; entry k is carried out just before walk k.
    if (k < rewrites.size()) {
      for (auto [record, link] : rewrites[k]) {
        TransactionRecord t;
        store.read_transaction(record, t);
        t.next_in_account = static_cast<std::int16_t>(link);
        store.write_transaction(record, t);
        // Told only after the write, so the walk that starts again reads the new link.
        walker.wrote(record);
      }
    }
    int p = postings[k];
    // walk_from_head empties `seen` itself, so one set serves all the walks.
    std::string plain = outcome([&] { return walk_from_head(store, account, p, seen); });
    // The slot is the same for every posting, which is what makes the walker resume and not begin
    // anew.
    std::string resumed = outcome([&] { return walker.walk(store, 7, account, p); });
    // A failed ASSERT leaves only this helper; the calling test goes on with its next chain.
    ASSERT_EQ(resumed, plain) << "posting " << p << " (walk " << k << ")";
  }
}

TEST(JournalWalker, DamagedChainsGiveWhatTheWalkFromTheHeadGives) {
  struct Case {
    const char* name;
    Chain chain;
    std::vector<int> postings;
  };
  // For each chain the postings are walked to in the order given. In the last case the chain is 0,
  // 2, 1: after the walk to 2, posting 0 lies behind the place where the walk stopped and must
  // still count as reached.
  const Case cases[] = {
      {"sound chain", {{1, 2, 3, -1}, 0}, {0, 1, 2, 3}},
      {"chain out of record order", {{-1, 3, 0, 2}, 1}, {0, 1, 2, 3}},
      {"posting behind the end of the chain", {{1, -1, -1, -1}, 0}, {0, 1, 2, 3}},
      {"loop back to the head", {{1, 2, 0, -1}, 0}, {0, 1, 2, 3}},
      {"loop into the middle after the postings", {{1, 2, 3, 1}, 0}, {1, 3}},
      {"self loop before a posting", {{1, 1, 3, -1}, 0}, {0, 1, 3}},
      {"link past the end of the file", {{1, 40, 3, -1}, 0}, {0, 1, 2}},
      {"negative link", {{1, -7, -1}, 0}, {0, 2}},
      {"head past the end of the file", {{-1, -1}, 9}, {0, 1}},
      {"empty chain", {{-1, -1}, -1}, {0, 1}},
      {"posting met before the one walked to", {{2, -1, 1}, 0}, {2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_walks(c.chain, c.postings);
  }
}

// In the first chain the link out of 1 is cut, so the walk to 3 ends early. Once mended, 4 is
// reached, and after record 2 is linked to itself the last walk to 4 is cross-linked.
TEST(JournalWalker, RewrittenRecordsAreWalkedAgain) {
  // A link the first walks passed is cut, then mended: each walk after it
  // must see the chain as it is now.
  expect_same_walks({{1, 2, 3, 4, -1}, 0}, {1, 3, 4, 4}, {{}, {{1, -1}}, {{1, 2}}, {{2, 2}}});
  // The same for postings reached each by the link out of the one before:
  // a cut link behind them, or a new link out of the last one.
  expect_same_walks({{1, 2, 3, 4, -1}, 0}, {0, 1, 2, 3, 4}, {{}, {}, {}, {{1, -1}}});
  // Record 2, the last posting reached, now leads to 4. The walk to 3 must end without finding it,
  // and the walk to 4 must succeed along 0, 1, 2, 4.
  expect_same_walks({{1, 2, 3, 4, -1}, 0}, {0, 1, 2, 3, 4}, {{}, {}, {}, {{2, 4}}});
  // The second walk to 3 goes 0, 2, 3, since record 0 was rewritten to pass over 1.
  expect_same_walks({{1, 2, 3, 4, -1}, 0}, {0, 1, 2, 3, 3}, {{}, {}, {}, {}, {{0, 2}}});
  // Postings reached by those links out of record order, then a link cut.
  expect_same_walks({{1, 3, 0, -1}, 2}, {2, 0, 1}, {{}, {}, {{0, -1}}});
  // A record the walks never passed changes: nothing to walk again.
  expect_same_walks({{1, 2, -1, -1}, 0}, {1, 2, 2}, {{}, {{3, 0}}, {{3, 3}}});
}

TEST(JournalWalker, RandomChainsGiveWhatTheWalkFromTheHeadGives) {
  std::mt19937 random(20261224);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    int n = 1 + static_cast<int>(random() % 40);
    auto any_link = [&] {
      switch (random() % 10) {
        case 0: return -1;
        case 1: return static_cast<int>(random() % 60) - 10;  // off either end
        default: return static_cast<int>(random() % static_cast<unsigned>(n));
      }
    };
    // About one chain in eight is empty; the others start at some record of the file.
    Chain c;
    for (int r = 0; r < n; ++r) c.links.push_back(any_link());
    c.head = random() % 8 == 0 ? -1 : static_cast<int>(random() % static_cast<unsigned>(n));
    // About two thirds of the records are walked to, in rising order.
    std::vector<int> postings;
    for (int r = 0; r < n; ++r)
      if (random() % 3 != 0) postings.push_back(r);
    std::vector<std::vector<std::pair<int, int>>> rewrites(postings.size());
    // Before about one walk in six a random record gets a new link, whether or not a walk has
    // passed it.
    for (auto& at : rewrites)
      if (random() % 6 == 0) at.push_back({static_cast<int>(random() % static_cast<unsigned>(n)), any_link()});
    expect_same_walks(c, postings, rewrites);
  }
}

// Several accounts whose chains run into each other share records: each
// account's walk must still give what its own walk from the head gives, also
// after another account's walk started afresh or a shared record changed.
TEST(JournalWalker, AccountsSharingRecordsGiveWhatTheWalkFromTheHeadGives) {
  std::mt19937 random(20261225);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    int n = 2 + static_cast<int>(random() % 30);
    std::vector<int> links;
    // Links are -1 or lie within the file, so no walk here ends the run and the outcomes are the
    // three of JournalWalk.
    for (int r = 0; r < n; ++r)
      links.push_back(random() % 8 == 0 ? -1 : static_cast<int>(random() % static_cast<unsigned>(n)));
    Store store;
    fill_chain(store, links);
    // One walker serves the three accounts, told apart by these slots.
    const int slots[3] = {3, 7, 299};
    AccountRecord accounts[3];
    for (AccountRecord& a : accounts) a.first_transaction = static_cast<std::int16_t>(random() % static_cast<unsigned>(n));
    JournalWalker walker;
    SeenSet seen;
    for (int step = 0; step < 3 * n; ++step) {
      // One call to wrote() has to reach the walk of every account that passed the record, not
      // just that of the account walked next.
      if (random() % 7 == 0) {
        int record = static_cast<int>(random() % static_cast<unsigned>(n));
        TransactionRecord t;
        store.read_transaction(record, t);
        t.next_in_account = static_cast<std::int16_t>(random() % 5 == 0 ? -1 : static_cast<int>(random() % static_cast<unsigned>(n)));
        store.write_transaction(record, t);
        walker.wrote(record);
      }
      int k = static_cast<int>(random() % 3);
      // The head changes without a word to the walker, which has to notice it from the account it
      // is handed.
      if (random() % 11 == 0) accounts[k].first_transaction = static_cast<std::int16_t>(random() % static_cast<unsigned>(n));
      // Postings come in any order here and may repeat, so walks are often asked for a record they
      // passed long before.
      int p = static_cast<int>(random() % static_cast<unsigned>(n));
      std::string plain = outcome([&] { return walk_from_head(store, accounts[k], p, seen); });
      std::string resumed = outcome([&] { return walker.walk(store, slots[k], accounts[k], p); });
      ASSERT_EQ(resumed, plain) << "account " << k << ", posting " << p << " (step " << step << ")";
    }
  }
}

}  // namespace
}  // namespace keldrune::testing
