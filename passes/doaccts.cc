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

#include "passes/account_index.h"
#include "run/run.h"
#include "support/flags.h"
#include "support/run_end.h"

namespace keldrune {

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
