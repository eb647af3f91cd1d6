/*
 * Checks the voucher passes by running them over small in-memory ledgers. A test fills a Ledger,
 * opens a MemoryRun on it, calls one or more passes and then compares the records, the control
 * header, the screen text and the report with expected values. Some tests also cut a pass short
 * with refused writes or a read past the end of the file, and compare the message of the early
 * end. The passes share the store's record buffers and the run's `bad_list`: fix_vouchers fills
 * that list, place_bad_transactions empties the need for it, and dovouchers can then judge the
 * chains that result.
 */
#include "passes/dovouch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/run.h"
#include "testkit/ledger_builder.h"
#include "testkit/memory_ledger.h"
#include "testkit/run_end_check.h"

namespace keldrune::testing {
namespace {

// A heading as put_line shows it: every "\n" becomes "\r\n", and a line end follows.
std::string heading(const std::string& text) {
  std::string out;
  // Both arms are built as strings because a conditional needs one common type, which a character
  // and a string literal do not have.
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out + "\r\n";
}
// A pass prints one dot per record it reads. In the voucher list the empty record that ends it
// counts too, so three vouchers and an end record make four dots. `n` must not be negative, since
// the cast would turn it into a huge length.
std::string dots(int n) { return std::string(static_cast<std::size_t>(n), '.'); }

// These headings end in a line end, so an expected screen is simply a heading followed by its
// dots, joined in the order in which the passes run.
const std::string unlinking = heading("\n\nUn-linking vouchers");
const std::string relinking = heading("\n\nRe-linking vouchers with transactions");
const std::string checking = heading("\n\nChecking Voucher Links");

// `first` and `last` are transaction record numbers, not voucher numbers, and -1 in both stands
// for an empty chain.
VoucherRecord voucher(std::int32_t number, std::int16_t first, std::int16_t last) {
  VoucherRecord v;
  v.number = number;
  v.first_transaction = first;
  v.last_transaction = last;
  return v;
}

// Gives number/first/last, so "20/3/12" is voucher 20 with its chain running from transaction
// record 3 to record 12. One comparison then covers all three fields, and a failure prints them
// together.
std::string show(const VoucherRecord& v) {
  return std::to_string(v.number) + "/" + std::to_string(v.first_transaction) + "/" +
         std::to_string(v.last_transaction);
}

// The voucher number comes first and the transaction's record number second: missing(99, 2) is the
// report for record 2 naming voucher 99. Both are integers, so swapped arguments would still
// compile.
std::string missing(std::int32_t voucher_number, int record) {
  return "\nVoucher " + std::to_string(voucher_number) + " is missing\nTransaction " + std::to_string(record) +
         " is orphaned";
}

// Expected once for each voucher that place_bad_transactions opens, not once for each transaction
// it places.
std::string placing(std::int32_t number) {
  return "\nPlacing bad transactions under Voucher number " + std::to_string(number);
}

std::string inconsistent(std::int32_t old_value, std::int32_t new_value) {
  return "\nNext voucher number " + std::to_string(old_value) + " was inconsistent.\nNext voucher number will be " +
         std::to_string(new_value);
}

// A transaction with its voucher links set to `prev` and `next`.
TransactionRecord& linked(Ledger& books, int record, std::int16_t prev, std::int16_t next) {
  // `at` throws on a record that does not exist yet. The reference points into the vector, so use
  // it before another transaction is added, because growth may move the records.
  TransactionRecord& t = books.transactions.at(static_cast<std::size_t>(record));
  t.prev_in_voucher = prev;
  t.next_in_voucher = next;
  return t;
}

// Reads the record back through the run instead of from the Ledger, which still holds the state
// before the pass.
void expect_links(MemoryRun& mr, int record, std::int16_t prev, std::int16_t next) {
  TransactionRecord t = mr.transaction(record);
  EXPECT_EQ(t.prev_in_voucher, prev) << "transaction " << record;
  EXPECT_EQ(t.next_in_voucher, next) << "transaction " << record;
}

// ---------------------------------------------------------------- fix_vouchers

// Vouchers 10, 20, 30 with stale chains, then an empty record with junk links,
// then voucher 40 that lies outside the list. Transactions 3, 7, 12 belong to
// voucher 20 in a reversed stale chain; 2 names a voucher that does not exist,
// 4 the one behind the empty record; 0 and 5 are free records with junk links.
Ledger relink_books() {
  // Stale links are put on live and free records alike, so that a relink which trusted any old
  // link, or touched a record it should leave, would show in the byte comparison of the test.
  Ledger books;
  books.vouchers = {voucher(10, 12, 3), voucher(20, 7, 7), voucher(30, 6, 1), voucher(0, 2, 2), voucher(40, 4, 4)};
  // The count starts out wrong: only three vouchers stand before the empty record, so the header
  // is right afterwards only if the pass recounts.
  books.control.voucher_count = 9;
  for (int i = 0; i <= 12; ++i) books.add_free_transaction();
  // Overwrites a free record in place instead of appending, which keeps the record numbers fixed.
  // Records 0, 5 and 8 to 11 are never passed here and stay free. The amount, flags and reference
  // differ between records so that a change to them is noticed.
  auto live = [&](int i, std::int32_t v, std::int16_t flags) {
    TransactionRecord& t = books.transactions[static_cast<std::size_t>(i)];
    t.voucher_number = v;
    t.account = acct(1000 + i);
    t.amount = 1.25 * i;
    t.flags = flags;
    set_text(t.reference, "R" + std::to_string(i));
  };
  live(1, 10, 2);
  live(2, 99, -1);
  live(3, 20, 2);
  live(4, 40, 2);
  live(6, 30, 0);
  live(7, 20, 0x22);
  live(12, 20, 2);
  linked(books, 0, 3, 4).next_free = 5;
  linked(books, 5, 7, 7);
  linked(books, 1, 1, 1);
  linked(books, 2, 5, 8);
  // Together with records 7 and 12 this forms the old chain 12, 7, 3, the reverse of record order.
  // The rebuilt chain must read 3, 7, 12, so keeping the old direction fails.
  linked(books, 3, 7, -1);
  linked(books, 4, 0, 0);
  linked(books, 6, 6, 6);
  linked(books, 7, 12, 3);
  linked(books, 12, -1, 7);
  return books;
}

// Compares whole records, not just links, so that a write which disturbs some other field fails as
// well. The expected records start as a copy of the input and receive only the changes the pass is
// allowed to make.
TEST(FixVouchers, RebuildsChainsInRecordOrderAndOrphansTheRest) {
  Ledger books = relink_books();
  MemoryRun mr(books);
  fix_vouchers(mr.run());

  // Voucher 40 does exist in the file, at record 4, but the empty record 3 ends the list before
  // it. Transaction 4 is therefore orphaned just like transaction 2, whose voucher 99 is nowhere.
  EXPECT_EQ(mr.report(), missing(99, 2) + missing(40, 4));
  // Two orphans were reported and the value is still 1, so it marks that something was printed and
  // does not count messages.
  EXPECT_EQ(mr.run().report.printed, 1);
  // Four dots stand for three vouchers and the empty record, thirteen for transaction records 0 to
  // 12, free ones included.
  EXPECT_EQ(mr.screen(), unlinking + dots(4) + relinking + dots(13));

  EXPECT_EQ(show(mr.voucher(0)), "10/1/1");
  // Transactions 3, 7 and 12 name voucher 20, so the lowest record heads the chain and the highest
  // ends it.
  EXPECT_EQ(show(mr.voucher(1)), "20/3/12");
  EXPECT_EQ(show(mr.voucher(2)), "30/6/6");
  // Behind the end of the list nothing is touched.
  EXPECT_EQ(show(mr.voucher(3)), "0/2/2");
  EXPECT_EQ(show(mr.voucher(4)), "40/4/4");
  EXPECT_EQ(mr.voucher_records(), 5);

  // Only the links (and an orphan's flags) change; every other byte stays.
  std::vector<TransactionRecord> want = books.transactions;
  // Edits only the expected copy. Records not passed here, such as the free records 0 and 5 with
  // their junk links, must come back exactly as they went in.
  auto set = [&](int i, std::int16_t prev, std::int16_t next) {
    want[static_cast<std::size_t>(i)].prev_in_voucher = prev;
    want[static_cast<std::size_t>(i)].next_in_voucher = next;
  };
  set(1, -1, -1);
  set(3, -1, 7);
  set(7, 3, 12);
  set(12, 7, -1);
  set(6, -1, -1);
  set(2, -1, -1);
  set(4, -1, -1);
  // An orphan loses its flags: record 2 went in with -1 and record 4 with 2. Records that found
  // their voucher keep theirs, such as 0x22 on record 7.
  want[2].flags = 0;
  want[4].flags = 0;
  ASSERT_EQ(mr.transaction_records(), 13);
  for (int i = 0; i <= 12; ++i)
    EXPECT_EQ(to_bytes(mr.transaction(i)), to_bytes(want[static_cast<std::size_t>(i)])) << "transaction " << i;

  // Orphans are listed in the order the sweep meets them. The count is asserted first because the
  // next two lines index the list.
  ASSERT_EQ(mr.run().bad_list.count(), 2);
  EXPECT_EQ(mr.run().bad_list[0], 2);
  EXPECT_EQ(mr.run().bad_list[1], 4);

  EXPECT_EQ(mr.store().control.voucher_count, 3);
  // Comparing the full header with the input plus the new count shows two things: the pass wrote
  // the header to disk itself, and it changed no other field there.
  ControlRecord header = books.control;
  header.voucher_count = 3;
  EXPECT_EQ(to_bytes(mr.control_on_disk()), to_bytes(header));
}

// A number the list holds more than once: each transaction goes onto the
// voucher the binary search lands on (the middle of three, the second of
// two at the front of four), never simply the first with that number.
TEST(FixVouchers, ARepeatedNumberChainsOntoTheVoucherTheSearchFinds) {
  // `expected` is the record number of the voucher that must receive the chain. With six entries
  // the search starts between records 0 and 5, so its first probe is record 2, which already holds
  // 20 and ends the search. With four entries the first probe is (0 + 3) / 2 = 1.
  struct Case {
    std::vector<std::int32_t> numbers;
    int expected;
  } cases[] = {{{20, 20, 20}, 1}, {{20, 20, 30, 40}, 1}, {{10, 20, 20}, 1}, {{10, 20, 20, 20, 20, 30}, 2}};
  for (const Case& c : cases) {
    Ledger books;
    // No empty record is added, so here the list ends at the end of the file.
    for (std::int32_t n : c.numbers) books.vouchers.push_back(voucher(n, -1, -1));
    int t = books.add_transaction(20, acct(1000), 1.0);
    MemoryRun mr(books);
    fix_vouchers(mr.run());
    EXPECT_EQ(mr.report(), "");
    const std::string chain = "/" + std::to_string(t) + "/" + std::to_string(t);
    // The other vouchers must be left with empty chains, including those that carry the same
    // number, so a chain split between duplicates fails too.
    for (std::size_t k = 0; k < c.numbers.size(); ++k)
      EXPECT_EQ(show(mr.voucher(static_cast<int>(k))),
                std::to_string(c.numbers[k]) + (static_cast<int>(k) == c.expected ? chain : "/-1/-1"))
          << "voucher " << k << " of " << c.numbers.size();
  }
}

// One way for the voucher list to end. `count` is the number of vouchers before that end, and
// `orphans` the transactions whose voucher is not among them.
struct ListEnd {
  const char* name;
  std::vector<VoucherRecord> file;
  int count;
  // Voucher records read, which exceeds `count` by one when an empty record ends the list: 1 and 2
  // for "empty in the middle", but 2 and 2 for "end of file".
  int list_dots;
  std::string report;
  int orphans;
};

TEST(FixVouchers, ListEndsAtFirstEmptyRecordOrEndOfFile) {
  const std::vector<ListEnd> cases = {
      {"empty file", {}, 0, 0, missing(10, 0) + missing(20, 2), 2},
      {"first record empty", {voucher(0, -1, -1), voucher(10, -1, -1)}, 0, 1, missing(10, 0) + missing(20, 2), 2},
      {"end of file", {voucher(10, 5, 5), voucher(20, 5, 5)}, 2, 2, "", 0},
      {"empty in the middle", {voucher(10, -1, -1), voucher(0, 0, 0), voucher(20, -1, -1)}, 1, 2, missing(20, 2), 1},
  };
  for (const ListEnd& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger books;
    books.vouchers = c.file;
    // The transactions land on records 0, 1 and 2, which is why the expected reports name 0 and 2.
    // Record 1 is free: it earns a dot but is never an orphan.
    books.add_transaction(10, acct(1000), 5.0);
    books.add_free_transaction();
    books.add_transaction(20, acct(1000), -5.0);
    MemoryRun mr(books);
    fix_vouchers(mr.run());
    // The count is checked in the shared control buffer and again on disk, since a pass could
    // update one and forget the other.
    EXPECT_EQ(mr.store().control.voucher_count, c.count);
    EXPECT_EQ(mr.control_on_disk().voucher_count, c.count);
    EXPECT_EQ(mr.screen(), unlinking + dots(c.list_dots) + relinking + dots(3));
    EXPECT_EQ(mr.report(), c.report);
    EXPECT_EQ(mr.run().report.printed, c.report.empty() ? 0 : 1);
    EXPECT_EQ(mr.run().bad_list.count(), c.orphans);
  }
}

// `transactions` holds voucher numbers, and the position of a number is the record number of the
// transaction that carries it. `sorted` is the list the pass must leave behind.
struct Ordering {
  const char* name;
  std::vector<std::int32_t> list;
  std::vector<std::int32_t> sorted;
  std::vector<std::int32_t> transactions;
  std::string report;
};

TEST(FixVouchers, WritesAnOutOfOrderListBackSorted) {
  // Expected once and ahead of the orphan reports, because the list must be sorted before the
  // binary search can be used to relink.
  const std::string sorting = "\nVoucher list was out of order.  Sorting.";
  const std::int32_t low = std::numeric_limits<std::int32_t>::min();
  std::vector<Ordering> cases = {
      {"already sorted", {10, 20, 30}, {10, 20, 30}, {30, 10, 20}, ""},
      {"equal numbers in order", {10, 20, 20, 30}, {10, 20, 20, 30}, {20, 10, 30}, ""},
      {"reversed, with an orphan after the message", {30, 20, 10}, {10, 20, 30}, {10, 99, 30, 20},
       sorting + missing(99, 1)},
      // Unsorted, the search for 20 misses: it would be orphaned.
      {"one swapped pair", {10, 30, 20, 40}, {10, 20, 30, 40}, {10, 20, 30, 40}, sorting},
      {"signed order", {7, -2, low}, {low, -2, 7}, {-2, 7, low}, sorting},
  };
  // Long lists, sorted digit by digit: over the whole signed range with
  // repeats and both ends, and alike in their low bits or in all but them.
  const std::int32_t top = std::numeric_limits<std::int32_t>::max();
  // Builds an unsorted list of 700 generated numbers with 100 of them repeated at once, then adds
  // both ends of the range if asked, giving 800 or 802 entries. The expected report is the sorting
  // message, so a `number` function must not yield a list that is already in order.
  auto long_list = [&](const char* name, auto number, bool with_ends = true) {
    Ordering c{name, {}, {}, {}, sorting};
    // A fixed seed gives the same list in every run. The arithmetic is unsigned because its
    // overflow wraps by definition, while signed overflow would be undefined.
    std::uint32_t x = 12345;
    for (int i = 0; i < 700; ++i) {
      x = x * 1103515245u + 12345u;
      std::int32_t n = number(x);
      // A record with number 0 would end the voucher list early, so 0 is replaced by 1.
      c.list.push_back(n == 0 ? 1 : n);
      // Repeats the number just added at i = 3, 10, 17 and so on up to 696, so equal numbers occur
      // in every long list.
      if (i % 7 == 3) c.list.push_back(c.list.back());
    }
    if (with_ends) {
      c.list.push_back(low);
      c.list.push_back(top);
    }
    c.sorted = c.list;
    std::sort(c.sorted.begin(), c.sorted.end());
    // The three numbers must differ from each other. Two transactions of one voucher would share a
    // chain, and the test below expects each linked transaction to be both first and last on its
    // voucher.
    c.transactions = {c.list[5], with_ends ? low : c.list[0], c.list[300]};
    cases.push_back(c);
  };
  long_list("the whole range", [](std::uint32_t x) { return static_cast<std::int32_t>(x); });
  // Clearing the low eleven bits leaves multiples of 2048, so only the higher bits can put these
  // numbers in order.
  long_list("alike in the low bits", [](std::uint32_t x) { return static_cast<std::int32_t>(x & ~0x7FFu); });
  // The generated numbers stay below 2000, but the two ends are added as well, so the list still
  // spans the whole range.
  long_list("alike but in the low bits", [](std::uint32_t x) { return static_cast<std::int32_t>(x % 2000); });
  // Lists that lie close together are counted instead: across zero, at
  // either end of the range, and with most of their span unused.
  long_list("close together across zero", [](std::uint32_t x) { return static_cast<std::int32_t>(x % 900) - 450; }, false);
  // Subtracts from the top, giving top - 899 to top, so the numbers touch the end of the range
  // without overflowing.
  long_list("close together at the top", [&](std::uint32_t x) { return top - static_cast<std::int32_t>(x % 900); }, false);
  long_list("close together at the bottom", [&](std::uint32_t x) { return low + static_cast<std::int32_t>(x % 900); }, false);
  // Gives 1000 to 4099, which is 3100 possible numbers for at most 700 different ones.
  long_list("sparse in a short span", [](std::uint32_t x) { return 1000 + static_cast<std::int32_t>(x % 3100); }, false);
  for (const Ordering& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger books;
    // Each voucher starts with the stale chain 3/3, so an empty chain at the end can only come
    // from the pass.
    for (std::int32_t n : c.list) books.vouchers.push_back(voucher(n, 3, 3));
    books.vouchers.push_back(voucher(0, 0, 0));
    for (std::int32_t n : c.transactions) books.add_transaction(n, acct(1000), 1.0);
    MemoryRun mr(books);
    fix_vouchers(mr.run());

    EXPECT_EQ(mr.report(), c.report);
    EXPECT_EQ(mr.screen(), unlinking + dots(static_cast<int>(c.list.size()) + 1) + relinking +
                               dots(static_cast<int>(c.transactions.size())));
    // Sorting must neither drop nor add a record, and the empty record has to stay behind the list
    // instead of being sorted in with a number of 0.
    ASSERT_EQ(mr.voucher_records(), static_cast<int>(c.list.size()) + 1);
    for (std::size_t k = 0; k < c.sorted.size(); ++k) EXPECT_EQ(mr.voucher(static_cast<int>(k)).number, c.sorted[k]);
    EXPECT_EQ(show(mr.voucher(static_cast<int>(c.list.size()))), "0/0/0");
    // Every transaction whose voucher is listed heads and ends its chain there.
    int linked_count = 0;
    for (std::size_t i = 0; i < c.transactions.size(); ++i) {
      bool found = false;
      // The whole list is searched because with repeated numbers the voucher that received the
      // chain need not be the first with that number.
      for (std::size_t k = 0; k < c.sorted.size(); ++k) {
        VoucherRecord v = mr.voucher(static_cast<int>(k));
        if (v.first_transaction == static_cast<int>(i)) {
          EXPECT_EQ(v.number, c.transactions[i]);
          EXPECT_EQ(v.last_transaction, static_cast<int>(i));
          found = true;
        }
      }
      linked_count += found ? 1 : 0;
    }
    // Each transaction is either on a chain or on `bad_list`, never lost. In the reversed case
    // three are linked and the one naming 99 is listed, which makes four.
    EXPECT_EQ(linked_count + mr.run().bad_list.count(), static_cast<int>(c.transactions.size()));
    // Vouchers without a transaction end with empty chains.
    for (std::size_t k = 0; k < c.sorted.size(); ++k) {
      VoucherRecord v = mr.voucher(static_cast<int>(k));
      if (v.first_transaction == -1) {
        EXPECT_EQ(v.last_transaction, -1);
      }
    }
  }
}

TEST(FixVouchers, TransactionSweepStopsBelowRecord32767) {
  Ledger books;
  books.add_voucher(1);
  // This makes records 0 to 32767. The last names a missing voucher, so a sweep that went one
  // record further would report and list it as an orphan.
  books.transactions.assign(32768, free_transaction(0));
  books.transactions.back().voucher_number = 99;
  MemoryRun mr(books);
  fix_vouchers(mr.run());
  EXPECT_EQ(mr.report(), "");
  EXPECT_EQ(mr.run().bad_list.count(), 0);
  // The voucher list has no empty record behind it here, hence a single dot. The sweep covers
  // records 0 to 32766, which is 32767 dots.
  EXPECT_EQ(mr.screen(), unlinking + "." + relinking + dots(32767));
  // The record is decoded straight from the disk image, so whatever the store still holds has to
  // be written out first.
  ASSERT_EQ(mr.store().write_back(), std::nullopt);
  TransactionRecord beyond;
  decode(mr.on_disk(Stream::transactions).data() + 32767 * transaction_record_size, beyond);
  EXPECT_EQ(beyond.voucher_number, 99);
}

// Each block opens its own MemoryRun, because a refused write leaves the run cut short partway.
// The two messages differ in their last word, so they tell a failed voucher write from a failed
// transaction write.
TEST(FixVouchers, WriteFailuresNameTheWrite) {
  Ledger books;
  books.add_voucher(1);
  books.add_transaction(1, acct(1000), 1.0);
  {
    MemoryRun mr(books);
    mr.store().refuse_writes_from(Stream::vouchers, 0);
    EXPECT_EQ(run_end_of([&] { fix_vouchers(mr.run()); }).message(),
              message_text(Message::internal_error, {"Fix_vouchers couldn't write a record"}));
  }
  {
    MemoryRun mr(books);
    mr.store().refuse_writes_from(Stream::transactions, 0);
    EXPECT_EQ(run_end_of([&] { fix_vouchers(mr.run()); }).message(),
              message_text(Message::internal_error, {"Fix_vouchers couldn't write a transaction"}));
  }
}

// Books without a watched read are relinked in place, writing only what
// changes; with one (here a hook that only looks) record by record. Both must
// leave the same run wherever it ends: the books as the run sees them, the
// shared buffers, the orphans listed, the screen and the report.
struct RelinkOutcome {
  std::string end;  // the early end's message, "found" for a look ahead's first finding
  std::optional<Stream> limit;
  // One image per stream, pushed in the order of `all_streams`. The comparison indexes this by the
  // stream's enum value, so the two orders must agree.
  std::vector<ByteImage> books;
  // Bytes of the store's shared buffers at the end of the pass, which code running later in the
  // same run could read.
  std::vector<std::uint8_t> transaction, voucher, control;
  std::vector<std::int16_t> orphans;
  std::string screen, report;
  int printed = 0;
};

// Where the relink is cut short: writes refused from a record on, or a look
// ahead that ends at its first finding.
struct Cut {
  const char* name;
  std::optional<Stream> refused;
  // First record whose write is refused. It has no effect while `refused` is empty.
  int from;
  bool look_ahead;
};

// Runs fix_vouchers once on a fresh run over `books` and records what it left behind. An early end
// is an ordinary result here: the exception is turned into text, and the state is then collected
// just as after a full pass.
RelinkOutcome relink_outcome(const Ledger& books, const Cut& cut, bool watched) {
  MemoryRun mr(books);
  Store& store = mr.store();
  // The hook does nothing. Its presence alone is what makes the pass go record by record.
  if (watched) store.read_hook = [](Stream, int) {};
  if (cut.refused) store.refuse_writes_from(*cut.refused, cut.from);
  // A look ahead needs both settings: the report stays silent, and the first finding leaves the
  // pass as a Report::Found, caught below.
  mr.run().report.muted = cut.look_ahead;
  mr.run().report.stop_at_first = cut.look_ahead;
  // What the buffers held before, so that one left alone shows.
  store.transaction.account = 4242;
  store.voucher.number = 4242;
  RelinkOutcome out;
  try {
    fix_vouchers(mr.run());
  } catch (const RunEnd& end) {
    out.end = end.message();
  } catch (const Report::Found&) {
    out.end = "found";
  }
  out.limit = store.limit_reached();
  for (Stream s : all_streams) out.books.push_back(store.bytes(s));
  out.transaction = to_bytes(store.transaction);
  out.voucher = to_bytes(store.voucher);
  out.control = to_bytes(store.control);
  for (int k = 0; k < mr.run().bad_list.count(); ++k) out.orphans.push_back(mr.run().bad_list[k]);
  out.screen = mr.screen();
  out.report = mr.report();
  out.printed = mr.run().report.printed;
  return out;
}

// Ledgers whose relink takes each way there is: stale and sound chains,
// orphans, a list out of order, repeated numbers, numbers that follow on by
// one and numbers that do not, the ends of the number range.
std::vector<std::pair<const char*, Ledger>> relink_ledgers() {
  const std::int32_t top = std::numeric_limits<std::int32_t>::max();
  const std::int32_t low = std::numeric_limits<std::int32_t>::min();
  std::vector<std::pair<const char*, Ledger>> ledgers;
  ledgers.emplace_back("stale chains, orphans, a voucher behind the list", relink_books());
  // Builds books from plain numbers: each entry in `list` becomes a voucher with the stale chain
  // 2/1, followed by an empty record. In `transactions` the position is the record number and 0
  // asks for a free record.
  auto with = [](std::vector<std::int32_t> list, std::vector<std::int32_t> transactions) {
    Ledger books;
    for (std::int32_t n : list) books.vouchers.push_back(voucher(n, 2, 1));
    books.vouchers.push_back(voucher(0, 0, 0));
    for (std::size_t i = 0; i < transactions.size(); ++i) {
      if (transactions[i] == 0) {
        books.add_free_transaction();
        continue;
      }
      int t = books.add_transaction(transactions[i], acct(1000), 1.0, i % 3 != 0);
      // Links that are stale, that already lead nowhere, or that are right.
      linked(books, t, static_cast<std::int16_t>(i % 4 == 0 ? -1 : i - 1), static_cast<std::int16_t>(i % 4 == 0 ? -1 : i + 1));
    }
    return books;
  };
  ledgers.emplace_back("out of order, repeated, signed",
                       with({30, 10, 20, 20, 20, 50, low, 40}, {20, 25, 10, 20, 60, low, 50, 0, 20, 40, 30, -7, 20}));
  ledgers.emplace_back("repeated at the front", with({20, 20, 30, 40}, {20, 40, 20, 0, 30, 20, 99}));
  // The list runs from 3 to 7 without a gap. Transactions naming 2 and 8 fall just outside on
  // either side and must be orphaned.
  ledgers.emplace_back("following on by one", with({3, 4, 5, 6, 7}, {7, 3, 3, 8, 2, 5, 0, 7, 7}));
  // Here 4 and 13 are missing, one in a gap inside the list and one beyond its end, so a lookup
  // that assumed consecutive numbers would go wrong.
  ledgers.emplace_back("with gaps", with({3, 5, 6, 9, 12}, {9, 4, 12, 12, 0, 3, 13, 6, 9}));
  // The transaction naming `low` is the telling one: in 32-bit wraparound it comes straight after
  // `top`, yet it has no voucher. The one naming top - 3 lies just below the list.
  ledgers.emplace_back("the top of the range", with({top - 2, top - 1, top}, {top, low, top - 3, top - 1, top, top - 2}));
  // The ends of the range are neighbours if the arithmetic wraps, but this list does not follow on
  // by one: top - 1 and low + 2 are both missing.
  ledgers.emplace_back("across the top of the range", with({low, low + 1, top}, {top, low + 1, low, top - 1, low + 2}));
  // Without any voucher the three live transactions are orphans, and only the free record is
  // passed over.
  ledgers.emplace_back("no voucher list", with({}, {5, 0, 6, 5}));
  Ledger sound;
  for (std::int32_t n = 1; n <= 6; ++n) sound.add_voucher(n);
  // Records 4 and 9 are free. The others go round vouchers 1 to 6 in turn, since i * 7 % 6 equals
  // i % 6: record 0 goes to voucher 1, record 5 to voucher 6 and record 6 to voucher 1 again.
  for (int i = 0; i < 14; ++i) i % 5 == 4 ? sound.add_free_transaction() : sound.add_transaction(1 + i * 7 % 6, acct(1000), 1.0);
  sound.make_sound();
  ledgers.emplace_back("sound", sound);
  return ledgers;
}

// Crosses every ledger with every cut and runs each pair both ways. Refusing writes from several
// different records stops the pass at different depths, so the order of the writes has to match as
// well as the final result.
TEST(FixVouchers, InPlaceRelinkLeavesWhatTheRecordByRecordRelinkLeaves) {
  const std::vector<Cut> cuts = {
      {"through", std::nullopt, 0, false},
      {"transaction writes refused from 0", Stream::transactions, 0, false},
      {"transaction writes refused from 1", Stream::transactions, 1, false},
      {"transaction writes refused from 3", Stream::transactions, 3, false},
      {"transaction writes refused from 5", Stream::transactions, 5, false},
      {"transaction writes refused from 8", Stream::transactions, 8, false},
      {"transaction writes refused from 12", Stream::transactions, 12, false},
      {"voucher writes refused from 0", Stream::vouchers, 0, false},
      {"voucher writes refused from 2", Stream::vouchers, 2, false},
      {"voucher writes refused from 5", Stream::vouchers, 5, false},
      {"control writes refused", Stream::control, 0, false},
      {"a look ahead", std::nullopt, 0, true},
  };
  for (const auto& [ledger, books] : relink_ledgers()) {
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::string(ledger) + ", " + cut.name);
      RelinkOutcome in_place = relink_outcome(books, cut, false);
      RelinkOutcome by_record = relink_outcome(books, cut, true);
      EXPECT_EQ(in_place.end, by_record.end);
      EXPECT_EQ(in_place.limit, by_record.limit);
      // Covers the streams the relink has no business with too, so a stray write to one of them
      // shows up.
      for (Stream s : all_streams)
        EXPECT_EQ(in_place.books[static_cast<std::size_t>(s)], by_record.books[static_cast<std::size_t>(s)])
            << "stream " << static_cast<int>(s);
      EXPECT_EQ(in_place.transaction, by_record.transaction);
      EXPECT_EQ(in_place.voucher, by_record.voucher);
      EXPECT_EQ(in_place.control, by_record.control);
      EXPECT_EQ(in_place.orphans, by_record.orphans);
      EXPECT_EQ(in_place.screen, by_record.screen);
      EXPECT_EQ(in_place.report, by_record.report);
      EXPECT_EQ(in_place.printed, by_record.printed);
    }
  }
}

