// The record store on files held in memory: what loading reads, what a record
// number reaches, what ends a sweep, which failures end the run and with which
// words, and what the write-back puts on disk.
#include "ledger/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testkit/ledger_builder.h"
#include "testkit/memory_disk.h"
#include "testkit/run_end_check.h"

namespace keldrune {
namespace {

using testing::to_bytes;

using testing::run_end_of;

// How a run ends on a failed record operation: the internal-error message
// naming it, status 1.
std::string fatal(const std::string& what) { return message_text(Message::internal_error, {what}); }

std::vector<std::uint8_t> pattern_bytes(std::size_t n, int seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(seed)) & 0xFF);
  return bytes;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { attach_defaults(); }

  // The default files, attached afresh: a full control record with a tail,
  // 300 distinct account slots, 3 transactions and 3 vouchers.
  void attach_defaults() {
    attach(Stream::control, pattern_bytes(control_record_size + 16, 1));
    attach(Stream::accounts, pattern_bytes(300 * account_record_size, 2));
    attach(Stream::transactions, pattern_bytes(3 * transaction_record_size, 3));
    attach(Stream::vouchers, pattern_bytes(3 * voucher_record_size, 4));
  }

  // Puts the file afresh on the twin, unreadable from `fail_load_at` when
  // that is not negative, and attaches it.
  void attach(Stream which, std::vector<std::uint8_t> bytes, std::int64_t fail_load_at = -1) {
    memory.put(path(which), std::move(bytes));
    if (fail_load_at >= 0) memory.fail_reads_from(path(which), fail_load_at);
    store.attach(which, memory.open(path(which), open_for_update));
  }
  static std::string path(Stream which) { return "ledger" + std::to_string(static_cast<int>(which)); }
  // The file's bytes as they are on "disk".
  std::vector<std::uint8_t>& disk(Stream which) { return memory.edit(path(which)); }
  const std::vector<std::int64_t>& written_at(Stream which) const { return memory.written_at(path(which)); }

  testing::MemoryDisk memory;
  Store store;
};

TEST_F(StoreTest, ReadRecordReachesExactlyTheWholeRecords) {
  std::uint8_t buf[transaction_record_size];
  EXPECT_EQ(store.read_record(2, buf, sizeof buf, Stream::transactions), 1);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + sizeof buf),
            std::vector<std::uint8_t>(disk(Stream::transactions).begin() + 160, disk(Stream::transactions).end()));
  EXPECT_EQ(store.read_record(3, buf, sizeof buf, Stream::transactions), 0);

  // A last record cut short is not a record.
  attach(Stream::transactions, pattern_bytes(3 * transaction_record_size + 79, 3));
  attach(Stream::vouchers, pattern_bytes(3 * voucher_record_size + 7, 4));
  EXPECT_EQ(store.read_record(3, buf, sizeof buf, Stream::transactions), 0);
  TransactionRecord t;
  EXPECT_EQ(store.read_record(2, t), 1);
  EXPECT_EQ(store.read_record(3, t), 0);
  VoucherRecord v;
  EXPECT_EQ(store.read_record(2, v), 1);
  EXPECT_EQ(store.read_record(3, v), 0);
  EXPECT_EQ(store.whole_records(Stream::transactions, transaction_record_size), 3);
  EXPECT_EQ(store.whole_records(Stream::vouchers, voucher_record_size), 3);

  // An empty file has no records at all.
  attach(Stream::transactions, {});
  EXPECT_EQ(store.read_record(0, t), 0);
  EXPECT_EQ(store.whole_records(Stream::transactions, transaction_record_size), 0);
}

TEST_F(StoreTest, RecordNumbersBeyondAShortFailLikeNegativeOnes) {
  attach(Stream::transactions, pattern_bytes(32768 * transaction_record_size, 5));
  attach(Stream::vouchers, pattern_bytes(32768 * voucher_record_size, 6));
  TransactionRecord t;
  VoucherRecord v;
  EXPECT_EQ(store.read_record(32766, t), 1);
  EXPECT_EQ(store.read_record(32766, v), 1);
  for (int n : {-1, -2, 32767, 32768, 40000}) {
    SCOPED_TRACE(n);
    std::uint8_t buf[transaction_record_size] = {};
    EXPECT_EQ(store.read_record(n, t), 0);
    EXPECT_EQ(store.read_record(n, v), 0);
    EXPECT_EQ(store.read_record(n, buf, sizeof buf, Stream::transactions), 0);
    EXPECT_EQ(store.write_transaction(n, t), 0);
    EXPECT_EQ(store.write_voucher(n, v), 0);
    EXPECT_EQ(store.write_record(n, v), 0);
    EXPECT_EQ(store.write_record(n, buf, sizeof buf, Stream::transactions), 0);
  }
  EXPECT_TRUE(store.plan(Stream::transactions).ranges.empty());
  EXPECT_TRUE(store.plan(Stream::vouchers).ranges.empty());
  // Only what a record number can reach is held in memory; the file's length
  // is still known.
  EXPECT_EQ(store.bytes(Stream::transactions).size(), 32767 * transaction_record_size);
  EXPECT_EQ(store.whole_records(Stream::transactions, transaction_record_size), 32768);
}

