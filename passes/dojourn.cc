// Transaction re-linking, postings and the journal link check.
//
// `fix_transactions` empties the journal chain of every indexed account, sets
// the posted bit on every live transaction below `posted_count` that lacks it,
// and appends every posted live transaction, in record order, to its
// account's chain; a transaction whose account is missing or is a master is
// moved to the voucher-difference account instead. Relies on the account keys
// and on the voucher chains repaired before it. `dojournal` then recounts the
// transactions file, rebuilds the free-transaction list and walks each posted
// transaction's chain with the cross-link set; the balance passes rely on its
// count and free list. Live and free records are told apart by
// `voucher_number` throughout. The walk to a posting resumes where the walk
// to the account's previous posting stopped, so each chain is walked once;
// a posting that is the link out of the previous one, as on a chain this
// repair built, is reached there and then.
#include "passes/dojourn.h"

#include <algorithm>
#include <bit>

#include "passes/account_ends.h"
#include "passes/account_index.h"
#include "run/run.h"
#include "run/say.h"
#include "support/flags.h"
#include "support/run_end.h"
#include "support/text.h"

namespace keldrune {
namespace {

// The record the number index names for the difference account, or 0 when
// it names none.
int difference_account_record(const Store& store, std::int16_t& record) {
  std::int32_t number = store.config.difference_account;
  if (number == 0) return 0;
  int found = 0;
  int pos = number_index_find(store, number, found);
  if (found == 0) return 0;
  record = store.control.number_index[static_cast<std::size_t>(pos)].record;
  return 1;
}

// The difference account must be indexed and must not be a master: otherwise
// moved transactions land on an account that cannot hold them and every run
// after this one fails its journal check.
bool difference_account_usable(Run& run) {
  Store& store = run.store;
  std::int16_t record = 0;
  if (difference_account_record(store, record) == 0) return false;
  AccountRecord account;
  store.read_account(record, account);
  return !is_master(account);
}

}  // namespace

JournalWalk walk_from_head(Store& store, const AccountRecord& account, int posting, SeenSet& seen) {
  seen.clear();
  TransactionRecord member;
  for (int walk = account.first_transaction;; walk = member.next_in_account) {
    if (walk == -1) return JournalWalk::ended;
    store.read_transaction(walk, member);
    if (seen.seen_add(static_cast<std::int16_t>(walk)) == 1) return JournalWalk::cross_linked;
    if (walk == posting) return JournalWalk::reached;
  }
}

JournalWalker::JournalWalker() : walks_(account_slots) {}

inline bool JournalWalker::passed(std::size_t slot, std::int16_t record) const {
  const auto at = static_cast<std::uint16_t>(record);
  if (at < marks_.size() && marks_[at].first_by == static_cast<std::int16_t>(slot + 1)) return true;
  const Walk& w = walks_[slot];
  return w.shared != nullptr && w.shared->contains(record);
}

inline int JournalWalker::pass(std::size_t slot, std::int16_t record) {
  const auto at = static_cast<std::uint16_t>(record);
  if (at >= marks_.size()) marks_.resize(std::bit_ceil(std::size_t{at} + 1));
  Mark& mark = marks_[at];
  const auto mine = static_cast<std::int16_t>(slot + 1);
  if (mark.first_by == mine) return 1;
  Walk& w = walks_[slot];
  mark.any = true;
  if (mark.first_by == 0) {
    mark.first_by = mine;
    mark.next_owned = w.owned;
    w.owned = record;
    return 0;
  }
  if (w.shared == nullptr) w.shared = std::make_unique<SeenSet>();
  return w.shared->seen_add(record);
}

void JournalWalker::forget(std::size_t slot) {
  Walk& w = walks_[slot];
  for (std::int16_t record = w.owned; record != -1;) {
    Mark& mark = marks_[static_cast<std::uint16_t>(record)];
    mark.first_by = 0;
    record = mark.next_owned;
  }
  w.owned = -1;
  if (w.shared != nullptr) w.shared->clear();
}

const TransactionRecord& JournalWalker::member(Store& store, int record) const {
  const TransactionRecord* at = store.transaction_at(record);
  if (at == nullptr) {
    if (before_ending) before_ending();
    fatal_error(Message::read_transaction);
  }
  return *at;
}

JournalWalk JournalWalker::walk(Store& store, int slot, const AccountRecord& account, int posting) {
  if (slot < 0 || slot >= account_slots) {
    SeenSet seen;
    return walk_from_head(store, account, posting, seen);
  }
  const auto s = static_cast<std::size_t>(slot);
  Walk& w = walks_[s];
  if (quick_ok_ < 0) quick_ok_ = store.read_hook ? 0 : 1;
  if (w.quick && quick_ok_ == 1 && quick_fits(w, account, posting)) {
    // The general way resumed here reads this one record and reaches it.
    quick_take(w, posting, member(store, posting));
    return JournalWalk::reached;
  }
  int walk = account.first_transaction;
  if (w.at == -1 || w.head != account.first_transaction) {
    // Room at once for every record the file holds: few walks outgrow it.
    if (marks_.empty())
      marks_.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(
          store.whole_records(Stream::transactions, transaction_record_size), 1, record_number_limit)));
    forget(s);
    w.head = account.first_transaction;
  } else {
    // Everything up to `at` is as it was: a posting among it is reached the
    // same way, a later one is found further on.
    if (passed(s, static_cast<std::int16_t>(posting))) return JournalWalk::reached;
    walk = w.next;
  }
  // Until this walk reaches its posting nothing resumes from it, also when a
  // read ends the run half-way.
  w.at = -1;
  while (walk != -1) {
    const TransactionRecord& m = member(store, walk);
    auto record = static_cast<std::int16_t>(walk);
    if (pass(s, record) == 1) return JournalWalk::cross_linked;
    if (walk == posting) {
      w.at = record;
      w.next = m.next_in_account;
      return JournalWalk::reached;
    }
    walk = m.next_in_account;
  }
  return JournalWalk::ended;
}

