// Account key reconstruction: the first repair of every run.
//
// Throws away the keys held in the control record and rebuilds them from the
// accounts file alone: every slot that passes `valid_account` is entered into
// both indexes; every other slot is cleared to an empty account and threaded
// onto a new free-account list in ascending slot order. Relies on nothing but
// the control record as read at start. Every later pass visits accounts
// through `number_index` and finds them with `find_account`; the links of
// valid accounts are left for the master-detail and journal repairs.
// Nothing is reported: invalid slots are cleared silently.
#include "passes/doaccts.h"

#include <algorithm>
#include <cstring>

#include "passes/account_ends.h"
#include "run/run.h"
#include "support/flags.h"
#include "support/run_end.h"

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

std::int16_t name_compare(const char* a, const char* b, std::int16_t n) {
  for (int i = 0;; ++i) {
    int x = fold(static_cast<signed char>(a[i]));
    int y = fold(static_cast<signed char>(b[i]));
    if (i == n - 1 || x != y) return static_cast<std::int16_t>(x - y);
    if (a[i] == '\0') return 0;
  }
}

std::int16_t name_index_find(Store& store, const char* key, int& found) {
  const ControlRecord& control = store.control;
  int count = std::min<int>(control.account_count, account_slots);
  auto length = static_cast<std::int16_t>(strnlen(key, 34));
  AccountRecord b;
  int lo = 0;
  int hi = count - 1;
  int p = 0;
  int c = 0;
  found = 0;
  auto read_entry = [&](int position) {
    store.read_account(control.name_index[static_cast<std::size_t>(position)], b);
    return name_compare(key, NameText(b.name).text, length);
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
  while (p > 0 && c == 0 && is_master(b)) {
    --p;
    c = read_entry(p);
  }
  if (c != 0) ++p;  // b keeps the non-matching account before p
  while (p < count - 1 && is_master(b)) {
    ++p;
    store.read_account(control.name_index[static_cast<std::size_t>(p)], b);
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

int valid_account(const AccountRecord& account, std::int64_t first_transaction_bound) {
  if (account.number == 0) return 0;
  std::int16_t main = main_number(account.number);
  if (main < 0 || main > 9999) return 0;
  std::int16_t sub = sub_number(account.number);
  if (sub < 0 || sub > 99) return 0;
  if (account.first_transaction < -1 || account.first_transaction > first_transaction_bound) return 0;
  return 1;
}

void reconstruct_keys(Run& run) {
  Store& store = run.store;
  ControlRecord& control = store.control;
  control.free_account = -1;
  control.account_count = 0;
  control.number_index.fill({});
  control.name_index.fill(0);
  run.console.put_line("\n\nReconstructing Account Keys");

  // A corrupt stored count must not clear sound accounts: the bound is the
  // larger of the count and the records the file really holds.
  std::int64_t bound = std::max<std::int64_t>(control.transaction_count,
                                              store.whole_records(Stream::transactions, transaction_record_size));
  int previous_free = -1;
  for (int i = 0; i < account_slots; ++i) {
    run.console.dot();
    store.read_account(i, store.account);
    if (valid_account(store.account, bound) == 1) {
      number_index_insert(store, store.account.number, static_cast<std::int16_t>(i));
      name_index_insert(store, static_cast<std::int16_t>(i));
      ++control.account_count;
      continue;
    }
    store.account = AccountRecord{};
    store.account.first_transaction = -1;
    store.account.last_transaction = -1;
    store.account.next_free = -1;
    store.account.next_detail = -1;
    store.account.prev_detail = -1;
    if (control.free_account == -1) {
      control.free_account = static_cast<std::int16_t>(i);
    } else {
      AccountRecord previous;
      store.read_account(previous_free, previous);
      previous.next_free = static_cast<std::int16_t>(i);
      store.write_account(previous_free, previous);
    }
    previous_free = i;
    store.write_account(i, store.account);
  }
  store.write_control();
}

}  // namespace keldrune