TEST_F(StoreTest, AppendAtTheRecordCount) {
  attach(Stream::transactions, pattern_bytes(32767 * transaction_record_size, 5));
  const std::vector<std::uint8_t> vouch_before = disk(Stream::vouchers);

  // The last record a short can number cannot be appended.
  TransactionRecord t;
  t.voucher_number = 77;
  t.self = 32767;
  EXPECT_EQ(store.write_transaction(32767, t), 0);
  attach(Stream::transactions, pattern_bytes(40 * transaction_record_size, 5));
  EXPECT_EQ(store.write_transaction(40, t), 1);
  EXPECT_EQ(store.whole_records(Stream::transactions, transaction_record_size), 41);

  VoucherRecord v{1500, 40, 40};
  EXPECT_EQ(store.write_voucher(3, v), 1);
  VoucherRecord back;
  store.read_voucher(3, back);
  EXPECT_EQ(back.number, 1500);
  EXPECT_EQ(disk(Stream::vouchers), vouch_before);  // nothing reaches the file before the write-back

  // The grown tail is one range, one write.
  FilePlan tail = store.plan(Stream::transactions);
  ASSERT_EQ(tail.ranges.size(), 1u);
  EXPECT_EQ(tail.ranges[0].offset, 40 * 80);
  EXPECT_EQ(tail.ranges[0].size, 80);
  ASSERT_EQ(store.write_back(), std::nullopt);
  ASSERT_EQ(disk(Stream::transactions).size(), 41 * transaction_record_size);
  EXPECT_EQ(std::vector<std::uint8_t>(disk(Stream::transactions).begin() + 40 * 80, disk(Stream::transactions).end()),
            to_bytes(t));
  ASSERT_EQ(disk(Stream::vouchers).size(), 4 * voucher_record_size);
  EXPECT_EQ(std::vector<std::uint8_t>(disk(Stream::vouchers).begin(), disk(Stream::vouchers).begin() + 24), vouch_before);
  EXPECT_EQ(std::vector<std::uint8_t>(disk(Stream::vouchers).begin() + 24, disk(Stream::vouchers).end()), to_bytes(v));
}

TEST_F(StoreTest, ReadsThatFindNoRecordEndTheRun) {
  TransactionRecord t;
  VoucherRecord v;
  AccountRecord a;
  for (int n : {-1, 3}) {
    EXPECT_EQ(run_end_of([&] { store.read_transaction(n, t); }).message(), fatal("Couldn't read a transaction record"));
    EXPECT_EQ(run_end_of([&] { store.read_voucher(n, v); }).message(), fatal("Couldn't read a voucher record"));
  }
  // Fewer than 300 slots: the missing one cannot be read.
  attach(Stream::accounts, pattern_bytes(299 * account_record_size, 2));
  store.read_account(298, a);
  RunEnd end = run_end_of([&] { store.read_account(299, a); });
  EXPECT_EQ(end.status(), 1);
  EXPECT_EQ(end.message(), fatal("Couldn't read an account"));
  EXPECT_FALSE(end.beep());

  attach(Stream::control, pattern_bytes(control_record_size - 1, 1));
  EXPECT_EQ(run_end_of([&] { store.read_control(); }).message(), fatal("Couldn't read control file"));
}

// The reads without a copy answer as the copying reads do: the same record,
// no record past the end, the same ends, and `current_account` untouched.
TEST_F(StoreTest, ReadsWithoutACopyAnswerAsTheCopyingReads) {
  TransactionRecord t;
  for (int n : {0, 2}) {
    store.read_transaction(n, t);
    ASSERT_NE(store.transaction_at(n), nullptr);
    EXPECT_EQ(to_bytes(*store.transaction_at(n)), to_bytes(t));
  }
  for (int n : {-1, 3, 32767}) EXPECT_EQ(store.transaction_at(n), nullptr) << n;
  t.amount = 12.5;
  ASSERT_EQ(store.write_transaction(1, t), 1);
  EXPECT_EQ(store.transaction_at(1)->amount, 12.5);

  AccountRecord a;
  store.read_account(5, a);
  store.read_account(7, a);
  EXPECT_EQ(to_bytes(store.account_at(5)), to_bytes([&] { AccountRecord b; store.read_account(5, b); return b; }()));
  store.read_account(7, a);
  (void)store.account_at(5);
  EXPECT_EQ(store.current_account, 7);
  EXPECT_EQ(run_end_of([&] { (void)store.account_at(300); }).message(), fatal("Out of range account number"));
  attach(Stream::accounts, pattern_bytes(299 * account_record_size, 2));
  EXPECT_EQ(run_end_of([&] { (void)store.account_at(299); }).message(), fatal("Couldn't read an account"));
  // A device error ends the run at the first record it reaches.
  attach(Stream::transactions, pattern_bytes(3 * transaction_record_size, 3), 2 * transaction_record_size);
  EXPECT_NE(store.transaction_at(1), nullptr);
  EXPECT_EQ(run_end_of([&] { (void)store.transaction_at(2); }).message(), fatal("Couldn't read a transaction record"));
}

TEST_F(StoreTest, AccountRangeIsCheckedFirst) {
  // With every write refused, only a check made first can speak.
  for (Stream s : all_streams) store.refuse_writes_from(s, 0);
  AccountRecord a;
  for (int n : {300, -1, 301, 32767}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(run_end_of([&] { store.read_account(n, a); }).message(), fatal("Out of range account number"));
    EXPECT_EQ(run_end_of([&] { store.write_account(n, a); }).message(), fatal("Out of range account number"));
  }
  EXPECT_EQ(run_end_of([&] { store.check_account_range(300); }).message(), fatal("Out of range account number"));
  store.check_account_range(0);
  store.check_account_range(299);
}

