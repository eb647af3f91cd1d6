#include <gtest/gtest.h>

#include "tests/run_harness.h"
#include "tools/ledger_builder.h"

namespace keldrune::testing {
namespace {

TEST(Driver, SoundLedgerReportsNothing) {
  TempDir dir;
  Ledger books;
  books.add_standard_accounts();
  books.make_sound();
  books.write(dir.path());
  LedgerFiles before = read_files(dir.path());
  RunResult r = run_keldrune(dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.report, "");
  EXPECT_TRUE(read_files(dir.path()) == before);
}

}  // namespace
}  // namespace keldrune::testing