// ---------------------------------------------------------------- dovouchers

TEST(DoVouchers, SoundLedgerPassesAndFixVouchersChangesNoByte) {
  Ledger books;
  books.add_voucher(1);
  books.add_voucher(2);
  books.add_voucher(3);  // no transactions
  books.add_transaction(2, acct(1000), 4.0);
  books.add_transaction(1, acct(1000), 1.0);
  books.add_free_transaction();
  books.add_transaction(2, acct(1000), -4.0);
  books.add_transaction(1, acct(1000), -1.0);
  books.make_sound();
  // The empty record is added after the chains were made sound. It ends the list and accounts for
  // the fourth dot in both voucher sweeps.
  books.vouchers.push_back(VoucherRecord{});
  MemoryRun mr(books);
  // The three images are taken before the passes run, because comparing afterwards is the only way
  // to see that relinking sound chains changes nothing.
  ByteImage vouchers = mr.store().bytes(Stream::vouchers);
  ByteImage transactions = mr.store().bytes(Stream::transactions);
  ByteImage control = mr.store().bytes(Stream::control);

  fix_vouchers(mr.run());
  EXPECT_EQ(dovouchers(mr.run()), 1);
  EXPECT_EQ(mr.report(), "");
  EXPECT_EQ(mr.run().report.printed, 0);
  EXPECT_EQ(mr.screen(), unlinking + dots(4) + relinking + dots(5) + checking + dots(4));
  EXPECT_EQ(mr.store().bytes(Stream::vouchers), vouchers);
  EXPECT_EQ(mr.store().bytes(Stream::transactions), transactions);
  EXPECT_EQ(mr.store().bytes(Stream::control), control);
  // The highest voucher is 3, so 4 is already right and dovouchers has nothing to correct.
  EXPECT_EQ(mr.store().control.next_voucher, 4);
}