void JournalWalker::wrote(int record) {
  if (record >= 0 && static_cast<std::size_t>(record) < quick_records) {
    const auto at = static_cast<std::size_t>(record);
    if ((quick_passed_[at / 64] >> (at % 64) & 1) != 0)
      for (Walk& w : walks_)
        if (w.quick && w.head <= record && record <= w.quick_last) w.quick = false;
  }
  if (record < 0 || static_cast<std::size_t>(record) >= marks_.size() || !marks_[static_cast<std::size_t>(record)].any)
    return;
  for (std::size_t s = 0; s < walks_.size(); ++s)
    if (walks_[s].at != -1 && passed(s, static_cast<std::int16_t>(record))) walks_[s].at = -1;
}

void move_to_difference(Run& run, std::int16_t record) {
  Store& store = run.store;
  say(run, Message::moved_to_difference, {std::to_string(record)});
  store.transaction.flags = 0;
  store.transaction.account = store.config.difference_account;
  if (!difference_account_usable(run)) {
    say(run, Message::journal_without_difference_account);
    end_without_difference_account(store);
  }
  if (store.write_transaction(record, store.transaction) == 0) fatal_error(Message::dojournal_write);
  run.bad_list.append(record);
}

namespace {

// The records for a sweep that writes only records the file holds, so that
// the file never grows under it: in place, their count taken once, where the
// store serves them plainly; else each as `transaction_at` gives it.
class Sweep {
 public:
  explicit Sweep(const Store& store) : store_(store), first_(store.transactions_in_place(held_)) {}
  const TransactionRecord* at(int i) const {
    if (first_ == nullptr) return store_.transaction_at(i);
    return static_cast<std::size_t>(i) < held_ ? first_ + i : nullptr;
  }