TEST_F(StoreTest, CurrentAccountFollowsReadsOnly) {
  AccountRecord slot7;
  decode(disk(Stream::accounts).data() + 7 * account_record_size, slot7);
  const std::vector<std::uint8_t> shared_before = to_bytes(store.account);

  AccountRecord own;
  store.read_account(7, own);
  EXPECT_EQ(store.current_account, 7);
  EXPECT_EQ(to_bytes(own), to_bytes(slot7));
  EXPECT_EQ(to_bytes(store.account), shared_before);

  store.write_account(9, own);
  EXPECT_EQ(store.current_account, 7);
  AccountRecord slot9;
  store.read_account(9, slot9);
  EXPECT_EQ(to_bytes(slot9), to_bytes(slot7));
  EXPECT_EQ(store.current_account, 9);
  store.read_account(0, own);
  EXPECT_EQ(store.current_account, 0);
}

TEST_F(StoreTest, ControlWritesCoverTheirBytesOnly) {
  const std::vector<std::uint8_t> before = disk(Stream::control);
  store.read_control();
  store.control.account_count = 123;
  store.control.recovery_flag = 0;
  store.control.month_revenue = 12.5;
  store.control.number_index[0].number = 0x01020304;
  store.control.name_index[299] = 77;
  const std::vector<std::uint8_t> image = to_bytes(store.control);

  store.write_control_header();
  const ByteImage& after = store.bytes(Stream::control);
  ASSERT_EQ(after.size(), control_record_size);  // a tail behind the record is never loaded
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + 160),
            std::vector<std::uint8_t>(image.begin(), image.begin() + 160));
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 160, after.end()),
            std::vector<std::uint8_t>(before.begin() + 160, before.begin() + 2560));

  // The whole record, and not a byte behind it.
  store.write_control();
  ASSERT_EQ(store.write_back(), std::nullopt);
  ASSERT_EQ(disk(Stream::control).size(), before.size());
  EXPECT_EQ(std::vector<std::uint8_t>(disk(Stream::control).begin(), disk(Stream::control).begin() + 2560), image);
  EXPECT_EQ(std::vector<std::uint8_t>(disk(Stream::control).begin() + 2560, disk(Stream::control).end()),
            std::vector<std::uint8_t>(before.begin() + 2560, before.end()));
}

// A device error met while a file is loaded speaks when the run first reads
// a record that reaches where it happened, with that file's message; records
// before it read as usual.
TEST_F(StoreTest, DeviceErrorWhileLoadingSpeaksAtTheFirstRecordItReaches) {
  struct Case {
    Stream stream;
    std::size_t size;
    std::size_t records;
    const char* message;
  };
  const Case cases[] = {
      {Stream::transactions, transaction_record_size, 10, "Couldn't read a transaction record"},
      {Stream::vouchers, voucher_record_size, 10, "Couldn't read a voucher record"},
      {Stream::accounts, account_record_size, 300, "Couldn't read an account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The error lies inside record 4.
    attach(c.stream, pattern_bytes(c.records * c.size, 7), static_cast<std::int64_t>(4 * c.size + 3));
    std::vector<std::uint8_t> buf(c.size);
    EXPECT_EQ(store.read_record(3, buf.data(), c.size, c.stream), 1);
    for (int n : {4, 5, 9}) {
      RunEnd end = run_end_of([&] { store.read_record(n, buf.data(), c.size, c.stream); });
      EXPECT_EQ(end.message(), fatal(c.message)) << n;
    }
    // Past the end of the file it is still the device that failed.
    RunEnd end = run_end_of([&] { store.read_record(static_cast<int>(c.records) + 3, buf.data(), c.size, c.stream); });
    EXPECT_EQ(end.message(), fatal(c.message));
    // Its length is the file's, not what could be read.
    EXPECT_EQ(store.whole_records(c.stream, c.size), static_cast<std::int64_t>(c.records));
  }
  attach(Stream::control, pattern_bytes(control_record_size, 1), 100);
  EXPECT_EQ(run_end_of([&] { store.read_control(); }).message(), fatal("Couldn't read control file"));
  TransactionRecord t;
  attach(Stream::transactions, pattern_bytes(3 * transaction_record_size, 3), 0);
  EXPECT_EQ(run_end_of([&] { store.read_record(0, t); }).message(), fatal("Couldn't read a transaction record"));
}

// Records are read and written decoded, bytes raw: each sees what the other
// wrote last, also across a grown file and a record its old length cut short.
TEST_F(StoreTest, RecordAndByteAccessSeeEachOthersWrites) {
  // 2 whole transactions and 37 bytes of a third.
  const std::vector<std::uint8_t> loaded = pattern_bytes(2 * transaction_record_size + 37, 3);
  attach(Stream::transactions, loaded);
  TransactionRecord t;
  store.read_transaction(1, t);
  t.amount = 12.5;
  ASSERT_EQ(store.write_transaction(1, t), 1);
  std::vector<std::uint8_t> expected = loaded;
  encode(t, expected.data() + transaction_record_size);
  EXPECT_EQ(store.bytes(Stream::transactions), expected);

  // A raw write, then the decoded record is what it wrote.
  std::vector<std::uint8_t> raw = pattern_bytes(transaction_record_size, 9);
  ASSERT_EQ(store.write_record(0, raw.data(), raw.size(), Stream::transactions), 1);
  TransactionRecord back;
  store.read_transaction(0, back);
  std::uint8_t encoded[transaction_record_size];
  encode(back, encoded);
  EXPECT_EQ(std::vector<std::uint8_t>(encoded, encoded + sizeof encoded), raw);

  // Growing past record 4 completes record 2, which keeps its 37 bytes; 3 is zeros.
  TransactionRecord far{};
  far.voucher_number = 77;
  ASSERT_EQ(store.write_transaction(4, far), 1);
  EXPECT_EQ(store.read_record(3, back), 1);
  EXPECT_EQ(back.voucher_number, 0);
  store.read_transaction(2, back);
  encode(back, encoded);
  std::vector<std::uint8_t> third(encoded, encoded + sizeof encoded);
  std::vector<std::uint8_t> want(loaded.begin() + 2 * transaction_record_size, loaded.end());
  want.resize(transaction_record_size, 0);
  EXPECT_EQ(third, want);
  EXPECT_EQ(store.bytes(Stream::transactions).size(), 5 * transaction_record_size);
  std::uint8_t buf[transaction_record_size];
  ASSERT_EQ(store.read_record(4, buf, sizeof buf, Stream::transactions), 1);
  encode(far, encoded);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + sizeof buf), std::vector<std::uint8_t>(encoded, encoded + sizeof encoded));

  ASSERT_EQ(store.write_back(), std::nullopt);
  EXPECT_EQ(disk(Stream::transactions), store.bytes(Stream::transactions));
}