// `next` is the header value before the check and `want` the value after it. The two are equal
// where `report` is empty.
struct NextVoucher {
  const char* name;
  std::vector<VoucherRecord> file;
  std::int32_t next;
  std::string report;
  std::int32_t want;
};

// The chains are all empty, so only the numbers matter to the check, and any transactions a test
// adds belong to none of these vouchers.
std::vector<VoucherRecord> vouchers_1_to_40() {
  std::vector<VoucherRecord> v;
  for (int n = 1; n <= 40; ++n) v.push_back(voucher(n, -1, -1));
  return v;
}

// With a voucher above 0 the value must be the highest number plus one: 45 becomes 41 when the
// highest is 40. With none above 0 there is nothing to derive it from, so a positive value is kept
// and 0 or less becomes 1. Above the largest number the sum wraps to the smallest, which is then
// accepted as consistent. A correction does not count as a broken chain, so the result is still 1.
TEST(DoVouchers, MakesNextVoucherOneAboveTheHighest) {
  const std::int32_t top = std::numeric_limits<std::int32_t>::max();
  const std::int32_t bottom = std::numeric_limits<std::int32_t>::min();
  const std::vector<NextVoucher> cases = {
      {"consistent", vouchers_1_to_40(), 41, "", 41},
      {"too high", vouchers_1_to_40(), 45, inconsistent(45, 41), 41},
      {"too low", vouchers_1_to_40(), 38, inconsistent(38, 41), 41},
      {"empty list keeps a usable value", {}, 7, "", 7},
      {"empty list with 0", {}, 0, inconsistent(0, 1), 1},
      {"only an empty record, negative", {voucher(0, -1, -1), voucher(5, -1, -1)}, -3, inconsistent(-3, 1), 1},
      {"no voucher above 0 keeps a usable value", {voucher(-5, -1, -1)}, 2, "", 2},
      {"highest + 1 wraps", {voucher(top, -1, -1)}, 5, inconsistent(5, bottom), bottom},
      {"next - 1 wraps", {voucher(top, -1, -1)}, bottom, "", bottom},
  };
  for (const NextVoucher& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger books;
    books.vouchers = c.file;
    books.control.next_voucher = c.next;
    MemoryRun mr(books);
    EXPECT_EQ(dovouchers(mr.run()), 1);
    EXPECT_EQ(mr.report(), c.report);
    EXPECT_EQ(mr.run().report.printed, c.report.empty() ? 0 : 1);
    EXPECT_EQ(mr.store().control.next_voucher, c.want);
    // The change waits for the next control write of the run.
    EXPECT_EQ(mr.control_on_disk().next_voucher, c.next);
  }
}

