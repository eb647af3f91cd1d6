// The store's answers for sweeps that look at records in place and leave out
// writes that change nothing: each must agree with the general call it
// stands beside, and step aside where that one would see a read or refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ledger/store.h"
#include "testkit/memory_disk.h"

namespace keldrune {
namespace {

struct TransactionsFile {
  const char* name;
  std::size_t bytes;
  int refuse_from;  // -1: writes refused only at the record-number limit
};

const TransactionsFile files[] = {
    {"three records", 3 * transaction_record_size, -1},
    {"a record cut short", 3 * transaction_record_size + 79, -1},
    {"empty", 0, -1},
    {"past what record numbers reach", 32768 * transaction_record_size, -1},
    {"writes refused from record 2", 3 * transaction_record_size, 2},
    {"every write refused", 3 * transaction_record_size, 0},
};

void attach(Store& store, testing::MemoryDisk& memory, const TransactionsFile& f, std::int64_t fail_load_at = -1) {
  std::vector<std::uint8_t> bytes(f.bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  memory.put("TRANS.DAT", std::move(bytes));
  if (fail_load_at >= 0) memory.fail_reads_from("TRANS.DAT", fail_load_at);
  store.attach(Stream::transactions, memory.open("TRANS.DAT", open_for_update));
  if (f.refuse_from >= 0) store.refuse_writes_from(Stream::transactions, f.refuse_from);
}

const int numbers[] = {-32768, -1, 0, 1, 2, 3, 4, 32766, 32767};

TEST(StoreInPlace, PlainTransactionsAreWhatTransactionAtGives) {
  for (const TransactionsFile& f : files) {
    SCOPED_TRACE(f.name);
    testing::MemoryDisk memory;
    Store store;
    attach(store, memory, f);
    // Also once the file has grown by a write past its end.
    for (bool grown : {false, true}) {
      if (grown) (void)store.write_transaction(5, TransactionRecord{});
      const TransactionTable* plain = store.plain_transactions();
      ASSERT_NE(plain, nullptr);
      for (int n : numbers) {
        const TransactionRecord* in_place =
            n >= 0 && static_cast<std::size_t>(n) < plain->size() ? &(*plain)[static_cast<std::size_t>(n)] : nullptr;
        EXPECT_EQ(in_place, store.transaction_at(n)) << n << (grown ? " grown" : "");
      }
    }
    // A read hook must see every read, and a device error end the run at
    // its record: neither has the records in place.
    store.read_hook = [](Stream, int) {};
    EXPECT_EQ(store.plain_transactions(), nullptr);
    store.read_hook = nullptr;
    if (f.bytes < 3 * transaction_record_size) continue;
    attach(store, memory, f, 2 * static_cast<std::int64_t>(transaction_record_size));
    EXPECT_EQ(store.plain_transactions(), nullptr);
  }
}

TEST(StoreInPlace, AWriteSaidToLandLandsInPlaceAndOnlyThen) {
  for (const TransactionsFile& f : files) {
    SCOPED_TRACE(f.name);
    for (int n : numbers) {
      testing::MemoryDisk memory;
      Store store;
      attach(store, memory, f);
      const std::int64_t records = store.whole_records(Stream::transactions, transaction_record_size);
      const bool lands = store.write_lands(Stream::transactions, n);
      const bool held = n >= 0 && n < records;
      int wrote = store.write_transaction(n, TransactionRecord{});
      if (lands) {
        // Into a record the file holds, with nothing refused.
        EXPECT_EQ(wrote, 1) << n;
        EXPECT_TRUE(held) << n;
        EXPECT_FALSE(store.limit_reached()) << n;
        EXPECT_EQ(store.whole_records(Stream::transactions, transaction_record_size), records) << n;
      } else if (held) {
        // A record the file holds that is not said to land is one refused.
        EXPECT_EQ(wrote, 0) << n;
      }
    }
  }
}

// The records stand over the loaded bytes until a write changes one; then
// the loaded bytes keep what was read and every record, seen through a
// pointer taken before the change or read afresh, holds what was written.
TEST(StoreInPlace, TheLoadedBytesServeUntilAWriteChangesARecord) {
  enum class Change { field, bytes, grown };
  for (const TransactionsFile& f : files) {
    for (Change change : {Change::field, Change::bytes, Change::grown}) {
      SCOPED_TRACE(std::string(f.name) + (change == Change::field ? ", a field" : change == Change::bytes ? ", bytes" : ", grown"));
      testing::MemoryDisk memory;
      Store store;
      attach(store, memory, f);
      const std::vector<std::uint8_t> read(store.loaded(Stream::transactions).begin(),
                                           store.loaded(Stream::transactions).end());
      const auto records = static_cast<int>(store.whole_records(Stream::transactions, transaction_record_size));
      for (int n = 0; n < std::min(records, 40); ++n) {
        const TransactionRecord same = *store.transaction_at(n);
        EXPECT_EQ(store.write_transaction(n, same), store.write_lands(Stream::transactions, n) ? 1 : 0) << n;
      }
      EXPECT_FALSE(store.changed());
      EXPECT_TRUE(store.plan(Stream::transactions).ranges.empty());
      if (records_held_as_encoded && records > 0) {
        EXPECT_EQ(static_cast<const void*>(store.plain_transactions()->data()),
                  static_cast<const void*>(store.loaded(Stream::transactions).data()));
      }

      const int n = change == Change::grown ? 5 : 1;
      const TransactionRecord* before = n < records ? store.transaction_at(n) : nullptr;
      TransactionRecord t = before != nullptr ? *before : TransactionRecord{};
      t.amount += 1.0;
      t.next_free = 77;
      std::uint8_t encoded[transaction_record_size];
      encode(t, encoded);
      const bool wrote = change == Change::bytes
                             ? store.write_record(n, encoded, sizeof encoded, Stream::transactions) == 1
                             : store.write_transaction(n, t) == 1;
      EXPECT_EQ(store.changed(), wrote);
      if (!wrote) continue;
      const TransactionRecord* now = store.transaction_at(n);
      ASSERT_NE(now, nullptr);
      EXPECT_TRUE(same_encoding(*now, t));
      if (before != nullptr) {
        EXPECT_EQ(before, now);
      }
      // What was read stays as it was read; the books' bytes have the change.
      EXPECT_EQ(std::vector<std::uint8_t>(store.loaded(Stream::transactions).begin(),
                                          store.loaded(Stream::transactions).end()),
                read);
      const ByteImage& bytes = store.bytes(Stream::transactions);
      const std::size_t at = static_cast<std::size_t>(n) * transaction_record_size;
      ASSERT_GE(bytes.size(), at + transaction_record_size);
      EXPECT_EQ(std::memcmp(bytes.data() + at, encoded, sizeof encoded), 0);
      for (std::size_t i = 0; i < std::min(at, read.size()); ++i) ASSERT_EQ(bytes[i], read[i]) << i;
      for (int k = 0; k < std::min(records, n); ++k)
        EXPECT_EQ(std::memcmp(store.transaction_at(k), read.data() + static_cast<std::size_t>(k) * transaction_record_size,
                              transaction_record_size),
                  0)
            << k;
      for (const WriteRange& r : store.plan(Stream::transactions).ranges) {
        EXPECT_GE(r.offset, static_cast<std::int64_t>(change == Change::grown ? std::min(at, read.size()) : at));
        EXPECT_LE(r.offset + r.size, static_cast<std::int64_t>(at + transaction_record_size));
      }
    }
  }
}

}  // namespace
}  // namespace keldrune
