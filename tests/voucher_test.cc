/*
 * Builds small books, empties their voucher list once the books are sound, and runs the program on
 * them twice. The first run must report each live transaction as orphaned, in record order, and
 * chain all four under one new voucher. The second run must report nothing and leave the files
 * byte for byte as they were.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/run_harness.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {
namespace {

// A lost vouchers file: every live transaction is orphaned and gathered under
// one new voucher, and the repaired books pass a second run untouched.
TEST(VoucherRun, LostVouchersFileIsGatheredUnderOneNewVoucher) {
  TempDir dir;
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, acct(1000), "CASH");
  books.add_account(1, acct(2000), "SALES");
  books.add_voucher(1);
  books.add_voucher(2);
  // Not posted, so orphaning them (which clears their flags) moves no balance.
  books.add_transaction(1, acct(1000), 50.0, false);
  books.add_transaction(1, acct(2000), -50.0, false);
  books.add_free_transaction();
  books.add_transaction(2, acct(1000), 20.0, false);
  books.add_transaction(2, acct(2000), -20.0, false);
  books.make_sound();
  // Emptied only after make_sound, so the transactions still name vouchers 1 and 2, which no
  // voucher record holds any more.
  books.vouchers.clear();
  books.write(dir.path());

  RunResult first = run_keldrune(dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  auto missing = [](int voucher, int record) {
    return "\nVoucher " + std::to_string(voucher) + " is missing\nTransaction " + std::to_string(record) +
           " is orphaned";
  };
  // The free transaction took record 2, so voucher 2 owns records 3 and 4, and no line names
  // record 2. The new voucher is 3, one above the highest number in use.
  EXPECT_EQ(first.report, missing(1, 0) + missing(1, 1) + missing(2, 3) + missing(2, 4) +
                              "\nPlacing bad transactions under Voucher number 3\f");

  VoucherRecord placed = read_voucher(dir.path(), 0);
  EXPECT_EQ(placed.number, 3);
  EXPECT_EQ(placed.first_transaction, 0);
  EXPECT_EQ(placed.last_transaction, 4);
  VoucherRecord end = read_voucher(dir.path(), 1);
  EXPECT_EQ(end.number, 0);
  EXPECT_EQ(end.first_transaction, 0);
  EXPECT_EQ(end.last_transaction, 0);
  // Two records of 8 bytes: the new voucher and the zero end record.
  EXPECT_EQ(file_size(dir / "KVOUCH.DAT"), 16);
  // Record 2 is free and stays out of the chain, so record 1 links to 3, and -1 closes both ends.
  const int chain[] = {0, 1, 3, 4};
  for (int k = 0; k < 4; ++k) {
    TransactionRecord t = read_transaction(dir.path(), chain[k]);
    EXPECT_EQ(t.voucher_number, 3) << chain[k];
    EXPECT_EQ(t.prev_in_voucher, k == 0 ? -1 : chain[k - 1]) << chain[k];
    EXPECT_EQ(t.next_in_voucher, k == 3 ? -1 : chain[k + 1]) << chain[k];
  }
  EXPECT_EQ(read_transaction(dir.path(), 2).voucher_number, 0);
  ControlRecord control = read_control(dir.path());
  EXPECT_EQ(control.voucher_count, 1);
  EXPECT_EQ(control.next_voucher, 4);

  LedgerFiles repaired = read_files(dir.path());
  RunResult second = run_keldrune(dir.path());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.report, "");
  EXPECT_TRUE(read_files(dir.path()) == repaired);
}

}  // namespace
}  // namespace keldrune::testing