// Voucher 2's chain runs from record 1 to record 2, but record 2 carries voucher 3. The check
// stops right there, so voucher 3 is never reached and only two dots appear.
TEST(DoVouchers, MemberOfAnotherVoucherBreaksTheLinks) {
  Ledger books;
  books.vouchers = {voucher(1, 0, 0), voucher(2, 1, 2), voucher(3, -1, -1)};
  books.add_transaction(1, acct(1000), 1.0);
  linked(books, books.add_transaction(2, acct(1000), 1.0), -1, 2);
  linked(books, books.add_transaction(3, acct(1000), 1.0), 1, -1);
  MemoryRun mr(books);
  EXPECT_EQ(dovouchers(mr.run()), 0);
  EXPECT_EQ(mr.report(), "\nVoucher links are bad");
  EXPECT_EQ(mr.run().report.printed, 1);
  EXPECT_EQ(mr.screen(), checking + dots(2));
}

// Records 0 and 1 point at each other, so a walk that did not notice the repeat would never end.
// Unlike bad links, this finding goes to the screen alone: the report stays empty and `printed`
// stays 0.
TEST(DoVouchers, LoopedChainIsReportedOnTheScreen) {
  Ledger books;
  books.vouchers = {voucher(1, 0, 1), voucher(2, -1, -1)};
  linked(books, books.add_transaction(1, acct(1000), 1.0), 1, 1);
  linked(books, books.add_transaction(1, acct(1000), 1.0), 0, 0);
  MemoryRun mr(books);
  ByteImage transactions = mr.store().bytes(Stream::transactions);
  EXPECT_EQ(dovouchers(mr.run()), 0);
  EXPECT_EQ(mr.screen(), checking + "." + "\nTransactions for voucher 1 were cross-linked");
  EXPECT_EQ(mr.report(), "");
  EXPECT_EQ(mr.run().report.printed, 0);
  EXPECT_EQ(mr.store().bytes(Stream::transactions), transactions);
}

