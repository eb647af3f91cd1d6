/*
 * Runs the two link passes over small ledgers held in memory and compares the links, write order,
 * report text and console output they leave. A test fills `books`, calls `load()` to build the run
 * and its account keys, then calls `fix_master` and usually `domaster`. The passes walk accounts
 * through the number index, so results follow account-number order and not slot order. Tests of
 * the check alone repair the books first and then change one stored record, so that the fault is
 * there only when `domaster` runs.
 */
#include "passes/domaster.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "passes/doaccts.h"
#include "testkit/memory_ledger.h"
#include "testkit/run_end_check.h"

namespace keldrune::testing {
namespace {

// The passes print plain newlines, while the captured screen holds a carriage return before each
// one, and `put_line` adds the last line end.
const std::string unlinking = "\r\n\r\nUn-linking detail accounts\r\n";
const std::string relinking = "\r\n\r\nUn-scrambling master-detail account links\r\n";
const std::string checking = "\r\n\r\nChecking Master Account Connectivity\r\n";

// (next_detail, prev_detail) of an account record.
std::pair<int, int> links(const AccountRecord& a) { return {a.next_detail, a.prev_detail}; }

// The slots of the account writes since `log_writes`, in order.
std::vector<int> slots_written(const RecordWrites& writes) {
  // A write is logged by its byte offset in the accounts file, so dividing by the record size
  // gives the slot. Repeated writes of one slot stay as repeated entries.
  std::vector<int> slots;
  for (std::int64_t offset : writes.offsets) slots.push_back(static_cast<int>(offset / account_record_size));
  return slots;
}

// `books` must be complete before `load()`, and the other helpers need `load()` first because they
// use the run it makes.
class MasterDetail : public ::testing::Test {
 protected:
  // Loads the books and rebuilds the keys, as a run does before the link passes.
  MemoryRun& load() {
    // A second `load()` in one test destroys the earlier run, so references to that run must not
    // be used afterwards.
    mr_ = std::make_unique<MemoryRun>(books);
    // Both link passes take their accounts from the number index and look masters up in it, so the
    // keys have to be built before either is called.
    reconstruct_keys(mr_->run());
    keys_screen_ = mr_->screen();
    return *mr_;
  }
  // What the link passes showed, after the key rebuild's own output.
  std::string link_screen() { return mr_->screen().substr(keys_screen_.size()); }
  // Forgets the account writes so far, so a test sees only those that follow.
  RecordWrites& log_writes() {
    // This is a reference to the live log, so a test can take it before `fix_master` and read the
    // later writes from it.
    RecordWrites& writes = mr_->writes(Stream::accounts);
    writes.offsets.clear();
    return writes;
  }
  // Overwrites one slot on disk, as damage after the repair.
  template <class Change>
  void damage(int slot, Change change) {
    // The change goes straight to the stored record and the keys are not rebuilt. It should leave
    // the account number alone, or the index would no longer match the record.
    AccountRecord a = mr_->account(slot);
    change(a);
    mr_->store().write_account(slot, a);
  }

  Ledger books;

