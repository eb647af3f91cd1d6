// Voucher links and the orphan transaction voucher.
//
// `fix_vouchers` recounts the voucher list (sorting it when it is out of
// order, since it is searched by binary search), empties every voucher's
// chain and re-threads each live transaction onto its voucher's chain in
// ascending record order. A transaction whose voucher cannot be found is
// reported, un-posted and put on `bad_list`. `dovouchers` walks every chain
// with the cross-link set and corrects `next_voucher`. Relies on nothing from
// the account passes. At the end of the run `place_bad_transactions` takes
// each listed transaction off any chain it is still on and threads the list
// onto new vouchers.
#include "passes/dovouch.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "run/run.h"
#include "run/say.h"
#include "support/run_end.h"

namespace keldrune {
namespace {

// A voucher chain of 1000 fails the next run's check as cross-linked, so the
// gathered transactions are spread over vouchers of at most 999.
constexpr int placed_per_voucher = 999;

void write_transaction_or_die(Store& store, int n, const TransactionRecord& t) {
  if (store.write_transaction(n, t) == 0) fatal_error(Message::fix_vouchers_write_transaction);
}

void write_voucher_or_die(Store& store, int n, const VoucherRecord& v) {
  if (store.write_voucher(n, v) == 0) fatal_error(Message::fix_vouchers_write_voucher);
}

// The places of the voucher list by number, made once the list is written.
// Only a strictly ascending list read without a fault or a hook is tabled:
// there each number stands at one place, the one the binary search finds,
// and the search would read nothing but the record it lands on. A number the
// table does not hold is left to the search, which also leaves the shared
// buffer as it always does.
class VoucherPlaces {
 public:
  VoucherPlaces(const Store& store, const std::vector<VoucherRecord>& list) {
    if (store.read_hook || store.unreadable_from(Stream::vouchers) >= 0 || list.empty() ||
        static_cast<std::size_t>(store.control.voucher_count) != list.size())
      return;
    for (std::size_t i = 1; i < list.size(); ++i)
      if (list[i - 1].number >= list[i].number) return;
    std::size_t size = std::bit_ceil(2 * list.size());
    mask_ = size - 1;
    shift_ = 32 - std::countr_zero(size);
    place_.assign(size, -1);
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::size_t s = home(list[i].number);
      while (place_[s] != -1) s = (s + 1) & mask_;
      place_[s] = static_cast<std::int16_t>(i);
    }
    numbers_ = &list;
  }

  // The place of `number`, or -1 when the search must decide.
  int find(std::int32_t number) const {
    if (numbers_ == nullptr) return -1;
    for (std::size_t s = home(number);; s = (s + 1) & mask_) {
      std::int16_t at = place_[s];
      if (at == -1) return -1;
      if ((*numbers_)[static_cast<std::size_t>(at)].number == number) return at;
    }
  }

 private:
  std::size_t home(std::int32_t number) const {
    return static_cast<std::size_t>((static_cast<std::uint32_t>(number) * 2654435761u) >> shift_) & mask_;
  }
  const std::vector<VoucherRecord>* numbers_ = nullptr;
  std::vector<std::int16_t> place_;
  std::size_t mask_ = 0;
  int shift_ = 0;
};

}  // namespace

int find_voucher(Run& run, std::int32_t number) {
  Store& store = run.store;
  // The shared buffer is left holding the last record probed, as a search
  // reading each probe into it would leave it.
  return store.search_vouchers(store.control.voucher_count, number, store.voucher);
}

void fix_vouchers(Run& run) {
  Store& store = run.store;
  ControlRecord& control = store.control;

  run.console.put_line("\n\nUn-linking vouchers");
  control.voucher_count = 0;
  std::vector<VoucherRecord> list;
  for (int i = 0; store.read_record(i, store.voucher) == 1; ++i) {
    run.console.dot();
    if (store.voucher.number == 0) break;
    list.push_back(store.voucher);
  }
  // The list is searched by binary search: one swapped pair would orphan
  // transactions of vouchers that exist, and more on every run.
  auto by_number = [](const VoucherRecord& a, const VoucherRecord& b) { return a.number < b.number; };
  if (!std::is_sorted(list.begin(), list.end(), by_number)) {
    say(run, Message::voucher_list_sorted);
    std::stable_sort(list.begin(), list.end(), by_number);
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    VoucherRecord v = list[i];
    v.first_transaction = -1;
    v.last_transaction = -1;
    if (store.write_record(static_cast<int>(i), v) == 0) fatal_error(Message::fix_vouchers_write_record);
    ++control.voucher_count;
  }
  store.write_control_header();

  run.console.put_line("\n\nRe-linking vouchers with transactions");
  TransactionRecord tail;
  const VoucherPlaces places(store, list);
  for (int i = 0; store.read_record(i, store.transaction) == 1; ++i) {
    run.console.dot();
    TransactionRecord& t = store.transaction;
    if (t.voucher_number == 0) continue;
    t.prev_in_voucher = -1;
    t.next_in_voucher = -1;
    write_transaction_or_die(store, i, t);

    // No voucher number or count changes in this loop.
    int m = places.find(t.voucher_number);
    if (m != -1)
      store.voucher = store.voucher_at(m);
    else
      m = find_voucher(run, t.voucher_number);
    if (m == -1) {
      say(run, Message::voucher_missing, {std::to_string(t.voucher_number)});
      say(run, Message::transaction_orphaned, {std::to_string(i)});
      t.flags = 0;
      write_transaction_or_die(store, i, t);
      run.bad_list.append(static_cast<std::int16_t>(i));
      continue;
    }
    VoucherRecord& v = store.voucher;
    if (v.first_transaction == -1) {
      v.first_transaction = static_cast<std::int16_t>(i);
    } else {
      store.read_transaction(v.last_transaction, tail);
      tail.next_in_voucher = static_cast<std::int16_t>(i);
      write_transaction_or_die(store, v.last_transaction, tail);
      t.prev_in_voucher = v.last_transaction;
    }
    write_transaction_or_die(store, i, t);
    v.last_transaction = static_cast<std::int16_t>(i);
    write_voucher_or_die(store, m, v);
  }
}