// No chain is cross-linked for its length alone; a repeat after a long chain
// still is.
TEST(DoVouchers, LongChainsPassAndARepeatAfterOneFails) {
  // The lengths lie on both sides of 1000 and well above it, so a fixed limit on chain length
  // would fail the sound cases.
  for (int length : {999, 1000, 4000}) {
    for (bool repeat : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (repeat ? " with a repeat" : ""));
      Ledger books;
      books.add_voucher(1);
      for (int i = 0; i < length; ++i) books.add_transaction(1, acct(1000), 0.0);
      books.make_sound();
      // The last record now leads back to record 7 instead of ending the chain, so the repeat is
      // met only after all members have been read.
      if (repeat) books.transactions[static_cast<std::size_t>(length - 1)].next_in_voucher = 7;
      MemoryRun mr(books);
      EXPECT_EQ(dovouchers(mr.run()), repeat ? 0 : 1);
      EXPECT_EQ(mr.screen(), checking + "." + (repeat ? "\nTransactions for voucher 1 were cross-linked" : ""));
      EXPECT_EQ(mr.report(), "");
    }
  }
}

// Voucher 1's chain over five transactions of voucher 1, then voucher 2 with
// no chain and the empty record. Chains that only go up the file are checked
// without the cross-link set; the first link back fills it with the members
// before it (from the start where reads are watched). The shared buffers end
// holding the last voucher and the last transaction read.
struct Walk {
  const char* name;
  // Head of voucher 1's chain. The voucher's last transaction is 3 in every walk, whatever record
  // the chain really ends on.
  std::int16_t first;
  std::vector<std::int16_t> next;  // next_in_voucher of records 0 to 4
  int stranger;                    // a record that carries voucher 2, or -1
  int result;                      // 1, 0, or -1 for an early end
  std::string said;                // after the heading and the dots
  std::string report;
  // The reading that reveals a repeat or a stranger counts as the last one. A failed read leaves
  // the previous record in the buffer, which is why the walk past the end expects 0.
  int last_read;                   // the transaction the buffer ends with
  bool at_end_record;              // the voucher buffer ends with the empty record
  // The read that finds a repeat, or fails, is counted as well. The chain 0, 2, 4 takes three
  // reads, while record 2 pointing at itself takes two.
  int reads;                       // of transactions, each member once
};

