// The record store on files held in memory: what a record number reaches,
// what ends a sweep, which failures end the run and with which words.
#include "ledger/store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/ledger_builder.h"

namespace keldrune {
namespace {

using testing::to_bytes;

// The whole of standard error after a fatal end, as an anchored pattern.
std::string fatal_pattern(const std::string& what) {
  std::string text = "Keldrune has experienced an internal system error\nwhile attempting to run " + what +
                     "\nPlease contact Brindlewick about this problem\n";
  std::string out = "^";
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

std::vector<std::uint8_t> pattern_bytes(std::size_t n, int seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(seed)) & 0xFF);
  return bytes;
}

class StoreTest : public ::testing::Test {
 protected:
  // Default files: a full control record with a tail, 300 distinct account
  // slots, 3 transactions and 3 vouchers.
  StoreTest() {
    attach(Stream::control, pattern_bytes(control_record_size + 16, 1));
    attach(Stream::accounts, pattern_bytes(300 * account_record_size, 2));
    attach(Stream::transactions, pattern_bytes(3 * transaction_record_size, 3));
    attach(Stream::vouchers, pattern_bytes(3 * voucher_record_size, 4));
  }

  void attach(Stream which, std::vector<std::uint8_t> bytes) {
    store.attach(which, std::make_unique<MemoryRecordFile>(std::move(bytes)));
  }
  MemoryRecordFile& file(Stream which) { return *static_cast<MemoryRecordFile*>(store.file(which)); }
  std::vector<std::uint8_t>& bytes(Stream which) { return file(which).bytes(); }

  Store store;
};

TEST_F(StoreTest, ReadRecordReachesExactlyTheWholeRecords) {
  std::uint8_t buf[transaction_record_size];
  EXPECT_EQ(store.read_record(2, buf, sizeof buf, Stream::transactions), 1);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + sizeof buf),
            std::vector<std::uint8_t>(bytes(Stream::transactions).begin() + 160, bytes(Stream::transactions).end()));
  EXPECT_EQ(store.read_record(3, buf, sizeof buf, Stream::transactions), 0);

  // A last record cut short is not a record.
  bytes(Stream::transactions).resize(3 * transaction_record_size + 79);
  EXPECT_EQ(store.read_record(3, buf, sizeof buf, Stream::transactions), 0);
  TransactionRecord t;
  EXPECT_EQ(store.read_record(2, t), 1);
  EXPECT_EQ(store.read_record(3, t), 0);

  VoucherRecord v;
  EXPECT_EQ(store.read_record(2, v), 1);
  EXPECT_EQ(store.read_record(3, v), 0);
  bytes(Stream::vouchers).resize(3 * voucher_record_size + 7);
  EXPECT_EQ(store.read_record(3, v), 0);
}

TEST_F(StoreTest, RecordNumbersBeyondAShortFailLikeNegativeOnes) {
  attach(Stream::transactions, pattern_bytes(32768 * transaction_record_size, 5));
  attach(Stream::vouchers, pattern_bytes(32768 * voucher_record_size, 6));
  const std::vector<std::uint8_t> trans_before = bytes(Stream::transactions);
  const std::vector<std::uint8_t> vouch_before = bytes(Stream::vouchers);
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
  EXPECT_TRUE(bytes(Stream::transactions) == trans_before);
  EXPECT_TRUE(bytes(Stream::vouchers) == vouch_before);
}

TEST_F(StoreTest, AppendAtTheRecordCount) {
  attach(Stream::transactions, pattern_bytes(32767 * transaction_record_size, 5));
  attach(Stream::vouchers, pattern_bytes(3 * voucher_record_size, 6));
  const std::vector<std::uint8_t> vouch_before = bytes(Stream::vouchers);

  // The last record a short can number cannot be appended.
  TransactionRecord t;
  t.voucher_number = 77;
  t.self = 32767;
  EXPECT_EQ(store.write_transaction(32767, t), 0);
  EXPECT_EQ(bytes(Stream::transactions).size(), 32767 * transaction_record_size);
  bytes(Stream::transactions).resize(40 * transaction_record_size);
  EXPECT_EQ(store.write_transaction(40, t), 1);
  ASSERT_EQ(bytes(Stream::transactions).size(), 41 * transaction_record_size);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes(Stream::transactions).begin() + 40 * 80, bytes(Stream::transactions).end()),
            to_bytes(t));

  VoucherRecord v{1500, 40, 40};
  EXPECT_EQ(store.write_voucher(3, v), 1);
  ASSERT_EQ(bytes(Stream::vouchers).size(), 4 * voucher_record_size);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes(Stream::vouchers).begin(), bytes(Stream::vouchers).begin() + 24),
            std::vector<std::uint8_t>(vouch_before.begin(), vouch_before.end()));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes(Stream::vouchers).begin() + 24, bytes(Stream::vouchers).end()), to_bytes(v));
  VoucherRecord back;
  store.read_voucher(3, back);
  EXPECT_EQ(back.number, 1500);
}

TEST_F(StoreTest, ReadsThatFindNoRecordEndTheRun) {
  TransactionRecord t;
  VoucherRecord v;
  EXPECT_EXIT(store.read_transaction(-1, t), ::testing::ExitedWithCode(1),
              fatal_pattern("Couldn't read a transaction record"));
  EXPECT_EXIT(store.read_transaction(3, t), ::testing::ExitedWithCode(1),
              fatal_pattern("Couldn't read a transaction record"));
  EXPECT_EXIT(store.read_voucher(-1, v), ::testing::ExitedWithCode(1), fatal_pattern("Couldn't read a voucher record"));
  EXPECT_EXIT(store.read_voucher(3, v), ::testing::ExitedWithCode(1), fatal_pattern("Couldn't read a voucher record"));

  // Fewer than 300 slots: the missing one cannot be read.
  bytes(Stream::accounts).resize(299 * account_record_size);
  AccountRecord a;
  store.read_account(298, a);
  EXPECT_EXIT(store.read_account(299, a), ::testing::ExitedWithCode(1), fatal_pattern("Couldn't read an account"));

  bytes(Stream::control).resize(control_record_size - 1);
  EXPECT_EXIT(store.read_control(), ::testing::ExitedWithCode(1), fatal_pattern("Couldn't read control file"));
}

