/*
 * Runs the program on small books whose second transaction names an account that cannot be found.
 * Each test builds the books with the shared helper, alters them, writes them to a temporary
 * directory and compares status, messages, report and records afterwards. One run moves the
 * transaction to a new voucher; the other must stop first.
 */
#include <gtest/gtest.h>

#include "support/messages.h"
#include "testkit/ledger_builder.h"
#include "tests/run_harness.h"

namespace keldrune::testing {
namespace {

// Cash and bank with one balanced voucher between them.
Ledger two_accounts(std::int32_t second_account) {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, acct(1000), "CASH");
  books.add_account(1, acct(1100), "BANK");
  books.add_voucher(1);
  books.add_transaction(1, acct(1000), 25.0, true);
  // Stored as transaction record 1, the one both tests follow; 3000 here leaves it without an
  // account.
  books.add_transaction(1, second_account, -25.0, true);
  books.make_sound();
  return books;
}

TEST(JournalRun, TransactionOfALostAccountEndsOnANewVoucher) {
  TempDir dir;
  Ledger books = two_accounts(acct(1100));
  // Changed after make_sound, so transaction 1 still names 1100 while no account record carries
  // that number.
  books.accounts[1].number = acct(12000);  // the slot no longer holds a valid account
  books.write(dir.path());

  RunResult first = run_keldrune(dir.path());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.report,
            "\nAccount 1100 is missing"
            "\nTransaction 1 is now under the Voucher Difference account"
            "\nPlacing bad transactions under Voucher number 2\f");

  TransactionRecord moved = read_transaction(dir.path(), 1);
  EXPECT_EQ(moved.voucher_number, 2);
  EXPECT_EQ(moved.account, acct(9999));
  EXPECT_EQ(moved.flags, 0);
  EXPECT_EQ(moved.amount, -25.0);
  EXPECT_EQ(moved.next_in_account, -1);
  EXPECT_EQ(moved.prev_in_voucher, -1);
  EXPECT_EQ(moved.next_in_voucher, -1);
  // Voucher number 1 is taken, so the new voucher gets number 2 in record 1, and next_voucher goes
  // to 3.
  VoucherRecord gathered = read_voucher(dir.path(), 1);
  EXPECT_EQ(gathered.number, 2);
  EXPECT_EQ(gathered.first_transaction, 1);
  EXPECT_EQ(gathered.last_transaction, 1);
  EXPECT_EQ(read_account(dir.path(), 299).first_transaction, -1);
  EXPECT_EQ(read_account(dir.path(), 0).first_transaction, 0);
  EXPECT_EQ(read_control(dir.path()).next_voucher, 3);

  LedgerFiles repaired = read_files(dir.path());
  RunResult second = run_keldrune(dir.path());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.report, "");
  EXPECT_TRUE(read_files(dir.path()) == repaired);
}

TEST(JournalRun, NoDifferenceAccountStopsBeforeTheMove) {
  TempDir dir;
  Ledger books = two_accounts(acct(3000));
  books.config.difference_account = 0;
  // With the flag already 1, an unchanged control file also shows that the failed run did not
  // clear it.
  books.control.recovery_flag = 1;
  books.write(dir.path());
  LedgerFiles before = read_files(dir.path());

  RunResult r = run_keldrune(dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            message_text(Message::difference_unnamed) + "\n" + message_text(Message::name_difference_account) + "\n");
  // The report announces the move before the difference account lookup fails, yet the transaction
  // file must stay as it was.
  EXPECT_EQ(r.report,
            "\nAccount 3000 is missing"
            "\nTransaction 1 is now under the Voucher Difference account"
            "\nFix_transactions couldn't find the voucher difference account\nSorry, can't recover");
  LedgerFiles after = read_files(dir.path());
  EXPECT_TRUE(after.control == before.control);
  EXPECT_EQ(read_control(dir.path()).recovery_flag, 1);
  EXPECT_TRUE(after.transactions == before.transactions);
}

}  // namespace
}  // namespace keldrune::testing