// The undo file keeps only changed bytes: two changes are one range only
// when fewer unchanged bytes than a range header lie between them.
TEST_F(StoreTest, ChangedRangesJoinOnlyAcrossGapsShorterThanTheGapGiven) {
  attach(Stream::transactions, pattern_bytes(10 * transaction_record_size, 3));
  TransactionRecord t;
  store.read_transaction(2, t);
  t.next_in_account = 1;   // bytes 70-71
  t.next_in_voucher = 1;   // bytes 76-77: 4 unchanged between
  ASSERT_EQ(store.write_transaction(2, t), 1);
  store.read_transaction(3, t);
  t.voucher_number = 5;    // bytes 0-3 of the next record: 2 + 0..3 unchanged before
  ASSERT_EQ(store.write_transaction(3, t), 1);
  store.read_transaction(8, t);
  t.amount = 3.0;
  ASSERT_EQ(store.write_transaction(8, t), 1);

  std::vector<WriteRange> fine = store.changed_ranges(Stream::transactions, 16);
  FilePlan plan = store.plan(Stream::transactions);
  ASSERT_EQ(plan.ranges.size(), 1u);  // written as one: all within 4 KiB
  ASSERT_EQ(fine.size(), 2u);
  EXPECT_EQ(fine[0].offset, 2 * 80 + 70);
  EXPECT_LE(fine[0].offset + fine[0].size, 3 * 80 + 4);
  EXPECT_GE(fine[0].offset + fine[0].size, 3 * 80 + 1);
  EXPECT_GE(fine[1].offset, 8 * 80 + 62);
  EXPECT_LE(fine[1].offset + fine[1].size, 8 * 80 + 70);
  // Each changed byte lies in a fine range, each fine range in a write.
  const ByteImage& now = store.bytes(Stream::transactions);
  const ByteImage& was = store.loaded(Stream::transactions);
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i] == was[i]) continue;
    bool inside = false;
    for (const WriteRange& r : fine)
      inside = inside || (static_cast<std::int64_t>(i) >= r.offset && static_cast<std::int64_t>(i) < r.offset + r.size);
    EXPECT_TRUE(inside) << "byte " << i;
  }
  EXPECT_GE(fine[0].offset, plan.ranges[0].offset);
  EXPECT_LE(fine[1].offset + fine[1].size, plan.ranges[0].offset + plan.ranges[0].size);
  // With a gap of one byte nothing is joined that is not touching.
  EXPECT_GT(store.changed_ranges(Stream::transactions, 1).size(), fine.size());
}

TEST_F(StoreTest, WriteBackWritesOnlyWhatChangedInOffsetOrder) {
  attach(Stream::transactions, pattern_bytes(400 * transaction_record_size, 3));
  const std::vector<std::uint8_t> before = disk(Stream::transactions);
  TransactionRecord t;
  // Rewritten unchanged: nothing to write.
  store.read_transaction(10, t);
  ASSERT_EQ(store.write_transaction(10, t), 1);
  EXPECT_TRUE(store.plan(Stream::transactions).ranges.empty());

  // Two changes close together become one write; a far one its own. Written
  // last but lying first, it still goes first.
  store.read_transaction(300, t);
  t.amount = 1.0;
  store.write_transaction(300, t);
  store.read_transaction(20, t);
  t.next_in_account = 5;
  store.write_transaction(20, t);
  store.read_transaction(22, t);
  t.next_in_account = 6;
  store.write_transaction(22, t);
  FilePlan plan = store.plan(Stream::transactions);
  ASSERT_EQ(plan.ranges.size(), 2u);
  EXPECT_EQ(plan.ranges[0].offset, 20 * 80 + 70);
  EXPECT_EQ(plan.ranges[0].size, 2 * 80 + 2);
  EXPECT_EQ(plan.ranges[1].offset, 300 * 80 + 62);
  EXPECT_EQ(plan.ranges[1].size, 8);
  EXPECT_EQ(plan.size_before, 400 * 80);
  EXPECT_EQ(plan.size_after, 400 * 80);

  ASSERT_EQ(store.write_back(), std::nullopt);
  EXPECT_EQ(written_at(Stream::transactions), (std::vector<std::int64_t>{20 * 80 + 70, 300 * 80 + 62}));
  EXPECT_EQ(disk(Stream::transactions), store.bytes(Stream::transactions));
  // The other files were not written at all.
  for (Stream s : {Stream::control, Stream::accounts, Stream::vouchers}) EXPECT_TRUE(written_at(s).empty());
  // Once written, nothing is left to write.
  EXPECT_TRUE(store.plan(Stream::transactions).ranges.empty());
}

