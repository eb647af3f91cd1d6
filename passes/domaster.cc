// Master-detail links.
//
// `fix_master` empties the chain of every master account and re-threads each
// detail account (not a master, `master_number` set) onto the end of its
// master's chain, in account-number order; a detail whose master is missing,
// or whose master is itself a detail, is reported and cut loose. `domaster`
// then proves that every chain member names its master. Relies on the
// account keys rebuilt just before; leaves sound chains for the master totals.
#include "passes/domaster.h"

#include <bitset>

#include "passes/account_index.h"
#include "run/run.h"
#include "run/say.h"
#include "support/flags.h"
#include "support/run_end.h"
#include "support/text.h"

namespace keldrune {
namespace {

// A chain has at most 299 members besides its head, so a walk longer than
// this is in a cycle.
constexpr int max_chain_steps = 300;

// A detail whose master is missing (or is no master at all) is cut loose.
void orphan(Run& run, AccountRecord& detail, int record) {
  say(run, Message::master_missing, {account_text(detail.master_number)});
  say(run, Message::detail_orphaned, {account_text(detail.number)});
  detail.master_number = 0;
  run.store.write_account(record, detail);
}

// Finds the head of the chain that detail D (in the shared account buffer, at
// `record`) belongs on and reads it into `head`. A master that is missing, or
// that is itself a detail, can never head a chain: D is cut loose instead.
bool find_head(Run& run, int record, AccountRecord& head, int& head_record) {
  Store& store = run.store;
  AccountRecord& detail = store.account;
  int found = 0;
  int pos = number_index_find(store, detail.master_number, found);
  if (found == 0) {
    orphan(run, detail, record);
    return false;
  }
  head_record = store.control.number_index[static_cast<std::size_t>(pos)].record;
  store.read_account(head_record, head);
  if (!is_master(head) && head.master_number != 0) {
    orphan(run, detail, record);
    return false;
  }
  return true;
}

}  // namespace

void fix_master(Run& run) {
  Store& store = run.store;
  const ControlRecord& control = store.control;

  run.console.put_line("\n\nUn-linking detail accounts");
  for (int i = 0; i < control.account_count; ++i) {
    int record = control.number_index[static_cast<std::size_t>(i)].record;
    store.read_account(record, store.account);
    run.console.dot();
    if (is_master(store.account)) {
      store.account.next_detail = -1;
      store.account.prev_detail = -1;
      store.write_account(record, store.account);
    }
  }

  run.console.put_line("\n\nUn-scrambling master-detail account links");
  // Ordinary accounts named as masters get their stale chain emptied the
  // first time they serve as a head, so the walk below can never loop.
  std::bitset<account_slots> head_reset;
  AccountRecord walk;
  for (int i = 0; i < control.account_count; ++i) {
    int record = control.number_index[static_cast<std::size_t>(i)].record;
    AccountRecord& detail = store.account;
    store.read_account(record, detail);
    run.console.dot();
    if (is_master(detail) || detail.master_number == 0) continue;

    int head = -1;
    if (!find_head(run, record, walk, head)) continue;
    if (!is_master(walk) && !head_reset.test(static_cast<std::size_t>(head))) {
      head_reset.set(static_cast<std::size_t>(head));
      walk.next_detail = -1;
      walk.prev_detail = -1;
      store.write_account(head, walk);
    }
    for (int steps = 0; walk.next_detail != -1;) {
      if (++steps > max_chain_steps) fatal_error(Message::fix_master_looped);
      store.read_account(walk.next_detail, walk);
    }
    int tail = store.current_account;
    detail.next_detail = -1;
    detail.prev_detail = static_cast<std::int16_t>(tail);
    walk.next_detail = static_cast<std::int16_t>(record);
    store.write_account(tail, walk);
    store.write_account(record, detail);
  }
}

int domaster(Run& run) {
  Store& store = run.store;
  const ControlRecord& control = store.control;
  AccountRecord master;
  AccountRecord member;

  run.console.put_line("\n\nChecking Master Account Connectivity");
  for (int i = 0; i < control.account_count; ++i) {
    int record = control.number_index[static_cast<std::size_t>(i)].record;
    AccountRecord& detail = store.account;
    store.read_account(record, detail);
    run.console.dot();
    if (is_master(detail) || detail.master_number == 0) continue;

    int head = -1;
    if (!find_head(run, record, master, head)) return 0;
    int steps = 0;
    for (int d = master.next_detail; d != -1; d = member.next_detail) {
      if (++steps > max_chain_steps) return 0;
      store.read_account(d, member);
      if (member.master_number != master.number) {
        say(run, Message::sub_account_cross_indexed, {account_text(member.number)});
        return 0;
      }
    }
  }
  return 1;
}

}  // namespace keldrune