 private:
  const Store& store_;
  std::size_t held_ = 0;
  const TransactionRecord* first_;
};

// Whether two transaction records hold the same bytes.
bool same_record(const TransactionRecord& a, const TransactionRecord& b) {
  return a.voucher_number == b.voucher_number && a.account == b.account && a.class_ == b.class_ &&
         a.flags == b.flags && a.date == b.date && a.reference == b.reference && a.description == b.description &&
         std::bit_cast<std::uint64_t>(a.amount) == std::bit_cast<std::uint64_t>(b.amount) &&
         a.next_in_account == b.next_in_account && a.prev_in_voucher == b.prev_in_voucher && a.self == b.self &&
         a.next_in_voucher == b.next_in_voucher && a.next_free == b.next_free;
}

// The re-linking of live transaction i, in the shared transaction buffer,
// each change written as it is made.
void relink(Run& run, AccountLookup& accounts, int i) {
  Store& store = run.store;
  TransactionRecord& t = store.transaction;
  t.next_in_account = -1;
  // Chains are built from `self`, so a damaged one is mended first.
  t.self = static_cast<std::int16_t>(i);
  if (store.write_transaction(i, t) == 0) fatal_error(Message::dojournal_write);

  if (accounts.find(store, t.account) == 0) {
    say(run, Message::account_missing, {account_text(t.account)});
    move_to_difference(run, static_cast<std::int16_t>(i));
    return;
  }
  AccountRecord& account = store.account;
  if (is_master(account)) {
    say(run, Message::master_posting, {account_text(t.account)});
    move_to_difference(run, static_cast<std::int16_t>(i));
    return;
  }
  if (!is_posted(t)) return;
  if (account.first_transaction == -1) {
    account.first_transaction = t.self;
    account.last_transaction = t.self;
  } else {
    TransactionRecord tail;
    store.read_transaction(account.last_transaction, tail);
    tail.next_in_account = t.self;
    if (store.write_transaction(account.last_transaction, tail) == 0)
      fatal_error(Message::fix_transactions_write_posting);
    account.last_transaction = t.self;
  }
  store.write_account(store.current_account, account);
}

// The re-linking sweep for books the store serves plainly (no read hook, no
// device error), with each touched account's chain ends held here while it
// goes: they, and the link to -1 and mended `self` of each held chain's last
// member, reach the store in `settle`, at the sweep's end and before a record
// that must go the way of `relink` (its account missing, a master or out of
// the accounts file's reach, a write that would not land, a tail the store
// cannot give). Every other record is written once, in its final form, and
// only where that differs from what it holds. Nothing else on the quick way
// can report or end the run, so whatever sees the books and the shared
// buffers sees them as `relink` alone would have left them.
class Relinker {
 public:
  Relinker(Run& run, AccountLookup& accounts, const TransactionTable& records)
      : run_(run),
        store_(run.store),
        accounts_(accounts),
        records_(records),
        account_records_(store_.whole_records(Stream::accounts, account_record_size)) {}