TEST(DoVouchers, WalksEveryChainOnceAndLeavesTheLastRecordsRead) {
  const std::string crossed = "\nTransactions for voucher 1 were cross-linked";
  // The fourth walk shows why the members before the first link back must be remembered: it goes
  // 2, 4, 0, 1, 4. The first link back is from 4 to 0, and the repeated record 4 was read before
  // that turn. A set started only at the turn would miss it and go round once more.
  const std::vector<Walk> walks = {
      {"up the file", 0, {2, -1, 4, -1, -1}, -1, 1, "...", "", 4, true, 3},
      {"back without a repeat", 4, {-1, 3, -1, -1, 1}, -1, 1, "...", "", 3, true, 3},
      {"back onto a member", 1, {-1, 3, -1, 4, 3}, -1, 0, "." + crossed, "", 3, false, 4},
      {"back, then onto one before the turn", 2, {1, 4, 4, -1, 0}, -1, 0, "." + crossed, "", 4, false, 5},
      {"back onto the head", 0, {1, 2, 0, -1, -1}, -1, 0, "." + crossed, "", 0, false, 4},
      {"onto itself", 2, {-1, -1, 2, -1, -1}, -1, 0, "." + crossed, "", 2, false, 2},
      {"a member of another voucher", 0, {3, -1, -1, 1, -1}, 1, 0, ".", "\nVoucher links are bad", 1, false, 3},
      {"back onto a member of another voucher", 3, {-1, -1, -1, 0, -1}, 0, 0, ".", "\nVoucher links are bad", 0, false, 2},
      {"past the end of the file", 0, {9, -1, -1, -1, -1}, -1, -1, ".", "", 0, false, 2},
  };
  for (const Walk& w : walks) {
    // The check reads differently when reads are watched, so each walk runs both ways and must
    // give the same result, text and buffers.
    for (bool watched : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (watched ? ", reads watched" : ""));
      Ledger books;
      // The end record carries the links 7/7, so the test can tell from the buffer that this very
      // record was read last. Three dots in a full walk stand for these three records.
      books.vouchers = {voucher(1, w.first, 3), voucher(2, -1, -1), voucher(0, 7, 7)};
      // One above the highest voucher, so a walk that passes adds no report about the next voucher
      // number.
      books.control.next_voucher = 3;
      for (int i = 0; i < 5; ++i)
        linked(books, books.add_transaction(i == w.stranger ? 2 : 1, acct(1000), 1.0), -1,
               w.next[static_cast<std::size_t>(i)]);
      MemoryRun mr(books);
      int reads = 0;
      if (watched) mr.store().read_hook = [&](Stream s, int) { reads += s == Stream::transactions ? 1 : 0; };
      // Stays -1 when the check ends early, because the assignment below is then never reached.
      int result = -1;
      std::string end;
      try {
        result = dovouchers(mr.run());
      } catch (const RunEnd& e) {
        end = e.message();
      }
      if (watched) {
        // Checked before the test makes any further reads of its own, since the hook stays in
        // place and would count those too.
        EXPECT_EQ(reads, w.reads);
      }
      EXPECT_EQ(result, w.result);
      // Ended as the store's read of a missing record ends it.
      TransactionRecord unused;
      // The expected text is obtained by asking the store for the same missing record, so it
      // follows the store's wording. The record goes into `unused` because the shared buffer is
      // examined next.
      EXPECT_EQ(end, w.result == -1 ? run_end_of([&] { mr.store().read_transaction(9, unused); }).message() : "");
      EXPECT_EQ(mr.screen(), checking + w.said);
      EXPECT_EQ(mr.report(), w.report);
      EXPECT_EQ(to_bytes(mr.store().transaction), to_bytes(mr.transaction(w.last_read)));
      EXPECT_EQ(show(mr.store().voucher), w.at_end_record ? "0/7/7" : "1/" + std::to_string(w.first) + "/3");
    }
  }
}

