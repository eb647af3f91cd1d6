#include "run/repair_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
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

// A plain ASCII line goes into the log as it is; any other byte is written
// as the code page or an escape has it.
TEST(RepairLog, FindingLinesAreConvertedOnlyWhereTheyNeedIt) {
  const struct {
    const char* report;
    const char* line;
  } cases[] = {
      {" !Account 1200.5 ~ $42.00-", " !Account 1200.5 ~ $42.00-"},
      {"a\\b", "a\\\\b"},
      {"tab\there", "tab\\x09here"},
      {"end\x7f", "end\\x7f"},
      {"\x1f start", "\\x1f start"},
      {"caf\x82 \x9a", "caf\xc3\xa9 \xc3\x9c"},
      {"\fform\ffeeds\r", "formfeeds"},
      {"with \\ and\f\r", "with \\\\ and"},
  };
  for (const auto& c : cases) {
    RepairLogEntry e;
    e.mode = "repair";
    e.report = std::string("first\n") + c.report + "\nlast\n";
    const std::string text = format_log_entry(e, 0, "/b");
    const std::string block = std::string("findings:\n  first\n  ") + c.line + "\n  last\n\n";
    ASSERT_GE(text.size(), block.size()) << c.report;
    EXPECT_EQ(text.substr(text.size() - block.size()), block) << c.report;
  }
}

// The same bytes in every place of a line, eight at a time and in the tail,
// among neighbours that stay as they are.
TEST(RepairLog, EachByteThatNeedsConvertingIsSeenWhereverItStands) {
  const std::string filler = "~ []!}{@ 0x~ Az[]@ ~";
  const struct {
    char byte;
    const char* form;
  } bytes[] = {{'\\', "\\\\"}, {'\x7f', "\\x7f"}, {'\x1f', "\\x1f"}, {'\0', "\\x00"}, {'\x80', "\xc3\x87"},
               {'\xff', "\xc2\xa0"}};
  for (const auto& b : bytes) {
    for (std::size_t at = 0; at < filler.size(); ++at) {
      std::string line = filler;
      line[at] = b.byte;
      RepairLogEntry e;
      e.mode = "repair";
      e.report = line;
      const std::string text = format_log_entry(e, 0, "/b");
      const std::string block =
          "findings:\n  " + filler.substr(0, at) + b.form + filler.substr(at + 1) + "\n\n";
      ASSERT_GE(text.size(), block.size());
      EXPECT_EQ(text.substr(text.size() - block.size()), block) << static_cast<int>(b.byte) << " at " << at;
    }
  }
}

// Findings made ahead are the entry's only while the report is what they
// were made from: one that grew, lost its form feed or changed a byte after
// them is formatted afresh.
TEST(RepairLog, FindingsMadeAheadStandOnlyForTheReportTheyWereMadeFrom) {
  const std::string report = "Voucher 77 is missing\n\nAccount M\x9aLLER\r\n\f";
  const struct {
    const char* what;
    std::string now;
  } cases[] = {
      {"the same", report},
      {"grown", report + "Account 1200 is out of balance\n"},
      {"form feed taken back", report.substr(0, report.size() - 1)},
      {"a byte changed", "Voucher 78 is missing\n\nAccount M\x9aLLER\r\n\f"},
      {"emptied", ""},
  };
  for (const auto& c : cases) {
    RepairLogEntry plain;
    plain.mode = "repair";
    plain.report = c.now;
    RepairLogEntry ahead = plain;
    ahead.findings = log_findings(report);
    EXPECT_EQ(format_log_entry(ahead, 0, "/b"), format_log_entry(plain, 0, "/b")) << c.what;
  }
  // Made ahead, the block is the one the entry would have made.
  RepairLogEntry e;
  e.mode = "repair";
  e.report = report;
  const std::string text = format_log_entry(e, 0, "/b");
  EXPECT_NE(text.find(log_findings(report).block), std::string::npos);
  EXPECT_EQ(log_findings(report).block, "findings:\n  Voucher 77 is missing\n  Account M\xc3\x9cLLER\n");
}