int dovouchers(Run& run) {
  Store& store = run.store;
  ControlRecord& control = store.control;
  std::int32_t highest = 0;

  run.console.put_line("\n\nChecking Voucher Links");
  for (int i = 0; store.read_record(i, store.voucher) == 1; ++i) {
    run.console.dot();
    const VoucherRecord& v = store.voucher;
    if (v.number == 0) break;
    if (v.number > highest) highest = v.number;
    run.seen.clear();
    for (int t = v.first_transaction; t != -1; t = store.transaction.next_in_voucher) {
      store.read_transaction(t, store.transaction);
      if (run.seen.seen_add(static_cast<std::int16_t>(t)) == 1) {
        say(run, Message::voucher_cross_linked, {std::to_string(v.number)});
        return 0;
      }
      if (store.transaction.voucher_number != v.number) {
        say(run, Message::voucher_links_bad);
        return 0;
      }
    }
  }

  std::int32_t next;
  if (highest == 0) {
    // A new voucher numbered 0 would look like an empty record.
    if (control.next_voucher >= 1) return 1;
    next = 1;
  } else {
    if (static_cast<std::int32_t>(static_cast<std::uint32_t>(control.next_voucher) - 1u) == highest) return 1;
    next = static_cast<std::int32_t>(static_cast<std::uint32_t>(highest) + 1u);
  }
  say(run, Message::next_voucher_inconsistent, {std::to_string(control.next_voucher)});
  say(run, Message::next_voucher_will_be, {std::to_string(next)});
  control.next_voucher = next;
  return 1;
}

void place_bad_transactions(Run& run) {
  Store& store = run.store;
  ControlRecord& control = store.control;
  const BadList& list = run.bad_list;
  if (list.count() <= 0) return;

  // Take each listed transaction off the chain it is still on, so that no old
  // voucher points into the new one; only links that point at it change.
  TransactionRecord other;
  for (int k = 0; k < list.count(); ++k) {
    int t = list[k];
    store.read_transaction(t, store.transaction);
    int prev = store.transaction.prev_in_voucher;
    int next = store.transaction.next_in_voucher;
    if (prev != -1) {
      store.read_transaction(prev, other);
      if (other.next_in_voucher == t) {
        other.next_in_voucher = static_cast<std::int16_t>(next);
        write_transaction_or_die(store, prev, other);
      }
    }
    if (next != -1) {
      store.read_transaction(next, other);
      if (other.prev_in_voucher == t) {
        other.prev_in_voucher = static_cast<std::int16_t>(prev);
        write_transaction_or_die(store, next, other);
      }
    }
    int m = find_voucher(run, store.transaction.voucher_number);
    if (m != -1) {
      bool changed = false;
      if (store.voucher.first_transaction == t) {
        store.voucher.first_transaction = static_cast<std::int16_t>(next);
        changed = true;
      }
      if (store.voucher.last_transaction == t) {
        store.voucher.last_transaction = static_cast<std::int16_t>(prev);
        changed = true;
      }
      if (changed) write_voucher_or_die(store, m, store.voucher);
    }
  }

  for (int start = 0; start < list.count(); start += placed_per_voucher) {
    int end = std::min(start + placed_per_voucher, list.count());
    say(run, Message::placing_bad_transactions, {std::to_string(control.next_voucher)});
    VoucherRecord& v = store.voucher;
    v = VoucherRecord{};
    v.number = control.next_voucher;
    control.next_voucher = static_cast<std::int32_t>(static_cast<std::uint32_t>(control.next_voucher) + 1u);
    v.first_transaction = list[start];
    v.last_transaction = list[end - 1];
    write_voucher_or_die(store, control.voucher_count, v);
    ++control.voucher_count;
    std::int32_t number = v.number;

    for (int k = start; k < end; ++k) {
      TransactionRecord& t = store.transaction;
      store.read_transaction(list[k], t);
      t.voucher_number = number;
      t.flags = 0;
      t.prev_in_voucher = k == start ? -1 : list[k - 1];
      t.next_in_voucher = k == end - 1 ? -1 : list[k + 1];
      write_transaction_or_die(store, list[k], t);
    }
  }
  // An empty record marks the end of the voucher list in the file.
  store.voucher = VoucherRecord{};
  write_voucher_or_die(store, control.voucher_count, store.voucher);
  control.status = voucher_added_status;
  store.write_control_header();
}

}  // namespace keldrune
