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
//
// Books whose reads nothing watches are relinked in place: each record is
// looked at where it stands and written only where it changes, so sound
// books are not written at all; the record-by-record relink takes over
// wherever a write would be refused, and serves watched reads.
#include "passes/dovouch.h"

#include <algorithm>
#include <array>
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

// Sorts the numbers in ascending signed order, in three passes of 11 bits
// each from the lowest, with the sign bit turned so that the negatives come
// first. Each pass keeps the order the one before left among numbers alike
// in its bits, so the last leaves them sorted; a pass in which all numbers
// are alike moves nothing. A few numbers are sorted as they stand.
void sort_numbers(std::vector<std::int32_t>& numbers) {
  if (numbers.size() < 64) {
    std::sort(numbers.begin(), numbers.end());
    return;
  }
  // Numbers close together, as vouchers numbered one after another are, are
  // counted in one pass over their span instead.
  const auto [least_at, most_at] = std::minmax_element(numbers.begin(), numbers.end());
  const std::int64_t least = *least_at;
  const auto span = static_cast<std::size_t>(static_cast<std::int64_t>(*most_at) - least);
  if (span < 4 * numbers.size()) {
    std::vector<std::uint32_t> count(span + 1);
    for (std::int32_t n : numbers) ++count[static_cast<std::size_t>(n - least)];
    std::size_t k = 0;
    for (std::size_t d = 0; d <= span; ++d)
      for (std::uint32_t c = count[d]; c > 0; --c) numbers[k++] = static_cast<std::int32_t>(least + static_cast<std::int64_t>(d));
    return;
  }
  constexpr std::uint32_t sign = 0x80000000u;
  constexpr std::uint32_t digit = 0x7FFu;
  std::vector<std::uint32_t> keys(numbers.size());
  std::vector<std::uint32_t> spare(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) keys[i] = static_cast<std::uint32_t>(numbers[i]) ^ sign;
  for (int shift : {0, 11, 22}) {
    std::array<std::uint32_t, digit + 1> start{};
    for (std::uint32_t k : keys) ++start[(k >> shift) & digit];
    if (start[(keys[0] >> shift) & digit] == keys.size()) continue;
    std::uint32_t total = 0;
    for (std::uint32_t& s : start) {
      std::uint32_t here = s;
      s = total;
      total += here;
    }
    for (std::uint32_t k : keys) spare[start[(k >> shift) & digit]++] = k;
    keys.swap(spare);
  }
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<std::int32_t>(keys[i] ^ sign);
}

// Binary search of the list's numbers, probing as the search of the voucher
// records does: the place found or -1, and in `probed` the last place looked
// at (-1 when none was).
int search_numbers(const std::vector<std::int32_t>& numbers, std::int32_t number, int& probed) {
  int lo = 0;
  int hi = static_cast<int>(numbers.size()) - 1;
  probed = -1;
  while (lo <= hi) {
    int m = (lo + hi) / 2;
    probed = m;
    std::int32_t key = numbers[static_cast<std::size_t>(m)];
    if (key < number)
      lo = m + 1;
    else if (key > number)
      hi = m - 1;
    else
      return m;
  }
  return -1;
}