// After a write-back `loaded` is what the disk holds, and a later change is
// told against it, while the books as attached stay as they were read.
TEST_F(StoreTest, AfterAWriteBackLoadedIsTheDisk) {
  const std::vector<std::uint8_t> attached = disk(Stream::transactions);
  TransactionRecord t;
  store.read_transaction(1, t);
  t.amount = 2.0;
  ASSERT_EQ(store.write_transaction(1, t), 1);
  EXPECT_FALSE(store.same_as_loaded(Stream::transactions));
  ASSERT_EQ(store.write_back(), std::nullopt);
  const std::vector<std::uint8_t> written = disk(Stream::transactions);
  EXPECT_EQ(store.loaded(Stream::transactions), written);
  EXPECT_EQ(store.as_attached(Stream::transactions), attached);
  EXPECT_TRUE(store.same_as_loaded(Stream::transactions));

  // Rewritten as written: still the disk. Changed again: only the change.
  ASSERT_EQ(store.write_transaction(1, t), 1);
  EXPECT_TRUE(store.same_as_loaded(Stream::transactions));
  t.amount = 3.0;
  ASSERT_EQ(store.write_transaction(1, t), 1);
  EXPECT_FALSE(store.same_as_loaded(Stream::transactions));
  EXPECT_FALSE(store.same_as_loaded(Stream::transactions, 0, 80));
  EXPECT_TRUE(store.same_as_loaded(Stream::transactions, 80 + 62, 80 + 70));
  EXPECT_NE(store.bytes(Stream::transactions), written);
  EXPECT_EQ(store.loaded(Stream::transactions), written);
  ASSERT_EQ(store.plan(Stream::transactions).ranges.size(), 1u);
  ASSERT_EQ(store.write_back(), std::nullopt);
  EXPECT_EQ(disk(Stream::transactions), store.bytes(Stream::transactions));
  EXPECT_EQ(store.loaded(Stream::transactions), disk(Stream::transactions));
  EXPECT_EQ(store.as_attached(Stream::transactions), attached);

  // A byte of a file not written back yet is told the same way.
  std::uint8_t byte = static_cast<std::uint8_t>(disk(Stream::control)[2000] ^ 0xff);
  ASSERT_EQ(store.write_record(2000, &byte, 1, Stream::control), 1);
  EXPECT_FALSE(store.same_as_loaded(Stream::control));
  EXPECT_TRUE(store.same_as_loaded(Stream::control, 2000, 2001));
  EXPECT_EQ(store.loaded(Stream::control),
            std::vector<std::uint8_t>(disk(Stream::control).begin(), disk(Stream::control).begin() + control_record_size));
}

TEST_F(StoreTest, WriteBackGoesFileByFileControlLast) {
  // Every file changed, one of them failing: the files before it are
  // written, it and the ones after it are not.
  for (int failing = -1; failing < 4; ++failing) {
    SCOPED_TRACE(failing);
    for (Stream s : all_streams) {
      attach(s, pattern_bytes(s == Stream::accounts ? 300 * account_record_size : control_record_size, 9));
      std::uint8_t rec[8];
      store.read_record(0, rec, 8, s);
      rec[0] ^= 0xFF;
      store.write_record(0, rec, 8, s);
    }
    if (failing >= 0) memory.fail_writes_to(path(write_back_order[failing]));
    std::optional<Stream> failed = store.write_back();
    for (int k = 0; k < 4; ++k) {
      bool reached = failing < 0 || k < failing;
      EXPECT_EQ(written_at(write_back_order[k]).size(), reached ? 1u : 0u) << k;
    }
    EXPECT_EQ(failed, failing < 0 ? std::nullopt : std::optional<Stream>(write_back_order[failing]));
  }
  // A file that cannot be made durable counts as not written.
  attach(Stream::vouchers, pattern_bytes(3 * voucher_record_size, 4));
  memory.fail_syncs_of(path(Stream::vouchers));
  VoucherRecord v{1, 2, 3};
  store.write_voucher(0, v);
  EXPECT_EQ(store.write_back(), Stream::vouchers);
  EXPECT_STREQ(message_entry(write_message(Stream::accounts)).format, "Couldn't write an account");
  EXPECT_STREQ(message_entry(write_message(Stream::transactions)).format, "Couldn't write a transaction record");
  EXPECT_STREQ(message_entry(write_message(Stream::vouchers)).format, "Couldn't write a voucher record");
  EXPECT_STREQ(message_entry(write_message(Stream::control)).format, "Couldn't write control file");
}

TEST_F(StoreTest, RefusedWritesChangeNothing) {
  for (Stream s : all_streams) store.refuse_writes_from(s, 0);
  TransactionRecord t;
  VoucherRecord v;
  std::uint8_t buf[8] = {};
  EXPECT_EQ(store.write_transaction(0, t), 0);
  EXPECT_EQ(store.write_transaction(3, t), 0);
  EXPECT_EQ(store.write_voucher(0, v), 0);
  EXPECT_EQ(store.write_record(0, v), 0);
  EXPECT_EQ(store.write_record(0, buf, sizeof buf, Stream::vouchers), 0);
  EXPECT_EQ(store.bytes(Stream::transactions), pattern_bytes(3 * transaction_record_size, 3));

  AccountRecord a;
  EXPECT_EQ(run_end_of([&] { store.write_account(5, a); }).message(), fatal("Couldn't write an account"));
  EXPECT_EQ(run_end_of([&] { store.write_control(); }).message(), fatal("Couldn't write control file"));
  EXPECT_EQ(run_end_of([&] { store.write_control_header(); }).message(), fatal("Couldn't write control file"));
  for (Stream s : all_streams) EXPECT_TRUE(store.plan(s).ranges.empty());
  EXPECT_EQ(store.limit_reached(), Stream::transactions);
}