// ---------------------------------------------------------------- place_bad_transactions

// Vouchers 1 to 40 (next 41), 31 transactions of a missing voucher 99.
Ledger placing_books(bool junk_behind) {
  // `junk_behind` adds two records beyond the counted list. They stand where the new voucher and
  // the end record will go, so a test can show that both are overwritten.
  Ledger books;
  books.vouchers = vouchers_1_to_40();
  if (junk_behind) {
    books.vouchers.push_back(voucher(77, 3, 4));
    books.vouchers.push_back(voucher(78, 5, 6));
  }
  books.control.voucher_count = 40;
  books.control.next_voucher = 41;
  // A value that differs from the status expected after placing, so the change is visible.
  books.control.status = 0x0101;
  for (int i = 0; i <= 30; ++i) {
    books.add_transaction(99, acct(1000 + i), 0.5 * i, true);
    // These links belong to other chains than the voucher's. They are given values so that the
    // byte comparison notices if placing disturbs them.
    books.transactions.back().next_in_account = static_cast<std::int16_t>(i + 1);
    books.transactions.back().next_free = 3;
  }
  return books;
}

TEST(PlaceBadTransactions, EmptyListDoesNothing) {
  Ledger books = placing_books(true);
  MemoryRun mr(books);
  place_bad_transactions(mr.run());
  EXPECT_EQ(mr.report(), "");
  EXPECT_EQ(mr.screen(), "");
  EXPECT_EQ(mr.run().report.printed, 0);
  EXPECT_EQ(to_bytes(mr.store().control), to_bytes(books.control));
  EXPECT_EQ(to_bytes(mr.control_on_disk()), to_bytes(books.control));
  for (int i = 0; i <= 30; ++i)
    EXPECT_EQ(to_bytes(mr.transaction(i)), to_bytes(books.transactions[static_cast<std::size_t>(i)]));
  // With nothing listed not even an end record is written: the 40 vouchers and both junk records
  // remain.
  EXPECT_EQ(mr.voucher_records(), 42);
  EXPECT_EQ(show(mr.voucher(40)), "77/3/4");
}

// `appended` is what goes onto `bad_list`, and `chain` the record order expected under the new
// voucher. They differ only where a record is listed twice.
struct Listing {
  const char* name;
  std::vector<std::int16_t> appended;
  std::vector<std::int16_t> chain;
  bool junk_behind;
};

TEST(PlaceBadTransactions, ThreadsTheListInListOrderUnderTheNextVoucher) {
  const std::vector<Listing> cases = {
      {"one transaction", {7}, {7}, true},
      {"list order, not record order", {12, 5, 30}, {12, 5, 30}, false},
      {"a repeat is listed once", {4, 2, 4}, {4, 2}, true},
  };
  for (const Listing& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger books = placing_books(c.junk_behind);
    MemoryRun mr(books);
    for (std::int16_t t : c.appended) mr.run().bad_list.append(t);
    // Only the header reaches the disk: the indexes there stay.
    mr.store().control.number_index[0].number = 12345;
    place_bad_transactions(mr.run());

    EXPECT_EQ(mr.report(), placing(41));
    EXPECT_EQ(mr.run().report.printed, 1);
    EXPECT_EQ(show(mr.voucher(39)), "40/-1/-1");
    // The record comes from `voucher_count` and the number from `next_voucher`: with 40 vouchers
    // the new one is record 40 but carries number 41.
    EXPECT_EQ(show(mr.voucher(40)), "41/" + std::to_string(c.chain.front()) + "/" + std::to_string(c.chain.back()));
    // An all-zero record is written behind the new voucher to end the list. Without it the junk
    // record 78 would be taken for a voucher.
    EXPECT_EQ(to_bytes(mr.voucher(41)), std::vector<std::uint8_t>(8, 0));
    EXPECT_EQ(mr.voucher_records(), 42);

    std::vector<TransactionRecord> want = books.transactions;
    for (std::size_t k = 0; k < c.chain.size(); ++k) {
      TransactionRecord& t = want[static_cast<std::size_t>(c.chain[k])];
      t.voucher_number = 41;
      t.flags = 0;
      // The neighbours come from the list order. For 12, 5, 30 the links are -1 and 5 on record
      // 12, 12 and 30 on record 5, and 5 and -1 on record 30.
      t.prev_in_voucher = k == 0 ? -1 : c.chain[k - 1];
      t.next_in_voucher = k + 1 == c.chain.size() ? -1 : c.chain[k + 1];
    }
    for (int i = 0; i <= 30; ++i)
      EXPECT_EQ(to_bytes(mr.transaction(i)), to_bytes(want[static_cast<std::size_t>(i)])) << "transaction " << i;

    const ControlRecord& control = mr.store().control;
    EXPECT_EQ(control.next_voucher, 42);
    EXPECT_EQ(control.voucher_count, 41);
    // The cast matters for a signed 16-bit value: 0xC000 would widen to -16384 and never equal
    // 49152.
    EXPECT_EQ(static_cast<std::uint16_t>(control.status), 0xC000);
    ControlRecord disk = mr.control_on_disk();
    EXPECT_EQ(disk.next_voucher, 42);
    EXPECT_EQ(disk.voucher_count, 41);
    EXPECT_EQ(static_cast<std::uint16_t>(disk.status), 0xC000);
    EXPECT_EQ(disk.number_index[0].number, books.control.number_index[0].number);
  }
}

