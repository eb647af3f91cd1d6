#include "run/repair_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testkit/memory_disk.h"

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

// Read afresh a piece at a time, the files are counted as the whole images
// would be: against the books as attached, not as the write-back left them in
// memory, whatever another program did to the disk since.
TEST(RepairLog, ChangesOnDiskAreAgainstTheBooksAsAttached) {
  auto pattern = [](std::size_t size, int seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(seed));
    return bytes;
  };
  BooksBytes before = {pattern(control_record_size, 1), pattern(300 * account_record_size, 2),
                       pattern(2000 * transaction_record_size, 3), pattern(40 * voucher_record_size, 4)};
  testing::MemoryDisk disk;
  const std::string names[4] = {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};
  Store store;
  for (std::size_t i = 0; i < 4; ++i) {
    disk.put(names[i], before[i]);
    store.attach(all_streams[i], disk.open(names[i], open_for_update));
  }
  std::optional<Changes> untouched = changes_on_disk(store);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->accounts + untouched->transactions + untouched->vouchers, 0);
  EXPECT_FALSE(untouched->control);

  std::uint8_t record[account_record_size] = {};
  ASSERT_EQ(store.write_record(5, record, account_record_size, Stream::accounts), 1);
  // Either side of where one piece read ends and the next begins.
  for (int n : {818, 819, 1999})
    ASSERT_EQ(store.write_record(n, record, transaction_record_size, Stream::transactions), 1);
  ASSERT_FALSE(store.write_back());
  // Another program at the files.
  auto other = [&](std::size_t i) { return disk.open(names[i], open_for_update); };
  ASSERT_TRUE(other(3)->resize(other(3)->length() - static_cast<std::int64_t>(voucher_record_size) - 3));  // cut short
  ASSERT_TRUE(other(2)->resize(other(2)->length() + 30));  // grown past both versions: not looked at
  std::uint8_t byte = static_cast<std::uint8_t>(disk.bytes(names[0])->at(7) ^ 1);
  ASSERT_TRUE(other(0)->write_at(7, &byte, 1));

  BooksBytes now;
  for (std::size_t i = 0; i < 4; ++i) now[i] = *disk.bytes(names[i]);
  now[2].resize(before[2].size());
  std::optional<Changes> on_disk = changes_on_disk(store);
  ASSERT_TRUE(on_disk);
  const Changes whole = changes_between(before, now);
  EXPECT_EQ(on_disk->accounts, 1);
  EXPECT_EQ(on_disk->transactions, 3);
  EXPECT_EQ(on_disk->vouchers, 2);
  EXPECT_TRUE(on_disk->control);
  EXPECT_EQ(on_disk->accounts, whole.accounts);
  EXPECT_EQ(on_disk->transactions, whole.transactions);
  EXPECT_EQ(on_disk->vouchers, whole.vouchers);

  disk.fail_reads_from(names[2], 1000 * transaction_record_size);
  EXPECT_FALSE(changes_on_disk(store));
}

}  // namespace
}  // namespace keldrune
