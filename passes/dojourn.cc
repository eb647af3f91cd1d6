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
// to the account's previous posting stopped, so each chain is walked once.
#include "passes/dojourn.h"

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

// The difference account must be indexed and must not be a master: otherwise
// moved transactions land on an account that cannot hold them and every run
// after this one fails its journal check.
bool difference_account_usable(Run& run) {
  Store& store = run.store;
  std::int32_t number = store.config.difference_account;
  if (number == 0) return false;
  int found = 0;
  int pos = number_index_find(store, number, found);
  if (found == 0) return false;
  AccountRecord account;
  store.read_account(store.control.number_index[static_cast<std::size_t>(pos)].record, account);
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

bool JournalWalker::passed(std::size_t slot, std::int16_t record) const {
  auto at = static_cast<std::uint16_t>(record);
  if (at < first_passed_by_.size() && first_passed_by_[at] == static_cast<std::int16_t>(slot + 1)) return true;
  const Walk& w = *walks_[slot];
  return w.shared != nullptr && w.shared->contains(record);
}

int JournalWalker::pass(std::size_t slot, std::int16_t record) {
  if (passed(slot, record)) return 1;
  Walk& w = *walks_[slot];
  auto at = static_cast<std::uint16_t>(record);
  if (at >= first_passed_by_.size()) first_passed_by_.resize(std::bit_ceil(std::size_t{at} + 1), 0);
  if (first_passed_by_[at] == 0) {
    first_passed_by_[at] = static_cast<std::int16_t>(slot + 1);
  } else {
    if (w.shared == nullptr) w.shared = std::make_unique<SeenSet>();
    w.shared->seen_add(record);
  }
  w.passed.push_back(record);
  return 0;
}

void JournalWalker::forget(std::size_t slot) {
  Walk& w = *walks_[slot];
  for (std::int16_t record : w.passed) {
    std::int16_t& first = first_passed_by_[static_cast<std::uint16_t>(record)];
    if (first == static_cast<std::int16_t>(slot + 1)) first = 0;
  }
  w.passed.clear();
  if (w.shared != nullptr) w.shared->clear();
}

JournalWalk JournalWalker::walk(Store& store, int slot, const AccountRecord& account, int posting) {
  if (slot < 0 || slot >= account_slots) {
    SeenSet seen;
    return walk_from_head(store, account, posting, seen);
  }
  const auto s = static_cast<std::size_t>(slot);
  if (walks_.size() <= s) walks_.resize(s + 1);
  std::unique_ptr<Walk>& w = walks_[s];
  TransactionRecord member;
  int walk = account.first_transaction;
  if (w == nullptr || w->at == -1 || w->head != account.first_transaction) {
    if (w == nullptr) w = std::make_unique<Walk>();
    forget(s);
    w->head = account.first_transaction;
    w->at = -1;
  } else {
    // Everything up to `at` is as it was: a posting among it is reached the
    // same way, a later one is found further on.
    if (passed(s, static_cast<std::int16_t>(posting))) return JournalWalk::reached;
    store.read_transaction(w->at, member);
    walk = member.next_in_account;
  }
  // Until this walk reaches its posting nothing resumes from it, also when a
  // read ends the run half-way.
  w->at = -1;
  for (;; walk = member.next_in_account) {
    if (walk == -1) break;
    store.read_transaction(walk, member);
    if (pass(s, static_cast<std::int16_t>(walk)) == 1) break;
    passed_by_any_.seen_add(static_cast<std::int16_t>(walk));
    if (walk == posting) {
      w->at = static_cast<std::int16_t>(posting);
      return JournalWalk::reached;
    }
  }
  return walk == -1 ? JournalWalk::ended : JournalWalk::cross_linked;
}

void JournalWalker::wrote(int record) {
  if (record < 0 || !passed_by_any_.contains(static_cast<std::int16_t>(record))) return;
  for (std::size_t s = 0; s < walks_.size(); ++s)
    if (walks_[s] != nullptr && passed(s, static_cast<std::int16_t>(record))) walks_[s]->at = -1;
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
  for (int i = 0; i < control.posted_count && store.read_record(i, store.transaction) == 1; ++i) {
    run.console.dot();
    TransactionRecord& t = store.transaction;
    // A free record is no transaction to post.
    if (t.voucher_number == 0 || is_posted(t)) continue;
    if (heard(run, Message::not_posted))
      say(run, Message::not_posted, {amount_text(t.amount), account_text(t.account)});
    else
      say(run, Message::not_posted);
    say(run, Message::posting);
    t.flags = bit_set(t.flags, posted_bit);
    if (store.write_transaction(i, t) == 0) fatal_error(Message::fix_transactions_write);
  }

  run.console.put_line("\n\nRe-linking transactions");
  TransactionRecord tail;
  AccountLookup accounts;
  for (int i = 0; store.read_record(i, store.transaction) == 1; ++i) {
    run.console.dot();
    TransactionRecord& t = store.transaction;
    // A free record is left exactly as stored: linked into a chain, it would
    // cut that chain when the journal check clears it.
    if (t.voucher_number == 0) continue;
    t.next_in_account = -1;
    // Chains are built from `self`, so a damaged one is mended first.
    t.self = static_cast<std::int16_t>(i);
    if (store.write_transaction(i, t) == 0) fatal_error(Message::dojournal_write);

    if (accounts.find(store, t.account) == 0) {
      say(run, Message::account_missing, {account_text(t.account)});
      move_to_difference(run, static_cast<std::int16_t>(i));
      continue;
    }
    AccountRecord& account = store.account;
    if (is_master(account)) {
      say(run, Message::master_posting, {account_text(t.account)});
      move_to_difference(run, static_cast<std::int16_t>(i));
      continue;
    }
    if (!is_posted(t)) continue;
    if (account.first_transaction == -1) {
      account.first_transaction = t.self;
      account.last_transaction = t.self;
    } else {
      store.read_transaction(account.last_transaction, tail);
      tail.next_in_account = t.self;
      if (store.write_transaction(account.last_transaction, tail) == 0)
        fatal_error(Message::fix_transactions_write_posting);
      account.last_transaction = t.self;
    }
    store.write_account(store.current_account, account);
  }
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
  int last_free = -1;
  TransactionRecord member;
  JournalWalker walker;
  AccountLookup accounts;
  for (int i = 0; store.read_record(i, store.transaction) == 1; ++i) {
    run.console.dot();
    ++control.transaction_count;
    TransactionRecord& t = store.transaction;

    if (t.voucher_number == 0) {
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
        if (store.write_transaction(last_free, member) == 0) fatal_error(Message::dojournal_write);
        walker.wrote(last_free);
      }
      if (store.write_transaction(i, t) == 0) fatal_error(Message::dojournal_write);
      walker.wrote(i);
      last_free = i;
      continue;
    }

    if (accounts.find(store, t.account) == 0) {
      say(run, Message::account_missing, {account_text(t.account)});
      move_to_difference(run, static_cast<std::int16_t>(i));
      return 0;
    }
    const AccountRecord& account = store.account;
    if (is_master(account)) {
      say(run, Message::master_posting, {account_text(t.account)});
      move_to_difference(run, static_cast<std::int16_t>(i));
      return 0;
    }
    if (!is_posted(t)) continue;

    switch (walker.walk(store, store.current_account, account, i)) {
      case JournalWalk::reached: break;
      case JournalWalk::ended: say(run, Message::journal_links_bad); return 0;
      case JournalWalk::cross_linked: say(run, Message::account_cross_linked, {account_text(account.number)}); return 0;
    }
  }
  store.write_control_header();
  return 1;
}

}  // namespace keldrune