// A lowered limit refuses from its record on, whether the file holds that
// record or not, and lets every write below it through.
TEST_F(StoreTest, WritesAreRefusedFromTheLimitOn) {
  store.refuse_writes_from(Stream::transactions, 1);
  store.refuse_writes_from(Stream::vouchers, 5);
  TransactionRecord t;
  t.voucher_number = 77;
  VoucherRecord v{1, 2, 3};
  EXPECT_EQ(store.write_transaction(0, t), 1);
  EXPECT_EQ(store.write_transaction(1, t), 0);
  EXPECT_EQ(store.write_transaction(2, t), 0);
  EXPECT_EQ(store.limit_reached(), Stream::transactions);
  EXPECT_EQ(store.write_voucher(4, v), 1);  // grows the file past what it held
  EXPECT_EQ(store.write_voucher(5, v), 0);
  std::uint8_t buf[voucher_record_size] = {};
  EXPECT_EQ(store.write_record(5, buf, sizeof buf, Stream::vouchers), 0);
  EXPECT_EQ(store.write_record(4, buf, sizeof buf, Stream::vouchers), 1);
  TransactionRecord back;
  store.read_transaction(0, back);
  EXPECT_EQ(back.voucher_number, 77);
  store.read_transaction(1, back);
  EXPECT_NE(back.voucher_number, 77);
  EXPECT_EQ(store.whole_records(Stream::vouchers, voucher_record_size), 5);
}

}  // namespace
}  // namespace keldrune

