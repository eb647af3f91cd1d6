/*
 * Checks how changes are counted and how the count is worded. One test hands ready-made counts to
 * describe and compares the whole sentence. The other runs a table of write sequences, each
 * against a new store attached to four generated files, and compares the transaction count from
 * count_changes with one taken byte by byte from the images. Both must give the table's number, so
 * a shortcut in the store cannot drift from what the bytes say.
 */
#include "ledger/changes.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testkit/memory_disk.h"

namespace keldrune {
namespace {

// The count line: one list with "and" before its last item, whatever changes.
TEST(Changes, TheCountLineHasOneGrammar) {
  const struct {
    // Filled in the order accounts, transactions, vouchers, control, only_the_flag, recovery_flag.
    // describe does not read the last one: {2, 5, 3, true, false, true} gives the line that names
    // the control record and leaves the flag unmentioned.
    Changes changes;
    const char* line;
  } cases[] = {
      {{}, "The repair would change nothing."},
      {{0, 0, 0, true, true, true}, "The repair would change no record; it would only clear the recovery flag."},
      {{0, 1, 0, false, false, false},
       "The repair would change 0 account records, 1 transaction record and 0 voucher records."},
      {{2, 5, 3, true, false, true},
       "The repair would change 2 account records, 5 transaction records, 3 voucher records and the control record."},
      {{1, 0, 1, true, true, true},
       "The repair would change 1 account record, 0 transaction records and 1 voucher record, and clear the recovery "
       "flag."},
      {{0, 0, 0, true, false, false},
       "The repair would change 0 account records, 0 transaction records, 0 voucher records and the control record."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.changes), c.line);
}

// The transaction records a repair changes, counted by the store where only
// record writes changed the file (growing it too), else from the image: both
// answer the same, and the store steps aside where bytes were written as
// bytes.
TEST(Changes, RecordsCountedInPlaceMatchTheImage) {
  // Reads through the store, so a second call for the same record builds on the first change. The
  // table's lambdas hold this helper by reference, so it has to outlive them.
  auto changed = [](Store& s, int n) {
    TransactionRecord t;
    s.read_transaction(n, t);
    t.amount += 1;
    return t;
  };
  const struct {
    const char* name;
    std::size_t tail;  // bytes of a last record cut short
    std::function<void(Store&)> act;
    // Whether records_changed_in_place must return a count; without one, count_changes compares
    // images.
    bool in_place;
    int transactions;
  } cases[] = {
      {"nothing written", 0, [](Store&) {}, true, 0},
      {"rewritten as loaded", 0,
       [](Store& s) {
         TransactionRecord t;
         s.read_transaction(1, t);
         s.write_transaction(1, t);
       },
       true, 0},
      {"two records changed", 0,
       [&](Store& s) {
         // Record 2 is written twice but counts once: records 0 and 2 make 2.
         s.write_transaction(0, changed(s, 0));
         s.write_transaction(2, changed(s, 2));
         s.write_transaction(2, changed(s, 2));
       },
       true, 2},
      {"changed and changed back", 0,
       [&](Store& s) {
         TransactionRecord t;
         // Kept before the change, so that writing it last puts the loaded fields back and the
         // count returns to 0.
         s.read_transaction(3, t);
         s.write_transaction(3, changed(s, 3));
         s.write_transaction(3, t);
       },
       true, 0},
      {"cut-short record kept", 30, [&](Store& s) { s.write_transaction(3, changed(s, 3)); }, true, 1},
      {"grown by a record past the end", 0, [&](Store& s) { s.write_transaction(5, changed(s, 1)); }, true, 2},
      {"cut-short record grown whole", 30,
       [&](Store& s) {
         // With the tail, record 4 holds only 30 bytes. Writing it whole changes its length, so it
         // counts along with record 1.
         s.write_transaction(1, changed(s, 1));
         s.write_transaction(4, changed(s, 0));
       },
       true, 2},
      {"grown, and a record rewritten as loaded", 30,
       [&](Store& s) {
         TransactionRecord t;
         s.read_transaction(2, t);
         s.write_transaction(2, t);
         // Record 2 is unchanged, but writing record 6 completes the short record 4 and brings
         // records 5 and 6 into being: 3.
         s.write_transaction(6, t);
       },
       true, 3},
      {"grown, then written as bytes", 0,
       [&](Store& s) {
         s.write_transaction(4, changed(s, 1));
         std::uint8_t raw[transaction_record_size] = {};
         s.write_record(0, raw, sizeof raw, Stream::transactions);
       },
       true, 2},
      {"written as bytes", 0,
       [](Store& s) {
         std::uint8_t raw[transaction_record_size] = {};
         s.write_record(1, raw, sizeof raw, Stream::transactions);
       },
       true, 1},
      // Once an image is made, the records encoded into it are told by its
      // marks, the ones written since by their records.
      {"an image, then records changed and one changed back", 0,
       [&](Store& s) {
         std::uint8_t raw[transaction_record_size] = {};
         s.write_record(1, raw, sizeof raw, Stream::transactions);
         TransactionRecord t;
         s.read_transaction(3, t);
         s.write_transaction(0, changed(s, 0));
         s.write_transaction(3, changed(s, 3));
         s.bytes(Stream::transactions);
         // Undoes record 3 after the image already holds its change, leaving records 0, 1 and 2:
         // 3.
         s.write_transaction(3, t);
         s.write_transaction(2, changed(s, 2));
       },
       true, 3},
      {"settled, changed, then a raw write back as loaded", 0,
       [&](Store& s) {
         TransactionRecord t;
         s.read_transaction(2, t);
         s.write_transaction(2, changed(s, 2));
         s.write_transaction(1, changed(s, 1));
         s.settle();
         std::uint8_t raw[transaction_record_size];
         encode(t, raw);
         // The encoded bytes must equal the loaded ones for record 2 to drop out, leaving only
         // record 1.
         s.write_record(2, raw, sizeof raw, Stream::transactions);
       },
       true, 1},
      {"a last record cut short, an image, the file grown", 30,
       [&](Store& s) {
         s.write_transaction(3, changed(s, 3));
         s.bytes(Stream::transactions);
         s.write_transaction(5, changed(s, 0));
       },
       true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryDisk memory;
    Store store;
    const char* names[] = {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};
    const std::size_t sizes[] = {control_record_size, 4 * account_record_size,
                                 4 * transaction_record_size + c.tail, 4 * voucher_record_size};
    for (Stream s : all_streams) {
      const auto i = static_cast<std::size_t>(s);
      std::vector<std::uint8_t> bytes(sizes[i]);
      // The pattern keeps neighbouring bytes different, so the all-zero raw records above cannot
      // match what was loaded.
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(k * 13 + i);
      memory.put(names[i], std::move(bytes));
      store.attach(s, memory.open(names[i], open_for_update), names[i]);
    }
    c.act(store);
    // Asked before the image comparison below, because bytes() may make an image and change how
    // the store counts.
    EXPECT_EQ(store.records_changed_in_place(Stream::transactions).has_value(), c.in_place);
    Changes counted = count_changes(store);
    EXPECT_EQ(counted.transactions, c.transactions);
    // Neither count can be negative, so a zero sum means both are zero.
    EXPECT_EQ(counted.accounts + counted.vouchers, 0);
    EXPECT_FALSE(counted.control);
    EXPECT_EQ(changed_records(store.bytes(Stream::transactions), store.loaded(Stream::transactions),
                              transaction_record_size),
              c.transactions);
  }
}

}  // namespace
}  // namespace keldrune