 private:
  std::unique_ptr<MemoryRun> mr_;
  std::string keys_screen_;
};

// With an account count of zero the loops never run, so no dots follow the headings and the check
// passes with 1.
TEST_F(MasterDetail, NoAccountsShowsOnlyHeadings) {
  MemoryRun& mr = load();
  fix_master(mr.run());
  EXPECT_EQ(domaster(mr.run()), 1);
  EXPECT_EQ(link_screen(), unlinking + relinking + checking);
  EXPECT_EQ(mr.report(), "");
  EXPECT_EQ(mr.run().report.printed, 0);
}

// The first phase empties only masters, and the second touches an ordinary account only when a
// detail names it. Slot 3 therefore keeps its links 4 and 5, and the check skips it because its
// master number is 0. Skipped accounts still get a dot, hence three per heading.
TEST_F(MasterDetail, MasterWithoutDetailsGetsEmptyLinksAndOrdinaryAccountsAreLeftAlone) {
  books.add_master(5, acct(1000), "SALES").next_detail = 3;
  books.accounts[5].prev_detail = 4;
  books.add_account(3, acct(1100), "BANK").next_detail = 4;  // stale, but no detail names it
  books.accounts[3].prev_detail = 5;
  books.add_account(4, acct(1200), "CASH");
  MemoryRun& mr = load();
  fix_master(mr.run());
  EXPECT_EQ(links(mr.account(5)), std::pair(-1, -1));
  EXPECT_EQ(links(mr.account(3)), std::pair(4, 5));
  EXPECT_EQ(links(mr.account(4)), std::pair(-1, -1));
  EXPECT_EQ(domaster(mr.run()), 1);
  EXPECT_EQ(mr.report(), "");
  EXPECT_EQ(link_screen(), unlinking + "..." + relinking + "..." + checking + "...");
}

// By number the details stand in slots 40, 7 and 2. Each is appended after the current tail, so
// the chain runs 10, 40, 7, 2, with every back link naming the slot before it.
TEST_F(MasterDetail, DetailsChainInAccountNumberOrderWhateverTheirSlots) {
  books.add_master(10, acct(1000), "SALES");
  books.add_detail(2, acct(1000, 3), "SALES C", acct(1000)).next_detail = 10;  // stale links
  books.accounts[2].prev_detail = 40;
  books.add_detail(40, acct(1000, 1), "SALES A", acct(1000)).next_detail = 2;
  books.add_detail(7, acct(1000, 2), "SALES B", acct(1000)).prev_detail = 2;
  MemoryRun& mr = load();
  fix_master(mr.run());
  EXPECT_EQ(links(mr.account(10)), std::pair(40, -1));
  EXPECT_EQ(links(mr.account(40)), std::pair(7, 10));
  EXPECT_EQ(links(mr.account(7)), std::pair(2, 40));
  EXPECT_EQ(links(mr.account(2)), std::pair(-1, 7));
  EXPECT_EQ(mr.account(2).master_number, acct(1000));
  EXPECT_EQ(domaster(mr.run()), 1);
  EXPECT_EQ(mr.report(), "");
  EXPECT_EQ(link_screen(), unlinking + "...." + relinking + "...." + checking + "....");
}

// Detail 0.5 in slot 9 comes before its master 2000 in the index. Its append is sound only because
// all masters were emptied in a separate pass beforehand; emptying 2000 when its own turn came
// would lose slot 9.
TEST_F(MasterDetail, TwoMastersNeverShareDetails) {
  books.add_master(20, acct(1000), "SALES");
  books.add_master(3, acct(2000), "COSTS");
  // Stale links that lead into the other master's chain.
  books.add_detail(0, acct(1000, 1), "SALES A", acct(1000)).next_detail = 1;
  books.add_detail(1, acct(1500), "WAGES", acct(2000)).prev_detail = 8;
  books.add_detail(8, acct(1000, 2), "SALES B", acct(1000)).next_detail = 9;
  books.add_detail(9, acct(0, 5), "PETTY", acct(2000)).prev_detail = 0;
  books.accounts[20].next_detail = 9;
  books.accounts[3].next_detail = 0;
  MemoryRun& mr = load();
  fix_master(mr.run());
  EXPECT_EQ(links(mr.account(20)), std::pair(0, -1));
  EXPECT_EQ(links(mr.account(0)), std::pair(8, 20));
  EXPECT_EQ(links(mr.account(8)), std::pair(-1, 0));
  EXPECT_EQ(links(mr.account(3)), std::pair(9, -1));
  EXPECT_EQ(links(mr.account(9)), std::pair(1, 3));
  EXPECT_EQ(links(mr.account(1)), std::pair(-1, 9));
  EXPECT_EQ(domaster(mr.run()), 1);
  EXPECT_EQ(mr.report(), "");
}

// The first 10 is the emptying of the master. Appending slot 3 writes 10 then 3, and appending
// slot 5 walks from 10 to the new tail 3 and writes 3 then 5.
TEST_F(MasterDetail, TailIsWrittenBeforeTheDetail) {
  books.add_master(10, acct(1000), "SALES");
  books.add_detail(3, acct(1000, 1), "SALES A", acct(1000));
  books.add_detail(5, acct(1000, 2), "SALES B", acct(1000));
  MemoryRun& mr = load();
  RecordWrites& file = log_writes();
  fix_master(mr.run());
  // Phase one empties the master; then each append writes its tail, then the detail.
  EXPECT_EQ(slots_written(file), (std::vector<int>{10, 10, 3, 3, 5}));
  EXPECT_EQ(links(mr.account(10)), std::pair(3, -1));
  EXPECT_EQ(links(mr.account(3)), std::pair(5, 10));
  EXPECT_EQ(links(mr.account(5)), std::pair(-1, 3));
}

// Cutting loose clears only the master number, so the stale links 9 and 11 stay in the record.
// Nothing follows them from there, since both passes skip an account whose master number is 0.
TEST_F(MasterDetail, DetailWithMissingMasterIsCutLoose) {
  books.add_master(0, acct(1000), "SALES");
  books.add_detail(4, acct(1200, 50), "LOST", acct(42, 3)).next_detail = 9;
  books.accounts[4].prev_detail = 11;
  MemoryRun& mr = load();
  fix_master(mr.run());
  EXPECT_EQ(mr.report(), "\nMaster account   42.3 is missing\nDetail account 1200.50 is orphaned");
  EXPECT_EQ(mr.run().report.printed, 1);
  AccountRecord lost = mr.account(4);
  EXPECT_EQ(lost.master_number, 0);
  EXPECT_EQ(links(lost), std::pair(9, 11));
  EXPECT_EQ(links(mr.account(0)), std::pair(-1, -1));
  // No longer a detail, so the check passes it by.
  EXPECT_EQ(domaster(mr.run()), 1);
  EXPECT_EQ(mr.report(), "\nMaster account   42.3 is missing\nDetail account 1200.50 is orphaned");
}

// Both passes test for a master before looking at the master number, so neither 1000 nor 7777 is
// looked up from these accounts and their master numbers stay as they were.
TEST_F(MasterDetail, MasterWithMasterNumberJoinsNoChain) {
  books.add_master(1, acct(1000), "SALES");
  books.add_master(6, acct(3000), "GROUP").master_number = acct(1000);
  books.add_master(7, acct(3100), "OTHER").master_number = acct(7777);  // names nothing: not an orphan either
  MemoryRun& mr = load();
  fix_master(mr.run());
  EXPECT_EQ(links(mr.account(1)), std::pair(-1, -1));
  EXPECT_EQ(links(mr.account(6)), std::pair(-1, -1));
  EXPECT_EQ(mr.account(6).master_number, acct(1000));
  EXPECT_EQ(mr.account(7).master_number, acct(7777));
  EXPECT_EQ(domaster(mr.run()), 1);
  EXPECT_EQ(mr.report(), "");
}

// The lookup does find 1000.1, but `find_head` refuses an account that is no master and names a
// master itself. It reports this with the same wording as for an absent account.
TEST_F(MasterDetail, DetailNamingAnotherDetailIsOrphaned) {
  books.add_master(0, acct(1000), "SALES");
  books.add_detail(1, acct(1000, 1), "SALES A", acct(1000));
  books.add_detail(2, acct(2000), "BRANCH", acct(1000, 1));
  MemoryRun& mr = load();
  fix_master(mr.run());
  EXPECT_EQ(mr.report(), "\nMaster account 1000.1 is missing\nDetail account 2000 is orphaned");
  EXPECT_EQ(mr.run().report.printed, 1);
  EXPECT_EQ(mr.account(2).master_number, 0);
  EXPECT_EQ(links(mr.account(0)), std::pair(1, -1));
  EXPECT_EQ(links(mr.account(1)), std::pair(-1, 0));
  EXPECT_EQ(domaster(mr.run()), 1);
}

// The check shares `find_head` with the repair, so it is not read-only: it reports and clears the
// bad master number in the store before returning 0.
TEST_F(MasterDetail, CheckOrphansDetailNamingADetailAndFails) {
  books.add_master(0, acct(1000), "SALES");
  books.add_detail(1, acct(1000, 1), "SALES A", acct(1000));
  books.add_account(2, acct(2000), "BRANCH");
  MemoryRun& mr = load();
  fix_master(mr.run());
  damage(2, [](AccountRecord& a) { a.master_number = acct(1000, 1); });
  EXPECT_EQ(domaster(mr.run()), 0);
  EXPECT_EQ(mr.report(), "\nMaster account 1000.1 is missing\nDetail account 2000 is orphaned");
  EXPECT_EQ(mr.run().report.printed, 1);
  EXPECT_EQ(mr.account(2).master_number, 0);
}

// The dot is printed before an account is examined. The master and slot 1 get one each, then the
// check returns without reaching slot 2, so the last heading has two dots and not three.
TEST_F(MasterDetail, CheckFailsOnMissingMasterAndStopsThere) {
  books.add_master(0, acct(1000), "SALES");
  books.add_detail(1, acct(1000, 1), "SALES A", acct(1000));
  books.add_detail(2, acct(1000, 2), "SALES B", acct(1000));
  MemoryRun& mr = load();
  fix_master(mr.run());
  damage(1, [](AccountRecord& a) { a.master_number = acct(5000); });
  EXPECT_EQ(domaster(mr.run()), 0);
  EXPECT_EQ(mr.report(), "\nMaster account 5000 is missing\nDetail account 1000.1 is orphaned");
  EXPECT_EQ(mr.account(1).master_number, 0);
  EXPECT_EQ(link_screen(), unlinking + "..." + relinking + "..." + checking + "..");
}

// Slot 7 is no master, so the first phase leaves its self-loop, and walking it would end the run
// after 300 steps. The first detail has it emptied (the first 7), then is appended (7, 9). The
// second must not empty it again, or slot 9 would drop off the chain; it only appends (9, 4).
TEST_F(MasterDetail, OrdinaryAccountAsHeadLosesItsStaleChainOnce) {
  books.add_account(7, acct(5000), "PROJECT").next_detail = 7;  // a chain that loops on itself
  books.accounts[7].prev_detail = 3;
  books.add_detail(9, acct(5000, 1), "PROJECT A", acct(5000));
  books.add_detail(4, acct(5000, 2), "PROJECT B", acct(5000));
  MemoryRun& mr = load();
  RecordWrites& file = log_writes();
  fix_master(mr.run());
  EXPECT_EQ(slots_written(file), (std::vector<int>{7, 7, 9, 9, 4}));
  AccountRecord head = mr.account(7);
  EXPECT_EQ(links(head), std::pair(9, -1));
  EXPECT_EQ(head.master_number, 0);
  EXPECT_EQ(head.flags, 0);
  EXPECT_EQ(links(mr.account(9)), std::pair(4, 7));
  EXPECT_EQ(links(mr.account(4)), std::pair(-1, 9));
  EXPECT_EQ(domaster(mr.run()), 1);
}

class MasterDetailDamaged : public MasterDetail {
 protected:
  // Two sound masters, 1000 (slot 0) with details in slots 1 and 2, and 2000
  // (slot 3) with its detail in slot 4.
  MemoryRun& repaired() {
    books.add_master(0, acct(1000), "SALES");
    books.add_detail(1, acct(1000, 1), "SALES A", acct(1000));
    books.add_detail(2, acct(1000, 2), "SALES B", acct(1000));
    books.add_master(3, acct(2000), "COSTS");
    books.add_detail(4, acct(2000, 1), "COSTS A", acct(2000));
    MemoryRun& mr = load();
    // Afterwards slot 0 leads to 1, 1 to 2, and 2 ends the chain; slot 3 leads to 4, which ends
    // the other. The damage in the tests below starts from these links.
    fix_master(mr.run());
    return mr;
  }
};

// Slots 1 and 2 now lead to each other and both name master 1000, so the membership test stays
// satisfied. Only the step limit ends the walk, at step 301.
TEST_F(MasterDetailDamaged, LoopedChainFailsTheCheckWithoutHanging) {
  MemoryRun& mr = repaired();
  damage(2, [](AccountRecord& a) { a.next_detail = 1; });
  alarm(20);  // a walk that never ends kills the test instead of hanging it
  EXPECT_EQ(domaster(mr.run()), 0);
  // Cancels the pending alarm, which would otherwise go off during a later test in the same
  // process.
  alarm(0);
}

// The walk from 1000 goes through slots 1 and 2 into slot 4, whose master is 2000. The message
// names the stray member, 2000.1, and not the chain it was found on.
TEST_F(MasterDetailDamaged, MemberOfAnotherMasterIsCrossIndexed) {
  MemoryRun& mr = repaired();
  damage(2, [](AccountRecord& a) { a.next_detail = 4; });
  EXPECT_EQ(domaster(mr.run()), 0);
  EXPECT_EQ(mr.report(), "\nSub-account 2000.1 was Cross-Indexed");
  EXPECT_EQ(mr.run().report.printed, 1);
}

// Only -1 ends a chain, so -2 is handed to the account read like any other slot. The range check
// there ends the run, where other faults make the check return 0.
TEST_F(MasterDetailDamaged, LinkOutsideTheFileEndsTheRun) {
  for (int bad : {300, -2}) {
    // `repaired()` adds the same accounts each time, so the second round needs an empty ledger.
    books = Ledger();
    MemoryRun& mr = repaired();
    damage(1, [bad](AccountRecord& a) { a.next_detail = static_cast<std::int16_t>(bad); });
    EXPECT_EQ(run_end_of([&] { domaster(mr.run()); }).message(),
              message_text(Message::internal_error, {"Out of range account number"}))
        << bad;
  }
}

}  // namespace
}  // namespace keldrune::testing