namespace keldrune {
namespace {

// A short file grows in memory with zeros behind what it held; the
// write-back then writes the new tail alone.
TEST_F(StoreTest, CompleteGrowsAShortFileWithZeros) {
  const std::vector<std::uint8_t> held = pattern_bytes(7 * account_record_size + 50, 2);
  attach(Stream::accounts, held);
  const std::size_t full = 300 * account_record_size;
  ASSERT_TRUE(store.complete(Stream::accounts, full));
  const ByteImage& now = store.bytes(Stream::accounts);
  ASSERT_EQ(now.size(), full);
  EXPECT_TRUE(std::equal(held.begin(), held.end(), now.begin()));
  EXPECT_TRUE(std::all_of(now.begin() + static_cast<std::ptrdiff_t>(held.size()), now.end(), [](std::uint8_t b) { return b == 0; }));
  FilePlan plan = store.plan(Stream::accounts);
  ASSERT_EQ(plan.ranges.size(), 1u);
  EXPECT_EQ(plan.ranges[0].offset, static_cast<std::int64_t>(held.size()));
  EXPECT_EQ(plan.ranges[0].size, static_cast<std::int64_t>(full - held.size()));
  EXPECT_FALSE(store.wrote_back());
  EXPECT_FALSE(store.write_back());
  EXPECT_TRUE(store.wrote_back());
  EXPECT_EQ(disk(Stream::accounts), now);

  // A full file, and one the device stopped reading, are left as they are.
  EXPECT_FALSE(store.complete(Stream::accounts, full));
  attach(Stream::accounts, held, 100);
  EXPECT_FALSE(store.complete(Stream::accounts, full));
  EXPECT_EQ(store.bytes(Stream::accounts).size(), 100u);
}

// A write tells the store whether it changed the books in memory: by a bit
// of a record (a double's bits, not its value) or by the file's length. One
// that puts back what a record holds changes nothing.
TEST_F(StoreTest, AWriteIsAChangeWhereItChangesABitOrALength) {
  struct Case {
    const char* name;
    std::function<void(Store&)> write;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"a transaction as it is", [](Store& s) { s.write_transaction(1, *s.transaction_at(1)); }, false},
      {"a voucher as it is", [](Store& s) { s.write_voucher(2, s.voucher_at(2)); }, false},
      {"an account as it is", [](Store& s) { s.write_account(7, s.account_at(7)); }, false},
      {"the control record as it is", [](Store& s) { s.read_control(); s.write_control(); }, false},
      {"a transaction's amount", [](Store& s) {
         TransactionRecord t = *s.transaction_at(1);
         t.amount += 1.0;
         s.write_transaction(1, t);
       }, true},
      {"zero for minus zero", [](Store& s) {
         TransactionRecord t = *s.transaction_at(0);
         t.amount = 0.0;
         s.write_transaction(0, t);
         s.forget_changes();
         t.amount = -0.0;
         s.write_transaction(0, t);
       }, true},
      {"a voucher's last link", [](Store& s) {
         VoucherRecord v = s.voucher_at(0);
         ++v.last_transaction;
         s.write_voucher(0, v);
       }, true},
      {"an account's reserved byte", [](Store& s) {
         AccountRecord a = s.account_at(3);
         a.reserved_80[47] ^= 1;
         s.write_account(3, a);
       }, true},
      {"the control record's free list", [](Store& s) {
         s.read_control();
         ++s.control.free_transaction;
         s.write_control();
       }, true},
      {"a transaction appended as zeros", [](Store& s) { s.write_transaction(3, TransactionRecord{}); }, true},
      {"a short transactions file completed", [](Store& s) {
         TransactionRecord t = *s.transaction_at(2);
         s.write_transaction(2, t);
         s.complete(Stream::transactions, 10 * transaction_record_size);
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attach_defaults();
    store.forget_changes();
    c.write(store);
    EXPECT_EQ(store.changed(), c.changed);
    store.forget_changes();
    EXPECT_FALSE(store.changed());
  }
}

// After `settle`, the books differ only by what a write left otherwise: a
// record written and put back, the control record too, differs in nothing.
TEST_F(StoreTest, SettledBooksDifferOnlyByWhatIsLeftOtherwise) {
  auto amount_plus = [](Store& s, int n, double more) {
    TransactionRecord t = *s.transaction_at(n);
    t.amount += more;
    s.write_transaction(n, t);
  };
  struct Case {
    const char* name;
    std::function<void(Store&)> write;
    bool differs;
  };
  const std::vector<Case> cases = {
      {"nothing written", [](Store&) {}, false},
      {"a transaction changed", [&](Store& s) { amount_plus(s, 1, 1.0); }, true},
      {"a transaction changed and put back", [&](Store& s) {
         const TransactionRecord was = *s.transaction_at(1);
         amount_plus(s, 1, 1.0);
         s.write_transaction(1, was);
       }, false},
      {"one put back, another changed", [&](Store& s) {
         const VoucherRecord was = s.voucher_at(0);
         VoucherRecord v = was;
         ++v.first_transaction;
         s.write_voucher(0, v);
         s.write_voucher(0, was);
         s.write_account(4, AccountRecord{});
       }, true},
      {"the control record changed and put back", [](Store& s) {
         s.read_control();
         ++s.control.free_account;
         s.write_control();
         --s.control.free_account;
         s.write_control();
       }, false},
      {"the control record changed", [](Store& s) {
         s.read_control();
         ++s.control.voucher_count;
         s.write_control();
       }, true},
      {"a file grown", [](Store& s) { s.write_voucher(3, VoucherRecord{}); }, true},
  };
  for (bool changed_before : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (changed_before ? ", after changes settled" : ""));
      attach_defaults();
      // Changes made before `settle` are what the books are then.
      if (changed_before) {
        amount_plus(store, 1, 2.0);
        amount_plus(store, 2, 3.0);
        store.write_voucher(0, VoucherRecord{});
        store.read_control();
        ++store.control.free_account;
        store.write_control();
      }
      store.settle();
      EXPECT_FALSE(store.differs_from_settled());
      c.write(store);
      EXPECT_EQ(store.differs_from_settled(), c.differs);
      store.settle();
      EXPECT_FALSE(store.differs_from_settled());
    }
  }
}

TEST_F(StoreTest, AControlFileOfItsHeaderReadsAsIfZerosFollowed) {
  std::vector<std::uint8_t> header = pattern_bytes(control_header_size, 1);
  attach(Stream::control, header);
  store.read_control_from_header();
  std::uint8_t expected[control_record_size] = {};
  std::copy(header.begin(), header.end(), expected);
  ControlRecord want;
  decode(expected, want);
  EXPECT_EQ(to_bytes(store.control), to_bytes(want));
  // Reading changes nothing: the completion is the repair's.
  EXPECT_EQ(store.bytes(Stream::control), header);

  attach(Stream::control, pattern_bytes(control_header_size - 1, 1));
  EXPECT_EQ(run_end_of([&] { store.read_control_from_header(); }).message(), fatal("Couldn't read control file"));
}

// Each early end of the store says what failed, where, and why.
TEST_F(StoreTest, EndsAreExplained) {
  attach(Stream::transactions, pattern_bytes(3 * transaction_record_size, 3), 100);
  TransactionRecord t;
  RunEnd end = run_end_of([&] { store.read_transaction(2, t); });
  EXPECT_EQ(end.message(), fatal("Couldn't read a transaction record"));
  EXPECT_EQ(end.cause().rfind("keldrune: the transactions file ", 0), 0u) << end.cause();
  EXPECT_NE(end.cause().find(" could not be read past byte 100: "), std::string::npos) << end.cause();

  // A record number the package cannot address is noted, file by file.
  EXPECT_FALSE(store.limit_reached());
  EXPECT_EQ(store.write_transaction(-1, t), 0);
  EXPECT_FALSE(store.limit_reached());
  EXPECT_EQ(store.write_voucher(record_number_limit, VoucherRecord{}), 0);
  EXPECT_EQ(store.limit_reached(), Stream::vouchers);
}

// The stretches that differ are found once and kept for later plans: after
// any change a plan is what a store that never planned before finds, for
// each kind of change, including one that puts a record back as it was
// loaded, which makes no byte newly different.
TEST(StoreRangesTest, APlanAfterAChangeIsAsIfNothingWasPlannedBefore) {
  struct Books {
    testing::MemoryDisk memory;
    Store store;
    Books() {
      memory.put("T", pattern_bytes(40 * transaction_record_size + 30, 3));
      store.attach(Stream::transactions, memory.open("T", open_for_update));
    }
    void change(int n, std::int16_t next) {
      TransactionRecord t;
      store.read_transaction(n, t);
      t.next_in_account = next;
      ASSERT_EQ(store.write_transaction(n, t), 1);
    }
  };
  using Change = void (*)(Books&);
  const std::pair<const char*, Change> changes[] = {
      {"another record", [](Books& b) { b.change(30, 7); }},
      {"a record back as loaded",
       [](Books& b) {
         TransactionRecord t;
         decode(b.store.loaded(Stream::transactions).data() + 2 * transaction_record_size, t);
         ASSERT_EQ(b.store.write_transaction(2, t), 1);
       }},
      {"raw bytes",
       [](Books& b) {
         std::uint8_t bytes[3] = {1, 2, 3};
         ASSERT_EQ(b.store.write_record(100, bytes, sizeof bytes, Stream::transactions), 1);
       }},
      {"a grown file",
       [](Books& b) {
         TransactionRecord t;
         t.voucher_number = 4;
         ASSERT_EQ(b.store.write_transaction(45, t), 1);
       }},
      {"a completed file", [](Books& b) { ASSERT_TRUE(b.store.complete(Stream::transactions, 42 * 80)); }},
      {"a write-back and a change after it",
       [](Books& b) {
         ASSERT_EQ(b.store.write_back(), std::nullopt);
         b.change(2, 9);
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Books planned;
    Books fresh;
    for (Books* b : {&planned, &fresh}) {
      b->change(2, 5);
      b->change(3, 6);
    }
    ASSERT_FALSE(planned.store.plan(Stream::transactions).ranges.empty());
    ASSERT_FALSE(planned.store.changed_ranges(Stream::transactions, 16).empty());
    change(planned);
    change(fresh);
    FilePlan a = planned.store.plan(Stream::transactions);
    FilePlan b = fresh.store.plan(Stream::transactions);
    EXPECT_EQ(a.size_after, b.size_after);
    for (std::int64_t gap : {1, 16, 4096}) {
      std::vector<WriteRange> x = planned.store.changed_ranges(Stream::transactions, gap);
      std::vector<WriteRange> y = fresh.store.changed_ranges(Stream::transactions, gap);
      ASSERT_EQ(x.size(), y.size()) << gap;
      for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].offset, y[i].offset) << gap;
        EXPECT_EQ(x[i].size, y[i].size) << gap;
      }
    }
    ASSERT_EQ(a.ranges.size(), b.ranges.size());
    for (std::size_t i = 0; i < a.ranges.size(); ++i) {
      EXPECT_EQ(a.ranges[i].offset, b.ranges[i].offset);
      EXPECT_EQ(a.ranges[i].size, b.ranges[i].size);
    }
  }
}