// Vouchers 5 (chain 0,1,2), 6 (3), 7 (4,5) and 9 (6,7,8), rebuilt by
// fix_vouchers; then 1, 3, 4, 8 and 7 are listed as the journal repair would.
TEST(PlaceBadTransactions, TakesListedTransactionsOffTheirFormerChains) {
  Ledger books;
  for (std::int32_t n : {5, 6, 7, 9}) books.add_voucher(n);
  for (std::int32_t n : {5, 5, 5, 6, 7, 7, 9, 9, 9}) books.add_transaction(n, acct(1000), 0.0);
  books.make_sound();
  MemoryRun mr(books);
  // Relinks first, so that placing starts from chains the pass itself built. The empty report
  // confirms that `bad_list` holds no orphans before the test adds its own entries.
  fix_vouchers(mr.run());
  ASSERT_EQ(mr.report(), "");
  ASSERT_EQ(show(mr.voucher(3)), "9/6/8");
  // The order covers each position: 1 is in the middle of a chain, 3 is alone on its voucher, 4 is
  // a head and 8 is a tail. Record 7 becomes the tail once 8 is gone.
  for (std::int16_t t : {1, 3, 4, 8, 7}) mr.run().bad_list.append(t);
  place_bad_transactions(mr.run());

  EXPECT_EQ(mr.report(), placing(10));
  EXPECT_EQ(show(mr.voucher(0)), "5/0/2");
  expect_links(mr, 0, -1, 2);
  expect_links(mr, 2, 0, -1);
  EXPECT_EQ(show(mr.voucher(1)), "6/-1/-1");
  EXPECT_EQ(show(mr.voucher(2)), "7/5/5");
  expect_links(mr, 5, -1, -1);
  // Taking 8 off makes 7 the last, and taking 7 off makes 6 the last. The second step works only
  // if the first has already been stored.
  EXPECT_EQ(show(mr.voucher(3)), "9/6/6");
  expect_links(mr, 6, -1, -1);

  EXPECT_EQ(show(mr.voucher(4)), "10/1/7");
  EXPECT_EQ(to_bytes(mr.voucher(5)), std::vector<std::uint8_t>(8, 0));
  expect_links(mr, 1, -1, 3);
  expect_links(mr, 3, 1, 4);
  expect_links(mr, 4, 3, 8);
  expect_links(mr, 8, 4, 7);
  expect_links(mr, 7, 8, -1);
  for (int t : {1, 3, 4, 8, 7}) EXPECT_EQ(mr.transaction(t).voucher_number, 10);
  // Records that were not listed keep their voucher number, even where their neighbours were taken
  // away.
  for (int t : {0, 2, 5, 6})
    EXPECT_EQ(mr.transaction(t).voucher_number, books.transactions[static_cast<std::size_t>(t)].voucher_number);
  // The sound chains that remain pass the check.
  EXPECT_EQ(dovouchers(mr.run()), 1);
  EXPECT_EQ(mr.report(), placing(10));
}

TEST(PlaceBadTransactions, UnlinkingChangesOnlyLinksThatPointAtTheListedRecord) {
  Ledger books;
  books.vouchers = {voucher(5, 0, 2), voucher(0, 0, 0)};
  books.control.voucher_count = 1;
  books.control.next_voucher = 6;
  linked(books, books.add_transaction(5, acct(1000), 1.0), -1, 1);
  linked(books, books.add_transaction(5, acct(1000), 1.0), 0, 2);
  linked(books, books.add_transaction(5, acct(1000), 1.0), 1, -1);
  // A stale member: its neighbours and its voucher do not point at it.
  linked(books, books.add_transaction(5, acct(1000), 1.0), 0, 2);
  MemoryRun mr(books);
  // Record 3 claims 0 and 2 as neighbours, but they point at record 1. Joining them without
  // looking would set 0 to lead to 2 and drop record 1 from a sound chain.
  mr.run().bad_list.append(3);
  place_bad_transactions(mr.run());

  EXPECT_EQ(mr.report(), placing(6));
  EXPECT_EQ(show(mr.voucher(0)), "5/0/2");
  for (int t = 0; t <= 2; ++t)
    EXPECT_EQ(to_bytes(mr.transaction(t)), to_bytes(books.transactions[static_cast<std::size_t>(t)])) << t;
  EXPECT_EQ(show(mr.voucher(1)), "6/3/3");
  expect_links(mr, 3, -1, -1);
}

// A voucher takes at most 999 listed transactions: 1000 of them fill one voucher and leave a
// single transaction for the next. Each voucher has its own report line and its own number.
TEST(PlaceBadTransactions, OpensOneVoucherPer999Listed) {
  for (int listed : {999, 1000}) {
    SCOPED_TRACE(listed);
    Ledger books;
    books.vouchers = {voucher(1, -1, -1), voucher(0, 0, 0)};
    books.control.voucher_count = 1;
    books.control.next_voucher = 2;
    for (int i = 0; i < listed; ++i) books.add_transaction(99, acct(1000), 0.0);
    MemoryRun mr(books);
    for (int i = 0; i < listed; ++i) mr.run().bad_list.append(static_cast<std::int16_t>(i));
    place_bad_transactions(mr.run());

    int vouchers = listed == 999 ? 1 : 2;
    std::string report;
    for (int k = 0; k < vouchers; ++k) report += placing(2 + k);
    EXPECT_EQ(mr.report(), report);
    EXPECT_EQ(show(mr.voucher(1)), "2/0/998");
    if (vouchers == 2) {
      EXPECT_EQ(show(mr.voucher(2)), "3/999/999");
    }
    EXPECT_EQ(to_bytes(mr.voucher(1 + vouchers)), std::vector<std::uint8_t>(8, 0));
    // Voucher 1, the new vouchers and one end record. The old end record was overwritten by the
    // first new voucher, so it adds nothing.
    EXPECT_EQ(mr.voucher_records(), 2 + vouchers);
    EXPECT_EQ(mr.store().control.voucher_count, 1 + vouchers);
    EXPECT_EQ(mr.store().control.next_voucher, 2 + vouchers);
    expect_links(mr, 0, -1, 1);
    expect_links(mr, 500, 499, 501);
    expect_links(mr, 998, 997, -1);
    EXPECT_EQ(mr.transaction(998).voucher_number, 2);
    if (vouchers == 2) {
      // The chain does not run on across vouchers: record 998 ends the first and record 999 stands
      // alone on the second, with no link to 998.
      expect_links(mr, 999, -1, -1);
      EXPECT_EQ(mr.transaction(999).voucher_number, 3);
    }
    // The next run's check accepts what was placed.
    EXPECT_EQ(dovouchers(mr.run()), 1);
    EXPECT_EQ(mr.report(), report);
  }
}

TEST(PlaceBadTransactions, WriteFailuresNameTheWrite) {
  const std::vector<std::pair<Stream, const char*>> cases = {
      {Stream::transactions, "Fix_vouchers couldn't write a transaction"},
      {Stream::vouchers, "Fix_vouchers couldn't write a voucher record"},
  };
  for (const auto& [stream, message] : cases) {
    Ledger books = placing_books(false);
    MemoryRun mr(books);
    mr.run().bad_list.append(3);
    // The books and the listed record are the same for both cases, so the refused stream alone
    // decides which message ends the run.
    mr.store().refuse_writes_from(stream, 0);
    EXPECT_EQ(run_end_of([&] { place_bad_transactions(mr.run()); }).message(),
              message_text(Message::internal_error, {message}));
  }
}

// The new voucher, or the end record behind it, would fall on record 32767.
TEST(PlaceBadTransactions, VoucherRecord32767CannotBeWritten) {
  // Records count from 0. With 32767 vouchers the new one itself would be record 32767. With 32766
  // it still fits on record 32766, but the end record behind it does not. Both cases end the run
  // with the same message.
  for (int count : {32767, 32766}) {
    SCOPED_TRACE(count);
    Ledger books;
    for (int n = 1; n <= count; ++n) books.vouchers.push_back(voucher(n, -1, -1));
    books.control.voucher_count = static_cast<std::int16_t>(count);
    books.control.next_voucher = count + 1;
    // Names a voucher beyond both the list and the next number, so the transaction belongs to no
    // existing chain.
    books.add_transaction(count + 5, acct(1000), 0.0);
    MemoryRun mr(books);
    mr.run().bad_list.append(0);
    EXPECT_EQ(run_end_of([&] { place_bad_transactions(mr.run()); }).message(),
              message_text(Message::internal_error, {"Fix_vouchers couldn't write a voucher record"}));
  }
}

}  // namespace
}  // namespace keldrune::testing