  void visit(int i, const TransactionRecord& t) {
    if (!store_.write_lands(Stream::transactions, i)) {
      one_by_one(i, t);
      return;
    }
    std::int16_t r = 0;
    if (accounts_.find_record(store_, t.account, r) == 0) {
      rehome(i, t, Message::account_missing);
      return;
    }
    // An account whose ends are held was readable and no master when first
    // held; the sweep changes neither.
    Ends* held = static_cast<std::uint16_t>(r) < account_slots && ends_[static_cast<std::size_t>(r)].held
                     ? &ends_[static_cast<std::size_t>(r)]
                     : nullptr;
    if (held == nullptr) {
      if (!readable(r)) {
        one_by_one(i, t);
        return;
      }
      found_ = r;
      if (is_master(store_.account_at(r))) {
        rehome(i, t, Message::master_posting);
        return;
      }
    }
    found_ = r;
    if (!is_posted(t)) {
      if (t.next_in_account != -1 || t.self != i) {
        TransactionRecord off = t;
        off.next_in_account = -1;
        off.self = static_cast<std::int16_t>(i);
        if (store_.write_transaction(i, off) == 0) fatal_error(Message::dojournal_write);
      }
      return;
    }
    Ends& e = held != nullptr ? *held : hold(r);
    if (e.first != -1) {
      int j = e.last;
      const TransactionRecord* tail = nullptr;
      if (e.open) {
        // Linked earlier in this sweep: below i, whose write lands.
        tail = &records_[static_cast<std::size_t>(j)];
      } else {
        tail = held_record(j);
        if (tail == nullptr || j == i || !store_.write_lands(Stream::transactions, j)) {
          one_by_one(i, t);
          return;
        }
      }
      // The tail this sweep linked stands for itself with no link yet.
      if ((e.open && tail->self != j) || tail->next_in_account != i) {
        TransactionRecord linked = *tail;
        if (e.open) linked.self = static_cast<std::int16_t>(j);
        linked.next_in_account = static_cast<std::int16_t>(i);
        if (store_.write_transaction(j, linked) == 0) fatal_error(Message::fix_transactions_write_posting);
      }
    } else {
      e.first = static_cast<std::int16_t>(i);
    }
    e.last = static_cast<std::int16_t>(i);
    e.open = true;
  }

  // Puts what is held into the store, and the shared account buffer and
  // `current_account` as the last lookup left them.
  void settle() {
    for (std::int16_t r : held_) {
      Ends& e = ends_[static_cast<std::size_t>(r)];
      const AccountRecord& account = store_.account_at(r);
      if (account.first_transaction != e.first || account.last_transaction != e.last) {
        AccountRecord ends = account;
        ends.first_transaction = e.first;
        ends.last_transaction = e.last;
        store_.write_account(r, ends);
      }
      const TransactionRecord* tail = e.open ? held_record(e.last) : nullptr;
      if (tail != nullptr && (tail->next_in_account != -1 || tail->self != e.last)) {
        TransactionRecord last = *tail;
        last.next_in_account = -1;
        last.self = e.last;
        if (store_.write_transaction(e.last, last) == 0) fatal_error(Message::dojournal_write);
      }
      e.held = false;
    }
    held_.clear();
    show_lookup();
  }

 private:
  struct Ends {
    std::int16_t first = -1;
    std::int16_t last = -1;
    bool open = false;  // `last` was linked by this sweep and not settled
    bool held = false;
  };

  // Whether account record r is one the store gives without ending the run.
  bool readable(std::int16_t r) const { return r >= 0 && r < account_slots && r < account_records_; }
  // Record i as `transaction_at` gives it, from the table the store serves
  // plainly: null past its end.
  const TransactionRecord* held_record(int i) const {
    return static_cast<std::size_t>(i) < records_.size() ? &records_[static_cast<std::size_t>(i)] : nullptr;
  }

  // Moves record i to the difference account as `relink` does. Where the
  // move can end the run, the books go there as `relink` leaves them; where
  // it cannot, only record i and the shared buffers need be as it leaves
  // them: nothing on the way reads a chain.
  void rehome(int i, const TransactionRecord& t, Message why) {
    if (!difference_usable()) {
      one_by_one(i, t);
      return;
    }
    show_lookup();
    TransactionRecord& moved = store_.transaction;
    moved = t;
    moved.next_in_account = -1;
    moved.self = static_cast<std::int16_t>(i);
    say(run_, why, {account_text(t.account)});
    move_to_difference(run_, static_cast<std::int16_t>(i));
  }

  // Whether the difference account is indexed, readable and no master: the
  // same all through the sweep, which changes no index and no flag.
  bool difference_usable() {
    if (difference_usable_ < 0) {
      std::int16_t r = 0;
      difference_usable_ = difference_account_record(store_, r) == 1 && readable(r) && !is_master(store_.account_at(r));
    }
    return difference_usable_ == 1;
  }