// The places of the voucher list by number, made once the list is written.
// The list is sorted by then, so the binary search finds a number exactly
// when the list holds it: a number held once where it stands, a repeated one
// where the search lands, which is asked of the search once, here. Numbers
// that follow on by one need no table. Only a list read without a fault or a
// hook is tabled: there the search reads nothing but the records it probes.
// Without a table every number is left to the search.
class VoucherPlaces {
 public:
  VoucherPlaces(const Store& store, const std::vector<std::int32_t>& numbers) {
    if (store.read_hook || store.unreadable_from(Stream::vouchers) >= 0 || numbers.empty() ||
        static_cast<std::size_t>(store.control.voucher_count) != numbers.size())
      return;
    bool consecutive = true;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      if (numbers[i - 1] > numbers[i]) return;
      if (static_cast<std::int64_t>(numbers[i]) - numbers[i - 1] != 1) consecutive = false;
    }
    numbers_ = &numbers;
    if (consecutive) {
      front_ = numbers.front();
      count_ = static_cast<std::uint32_t>(numbers.size());
      return;
    }
    hashed_ = true;
    std::size_t size = std::bit_ceil(2 * numbers.size());
    mask_ = size - 1;
    shift_ = 32 - std::countr_zero(size);
    place_.assign(size, -1);
    for (std::size_t i = 0, next; i < numbers.size(); i = next) {
      next = i + 1;
      while (next < numbers.size() && numbers[next] == numbers[i]) ++next;
      int at = static_cast<int>(i);
      int probed;
      if (next - i > 1) at = search_numbers(numbers, numbers[i], probed);
      std::size_t s = home(numbers[i]);
      while (place_[s] != -1) s = (s + 1) & mask_;
      place_[s] = static_cast<std::int16_t>(at);
    }
  }

  // With a table: the place of `number`, or -1 when the list does not hold
  // it. Without one: -1, for the search to decide.
  int find(std::int32_t number) const {
    // Without a table no number is below a count of 0.
    if (!hashed_) {
      std::uint32_t d = static_cast<std::uint32_t>(number) - static_cast<std::uint32_t>(front_);
      return d < count_ ? static_cast<int>(d) : -1;
    }
    for (std::size_t s = home(number);; s = (s + 1) & mask_) {
      std::int16_t at = place_[s];
      if (at == -1) return -1;
      if ((*numbers_)[static_cast<std::size_t>(at)] == number) return at;
    }
  }

 private:
  std::size_t home(std::int32_t number) const {
    return static_cast<std::size_t>((static_cast<std::uint32_t>(number) * 2654435761u) >> shift_) & mask_;
  }
  const std::vector<std::int32_t>* numbers_ = nullptr;
  bool hashed_ = false;  // false when the numbers follow on by one, or without a table
  std::int32_t front_ = 0;
  std::uint32_t count_ = 0;  // of numbers following on from `front_`
  std::vector<std::int16_t> place_;
  std::size_t mask_ = 0;
  int shift_ = 0;
};

// The numbers of the voucher list, with a dot for each record read, the one
// that ends the list too. The shared buffer is left holding the last record
// read, as reading into it would leave it, however the reading ends.
std::vector<std::int32_t> read_voucher_list(Run& run) {
  Store& store = run.store;
  std::vector<std::int32_t> numbers;
  // The list ends at the first empty record, at the latest where the file does.
  numbers.reserve(static_cast<std::size_t>(
      std::min<std::int64_t>(store.whole_records(Stream::vouchers, voucher_record_size), record_number_limit)));
  const VoucherRecord* last = nullptr;
  try {
    for (int i = 0;; ++i) {
      const VoucherRecord* v = store.voucher_record_at(i);
      if (v == nullptr) break;
      last = v;
      run.console.dot();
      if (v->number == 0) break;
      numbers.push_back(v->number);
    }
  } catch (...) {
    if (last != nullptr) store.voucher = *last;
    throw;
  }
  if (last != nullptr) store.voucher = *last;
  return numbers;
}