TEST_F(StoreTest, AccountRangeIsCheckedBeforeTheFileIsTouched) {
  // With the file failing every access, only a check made first can speak.
  file(Stream::accounts).fail_reads = true;
  file(Stream::accounts).fail_writes = true;
  AccountRecord a;
  for (int n : {300, -1, 301, 32767}) {
    SCOPED_TRACE(n);
    EXPECT_EXIT(store.read_account(n, a), ::testing::ExitedWithCode(1), fatal_pattern("Out of range account number"));
    EXPECT_EXIT(store.write_account(n, a), ::testing::ExitedWithCode(1), fatal_pattern("Out of range account number"));
  }
  EXPECT_EXIT(store.check_account_range(300), ::testing::ExitedWithCode(1),
              fatal_pattern("Out of range account number"));
  store.check_account_range(0);
  store.check_account_range(299);
}

TEST_F(StoreTest, CurrentAccountFollowsReadsOnly) {
  AccountRecord slot7;
  decode(bytes(Stream::accounts).data() + 7 * account_record_size, slot7);
  const std::vector<std::uint8_t> shared_before = to_bytes(store.account);

  AccountRecord own;
  store.read_account(7, own);
  EXPECT_EQ(store.current_account, 7);
  EXPECT_EQ(to_bytes(own), to_bytes(slot7));
  EXPECT_EQ(to_bytes(store.account), shared_before);

  store.write_account(9, own);
  EXPECT_EQ(store.current_account, 7);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes(Stream::accounts).begin() + 9 * 128, bytes(Stream::accounts).begin() + 10 * 128),
            to_bytes(slot7));

  store.read_account(299, store.account);
  EXPECT_EQ(store.current_account, 299);
  store.read_account(0, own);
  EXPECT_EQ(store.current_account, 0);
}

TEST_F(StoreTest, ControlWritesCoverTheirBytesOnly) {
  const std::vector<std::uint8_t> before = bytes(Stream::control);
  store.read_control();
  store.control.account_count = 123;
  store.control.recovery_flag = 0;
  store.control.month_revenue = 12.5;
  store.control.number_index[0].number = 0x01020304;
  store.control.name_index[299] = 77;
  const std::vector<std::uint8_t> image = to_bytes(store.control);

  store.write_control_header();
  const std::vector<std::uint8_t>& after = bytes(Stream::control);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + 160),
            std::vector<std::uint8_t>(image.begin(), image.begin() + 160));
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 160, after.end()),
            std::vector<std::uint8_t>(before.begin() + 160, before.end()));

  // The whole record, and not a byte behind it.
  store.write_control();
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + 2560), image);
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 2560, after.end()),
            std::vector<std::uint8_t>(before.begin() + 2560, before.end()));
}

TEST_F(StoreTest, DeviceErrorDuringASweepEndsTheRun) {
  struct Case {
    Stream stream;
    std::size_t size;
    const char* message;
  };
  const Case cases[] = {
      {Stream::transactions, transaction_record_size, "Couldn't read a transaction record"},
      {Stream::vouchers, voucher_record_size, "Couldn't read a voucher record"},
      {Stream::accounts, account_record_size, "Couldn't read an account"},
      {Stream::control, control_record_size, "Couldn't read control file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    file(c.stream).fail_reads = true;
    std::vector<std::uint8_t> buf(c.size);
    EXPECT_EXIT(store.read_record(0, buf.data(), c.size, c.stream), ::testing::ExitedWithCode(1),
                fatal_pattern(c.message));
    file(c.stream).fail_reads = false;
  }
  file(Stream::transactions).fail_reads = true;
  file(Stream::vouchers).fail_reads = true;
  TransactionRecord t;
  VoucherRecord v;
  EXPECT_EXIT(store.read_record(0, t), ::testing::ExitedWithCode(1), fatal_pattern("Couldn't read a transaction record"));
  EXPECT_EXIT(store.read_record(0, v), ::testing::ExitedWithCode(1), fatal_pattern("Couldn't read a voucher record"));
}

TEST_F(StoreTest, WriteFailures) {
  for (Stream s : {Stream::control, Stream::accounts, Stream::transactions, Stream::vouchers})
    file(s).fail_writes = true;
  TransactionRecord t;
  VoucherRecord v;
  std::uint8_t buf[8] = {};
  EXPECT_EQ(store.write_transaction(0, t), 0);
  EXPECT_EQ(store.write_transaction(3, t), 0);
  EXPECT_EQ(store.write_voucher(0, v), 0);
  EXPECT_EQ(store.write_record(0, v), 0);
  EXPECT_EQ(store.write_record(0, buf, sizeof buf, Stream::vouchers), 0);
  EXPECT_EQ(bytes(Stream::transactions), pattern_bytes(3 * transaction_record_size, 3));

  AccountRecord a;
  EXPECT_EXIT(store.write_account(5, a), ::testing::ExitedWithCode(1), fatal_pattern("Couldn't write an account"));
  EXPECT_EXIT(store.write_control(), ::testing::ExitedWithCode(1), fatal_pattern("Couldn't write control file"));
  EXPECT_EXIT(store.write_control_header(), ::testing::ExitedWithCode(1), fatal_pattern("Couldn't write control file"));
}

}  // namespace
}  // namespace keldrune