// The date line in UTC, worked out without the C library for the years 1970
// to 9999, by the library before and after them: both give the same line.
TEST(RepairLog, TheDateIsInUtcWhateverTheYear) {
  auto date = [](std::time_t when) {
    RepairLogEntry e;
    const std::string text = format_log_entry(e, when, "/b");
    return text.substr(0, text.find('\n'));
  };
  const struct {
    std::time_t when;
    const char* line;
  } cases[] = {
      {0, "date: 1970-01-01T00:00:00Z"},
      {86399, "date: 1970-01-01T23:59:59Z"},
      {68169599, "date: 1972-02-28T23:59:59Z"},
      {68169600, "date: 1972-02-29T00:00:00Z"},
      {951868799, "date: 2000-02-29T23:59:59Z"},
      {978307199, "date: 2000-12-31T23:59:59Z"},
      {4107542400, "date: 2100-03-01T00:00:00Z"},
      {253402300799, "date: 9999-12-31T23:59:59Z"},
      {253402300800, "date: 10000-01-01T00:00:00Z"},
      {-1, "date: 1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(date(c.when), c.line) << c.when;
  // A day and a few seconds apart, from 1970 to past 2400.
  for (std::time_t when = 0; when < 13700000000; when += 86400 * 37 + 3607) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "date: %Y-%m-%dT%H:%M:%SZ", &utc);
    ASSERT_EQ(date(when), stamp) << when;
  }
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

// Pieces that hold no changed record are passed over whole; the rest, and
// the pieces where a record is cut short or stands in one version only, are
// looked at record by record. Transaction pieces hold 819 records, voucher
// pieces 8192.
TEST(RepairLog, ChangesOnDiskFindEachChangedRecordWhereverItStands) {
  const std::size_t size = transaction_record_size;
  const std::size_t voucher = voucher_record_size;
  const struct {
    const char* what;
    Stream stream;
    std::size_t records;  // as attached, and the bytes of a last partial record
    std::size_t tail;
    std::function<void(std::vector<std::uint8_t>&)> other;  // what another program did
    int changed;
  } cases[] = {
      {"nothing", Stream::transactions, 2000, 0, [](auto&) {}, 0},
      {"the last record of a piece", Stream::transactions, 2000, 0, [&](auto& b) { b[819 * size - 1] ^= 1; }, 1},
      {"the first record of a piece", Stream::transactions, 2000, 0, [&](auto& b) { b[819 * size] ^= 1; }, 1},
      {"two pieces apart", Stream::transactions, 2000, 0, [&](auto& b) {
         b[3] ^= 1;
         b[1700 * size + 79] ^= 1;
       }, 2},
      {"cut mid-record", Stream::transactions, 2000, 0, [](auto& b) { b.resize(b.size() - 3); }, 1},
      {"cut where a piece ends", Stream::transactions, 2000, 0, [&](auto& b) { b.resize(819 * size); }, 2000 - 819},
      {"cut within the first piece", Stream::transactions, 2000, 0, [&](auto& b) { b.resize(100 * size + 5); }, 1900},
      {"a partial record as attached", Stream::transactions, 1000, 40, [](auto&) {}, 0},
      {"a partial record changed", Stream::transactions, 1000, 40, [](auto& b) { b.back() ^= 1; }, 1},
      {"a partial record cut shorter", Stream::transactions, 1000, 40, [](auto& b) { b.resize(b.size() - 10); }, 1},
      {"cut mid-record before a partial record", Stream::transactions, 1000, 3,
       [&](auto& b) { b.resize(500 * size + 5); }, 501},
      {"grown past what was attached", Stream::transactions, 1000, 0, [&](auto& b) { b.resize(1001 * size); }, 0},
      {"each byte of vouchers", Stream::vouchers, 9000, 0, [&](auto& b) {
         for (std::size_t k = 0; k < voucher; ++k) b[(8191 + 100 * k) * voucher + k] ^= 0x80;
       }, static_cast<int>(voucher)},
      {"vouchers cut mid-record", Stream::vouchers, 9000, 0, [&](auto& b) { b.resize(8192 * voucher + 3); },
       9000 - 8192},
      {"an account", Stream::accounts, 300, 0, [](auto& b) { b[299 * account_record_size] ^= 1; }, 1},
  };
  for (const auto& c : cases) {
    const std::size_t i = static_cast<std::size_t>(c.stream);
    const std::size_t record = c.stream == Stream::accounts   ? account_record_size
                               : c.stream == Stream::vouchers ? voucher_record_size
                                                              : transaction_record_size;
    BooksBytes books = {std::vector<std::uint8_t>(control_record_size, 1),
                        std::vector<std::uint8_t>(2 * account_record_size, 2),
                        std::vector<std::uint8_t>(2 * transaction_record_size, 3),
                        std::vector<std::uint8_t>(voucher_record_size, 4)};
    books[i].resize(c.records * record + c.tail);
    for (std::size_t k = 0; k < books[i].size(); ++k) books[i][k] = static_cast<std::uint8_t>(k * 7 + 3);
    testing::MemoryDisk disk;
    const std::string names[4] = {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};
    Store store;
    for (std::size_t f = 0; f < 4; ++f) {
      disk.put(names[f], books[f]);
      store.attach(all_streams[f], disk.open(names[f], open_for_update));
    }
    c.other(disk.edit(names[i]));
    std::optional<Changes> found = changes_on_disk(store);
    ASSERT_TRUE(found) << c.what;
    const int counts[4] = {found->control ? 1 : 0, found->accounts, found->transactions, found->vouchers};
    for (std::size_t f = 0; f < 4; ++f) EXPECT_EQ(counts[f], f == i ? c.changed : 0) << c.what << ", file " << f;
  }
}

// A record the run appended is counted, in the piece where the books as
// attached end.
TEST(RepairLog, ChangesOnDiskCountRecordsTheRunAppended) {
  testing::MemoryDisk disk;
  std::vector<std::uint8_t> before(1000 * transaction_record_size, 9);
  disk.put("KTRANS.DAT", before);
  Store store;
  store.attach(Stream::transactions, disk.open("KTRANS.DAT", open_for_update));
  for (Stream s : {Stream::control, Stream::accounts, Stream::vouchers}) {
    disk.put("F" + std::to_string(static_cast<int>(s)), {});
    store.attach(s, disk.open("F" + std::to_string(static_cast<int>(s)), open_for_update));
  }
  std::uint8_t record[transaction_record_size] = {};
  ASSERT_EQ(store.write_record(1000, record, transaction_record_size, Stream::transactions), 1);
  ASSERT_EQ(store.write_record(1001, record, transaction_record_size, Stream::transactions), 1);
  ASSERT_FALSE(store.write_back());
  std::optional<Changes> found = changes_on_disk(store);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->transactions, 2);
}

}  // namespace
}  // namespace keldrune
