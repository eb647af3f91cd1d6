/*
 * Runs the repair on books where one detail account names a master that does not exist, checks the
 * report and the links, then runs again to show that nothing is left to repair.
 */
#include <gtest/gtest.h>

#include "tests/run_harness.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {
namespace {

TEST(MasterDetailRun, MissingMasterIsReportedOnceAndRepaired) {
  TempDir dir;
  Ledger books;
  books.add_standard_accounts();
  books.add_master(0, acct(1000), "SALES");
  books.add_detail(1, acct(1000, 1), "SALES NORTH", acct(1000));
  // Detail 2000.1 names master 3000, which has no record, so its master_number becomes 0; 1000.1
  // stays linked from record 0.
  books.add_detail(2, acct(2000, 1), "OLD BRANCH", acct(3000));
  books.make_sound();
  books.write(dir.path());

  RunResult first = run_keldrune(dir.path());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.report, "\nMaster account 3000 is missing\nDetail account 2000.1 is orphaned\f");
  EXPECT_EQ(read_account(dir.path(), 2).master_number, 0);
  EXPECT_EQ(read_account(dir.path(), 0).next_detail, 1);

  LedgerFiles repaired = read_files(dir.path());
  RunResult second = run_keldrune(dir.path());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.report, "");
  EXPECT_TRUE(read_files(dir.path()) == repaired);
}

}  // namespace
}  // namespace keldrune::testing