  // The shared account buffer and `current_account` as the last lookup left
  // them, the ends held for that account included.
  void show_lookup() {
    if (found_ < 0) return;
    store_.account = store_.account_at(found_);
    const Ends& e = ends_[static_cast<std::size_t>(found_)];
    if (e.held) {
      store_.account.first_transaction = e.first;
      store_.account.last_transaction = e.last;
    }
    store_.current_account = static_cast<std::int16_t>(found_);
    found_ = -1;
  }

  Ends& hold(std::int16_t r) {
    Ends& e = ends_[static_cast<std::size_t>(r)];
    if (!e.held) {
      const AccountRecord& account = store_.account_at(r);
      e = {account.first_transaction, account.last_transaction, false, true};
      held_.push_back(r);
    }
    return e;
  }

  void one_by_one(int i, const TransactionRecord& t) {
    settle();
    store_.transaction = t;
    relink(run_, accounts_, i);
  }

  Run& run_;
  Store& store_;
  AccountLookup& accounts_;
  const TransactionTable& records_;
  const std::int64_t account_records_;
  int difference_usable_ = -1;  // -1 until the first move asks
  Ends ends_[account_slots];
  std::vector<std::int16_t> held_;  // the accounts whose ends are held
  // The account the last lookup found, when the shared account buffer and
  // `current_account` do not show it yet; else -1.
  int found_ = -1;
};

}  // namespace

void fix_transactions(Run& run) {
  Store& store = run.store;
  const ControlRecord& control = store.control;

  run.console.put_line("\n\nUn-linking transactions");
  for (int i = 0; i < control.account_count; ++i) {
    int record = control.number_index[static_cast<std::size_t>(i)].record;
    store.read_account(record, store.account);
    run.console.dot();
    store.account.first_transaction = -1;
    store.account.last_transaction = -1;
    store.write_account(record, store.account);
  }

  run.console.put_line("\n\nChecking Transaction Postings");
  const TransactionTable* plain = store.plain_transactions();
  const Sweep postings(store);
  for (int i = 0; i < control.posted_count; ++i) {
    const TransactionRecord* at = postings.at(i);
    if (at == nullptr) break;
    run.console.dot();
    // A free record is no transaction to post.
    if (at->voucher_number == 0 || is_posted(*at)) continue;
    TransactionRecord& t = store.transaction;
    t = *at;
    if (heard(run, Message::not_posted))
      say(run, Message::not_posted, {amount_text(t.amount), account_text(t.account)});
    else
      say(run, Message::not_posted);
    say(run, Message::posting);
    t.flags = bit_set(t.flags, posted_bit);
    if (store.write_transaction(i, t) == 0) fatal_error(Message::fix_transactions_write);
  }

  run.console.put_line("\n\nRe-linking transactions");
  AccountLookup accounts;
  if (plain == nullptr || store.unreadable_from(Stream::accounts) >= 0) {
    for (int i = 0; store.read_record(i, store.transaction) == 1; ++i) {
      run.console.dot();
      // A free record is left exactly as stored: linked into a chain, it
      // would cut that chain when the journal check clears it.
      if (store.transaction.voucher_number != 0) relink(run, accounts, i);
    }
    return;
  }
  Relinker relinker(run, accounts, *plain);
  const TransactionRecord* visited = nullptr;
  const Sweep relinking(store);
  for (int i = 0;; ++i) {
    const TransactionRecord* at = relinking.at(i);
    if (at == nullptr) break;
    visited = at;
    run.console.dot();
    if (at->voucher_number != 0) relinker.visit(i, *at);
  }
  relinker.settle();
  if (visited != nullptr) store.transaction = *visited;
}

