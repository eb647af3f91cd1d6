// Account totals and the ledger balance.
//
// Recomputes the month balance of every detail account (not a master, not
// the profit-and-loss account) from its journal chain, gathering the ledger,
// profit-and-loss and revenue totals; tests that the ledger balances once the
// un-posted transactions are added, and attaches the difference to the
// voucher-difference account as an un-posted adjustment with a voucher of its
// own when it does not; sets the profit-and-loss account and the revenue
// figures; then recomputes every master's balances from its details. Relies
// on the journal chains, the transaction count and the free-transaction list
// that the journal check has just proven and rebuilt. Every running total is
// rounded to whole cents after each addition and compared exactly.
#include "passes/checkbal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "passes/account_ends.h"
#include "passes/account_index.h"
#include "run/run.h"
#include "run/say.h"
#include "support/flags.h"
#include "support/rounding.h"
#include "support/run_end.h"
#include "support/text.h"

namespace keldrune {
namespace {

// A master's chain has at most 299 details, so a longer walk is in a cycle.
constexpr int max_chain_steps = 300;

// The transactions the journal walk of one account has met: a stamp per
// record number instead of a set, so starting the next account's walk clears
// nothing. Only a record number that was read is marked, and every short has
// a place, so nothing read from disk indexes outside.
class WalkMarks {
 public:
  WalkMarks() : stamp_(std::size_t{1} << 16, 0) {}
  void next_walk() {
    if (++walk_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      walk_ = 1;
    }
  }
  // True when t was met already on this walk; else it is kept.
  bool seen_add(int t) {
    std::uint16_t& stamp = stamp_[static_cast<std::uint16_t>(t)];
    if (stamp == walk_) return true;
    stamp = walk_;
    return false;
  }

 private:
  std::vector<std::uint16_t> stamp_;
  std::uint16_t walk_ = 0;
};

// Transactions looked at in place, straight from the records the store holds
// where it would hand them out inline. Made afresh for each sweep: valid
// while no transaction is written.
class TransactionView {
 public:
  explicit TransactionView(const Store& store) { records_ = store.transactions_in_place(held_); }
  // Whether record n is here; where it is not, the store must be asked
  // (`look_up`).
  bool holds(int n) const { return static_cast<std::size_t>(n) < held_; }
  // How many of records 0 to `count` - 1 are here: those below it.
  int held_of(int count) const { return count <= 0 ? 0 : static_cast<int>(std::min(held_, static_cast<std::size_t>(count))); }
  // How many records are here: none where every read goes through the store.
  std::size_t held() const { return held_; }
  const TransactionRecord* at(int n) const { return records_ + n; }