// The relink record by record, from transaction `from` on, for any books:
// each write made as it comes, each record read into a buffer, each number
// the table does not place searched for among the voucher records.
void relink(Run& run, const VoucherPlaces& places, int from) {
  Store& store = run.store;
  TransactionRecord tail;
  for (int i = from; store.read_record(i, store.transaction) == 1; ++i) {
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

// The same relink for books read without a hook or a device error whose
// voucher list and control header could be written: each record is looked
// at where it stands and written once, and only when its links (an orphan's
// flags) end up other than they were. Sound books are left untouched. The
// chains are kept here and the voucher records written at the end. Wherever
// the relink stops short (a write that would be refused, which ends the run,
// or a finding that ends a look ahead), the books and the shared buffers are
// first made what `relink` leaves there.
class InPlaceRelink {
 public:
  InPlaceRelink(Run& run, const std::vector<std::int32_t>& numbers, const VoucherPlaces& places)
      : run_(run), store_(run.store), numbers_(numbers), places_(places), chains_(numbers.size()) {}

  // The record `relink` is to go on from, or -1 when the relink is done.
  int relink() {
    // Read without a hook or a device error, the records are those of the
    // table, and none is past it. No write here grows the file, so the table
    // stays where it is.
    std::size_t held = 0;
    records_ = store_.transactions_in_place(held);
    const int count = static_cast<int>(held);
    // Held records mean an attached file, whose writes are refused from its limit on.
    const int writable = std::min(count, store_.write_limit(Stream::transactions));
    int i = 0;
    for (; i < count; ++i) {
      const TransactionRecord* t = records_ + i;
      if (t->voucher_number == 0) {
        run_.console.dot();
        continue;
      }
      if (i >= writable) {
        settle_all();
        return i;
      }
      run_.console.dot();
      int m = places_.find(t->voucher_number);
      if (m == -1) {
        int probed;
        m = search_numbers(numbers_, t->voucher_number, probed);
        if (probed != -1) shown_ = probed;
      }
      if (m == -1) {
        orphan(i);
        continue;
      }
      Chain& c = chains_[static_cast<std::size_t>(m)];
      if (c.last == -1)
        c.first = static_cast<std::int16_t>(i);
      else
        settle(c.last, c.before_last, static_cast<std::int16_t>(i));
      c.before_last = c.last;
      c.last = static_cast<std::int16_t>(i);
      shown_ = m;
    }
    settle_all();
    if (i > 0) store_.transaction = records_[i - 1];
    return -1;
  }

 private:
  // A voucher's chain as far as the relink got: its ends, and the link back
  // of its last member, whose link on waits for the next member.
  struct Chain {
    std::int16_t first = -1;
    std::int16_t last = -1;
    std::int16_t before_last = -1;
  };

  VoucherRecord voucher(std::size_t k) const {
    VoucherRecord v;
    v.number = numbers_[k];
    v.first_transaction = chains_[k].first;
    v.last_transaction = chains_[k].last;
    return v;
  }

  // Transaction n with the voucher links `prev` and `next`.
  void settle(int n, std::int16_t prev, std::int16_t next) {
    const TransactionRecord& held = records_[n];
    if (held.prev_in_voucher == prev && held.next_in_voucher == next) return;
    TransactionRecord t = held;
    t.prev_in_voucher = prev;
    t.next_in_voucher = next;
    write_transaction_or_die(store_, n, t);
  }

  // The books as `relink` has them at this point: every chain's last member
  // leading nowhere yet, the voucher records with their chains so far, and
  // the shared voucher buffer holding the voucher looked at last.
  void settle_all() {
    // Taken once: no write here reaches the lists.
    const std::size_t count = numbers_.size();
    const Chain* chains = chains_.data();
    const std::int32_t* numbers = numbers_.data();
    for (std::size_t k = 0; k < count; ++k)
      if (chains[k].last != -1) settle(chains[k].last, chains[k].before_last, -1);
    for (std::size_t k = 0; k < count; ++k) {
      const VoucherRecord& held = store_.voucher_at(static_cast<int>(k));
      if (held.number != numbers[k] || held.first_transaction != chains[k].first ||
          held.last_transaction != chains[k].last)
        write_voucher_or_die(store_, static_cast<int>(k), voucher(k));
    }
    if (shown_ != -1) store_.voucher = voucher(static_cast<std::size_t>(shown_));
  }

  void orphan(int i) {
    settle(i, -1, -1);
    try {
      say(run_, Message::voucher_missing, {std::to_string(records_[i].voucher_number)});
      say(run_, Message::transaction_orphaned, {std::to_string(i)});
    } catch (...) {
      settle_all();
      store_.transaction = records_[i];
      throw;
    }
    if (records_[i].flags != 0) {
      TransactionRecord t = records_[i];
      t.flags = 0;
      write_transaction_or_die(store_, i, t);
    }
    run_.bad_list.append(static_cast<std::int16_t>(i));
  }

  Run& run_;
  Store& store_;
  const std::vector<std::int32_t>& numbers_;
  const VoucherPlaces& places_;
  std::vector<Chain> chains_;
  const TransactionRecord* records_ = nullptr;  // the table, below the count it held
  int shown_ = -1;  // the voucher the shared buffer is to hold, -1 for the one it holds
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
  std::vector<std::int32_t> numbers = read_voucher_list(run);
  // The list is searched by binary search: one swapped pair would orphan
  // transactions of vouchers that exist, and more on every run.
  if (!std::is_sorted(numbers.begin(), numbers.end())) {
    say(run, Message::voucher_list_sorted);
    // With their chains emptied, vouchers of one number are alike: the
    // numbers alone make the list.
    sort_numbers(numbers);
  }
  const bool in_place = !store.read_hook && store.unreadable_from(Stream::transactions) < 0 &&
                        store.unreadable_from(Stream::vouchers) < 0 &&
                        (numbers.empty() || store.takes_write(Stream::vouchers, static_cast<int>(numbers.size()) - 1)) &&
                        store.takes_write(Stream::control, 0);
  if (in_place) {
    // The list is written with its chains, once they are made.
    control.voucher_count = static_cast<std::int16_t>(numbers.size());
  } else {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      VoucherRecord v;
      v.number = numbers[i];
      v.first_transaction = -1;
      v.last_transaction = -1;
      if (store.write_record(static_cast<int>(i), v) == 0) fatal_error(Message::fix_vouchers_write_record);
      ++control.voucher_count;
    }
  }
  store.write_control_header();

  run.console.put_line("\n\nRe-linking vouchers with transactions");
  const VoucherPlaces places(store, numbers);
  int from = 0;
  if (in_place) from = InPlaceRelink(run, numbers, places).relink();
  if (from != -1) relink(run, places, from);
}

int dovouchers(Run& run) {
  Store& store = run.store;
  ControlRecord& control = store.control;
  std::int32_t highest = 0;

  run.console.put_line("\n\nChecking Voucher Links");
  // The records are looked at where they stand. The shared buffers are given
  // the last voucher and the last transaction read, as reading into them
  // would leave them, before anything is said and however the pass ends.
  const VoucherRecord* v = nullptr;
  const TransactionRecord* t = nullptr;
  auto leave = [&] {
    if (v != nullptr) store.voucher = *v;
    if (t != nullptr) store.transaction = *t;
  };
  const bool watched = static_cast<bool>(store.read_hook);
  // Where nothing watches the reads and the file was read whole, its records
  // are looked at straight from the table (this pass writes none); the rest
  // goes through the store, which decides as a read does.
  std::size_t held = 0;
  const TransactionRecord* records = store.transactions_in_place(held);
  try {
    for (int i = 0;; ++i) {
      const VoucherRecord* read = store.voucher_record_at(i);
      if (read == nullptr) break;
      v = read;
      run.console.dot();
      if (v->number == 0) break;
      if (v->number > highest) highest = v->number;
      // A walk that only goes up the file cannot meet a record twice: the
      // cross-link set is filled from the first link that leads back, with
      // the members before it read again (from the start where reads are
      // watched, so that each is read once).
      bool filling = watched;
      if (filling) run.seen.clear();
      int previous = -1;
      int n = v->first_transaction;
      // Up the file through the table (empty where reads are watched) while
      // each member is the voucher's: nothing to say and nothing to fill. The
      // walk below takes over at the first member that is not so.
      while (n > previous && static_cast<std::size_t>(n) < held && records[n].voucher_number == v->number) {
        t = records + n;
        previous = n;
        n = t->next_in_voucher;
      }
      for (; n != -1; n = t->next_in_voucher) {
        const TransactionRecord* member =
            static_cast<std::size_t>(static_cast<unsigned>(n)) < held ? records + n : store.transaction_at(n);
        // Where `read_transaction` finds no record it ends the run so.
        if (member == nullptr) fatal_error(Message::read_transaction);
        t = member;
        if (!filling && n <= previous) {
          filling = true;
          run.seen.clear();
          for (int m = v->first_transaction;; m = store.transaction_at(m)->next_in_voucher) {
            run.seen.seen_add(static_cast<std::int16_t>(m));
            if (m == previous) break;
          }
        }
        previous = n;
        if (filling && run.seen.seen_add(static_cast<std::int16_t>(n)) == 1) {
          leave();
          say(run, Message::voucher_cross_linked, {std::to_string(v->number)});
          return 0;
        }
        if (t->voucher_number != v->number) {
          leave();
          say(run, Message::voucher_links_bad);
          return 0;
        }
      }
    }
  } catch (...) {
    leave();
    throw;
  }
  leave();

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
