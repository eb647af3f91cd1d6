// The account keys every pass uses: the number index's binary search and
// insert, `find_account`, and the name index's case-folded search with its
// placement rules for matching master accounts. Every read goes through the
// record store, and every loop is bounded by the 300 index entries.
#include "passes/account_index.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "ledger/store.h"
#include "passes/account_ends.h"
#include "support/flags.h"

namespace keldrune {
namespace {

// A name as a NUL-terminated string: a 34-byte name with no NUL fills its field.
struct NameText {
  explicit NameText(const Bytes<34>& field) {
    std::memcpy(text, field.data(), field.size());
    text[field.size()] = '\0';
  }
  char text[35];
};

int fold(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

}  // namespace

std::int16_t number_index_find(const Store& store, std::int32_t key, int& found) {
  const ControlRecord& control = store.control;
  int lo = 0;
  int hi = std::min<int>(control.account_count, account_slots) - 1;
  int mid = 0;
  found = 0;
  while (lo <= hi && found == 0) {
    mid = (lo + hi) / 2;
    std::int32_t number = control.number_index[static_cast<std::size_t>(mid)].number;
    if (number < key)
      lo = mid + 1;
    else if (number > key)
      hi = mid - 1;
    else
      found = 1;
  }
  return static_cast<std::int16_t>(found == 1 ? mid : lo);
}

void number_index_insert(Store& store, std::int32_t number, std::int16_t record) {
  int found = 0;
  int pos = number_index_find(store, number, found);
  if (found == 1)
    end_on_duplicate_number(store, number, store.control.number_index[static_cast<std::size_t>(pos)].record, record);
  auto& index = store.control.number_index;
  // The index holds one entry per slot; the rebuild never inserts more.
  int last = std::min<int>(store.control.account_count, account_slots - 1);
  for (int i = last; i > pos; --i) index[static_cast<std::size_t>(i)] = index[static_cast<std::size_t>(i - 1)];
  index[static_cast<std::size_t>(pos)] = {number, record};
}

int find_account(Store& store, std::int32_t number) {
  int found = 0;
  int pos = number_index_find(store, number, found);
  if (found == 0) return 0;
  store.read_account(store.control.number_index[static_cast<std::size_t>(pos)].record, store.account);
  return 1;
}

void AccountLookup::build(const Store& store) {
  built_ = true;
  const ControlRecord& control = store.control;
  int count = std::min<int>(control.account_count, account_slots);
  for (int i = 1; i < count; ++i)
    if (control.number_index[static_cast<std::size_t>(i - 1)].number >=
        control.number_index[static_cast<std::size_t>(i)].number)
      return;
  std::fill(std::begin(table_), std::end(table_), Slot{0, 0, false});
  for (int i = 0; i < count; ++i) {
    const NumberIndexEntry& e = control.number_index[static_cast<std::size_t>(i)];
    std::size_t s = home(e.number);
    while (table_[s].used) s = (s + 1) & (slots - 1);
    table_[s] = {e.number, e.record, true};
  }
  tabled_ = true;
}

int AccountLookup::find_untabled(const Store& store, std::int32_t number, std::int16_t& record) {
  if (!built_) build(store);
  if (tabled_) return find_in_table(number, record);
  return search(store, number, record);
}

int AccountLookup::search(const Store& store, std::int32_t number, std::int16_t& record) {
  int found = 0;
  int pos = number_index_find(store, number, found);
  if (found == 0) return 0;
  record = store.control.number_index[static_cast<std::size_t>(pos)].record;
  return 1;
}

int AccountLookup::find(Store& store, std::int32_t number) {
  std::int16_t record = 0;
  if (find_record(store, number, record) == 0) return 0;
  store.read_account(record, store.account);
  return 1;
}

std::int16_t name_compare(const char* a, const char* b, std::int16_t n) {
  for (int i = 0;; ++i) {
    int x = fold(static_cast<signed char>(a[i]));
    int y = fold(static_cast<signed char>(b[i]));
    if (i == n - 1 || x != y) return static_cast<std::int16_t>(x - y);
    if (a[i] == '\0') return 0;
  }
}

std::int16_t name_compare_field(const char* key, const std::uint8_t* field, std::int16_t length) {
  const auto* b = reinterpret_cast<const char*>(field);
  if (length <= 1) return name_compare(key, b, length);
  // Below length - 1 a byte alike in both ends nothing: the key holds no NUL
  // there. Both hold `length` bytes at least.
  int last = length - 1;
  int i = 0;
  while (i + 8 <= last) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, key + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
    i += 8;
  }
  while (i < last && key[i] == b[i]) ++i;
  return name_compare(key + i, b + i, static_cast<std::int16_t>(length - i));
}

std::int16_t name_index_find(Store& store, const char* key, int& found) {
  const ControlRecord& control = store.control;
  int count = std::min<int>(control.account_count, account_slots);
  auto length = static_cast<std::int16_t>(strnlen(key, 34));
  // Each probe looks at the account where it stands, and leaves
  // `current_account` as a read of it would.
  const AccountRecord* b = nullptr;
  int lo = 0;
  int hi = count - 1;
  int p = 0;
  int c = 0;
  found = 0;
  auto look = [&](int position) {
    std::int16_t record = control.name_index[static_cast<std::size_t>(position)];
    b = &store.account_at(record);
    store.current_account = record;
  };
  // The comparison stops at the key's length (34 at most) or where the names
  // differ, so it never needs the terminator a full field lacks.
  auto read_entry = [&](int position) {
    look(position);
    return name_compare_field(key, b->name.data(), length);
  };
  while (lo <= hi && found == 0) {
    p = (lo + hi) / 2;
    c = read_entry(p);
    if (c > 0)
      lo = p + 1;
    else if (c < 0)
      hi = p - 1;
    else
      found = 1;
  }
  if (found == 0) return static_cast<std::int16_t>(lo);

  // Among matching names a new account goes before a run of masters.
  while (p > 0 && c == 0 && is_master(*b)) {
    --p;
    c = read_entry(p);
  }
  if (c != 0) ++p;  // b keeps the non-matching account before p
  while (p < count - 1 && is_master(*b)) {
    ++p;
    look(p);
  }
  return static_cast<std::int16_t>(p);
}

void name_index_insert(Store& store, std::int16_t record) {
  int found = 0;
  NameText key(store.account.name);
  int pos = name_index_find(store, key.text, found);
  auto& index = store.control.name_index;
  int last = std::min<int>(store.control.account_count, account_slots - 1);
  for (int i = last; i > pos; --i) index[static_cast<std::size_t>(i)] = index[static_cast<std::size_t>(i - 1)];
  index[static_cast<std::size_t>(pos)] = record;
}

}  // namespace keldrune
