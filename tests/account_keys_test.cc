/*
 * Runs the whole program on ledgers whose account slots or index entries are wrong, and compares
 * what it prints and leaves on disk with results worked out by hand. A Ledger is put in order with
 * make_sound, spoiled afterwards, written to a TempDir and handed to run_keldrune. The records are
 * then read back from the same directory, so the tests judge the files and not the program's state
 * in memory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "support/messages.h"
#include "testkit/ledger_builder.h"
#include "tests/run_harness.h"

namespace keldrune::testing {
namespace {

// A slot that fails the validity test and still holds leftovers, so a rewrite
// (or the lack of one) shows in the file.
AccountRecord leftover_slot() {
  AccountRecord a;
  std::memset(a.name.data(), 'J', a.name.size());
  a.first_transaction = 9;
  a.next_free = 123;
  a.next_detail = 4;
  a.reserved_80.fill(0xa5);
  return a;
}

TEST(AccountKeysRun, DuplicateNumberStopsBeforeTheControlRecordIsWritten) {
  TempDir dir;
  Ledger books;
  books.add_standard_accounts();
  books.make_sound();
  // Slots 0 and 2 lie before the duplicate in slot 3, and slot 4 lies after it: the run must clear
  // the first two and leave the last alone.
  for (int slot : {0, 2, 4}) books.accounts[slot] = leftover_slot();
  books.add_account(1, acct(1000), "Bank");
  books.add_account(3, acct(1000), "Bank again");
  books.write(dir.path());
  LedgerFiles before = read_files(dir.path());

  RunResult r = run_keldrune(dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Keldrune has experienced an internal system error\n"
            "while attempting to run A key record has been lost.  Run data recovery !\n"
            "\n"
            "Please contact Brindlewick about this problem\n" +
                message_text(Message::duplicate_number, {"1", "3", "1000", "Bank", "Bank again"}) + "\n" +
                // The leftover slots cleared before it are written back.
                message_text(Message::renumber_account) + message_text(Message::written_too) + "\n");
  EXPECT_EQ(r.out, banner_screen() + "\r\n\r\nReconstructing Account Keys\r\n....");
  EXPECT_EQ(r.report, "");

  // The slots cleared before the duplicate stay cleared and linked; the rest is untouched.
  LedgerFiles after = read_files(dir.path());
  EXPECT_EQ(after.control, before.control);
  // Slot 0 points to slot 2, the next one cleared. Slot 2 stays as empty_account makes it, because
  // the run stopped before slot 4 could be linked behind it.
  AccountRecord first = empty_account();
  first.next_free = 2;
  EXPECT_EQ(to_bytes(read_account(dir.path(), 0)), to_bytes(first));
  EXPECT_EQ(to_bytes(read_account(dir.path(), 2)), to_bytes(empty_account()));
  for (int slot : {1, 3, 4, 5, 298, 299})
    EXPECT_EQ(to_bytes(read_account(dir.path(), slot)), to_bytes(books.accounts[slot])) << slot;
}

TEST(AccountKeysRun, StaleKeysAreRebuiltSilently) {
  TempDir dir;
  Ledger books;
  books.add_standard_accounts();
  books.add_account(40, acct(1200, 5), "Cash");
  books.add_master(7, acct(1100), "Assets");
  books.make_sound();
  books.control.account_count = 1;
  books.control.free_account = 40;
  // Each stale entry differs from the one expected below, so an entry the rebuild skipped would
  // fail: number_index[0] names slot 0 and has to name slot 7.
  for (int k = 0; k < 300; ++k) {
    books.control.number_index[k] = {acct(k + 1), static_cast<std::int16_t>(k)};
    books.control.name_index[k] = static_cast<std::int16_t>(k);
  }
  books.write(dir.path());

  RunResult r = run_keldrune(dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.report, "");
  ControlRecord after = read_control(dir.path());
  EXPECT_EQ(after.account_count, 4);
  // Slot 0 is a real slot and the lowest one without an account here, so 0 is a slot number.
  EXPECT_EQ(after.free_account, 0);
  const std::pair<std::int32_t, int> numbers[] = {{acct(1100), 7}, {acct(1200, 5), 40}, {acct(9000), 298}, {acct(9999), 299}};
  const int names[] = {7, 40, 298, 299};  // Assets, Cash, PROFIT AND LOSS, VOUCHER DIFFERENCE
  for (int k = 0; k < 300; ++k) {
    EXPECT_EQ(after.number_index[k].number, k < 4 ? numbers[k].first : 0) << k;
    EXPECT_EQ(after.number_index[k].record, k < 4 ? numbers[k].second : 0) << k;
    EXPECT_EQ(after.name_index[k], k < 4 ? names[k] : 0) << k;
  }
}

}  // namespace
}  // namespace keldrune::testing