// The changed bytes are found from marks of 8-byte chunks, 64 chunks at a
// time where they all lie in what was loaded and one by one at the file's
// end: either way, what `changed_ranges` gives with a gap of one byte is the
// runs of bytes that differ from what was loaded, exactly.
TEST(StoreRangesTest, ChangedRangesAreTheRunsOfDifferingBytes) {
  struct Case {
    const char* name;
    std::size_t length;
    int every;        // every how many records one is changed
    int back;         // every how many changed records one is put back as loaded
    bool raw;         // also a few bytes written raw, into the last record
  };
  const Case cases[] = {
      {"a few records, the last cut short", 40 * transaction_record_size + 30, 7, 0, true},
      {"every record, the file whole words", 64 * transaction_record_size, 1, 0, false},
      {"every record, some put back", 64 * transaction_record_size + 3, 1, 3, true},
      {"less than one word", 5 * transaction_record_size + 5, 2, 0, true},
      {"nothing changed in the end", 30 * transaction_record_size, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryDisk memory;
    Store store;
    memory.put("T", pattern_bytes(c.length, 3));
    store.attach(Stream::transactions, memory.open("T", open_for_update));
    const int records = static_cast<int>(c.length / transaction_record_size);
    int changed = 0;
    for (int n = 0; n < records; n += c.every) {
      TransactionRecord t;
      store.read_transaction(n, t);
      // Fields across chunk boundaries, and ones a chunk apart.
      if (n % 3 == 0) t.amount = n + 0.5;
      if (n % 3 != 2) t.voucher_number = n * 1000 + 1;
      t.next_in_voucher = static_cast<std::int16_t>(n + 1);
      ASSERT_EQ(store.write_transaction(n, t), 1);
      if (c.back != 0 && ++changed % c.back == 0) {
        // Encoded once changed, then written back as it was loaded.
        (void)store.changed_ranges(Stream::transactions, 1);
        decode(store.loaded(Stream::transactions).data() + static_cast<std::size_t>(n) * transaction_record_size, t);
        ASSERT_EQ(store.write_transaction(n, t), 1);
      }
    }
    if (c.raw) {
      std::uint8_t bytes[2] = {0xEE, 0xEF};
      ASSERT_EQ(store.write_record(static_cast<int>((c.length - 4) / 2), bytes, sizeof bytes, Stream::transactions), 1);
    }
    const ByteImage& now = store.bytes(Stream::transactions);
    const ByteImage& was = store.loaded(Stream::transactions);
    ASSERT_EQ(now.size(), was.size());
    std::vector<WriteRange> expected;
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (now[i] == was[i]) continue;
      auto at = static_cast<std::int64_t>(i);
      if (!expected.empty() && expected.back().offset + expected.back().size == at)
        ++expected.back().size;
      else
        expected.push_back({at, 1});
    }
    if (c.back == 1) {
      EXPECT_TRUE(expected.empty());
    }
    std::vector<WriteRange> found = store.changed_ranges(Stream::transactions, 1);
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].offset, expected[i].offset) << i;
      EXPECT_EQ(found[i].size, expected[i].size) << i;
    }
  }
}

}  // namespace
}  // namespace keldrune