int dojournal(Run& run) {
  Store& store = run.store;
  ControlRecord& control = store.control;
  // A stored count of 0 is trusted only when the file really is empty;
  // otherwise the balance check would put its adjustment over live record 0.
  if (control.transaction_count == 0 && store.whole_records(Stream::transactions, transaction_record_size) == 0)
    return 1;

  run.console.put_line("\n\nChecking Journal Links");
  control.transaction_count = 0;
  control.free_transaction = -1;
  // Where the store serves the books plainly nothing but this pass can end
  // the run during the sweep: the shared buffers are then brought up to
  // date only before that, and at the end. Otherwise they follow each read.
  const TransactionTable* records = store.plain_transactions();
  const bool plain = records != nullptr && store.unreadable_from(Stream::accounts) < 0;
  const std::int64_t account_records = store.whole_records(Stream::accounts, account_record_size);
  int last_free = -1;
  int found = -1;                        // the account the last lookup found
  const TransactionRecord* owed = nullptr;  // the live record the transaction buffer is to hold
  TransactionRecord member;
  JournalWalker walker;
  AccountLookup accounts;
  // Each account the plain sweep found readable and no master, in place:
  // the sweep writes no account, so both hold to its end.
  const AccountRecord* usable[account_slots] = {};
  auto settle = [&] {
    if (!plain) return;
    if (owed != nullptr) store.transaction = *owed;
    if (found >= 0) {
      store.account = store.account_at(found);
      store.current_account = static_cast<std::int16_t>(found);
    }
  };
  auto write = [&](int record, const TransactionRecord& t) {
    if (store.write_transaction(record, t) == 1) return;
    settle();
    fatal_error(Message::dojournal_write);
  };
  walker.before_ending = settle;
  const Sweep sweep(store);
  for (int i = 0;; ++i) {
    const TransactionRecord* at = sweep.at(i);
    if (at == nullptr) break;
    run.console.dot();
    ++control.transaction_count;

    if (at->voucher_number == 0) {
      owed = nullptr;
      TransactionRecord& t = store.transaction;
      t = TransactionRecord{};
      t.next_in_account = -1;
      t.prev_in_voucher = -1;
      t.next_in_voucher = -1;
      t.next_free = -1;
      t.self = static_cast<std::int16_t>(i);
      if (control.free_transaction == -1) {
        control.free_transaction = static_cast<std::int16_t>(i);
      } else {
        store.read_transaction(last_free, member);
        member.next_free = static_cast<std::int16_t>(i);
        write(last_free, member);
        walker.wrote(last_free);
      }
      // A write that changes nothing is left out where it could not fail:
      // the last free record of a sound list.
      if (!same_record(*at, t) || !store.write_lands(Stream::transactions, i)) {
        write(i, t);
        walker.wrote(i);
      }
      last_free = i;
      continue;
    }

    owed = at;
    if (!plain) store.transaction = *at;
    std::int16_t r = 0;
    if (accounts.find_record(store, at->account, r) == 0) {
      settle();
      say(run, Message::account_missing, {account_text(at->account)});
      move_to_difference(run, static_cast<std::int16_t>(i));
      return 0;
    }
    const AccountRecord* account = nullptr;
    if (plain && r >= 0 && r < account_slots && usable[r] != nullptr) {
      account = usable[r];
      found = r;
    } else {
      if (plain && r >= 0 && r < account_slots && r < account_records) {
        account = &store.account_at(r);
      } else {
        // As the lookup reads it, ending the run where it cannot.
        settle();
        store.read_account(r, store.account);
        account = &store.account;
      }
      found = r;
      if (is_master(*account)) {
        settle();
        say(run, Message::master_posting, {account_text(at->account)});
        move_to_difference(run, static_cast<std::int16_t>(i));
        return 0;
      }
      if (account != &store.account) usable[r] = account;
    }
    if (!is_posted(*at)) continue;

    switch (walker.walk(store, r, *account, i, *at)) {
      case JournalWalk::reached: break;
      case JournalWalk::ended: settle(); say(run, Message::journal_links_bad); return 0;
      case JournalWalk::cross_linked:
        settle();
        say(run, Message::account_cross_linked, {account_text(account->number)});
        return 0;
    }
  }
  settle();
  store.write_control_header();
  return 1;
}

}  // namespace keldrune