 private:
  std::size_t held_ = 0;
  const TransactionRecord* records_ = nullptr;
};

// Record n through the store, which sees to the read hook and the device
// errors and may end the run: the shared buffer first gets `last`, the
// record it would hold by now had every record been read into it.
const TransactionRecord& look_up(Store& store, int n, const TransactionRecord* last) {
  if (last != nullptr) store.transaction = *last;
  const TransactionRecord* at = store.transaction_at(n);
  if (at == nullptr) store.fail_transaction_read();
  return *at;
}

// The sum of one detail account's journal chain, found ahead of the walk.
struct ChainSum {
  bool known = false;
  std::int16_t first = -1;  // where the chain started, as the account held it
  double sum = 0.0;
  const TransactionRecord* last = nullptr;
};

// The chain sums of the accounts of the number index, several chains walked
// side by side: each step of a walk waits for its record to come from memory,
// and the waits of walks side by side overlap. A chain that reaches its end
// within as many steps as there are records met no record twice, and is
// known; one that does not, or that leads to a record not held in place, is
// left to the pass's own walk, as is every account not held in place. Reads
// nothing through the store, so it is seen by nothing and ends nothing.
std::vector<ChainSum> chain_sums(const Store& store, const TransactionView& transactions) {
  const ControlRecord& control = store.control;
  const int count = std::clamp(static_cast<int>(control.account_count), 0, static_cast<int>(control.number_index.size()));
  std::vector<ChainSum> sums(static_cast<std::size_t>(count));
  const std::size_t held = transactions.held();
  if (held == 0) return sums;
  struct Walk {
    int account = -1;
    int t = -1;
    std::size_t steps = 0;
    double sum = 0.0;
    const TransactionRecord* last = nullptr;
  };
  int next = 0;
  // The next account's walk into `w`; false when there is none.
  auto start = [&](Walk& w) {
    while (next < count) {
      const int i = next++;
      const AccountRecord* a = store.account_in_place(control.number_index[static_cast<std::size_t>(i)].record);
      if (a == nullptr || a->number == 0 || is_master(*a) || a->number == store.config.pl_account) continue;
      sums[static_cast<std::size_t>(i)].first = a->first_transaction;
      w = Walk{i, a->first_transaction};
      return true;
    }
    return false;
  };
  constexpr int side_by_side = 16;
  Walk walks[side_by_side];
  int active = 0;
  while (active < side_by_side && start(walks[active])) ++active;
  // The walks going on are the first `active`; one that ends gives its
  // place to the next account's, or to the last walk.
  while (active > 0) {
    for (int k = 0; k < active;) {
      Walk& w = walks[k];
      if (w.t == -1 || !transactions.holds(w.t) || ++w.steps > held) {
        if (w.t == -1) {
          ChainSum& s = sums[static_cast<std::size_t>(w.account)];
          s.known = true;
          s.sum = w.sum;
          s.last = w.last;
        }
        if (!start(w)) w = walks[--active];
        continue;
      }
      const TransactionRecord* at = transactions.at(w.t);
      w.sum = add_cents(w.sum, at->amount);
      w.last = at;
      w.t = at->next_in_account;
      ++k;
    }
  }
  return sums;
}

[[noreturn]] void cross_link_abort(Run& run, std::int32_t account) {
  say(run, Message::account_cross_linked, {account_text(account)});
  say(run, Message::call_about_error);
  if (run.report.printed) run.report.form_feed();
  end_run();
}

void detail_totals(Run& run, BalanceTotals& totals) {
  Store& store = run.store;
  const ControlRecord& control = store.control;
  run.console.put_line("\n\nChecking detail account totals");
  totals = BalanceTotals{};
  WalkMarks marks;
  const TransactionView transactions(store);
  const std::vector<ChainSum> sums = chain_sums(store, transactions);
  for (int i = 0; i < control.account_count; ++i) {
    int record = control.number_index[static_cast<std::size_t>(i)].record;
    AccountRecord& account = store.account;
    store.read_account(record, account);
    run.console.dot();
    if (account.number == 0 || is_master(account) || account.number == store.config.pl_account) continue;
    std::int16_t cls = class_of(store.config, account.type);

    double sum = 0.0;
    const ChainSum* ahead = static_cast<std::size_t>(i) < sums.size() ? &sums[static_cast<std::size_t>(i)] : nullptr;
    if (ahead != nullptr && ahead->known && ahead->first == account.first_transaction) {
      sum = ahead->sum;
      if (ahead->last != nullptr) store.transaction = *ahead->last;
    } else {
      marks.next_walk();
      // The chain is looked at in place; the shared buffer gets the record it
      // would hold by now wherever anything can read it: at the end of the
      // walk and before the run ends.
      const TransactionRecord* last = nullptr;
      for (int t = account.first_transaction; t != -1; t = last->next_in_account) {
        const TransactionRecord* at = transactions.holds(t) ? transactions.at(t) : &look_up(store, t, last);
        last = at;
        if (marks.seen_add(t)) {
          store.transaction = *at;
          cross_link_abort(run, account.number);
        }
        sum = add_cents(sum, at->amount);
      }
      if (last != nullptr) store.transaction = *last;
    }
    if (sum != account.month_balance) {
      say(run, Message::account_month_incorrect, {account_text(account.number)});
      account.month_balance = sum;
      store.write_account(record, account);
    }
    totals.ledger = add_cents(totals.ledger, account.month_balance);
    if (is_profit_and_loss_class(cls)) {
      totals.pl_month = add_cents(totals.pl_month, account.month_balance);
      totals.pl_ytd = add_cents(totals.pl_ytd, account.ytd_balance);
    }
    if (cls == revenue_class) {
      totals.revenue_month = add_cents(totals.revenue_month, account.month_balance);
      totals.revenue_ytd = add_cents(totals.revenue_ytd, account.ytd_balance);
    }
  }
}

void master_totals(Run& run) {
  Store& store = run.store;
  const ControlRecord& control = store.control;
  run.console.put_line("\n\nChecking master account totals");
  AccountRecord detail;
  for (int i = 0; i < control.account_count; ++i) {
    int record = control.number_index[static_cast<std::size_t>(i)].record;
    AccountRecord& master = store.account;
    store.read_account(record, master);
    run.console.dot();
    if (master.number == 0 || !is_master(master)) continue;
    // The balance check has just set the profit-and-loss account; summing its
    // details here would overwrite that on every run.
    if (master.number == store.config.pl_account) continue;

    double month = 0.0;
    double ytd = 0.0;
    bool changed = false;
    int steps = 0;
    for (int d = master.next_detail; d != -1; d = detail.next_detail) {
      if (++steps > max_chain_steps) fatal_error(Message::dototals_looped);
      store.read_account(d, detail);
      month = add_cents(month, detail.month_balance);
      ytd = add_cents(ytd, detail.ytd_balance);
    }
    if (month != master.month_balance) {
      say(run, Message::master_month_incorrect, {account_text(master.number)});
      master.month_balance = month;
      changed = true;
    }
    if (ytd != master.ytd_balance) {
      say(run, Message::master_ytd_incorrect, {account_text(master.number)});
      master.ytd_balance = ytd;
      changed = true;
    }
    if (changed) store.write_account(record, master);
  }
}

}  // namespace

std::int16_t class_of(const ConfigRecord& config, std::int16_t type) {
  if (type < 0 || type >= account_type_count) return 0;
  return config.account_types[static_cast<std::size_t>(type)].class_;
}

void check_ledger_balance(Run& run, BalanceTotals& totals) {
  Store& store = run.store;
  ControlRecord& control = store.control;
  const ConfigRecord& config = store.config;

  run.console.put_line("\n\nChecking the un-posted transaction balance");
  // Looked at in place, as the journal walks are; the shared buffer ends
  // holding the last record read.
  const TransactionView transactions(store);
  const TransactionRecord* last = nullptr;
  Console& console = run.console;
  const int count = control.transaction_count;
  auto add = [&](const TransactionRecord* t) {
    console.dot();
    if (t->voucher_number != 0 && bit_test(t->flags, posted_bit) == 0) totals.ledger = add_cents(totals.ledger, t->amount);
  };
  // The records here come first, as `holds` only fails from some number on.
  const int here = transactions.held_of(count);
  for (int r = 0; r < here; ++r) add(transactions.at(r));
  if (here > 0) last = transactions.at(here - 1);
  for (int r = here; r < count; ++r) {
    const TransactionRecord* t = &look_up(store, r, last);
    last = t;
    add(t);
  }
  if (last != nullptr) store.transaction = *last;

  if (totals.ledger != 0.0) {
    say(run, Message::out_of_balance);
    // A master cannot take the adjustment: it would be moved off it again on
    // the next run.
    if (find_account(store, config.difference_account) == 0 || is_master(store.account)) {
      say(run, Message::no_difference_account);
      say(run, Message::cant_recover);
      run.report.form_feed();
      end_without_difference_account(store);
    }
    int record;
    if (control.free_transaction != -1) {
      record = control.free_transaction;
      store.read_transaction(record, store.transaction);
      control.free_transaction = store.transaction.next_free;
    } else {
      record = control.transaction_count;
      ++control.transaction_count;
    }
    TransactionRecord& t = store.transaction;
    t = TransactionRecord{};
    t.voucher_number = control.next_voucher;
    control.next_voucher = static_cast<std::int32_t>(static_cast<std::uint32_t>(control.next_voucher) + 1u);
    t.account = config.difference_account;
    t.class_ = class_of(config, store.account.type);
    t.date = control.current_date;
    set_text(t.reference, "ADJUST");
    set_text(t.description, "ERROR ADJUSTMENT BY KELDRUNE");
    t.amount = -totals.ledger;
    t.next_in_account = -1;
    t.prev_in_voucher = -1;
    t.self = static_cast<std::int16_t>(record);
    t.next_in_voucher = -1;
    if (store.write_transaction(record, t) == 0) fatal_error(Message::dototals_write_transaction);

    VoucherRecord& v = store.voucher;
    v = VoucherRecord{};
    v.number = t.voucher_number;
    v.first_transaction = static_cast<std::int16_t>(record);
    v.last_transaction = static_cast<std::int16_t>(record);
    if (store.write_voucher(control.voucher_count, v) == 0) fatal_error(Message::dototals_write_voucher);
    ++control.voucher_count;
    // The end-of-list marker: without it stale records behind the list rejoin it.
    v = VoucherRecord{};
    if (store.write_voucher(control.voucher_count, v) == 0) fatal_error(Message::dototals_write_voucher);
    control.status = voucher_added_status;
  }

  if (config.pl_account != 0) {
    if (find_account(store, config.pl_account) == 0) end_without_pl_account(store, Message::read_pl_account);
    store.account.month_balance = totals.pl_month;
    store.account.ytd_balance = totals.pl_ytd;
    store.write_account(store.current_account, store.account);
  }

  if (totals.revenue_month != control.month_revenue) {
    say(run, Message::month_revenue_incorrect);
    control.month_revenue = totals.revenue_month;
  }
  if (totals.revenue_ytd != control.ytd_revenue) {
    say(run, Message::ytd_revenue_incorrect);
    control.ytd_revenue = totals.revenue_ytd;
  }
  store.write_control_header();
}

void dototals(Run& run) {
  BalanceTotals totals;
  detail_totals(run, totals);
  check_ledger_balance(run, totals);
  master_totals(run);
}

}  // namespace keldrune
