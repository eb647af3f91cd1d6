/*
 * Tests the two account indexes, the validity test and the key rebuild against books held in
 * memory. The index tests load `number_index` or `name_index` by hand and call the searches and
 * inserts directly. The rebuild tests start from whole books, run `reconstruct_keys`, and compare
 * the control record, the account slots and the screen byte for byte. Both kinds lean on
 * `account_count`: the searches look no further than it says, and an insert leaves it for the
 * caller to raise. The last test holds `AccountLookup` to the answers of `find_account`.
 */
#include "passes/doaccts.h"

#include "passes/account_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "run/run.h"
#include "testkit/ledger_builder.h"
#include "testkit/memory_ledger.h"
#include "testkit/run_end_check.h"

namespace keldrune::testing {
namespace {

// The message is matched in full, down to the blank line in the middle and the closing newline, so
// a change of wording in the run-end text has to be made here too.
const char lost_key_message[] =
    "Keldrune has experienced an internal system error\n"
    "while attempting to run A key record has been lost.  Run data recovery !\n"
    "\n"
    "Please contact Brindlewick about this problem\n";

// The run ended with the lost-key message, status 1.
void expect_lost_key(const RunEnd& end) {
  EXPECT_EQ(end.status(), 1);
  EXPECT_EQ(end.message(), lost_key_message);
}

// Loads the entries exactly as given, without sorting, and sets the count that bounds the search.
// Callers pass ascending numbers unless disorder is the point of the test. Entries past the list
// keep what they held, and a list may have at most 300.
void set_index(Store& store, const std::vector<std::pair<std::int32_t, int>>& entries) {
  for (std::size_t k = 0; k < entries.size(); ++k)
    store.control.number_index[k] = {entries[k].first, static_cast<std::int16_t>(entries[k].second)};
  store.control.account_count = static_cast<std::int16_t>(entries.size());
}

// ---------------------------------------------------------------- number index

TEST(NumberIndexFind, EmptyIndex) {
  Ledger books;
  MemoryRun mr(books);
  mr.store().control.account_count = 0;
  // Seeded with a value that is neither 0 nor 1, so the check below proves the search sets `found`
  // even when there is nothing to probe.
  int found = 7;
  EXPECT_EQ(number_index_find(mr.store(), acct(1000), found), 0);
  EXPECT_EQ(found, 0);
}

TEST(NumberIndexFind, OrdersAsSignedThirtyTwoBitValues) {
  Ledger books;
  MemoryRun mr(books);
  // Sub-account words with the top bit set sort above every ordinary sub
  // number of the same main number; a negative main number sorts below all.
  set_index(mr.store(), {{acct(-5), 9}, {acct(1000, 5), 3}, {acct(1000, -1), 4}, {acct(1001), 8}});
  // On a miss, `pos` is where the key would be inserted. Sub number -1 is the word 0xFFFF, so
  // acct(1000, -1) is 0x03E8FFFF, just under acct(1001) at 0x03E90000, and acct(1000, 6) falls
  // between entries 1 and 2 and gives 2. Key 0 gives 1 because only the negative main number lies
  // below it.
  struct Case {
    std::int32_t key;
    int pos, found;
  } cases[] = {
      {acct(-5), 0, 1},        {acct(1000, 5), 1, 1}, {acct(1000, -1), 2, 1}, {acct(1001), 3, 1},
      {acct(-32768), 0, 0},    {acct(-4), 1, 0},      {acct(1000, 6), 2, 0},  {acct(1000, -2), 2, 0},
      {acct(1001, 1), 4, 0},   {acct(9999, 99), 4, 0}, {0, 1, 0},
  };
  for (const Case& c : cases) {
    int found = -1;
    EXPECT_EQ(number_index_find(mr.store(), c.key, found), c.pos) << std::hex << c.key;
    EXPECT_EQ(found, c.found) << std::hex << c.key;
  }
}

TEST(NumberIndexFind, FullIndex) {
  Ledger books;
  MemoryRun mr(books);
  std::vector<std::pair<std::int32_t, int>> entries;
  // The odd main numbers 1 to 599 leave an even gap before each entry, so one loop can try a hit
  // and a miss at each position. Key 3 is a hit at 1 and key 2 is a miss at 1. Records run the
  // other way, so a position cannot be mistaken for a record.
  for (int k = 0; k < 300; ++k) entries.push_back({acct(2 * k + 1), 299 - k});
  set_index(mr.store(), entries);
  for (int k = 0; k < 300; ++k) {
    int found = -1;
    EXPECT_EQ(number_index_find(mr.store(), acct(2 * k + 1), found), k);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(number_index_find(mr.store(), acct(2 * k), found), k);
    EXPECT_EQ(found, 0);
  }
  int found = -1;
  // Above the last number, 599, the answer is 300, one past the final entry. A caller must not use
  // a missed position as a subscript without checking the count.
  EXPECT_EQ(number_index_find(mr.store(), acct(601), found), 300);
  EXPECT_EQ(found, 0);
}

// Each insert must move number and record together. The second one, 1000, goes in at 0 and pushes
// 5000 with its record 10 to entry 1; acct(0, 5) later pushes the whole list along by one.
TEST(NumberIndexInsert, KeepsEntriesInOrderWithTheirRecords) {
  Ledger books;
  MemoryRun mr(books);
  Store& store = mr.store();
  store.control.account_count = 0;
  const std::pair<std::int32_t, int> inserts[] = {
      {acct(5000), 10}, {acct(1000), 11}, {acct(9999, 99), 12}, {acct(5000, 1), 13}, {acct(0, 5), 14}, {acct(1000, 99), 15}};
  for (auto [number, record] : inserts) {
    number_index_insert(store, number, static_cast<std::int16_t>(record));
    // The insert places the entry but does not count it. Without this step the next search would
    // stop short of the last entry, and the next insert could overwrite it.
    ++store.control.account_count;
  }
  const std::pair<std::int32_t, int> want[] = {{acct(0, 5), 14},    {acct(1000), 11},   {acct(1000, 99), 15},
                                                {acct(5000), 10},    {acct(5000, 1), 13}, {acct(9999, 99), 12}};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(store.control.number_index[k].number, want[k].first) << k;
    EXPECT_EQ(store.control.number_index[k].record, want[k].second) << k;
  }
  // Six inserts must leave entry 6 as it was, which shows that the shift moves only the counted
  // entries.
  EXPECT_EQ(store.control.number_index[6].number, 0);
  EXPECT_EQ(store.control.number_index[6].record, 0);
}

TEST(NumberIndexInsert, FillsTheLastEntry) {
  Ledger books;
  MemoryRun mr(books);
  Store& store = mr.store();
  std::vector<std::pair<std::int32_t, int>> entries;
  // With 299 entries present there is room for exactly one more. The new number sorts first, so
  // each entry moves up and the last, main number 299 with record 298, lands in entry 299, the end
  // of the array.
  for (int k = 0; k < 299; ++k) entries.push_back({acct(k + 1), k});
  set_index(store, entries);
  number_index_insert(store, acct(0, 1), 299);
  EXPECT_EQ(store.control.number_index[0].number, acct(0, 1));
  EXPECT_EQ(store.control.number_index[0].record, 299);
  EXPECT_EQ(store.control.number_index[299].number, acct(299));
  EXPECT_EQ(store.control.number_index[299].record, 298);
}

TEST(NumberIndexInsert, PresentNumberEndsTheRunWithLostKey) {
  Ledger books;
  MemoryRun mr(books);
  set_index(mr.store(), {{acct(1000), 1}, {acct(2000), 2}});
  // The copy taken before the call proves that a duplicate is detected before anything is shifted:
  // the control record must be unchanged when the run ends.
  std::vector<std::uint8_t> before = to_bytes(mr.store().control);
  expect_lost_key(run_end_of([&] { number_index_insert(mr.store(), acct(2000), 7); }));
  EXPECT_EQ(to_bytes(mr.store().control), before);
}

// ---------------------------------------------------------------- find_account

TEST(FindAccount, ReadsTheIndexedRecordIntoTheSharedBuffer) {
  Ledger books;
  books.add_account(7, acct(1000), "Bank").month_balance = 12.5;
  books.add_account(12, acct(2000, 3), "Cash").month_balance = -4.0;
  MemoryRun mr(books);
  // The search goes through the index alone, so the slots named here must be those the accounts
  // were stored in above, 7 and 12.
  set_index(mr.store(), {{acct(1000), 7}, {acct(2000, 3), 12}});
  // A hit does three things: it returns 1, reads the record into `store.account` and notes its
  // slot in `current_account`. Callers that still need the earlier contents of the buffer must
  // save them first.
  EXPECT_EQ(find_account(mr.store(), acct(2000, 3)), 1);
  EXPECT_EQ(to_bytes(mr.store().account), to_bytes(books.accounts[12]));
  EXPECT_EQ(mr.store().current_account, 12);
}

TEST(FindAccount, AbsentNumberChangesNothing) {
  Ledger books;
  books.add_account(7, acct(1000), "Bank");
  MemoryRun mr(books);
  set_index(mr.store(), {{acct(1000), 7}});
  // A recognisable record and slot are planted in the shared state, so a read made on the way to a
  // miss would show. Callers may rely on the current account surviving a failed lookup.
  AccountRecord marker = empty_account();
  marker.number = acct(4321);
  mr.store().account = marker;
  mr.store().current_account = 55;
  // The keys miss below the only entry, just above it by sub number, far above it, and with the
  // number 0 that marks an empty slot.
  for (std::int32_t key : {acct(999), acct(1000, 1), acct(9999), std::int32_t{0}}) {
    EXPECT_EQ(find_account(mr.store(), key), 0);
    EXPECT_EQ(to_bytes(mr.store().account), to_bytes(marker));
    EXPECT_EQ(mr.store().current_account, 55);
  }
}

// ---------------------------------------------------------------- name_compare

TEST(NameCompare, SignedBytesCaseFoldingAndLimit) {
  // `n` limits how many bytes are compared, and 0 means the whole name. The result is a
  // difference, not just a sign: "a" against "a\x90" gives 0 - (-112) = 112. Folding goes to lower
  // case, which decides where the characters between Z and a sort: '[' against "a" is 91 - 97 =
  // -6, while folding to upper case would make it 91 - 65 = 26.
  struct Case {
    const char* a;
    const char* b;
    int n;
    int want;  // the exact difference of the first deciding bytes, folded
  } cases[] = {
      {"cash", "CASH", 0, 0},
      {"Cash", "cash at bank", 0, -' '},       // a shorter prefix orders first
      {"cash", "CASH AT BANK", 4, 0},          // the key's length: a prefix matches
      {"cat", "cow", 1, 0},                    // only the first byte counts
      {"cat", "cow", 2, 'a' - 'o'},
      {"ab", "ab", 5, 0},                      // both end before the limit
      {"ab", "abc", 3, -'c'},
      {"", "", 0, 0},                          // the empty key: the whole name
      {"", "a", 0, -'a'},
      {"", "\x80", 0, 128},                    // bytes from 0x80 are negative
      {"\x80", "", 0, -128},
      {"\xff" "abc", "Abc", 0, -1 - 'a'},
      {"a", "a\x90", 0, 0x70},
      {"[", "a", 0, '[' - 'a'},                // only A-Z fold, to lower case
      {"_", "A", 0, '_' - 'a'},
      {"@", "`", 0, '@' - '`'},
      {"\xc0", "\xe0", 0, -32},                // no folding outside A-Z
      {"Zebra", "zEBRA", 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(name_compare(c.a, c.b, static_cast<std::int16_t>(c.n)), c.want)
        << '"' << c.a << "\" vs \"" << c.b << "\" n=" << c.n;
}

// The comparison with a whole 34-byte field, which passes over alike bytes a
// word at a time, gives what the byte-by-byte one gives with the field ended.
TEST(NameCompare, AWholeFieldComparesAsTheEndedName) {
  // Runs both comparisons on the same bytes and expects the same number back, not merely the same
  // sign. Both inputs are cut to 34 bytes and padded with zeros.
  auto expect_same = [](const std::string& key_bytes, const std::string& field_bytes) {
    // One byte longer than a field and zero-filled, so even a 34-byte key ends in a NUL.
    char key[35] = {};
    std::memcpy(key, key_bytes.data(), std::min<std::size_t>(key_bytes.size(), 34));
    // Exactly 34 bytes with no room for a terminator, as in an account record; the copy in `ended`
    // adds the NUL that `name_compare` needs to stop at.
    std::uint8_t field[34] = {};
    std::memcpy(field, field_bytes.data(), std::min<std::size_t>(field_bytes.size(), 34));
    char ended[35] = {};
    std::memcpy(ended, field, 34);
    // The limit is the key's own length, so a key that is a prefix of the field counts as a match.
    // An empty key gives 0, which turns the limit off and compares whole names.
    auto length = static_cast<std::int16_t>(strnlen(key, 34));
    EXPECT_EQ(name_compare_field(key, field, length), name_compare(key, ended, length))
        << '"' << key_bytes << "\" vs \"" << field_bytes << '"';
  };
  const std::string a8(8, 'a');
  const std::string a16(16, 'a');
  const std::string a33(33, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"", "Cash"},
      {"c", "Cash"},
      {"cash", "CASH AT BANK"},                   // alike only once folded
      {a8 + "x", a8 + "y"},                       // the words alike, then a byte apart
      {a8 + "X", a8 + "x"},
      {a16 + "b", a16},                           // the field ends where the key goes on
      {a16, a16 + "b"},
      {a8 + "aaaaaaaB" + "c", a16 + "C"},         // a word apart by case alone
      {a33 + "b", a33 + "c"},                     // full fields: the last byte decides
      {a33 + "b", a33 + "B"},
      {std::string(34, 'b'), std::string(34, 'b')},
      {a8 + "\x80" + "zz", a8 + "\xe0" + "zz"},  // signed bytes past a word
      {a8 + "\xc0", a8 + "\xe0"},
      {std::string(20, 'q'), std::string(20, 'q') + "\xff"},
  };
  for (const auto& [key, field] : cases) expect_same(key, field);
  // The fixed seed makes the sequence the same on each run, so a failing round can be repeated.
  std::mt19937 random(20261227);
  // The NUL ends a name early, the two cases of one letter differ only before folding, and '\x80'
  // is negative as a signed byte: these are the bytes on which a word-wise comparison could part
  // from a byte-wise one.
  const char alphabet[] = {'a', 'A', 'b', '\0', '\x80', 'z'};
  for (int round = 0; round < 4000; ++round) {
    std::string key(1 + random() % 34, 'a');
    std::string field = key;
    field.resize(34, 'a');
    // Alike up to a point, then a few bytes of anything.
    for (std::size_t at = random() % 35; at < 34 && random() % 3 != 0; ++at) {
      if (at < key.size() && random() % 2 == 0) key[at] = alphabet[random() % 6];
      field[at] = alphabet[random() % 6];
    }
    expect_same(key, field);
    // Stops at the first failure, as thousands of further rounds would bury the pair that shows
    // the fault.
    if (::testing::Test::HasFailure()) break;
  }
}

// ---------------------------------------------------------------- name index

struct Named {
  std::string name;
  bool master;
};

// Slots deliberately differ from index positions.
int slot_for(int position) { return 20 + 7 * position; }

// Places the accounts in the file and lists them in `name_index` in the order given.
void place_names(Ledger& books, const std::vector<Named>& accounts) {
  for (std::size_t k = 0; k < accounts.size(); ++k) {
    // Position 0 goes to slot 20, position 1 to slot 27 and so on, so a test that confused the two
    // would fail. Account numbers rise with the position from 1000.
    int slot = slot_for(static_cast<int>(k));
    if (accounts[k].master)
      books.add_master(slot, acct(1000 + static_cast<int>(k)), accounts[k].name);
    else
      books.add_account(slot, acct(1000 + static_cast<int>(k)), accounts[k].name);
  }
}

// Lists the slots that `place_names` filled, position by position. The names are not looked at, so
// the list given to `place_names` must already be in index order.
void set_name_index(Store& store, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) store.control.name_index[k] = static_cast<std::int16_t>(slot_for(static_cast<int>(k)));
  store.control.account_count = static_cast<std::int16_t>(count);
}

TEST(NameIndexFind, PlacesAmongMatchingNamesAndMasters) {
  const std::string full_a(34, 'A');
  const std::string full_b = std::string(33, 'A') + "B";
  // A `found` of 1 does not promise that the name at `pos` matches. Masters are walked past, so in
  // "master before the run" the key "Cash" gives 3, where "Eggs" stands, though only position 1
  // matches. Where a non-master lies before the matching masters, the answer is the position after
  // it, or its own if it matches too. With masters alone the answer is the last position.
  struct Case {
    const char* label;
    std::vector<Named> index;
    std::string key;
    int pos, found;
  } cases[] = {
      {"empty index", {}, "Cash", 0, 0},
      {"below all", {{"Bank", false}, {"Dogs", false}}, "Abel", 0, 0},
      {"between", {{"Bank", false}, {"Dogs", false}}, "Cash", 1, 0},
      {"above all", {{"Bank", false}, {"Dogs", false}}, "Eggs", 2, 0},
      {"prefix, case", {{"Bank", false}, {"CASH AT BANK", false}, {"Dogs", false}}, "cash", 1, 1},
      {"walk back past masters to a non-master",
       {{"Bank", false}, {"Cash", true}, {"Cash", true}, {"Cash", false}, {"Dogs", false}}, "Cash", 1, 1},
      {"matching non-master before masters", {{"Cash", false}, {"Cash", true}, {"Cash", true}}, "Cash", 0, 1},
      {"masters from position 0", {{"Cash", true}, {"Cash", true}, {"Dogs", false}}, "Cash", 2, 1},
      {"master before the run", {{"Bank", true}, {"Cash", true}, {"Dogs", true}, {"Eggs", false}}, "Cash", 3, 1},
      {"single master", {{"Cash", true}}, "Cash", 0, 1},
      {"masters only", {{"Cash", true}, {"Cash", true}, {"Cash", true}}, "Cash", 2, 1},
      {"empty key matches the empty name", {{"\x80x", false}, {"", false}, {"Bank", false}}, "", 1, 1},
      {"empty key orders above high bytes", {{"\x80x", false}, {"Bank", false}}, "", 1, 0},
      {"high byte before letters", {{"Bank", false}, {"Cash", false}}, "\xe9t\xe9", 0, 0},
      {"full names, exact", {{full_a, false}, {full_b, false}, {"B", false}}, full_b, 1, 1},
      {"full names, between", {{full_a, false}, {full_b, false}, {"B", false}}, std::string(33, 'A') + "C", 2, 0},
      {"full names, above", {{full_a, false}, {full_b, false}}, std::string(34, 'b'), 2, 0},
  };
  for (const Case& c : cases) {
    Ledger books;
    place_names(books, c.index);
    MemoryRun mr(books);
    set_name_index(mr.store(), c.index.size());
    // The key as a bare field: a 34-byte key has no terminator.
    std::unique_ptr<char[]> key(new char[34]);
    // Zero-filled first so that a shorter key is ended by the padding. The block is exactly one
    // field long, and the keys in the table are at most 34 bytes, so the copy below fits.
    std::memset(key.get(), 0, 34);
    std::memcpy(key.get(), c.key.data(), c.key.size());
    int found = -1;
    EXPECT_EQ(name_index_find(mr.store(), key.get(), found), c.pos) << c.label;
    EXPECT_EQ(found, c.found) << c.label;
  }
}

TEST(NameIndexFind, ProbesThroughItsOwnBuffer) {
  Ledger books;
  place_names(books, {{"Bank", true}, {"Cash", true}, {"Dogs", true}, {"Eggs", false}});
  MemoryRun mr(books);
  set_name_index(mr.store(), 4);
  // The search has to read account names from the file, so the marker checks that these reads do
  // not go through `store.account`. The name insert depends on this, since it takes its key from
  // that buffer.
  AccountRecord marker = empty_account();
  marker.number = acct(4321);
  mr.store().account = marker;
  int found = -1;
  // Asserted rather than expected, because the check on the last slot read makes sense only if the
  // walk ended at position 3.
  ASSERT_EQ(name_index_find(mr.store(), "Cash", found), 3);
  EXPECT_EQ(to_bytes(mr.store().account), to_bytes(marker));
  // The forward walk read 'Eggs' last.
  EXPECT_EQ(mr.store().current_account, slot_for(3));
}

// The insert is given only a slot; the name comes from `store.account`. The new entry goes where
// the search puts it, which for "cash" among these masters is position 3, after "Dogs" and before
// "Eggs".
TEST(NameIndexInsert, KeyedByTheSharedBuffer) {
  Ledger books;
  place_names(books, {{"Bank", true}, {"Cash", true}, {"Dogs", true}, {"Eggs", false}});
  books.add_account(5, acct(3000), "cash");
  MemoryRun mr(books);
  Store& store = mr.store();
  set_name_index(store, 4);
  // Must come before the insert: with another record in the buffer, slot 5 would be filed under
  // that record's name.
  store.read_account(5, store.account);
  name_index_insert(store, 5);
  ++store.control.account_count;
  const int want[] = {slot_for(0), slot_for(1), slot_for(2), 5, slot_for(3)};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(store.control.name_index[k], want[k]) << k;
  EXPECT_EQ(store.control.name_index[5], 0);
}

// Follows the order of steps the rebuild uses for a valid slot: read the record, insert it, then
// raise the count. The 34-byte name has no terminator and must still sort after "Mango", as 'm'
// follows 'a' in the second byte.
TEST(NameIndexInsert, BuildsAnIndexFromNothing) {
  Ledger books;
  const std::string full = std::string(34, 'm');
  const std::pair<int, std::string> accounts[] = {{3, "Mango"}, {4, full}, {5, "apple"}, {6, "ZULU"}, {7, "Banana"}};
  for (auto& [slot, name] : accounts) books.add_account(slot, acct(slot), name);
  MemoryRun mr(books);
  Store& store = mr.store();
  store.control.account_count = 0;
  for (auto& [slot, name] : accounts) {
    store.read_account(slot, store.account);
    name_index_insert(store, static_cast<std::int16_t>(slot));
    ++store.control.account_count;
  }
  const int want[] = {5, 7, 3, 4, 6};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(store.control.name_index[k], want[k]) << k;
}

// ---------------------------------------------------------------- valid_account

TEST(ValidAccount, NumberRangesAndJournalHead) {
  // Only the whole number 0 marks an empty slot, so main number 0 with sub number 5 is valid. Main
  // numbers run to 9999 and sub numbers to 99. With the bound of 20 used below, a first
  // transaction of 20 passes and 21 fails; -1 stands for no journal and passes, while -2 does not.
  struct Case {
    std::int32_t number;
    int first_transaction;
    int want;
  } cases[] = {
      {acct(9999, 99), -1, 1}, {acct(0, 5), -1, 1},      {acct(1, 0), 0, 1},       {0, -1, 0},
      {acct(10000, 0), -1, 0}, {acct(-1, 0), -1, 0},     {acct(-32768, 5), -1, 0}, {acct(100, 100), -1, 0},
      {acct(100, -1), -1, 0},  {acct(100, -32768), -1, 0}, {acct(1000), 20, 1},   {acct(1000), 21, 0},
      {acct(1000), -2, 0},     {acct(1000), -32768, 0},
  };
  for (const Case& c : cases) {
    AccountRecord a = empty_account();
    a.number = c.number;
    a.first_transaction = static_cast<std::int16_t>(c.first_transaction);
    EXPECT_EQ(valid_account(a, 20), c.want) << std::hex << c.number << std::dec << " first " << c.first_transaction;
  }
}

// Every other field set here holds an odd value, yet the account is valid: number and first
// transaction alone decide. A first transaction of 0 with a bound of 0 also shows that the bound
// itself is accepted.
TEST(ValidAccount, LooksAtNothingElse) {
  AccountRecord a;
  std::memset(a.name.data(), 0xff, a.name.size());
  a.number = acct(42, 3);
  a.type = -9;
  a.flags = -1;
  a.master_number = acct(-3, -3);
  a.first_transaction = 0;
  a.last_transaction = -77;
  a.next_free = 31000;
  a.next_detail = 400;
  a.prev_detail = -2;
  a.month_balance = -1e300;
  EXPECT_EQ(valid_account(a, 0), 1);
}

// ---------------------------------------------------------------- reconstruct_keys

const std::string heading = "\r\n\r\nReconstructing Account Keys\r\n";

// An invalid slot full of leftovers, so a rewrite shows in every byte.
AccountRecord junk_slot(int seed) {
  AccountRecord a;
  std::memset(a.name.data(), 'J', a.name.size());
  // The seed goes into the type and the free link. Called with the slot number, it makes each
  // slot's old link point at itself, which the rebuild must replace.
  a.type = static_cast<std::int16_t>(seed);
  a.flags = 3;
  a.master_number = acct(7, 7);
  a.first_transaction = 9;
  a.last_transaction = 9;
  a.next_free = static_cast<std::int16_t>(seed);
  a.month_balance = 1.25;
  a.ytd_balance = -2.5;
  a.reserved_68.fill(0x5a);
  a.next_detail = 4;
  a.prev_detail = 5;
  a.reserved_80.fill(0xa5);
  return a;
}

// The image expected of a slot the rebuild has cleared: an empty account in which only the free
// link varies. -1 ends the list.
AccountRecord cleared(int next_free) {
  AccountRecord a = empty_account();
  a.next_free = static_cast<std::int16_t>(next_free);
  return a;
}

// Puts a wrong value in the count, the free-list head and both indexes, so that anything the
// rebuild fails to reset shows up. The count matters most, because the inserts search as far as it
// says.
void scribble_indexes(ControlRecord& control) {
  control.account_count = 123;
  control.free_account = 77;
  for (int k = 0; k < 300; ++k) {
    control.number_index[k] = {acct(k + 5), static_cast<std::int16_t>(k)};
    control.name_index[k] = static_cast<std::int16_t>(299 - k);
  }
}

TEST(ReconstructKeys, EmptyFileBecomesOneFreeList) {
  Ledger books;
  // Nothing here is valid, so the free list must run through the whole file. A slot is first
  // written with the link -1 and rewritten when the next invalid slot is found; slot 0 thus ends
  // up pointing to 1, and slot 299 keeps -1.
  for (int i = 0; i < 300; ++i) books.accounts[i] = junk_slot(i);
  scribble_indexes(books.control);
  MemoryRun mr(books);
  reconstruct_keys(mr.run());

  const ControlRecord& control = mr.store().control;
  EXPECT_EQ(control.account_count, 0);
  EXPECT_EQ(control.free_account, 0);
  for (int k = 0; k < 300; ++k) {
    EXPECT_EQ(control.number_index[k].number, 0) << k;
    EXPECT_EQ(control.number_index[k].record, 0) << k;
    EXPECT_EQ(control.name_index[k], 0) << k;
  }
  for (int i = 0; i < 300; ++i) EXPECT_EQ(to_bytes(mr.account(i)), to_bytes(cleared(i == 299 ? -1 : i + 1))) << i;
  EXPECT_EQ(to_bytes(mr.control_on_disk()), to_bytes(control));
  // One dot is printed for each slot examined, whether it is kept or cleared, so the count of dots
  // does not depend on the books.
  EXPECT_EQ(mr.screen(), heading + std::string(300, '.'));
  EXPECT_EQ(mr.report(), "");
  EXPECT_EQ(mr.run().report.printed, 0);
}

// Equal widths, so no name is a prefix of another.
std::string name_of(int k) {
  char text[16];
  std::snprintf(text, sizeof text, "Name %03d", k);
  return text;
}

TEST(ReconstructKeys, AllValidWritesNoAccount) {
  Ledger books;
  // 37 and 300 share no factor, so (i * 37) % 300 gives each name once in scattered order: slot 1
  // gets "Name 037" and slot 9 gets "Name 033". The name index is thus built from unsorted input.
  for (int i = 0; i < 300; ++i) {
    // Numbers fall as the slots rise, so every insert shifts the index.
    AccountRecord& a = books.add_account(i, acct(9000 - 3 * i, i % 7), name_of((i * 37) % 300));
    a.reserved_80.fill(static_cast<std::uint8_t>(i));
    if (i % 5 == 0) a.flags = 1;
  }
  scribble_indexes(books.control);
  MemoryRun mr(books);
  ByteImage accounts_before = mr.store().bytes(Stream::accounts);
  mr.store().refuse_writes_from(Stream::accounts, 0);  // any account write ends the run
  reconstruct_keys(mr.run());

  const ControlRecord& control = mr.store().control;
  EXPECT_EQ(control.free_account, -1);
  EXPECT_EQ(control.account_count, 300);
  EXPECT_EQ(mr.store().bytes(Stream::accounts), accounts_before);
  for (int k = 0; k < 300; ++k) {
    // The numbers fall from 9000 in slot 0 to 8103 in slot 299, so the highest slot comes first in
    // the index.
    EXPECT_EQ(control.number_index[k].record, 299 - k) << k;
    EXPECT_EQ(control.number_index[k].number, books.accounts[299 - k].number) << k;
  }
  std::vector<bool> listed(300, false);
  for (int k = 0; k < 300; ++k) {
    int slot = control.name_index[k];
    // Asserted because the slot is used as a subscript just below. Together with the `listed`
    // marks it proves that each slot appears exactly once.
    ASSERT_TRUE(slot >= 0 && slot < 300 && !listed[slot]) << k;
    listed[slot] = true;
    if (k > 0) {
      std::string prev(reinterpret_cast<const char*>(books.accounts[control.name_index[k - 1]].name.data()));
      std::string here(reinterpret_cast<const char*>(books.accounts[slot].name.data()));
      // The limit 0 compares whole names, so this checks the true order of neighbours and not just
      // a common prefix.
      EXPECT_LE(name_compare(prev.c_str(), here.c_str(), 0), 0) << k;
    }
  }
  EXPECT_EQ(to_bytes(mr.control_on_disk()), to_bytes(control));
  EXPECT_EQ(mr.screen(), heading + std::string(300, '.'));
}

// The fixture builder works out the keys on its own; the rebuild must make
// the same of books it calls sound, also where names match only as far as
// one of them goes, are equal, or belong to masters.
TEST(ReconstructKeys, RebuildsTheKeysTheBuilderMadeOfSoundBooks) {
  const struct {
    const char* what;
    std::vector<std::pair<const char*, bool>> accounts;  // name, master
  } cases[] = {
      // Put in last, "CASH" matches the middle one of the five it begins.
      {"names that start alike",
       {{"CASH", false}, {"CASH 5", false}, {"cash 4", false}, {"CASH 3", false}, {"CASH 2", false}, {"CASH 1", false}}},
      {"equal and empty names", {{"CASH", false}, {"", false}, {"CASH", false}, {"", false}}},
      {"equal names among masters",
       {{"SALES", true}, {"SALES", false}, {"SALES", true}, {"SALES EAST", false}, {"SALES", false}, {"S", true}}},
      {"bytes above ASCII and names without a NUL",
       {{"\xe9T\xc9", false}, {"ETE", true}, {"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", false}, {"zz", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ledger books;
    for (std::size_t i = 0; i < c.accounts.size(); ++i) {
      // The first listed takes the highest slot, so the keys are built from
    // the last listed up, while the numbers rise down the list.
      const int slot = static_cast<int>(3 * (c.accounts.size() - i));
      // Numbers rise while slots fall, so the number index comes out in the reverse of the order
      // in which the rebuild meets the accounts.
      const std::int32_t number = acct(1000 + static_cast<int>(i));
      if (c.accounts[i].second)
        books.add_master(slot, number, c.accounts[i].first);
      else
        books.add_account(slot, number, c.accounts[i].first);
    }
    // Works out the expected control record, so it has to follow the last account added. The
    // comparison below takes in the count, the free-list head and both indexes at once.
    books.make_sound();
    MemoryRun mr(books);
    reconstruct_keys(mr.run());
    EXPECT_EQ(to_bytes(mr.store().control), to_bytes(books.control));
  }
}

TEST(ReconstructKeys, ClearsInvalidSlotsAndLeavesValidOnesAlone) {
  Ledger books;
  for (int i = 0; i < 300; ++i) books.add_account(i, acct(100 + i), "Acct");
  // A valid record whose other links are all wrong stays as it is.
  AccountRecord& odd = books.accounts[10];
  odd.next_free = 3;
  odd.next_detail = 10;
  odd.prev_detail = 250;
  odd.last_transaction = 4;
  odd.first_transaction = 2;
  odd.reserved_68.fill(0x11);
  // One slot for each way to fail: number 0, main number too high, sub number too high, first
  // transaction below -1, and negative main number. Slots 50 and 51 are neighbours, and 299 is the
  // last slot, where the free list has to end.
  const int invalid[] = {3, 50, 51, 120, 299};
  books.accounts[3].number = 0;
  books.accounts[50].number = acct(10000);
  books.accounts[51].number = acct(50, 100);
  books.accounts[120].first_transaction = -2;
  books.accounts[299].number = acct(-1);
  for (int slot : invalid) books.accounts[slot].reserved_80.fill(0x77);
  // Slot 10 begins its journal at 2, so the bound must be at least 2 for it to be kept. Slot 120,
  // at -2, fails under any bound.
  books.control.transaction_count = 2;
  MemoryRun mr(books);
  reconstruct_keys(mr.run());

  const ControlRecord& control = mr.store().control;
  EXPECT_EQ(control.account_count, 295);
  EXPECT_EQ(control.free_account, 3);
  // The free links expected in the cleared slots, in the order of `invalid`: 3 points to 50, 50 to
  // 51, 51 to 120, 120 to 299, and 299 ends the list.
  const int next[] = {50, 51, 120, 299, -1};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(to_bytes(mr.account(invalid[k])), to_bytes(cleared(next[k]))) << invalid[k];
  for (int i = 0; i < 300; ++i) {
    bool is_invalid = std::find(std::begin(invalid), std::end(invalid), i) != std::end(invalid);
    if (!is_invalid) {
      EXPECT_EQ(to_bytes(mr.account(i)), to_bytes(books.accounts[i])) << i;
    }
  }
  // Equal names are all indexed; the indexes hold exactly the valid slots.
  std::vector<int> by_name(control.name_index.begin(), control.name_index.begin() + 295);
  // The names are all equal, so their order in the index is not fixed by the test; sorting leaves
  // only the question of which slots are present.
  std::sort(by_name.begin(), by_name.end());
  // Not sorted before the comparison: the numbers rise with the slots here, so the index must
  // already list the records in ascending order.
  std::vector<int> by_number;
  for (int k = 0; k < 295; ++k) by_number.push_back(control.number_index[k].record);
  std::vector<int> valid;
  for (int i = 0; i < 300; ++i)
    if (std::find(std::begin(invalid), std::end(invalid), i) == std::end(invalid)) valid.push_back(i);
  EXPECT_EQ(by_name, valid);
  EXPECT_EQ(by_number, valid);
  EXPECT_EQ(control.number_index[295].number, 0);
  EXPECT_EQ(control.name_index[295], 0);
  EXPECT_EQ(to_bytes(mr.control_on_disk()), to_bytes(control));
  EXPECT_EQ(mr.report(), "");
}

TEST(ReconstructKeys, JournalBoundIsTheLargerOfCountAndFile) {
  // The bound is the larger of the stored count and the whole 80-byte records in the file. With a
  // count of 2 and 5 * 80 + 79 = 479 bytes there are 5 whole records, so 5 is kept and 6 is
  // cleared. A negative count loses to the file, which gives at least 0.
  struct Case {
    int stored_count, file_records, extra_bytes, first_transaction;
    bool kept;
  } cases[] = {
      {5, 5, 0, 5, true},    {5, 5, 0, 6, false},   // a sound count: the bound itself passes
      {0, 5, 0, 5, true},    {0, 5, 0, 6, false},   // a count of 0 must not clear sound accounts
      {-4, 5, 0, 3, true},   {-4, 0, 0, 0, true},   {-4, 0, 0, 1, false},
      {2, 5, 79, 5, true},   {2, 5, 79, 6, false},  // a cut-off last record does not count
      {10, 5, 0, 10, true},  {10, 5, 0, 11, false}, // a count above the file still bounds
  };
  for (const Case& c : cases) {
    Ledger books;
    books.add_account(4, acct(1000), "Bank").first_transaction = static_cast<std::int16_t>(c.first_transaction);
    books.control.transaction_count = static_cast<std::int16_t>(c.stored_count);
    MemoryRun mr(books);
    mr.replace_file(Stream::transactions,
                    std::vector<std::uint8_t>(static_cast<std::size_t>(c.file_records * 80 + c.extra_bytes), 0));
    reconstruct_keys(mr.run());
    std::string label = "count " + std::to_string(c.stored_count) + " file " + std::to_string(c.file_records) +
                        " first " + std::to_string(c.first_transaction);
    EXPECT_EQ(mr.store().control.account_count, c.kept ? 1 : 0) << label;
    EXPECT_EQ(mr.account(4).number, c.kept ? acct(1000) : 0) << label;
    // The count is only read to form the bound; the rebuild must hand it on unchanged, even when
    // it is negative or disagrees with the file.
    EXPECT_EQ(mr.store().control.transaction_count, c.stored_count) << label;
  }
}

// Slot 0 is entered first; slot 1 then meets its own number in the index, and the run ends inside
// `number_index_insert`. The control record is written only after the last slot, so the half-built
// keys are not saved.
TEST(ReconstructKeys, DuplicateNumberEndsTheRunWithLostKey) {
  Ledger books;
  books.add_account(0, acct(1000), "Bank");
  books.add_account(1, acct(1000), "Other bank");
  MemoryRun mr(books);
  expect_lost_key(run_end_of([&] { reconstruct_keys(mr.run()); }));
}

// Unlike a repeated number, a repeated name does not end the run, whether it differs by case or
// belongs to a master. Only presence is checked, so the slots are sorted first.
TEST(ReconstructKeys, EqualNamesAreBothIndexed) {
  Ledger books;
  books.add_account(0, acct(1000), "Cash");
  books.add_account(1, acct(1001), "CASH");
  books.add_master(2, acct(1002), "cash");
  MemoryRun mr(books);
  reconstruct_keys(mr.run());
  const ControlRecord& control = mr.store().control;
  ASSERT_EQ(control.account_count, 3);
  std::vector<int> names(control.name_index.begin(), control.name_index.begin() + 3);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<int>{0, 1, 2}));
}

// ---------------------------------------------------------------- account lookup

// The walks' lookup answers as `find_account` does, record for record, on
// indexes it tables (ascending, numbers that share slots, negative words) and
// on those it must leave to the search (out of order, a number twice).
TEST(AccountLookup, AnswersAsFindAccount) {
  std::vector<std::pair<std::int32_t, int>> full;
  // 7 and 300 share no factor, so (k * 7) % 300 gives each record once and a wrong entry cannot
  // yield the right record by chance.
  for (int k = 0; k < 300; ++k) full.push_back({acct(1024 * k + 7), (k * 7) % 300});
  // With the numbers out of order, a search that relies on order can miss one that is present, and
  // the lookup must miss it too. Where 2 is held twice, the search's own probes settle whether
  // record 2 or 3 answers, and the lookup must agree.
  const std::vector<std::vector<std::pair<std::int32_t, int>>> indexes = {
      {},
      full,
      {{acct(-5), 9}, {acct(1000, 5), 3}, {acct(1000, -1), 4}, {acct(1001), 8}},
      {{acct(5), 1}, {acct(3), 2}, {acct(1), 3}},
      {{acct(1), 1}, {acct(2), 2}, {acct(2), 3}, {acct(4), 4}},
  };
  std::vector<std::int32_t> keys = {0, acct(-5), acct(1000, -1), acct(1000, 6), acct(1), acct(2), acct(3), acct(5)};
  for (int k = 0; k < 300; ++k) keys.push_back(acct(1024 * k + 7));
  keys.push_back(acct(1024 * 300 + 7));
  for (std::size_t n = 0; n < indexes.size(); ++n) {
    Ledger books;
    MemoryRun mr(books);
    Store& store = mr.store();
    set_index(store, indexes[n]);
    // One lookup serves the whole list of keys while the index stays as it is, so whatever it
    // prepares on first use is also tested on later calls.
    AccountLookup lookup;
    for (std::int32_t key : keys) {
      // Reset before each call to a value no slot has, so a miss that touched the current account,
      // or a hit that failed to set it, would show.
      store.current_account = -7;
      int expected = find_account(store, key);
      std::int16_t expected_record = store.current_account;
      store.current_account = -7;
      EXPECT_EQ(lookup.find(store, key), expected) << "index " << n << " key " << std::hex << key;
      EXPECT_EQ(store.current_account, expected_record) << "index " << n << " key " << std::hex << key;
      // The same look-up without the read: the record, or nothing touched.
      std::int16_t record = -9;
      EXPECT_EQ(lookup.find_record(store, key, record), expected) << "index " << n << " key " << std::hex << key;
      EXPECT_EQ(record, expected == 1 ? expected_record : -9) << "index " << n << " key " << std::hex << key;
    }
  }
}

}  // namespace
}  // namespace keldrune::testing
