#include "run/repair_log.h"

#include <gtest/gtest.h>

namespace keldrune {
namespace {

TEST(RepairLog, AnEntryIsOneBlockEndedByABlankLine) {
  RepairLogEntry e;
  e.mode = "repair";
  e.rounds = 2;
  e.changes = Changes{1, 0, 3, true, false, false};
  e.status = 1;
  e.message = "Keldrune has experienced an internal system error\nwhile attempting to run X\n";
  // Blank lines and form feeds of the report would end the block early.
  e.report = "\nVoucher 77 is missing\n\n   \nAccount M\x9aLLER \x07\r\n\f";
  EXPECT_EQ(format_log_entry(e, 1798100000, "/srv/books\n"),
            "date: 2026-12-24T08:13:20Z\n"
            "directory: /srv/books\\x0a\n"
            "version: Version 2.5  4/12/90\n"
            "mode: repair\n"
            "rounds: 2\n"
            "changed: 1 account record, 0 transaction records, 3 voucher records, control record changed\n"
            "status: 1\n"
            "message:\n"
            "  Keldrune has experienced an internal system error\n"
            "  while attempting to run X\n"
            "findings:\n"
            "  Voucher 77 is missing\n"
            "  Account M\xc3\x9cLLER \\x07\n"
            "\n");
}

TEST(RepairLog, UnknownChangesAndNoMessage) {
  RepairLogEntry e;
  e.mode = "undo";
  std::string text = format_log_entry(e, 0, "/b");
  EXPECT_EQ(text,
            "date: 1970-01-01T00:00:00Z\n"
            "directory: /b\n"
            "version: Version 2.5  4/12/90\n"
            "mode: undo\n"
            "rounds: 1\n"
            "changed: unknown: the books could not be read after the run\n"
            "status: 0\n"
            "\n");
}

TEST(RepairLog, ChangesBetweenCountsRecordsOfEachFile) {
  BooksBytes before;
  before[1] = std::vector<std::uint8_t>(3 * 128, 0);  // accounts
  before[2] = std::vector<std::uint8_t>(2 * 80, 0);   // transactions
  BooksBytes after = before;
  after[1][0] = 1;
  after[1][2 * 128 + 5] = 1;
  after[2].resize(3 * 80);  // a record added
  after[0] = {1};           // the control record
  Changes c = changes_between(before, after);
  EXPECT_EQ(c.accounts, 2);
  EXPECT_EQ(c.transactions, 1);
  EXPECT_EQ(c.vouchers, 0);
  EXPECT_TRUE(c.control);
  EXPECT_FALSE(changes_between(before, before).control);
}

}  // namespace
}  // namespace keldrune
