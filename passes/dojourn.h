// Journal chains: each account's chain of posted transactions, the posting
// check, the free-transaction list and the moving of transactions that lost
// their account to the voucher-difference account.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ledger/records.h"
#include "support/seen_set.h"

namespace keldrune {

struct Run;
class Store;

// How the walk along an account's journal chain to one of its postings ended.
enum class JournalWalk {
  reached,       // the posting is on the chain
  ended,         // the chain ended (-1) before it
  cross_linked,  // the chain ran into a record it had passed already
};

// The walk as the check defines it: from the account's first transaction to
// `posting`, each record read and put in `seen` (emptied first). A link past
// the end of the file ends the run through the record store.
JournalWalk walk_from_head(Store& store, const AccountRecord& account, int posting, SeenSet& seen);

// The same walks, each account's resumed where its last one stopped: the walk
// to a posting is a prefix of the walk to every later posting of the same
// account, so every chain is walked once. Every outcome is the one
// `walk_from_head` gives.
class JournalWalker {
 public:
  JournalWalker();
  // `slot` is the account's record number; `account` as read now.
  JournalWalk walk(Store& store, int slot, const AccountRecord& account, int posting);
  // The same, `record` being record `posting` as the store holds it now.
  JournalWalk walk(Store& store, int slot, const AccountRecord& account, int posting, const TransactionRecord& record) {
    if (quick_ok_ == 1 && static_cast<unsigned>(slot) < static_cast<unsigned>(account_slots)) {
      Walk& w = walks_[static_cast<std::size_t>(slot)];
      if (w.quick && quick_fits(w, account, posting)) {
        quick_take(w, posting, record);
        return JournalWalk::reached;
      }
    }
    return walk(store, slot, account, posting);
  }
  // Record `record` was written: a walk that passed it starts again at the head.
  void wrote(int record);
  // Called before a walk ends the run at a link that names no record.
  std::function<void()> before_ending;

 private:
  struct Walk {
    std::int16_t head = -1;  // the first transaction it started from
    std::int16_t at = -1;    // where it stopped: the last posting it reached
    std::int16_t next = -1;  // the link out of `at`, as it was read there
    std::int16_t owned = -1;  // the last record it passed first of all walks, -1 for none
    std::unique_ptr<SeenSet> shared;  // the records another walk had passed first
    // Until it steps aside the walk goes the quick way: it has passed only
    // the postings it reached, in rising order, each the link out of the one
    // before (`next`, read there) and the first the head, so a posting that
    // is that link lies above all it passed and cannot be a repeat.
    bool quick = true;
    std::int16_t quick_last = -1;  // the last posting reached so, -1 before the first
  };
  // Whether the walk reaches `posting` the quick way; where it does not, it
  // steps aside for good and starts afresh from the head the general way.
  bool quick_fits(Walk& w, const AccountRecord& account, int posting) {
    if (w.quick_last == -1) {
      w.head = account.first_transaction;
      w.next = w.head;
    }
    if (w.head == account.first_transaction && posting == w.next && posting > w.quick_last &&
        static_cast<std::size_t>(posting) < quick_records)
      return true;
    // `at` is -1 all along the quick way: the general way starts at the head.
    w.quick = false;
    return false;
  }
  // Reaches `posting`, whose record is `record`, the quick way.
  void quick_take(Walk& w, int posting, const TransactionRecord& record) {
    const auto at = static_cast<std::size_t>(posting);
    quick_passed_[at / 64] |= std::uint64_t{1} << (at % 64);
    w.quick_last = static_cast<std::int16_t>(posting);
    w.next = record.next_in_account;
  }
  // Whether the walk of `slot` passed `record`; passing it, 1 when it already
  // had (a cycle); starting the walk afresh.
  bool passed(std::size_t slot, std::int16_t record) const;
  int pass(std::size_t slot, std::int16_t record);
  void forget(std::size_t slot);
  // Record `record`, or the run's end as the store's read gives it.
  const TransactionRecord& member(Store& store, int record) const;
  std::vector<Walk> walks_;  // by account slot
  // What the walks did at each record: one array for every walk, where a
  // set per account would cost each the whole file. Grown to the highest
  // record passed. Eight bytes each, so that finding one takes a shift.
  struct alignas(8) Mark {
    std::int16_t first_by = 0;     // the walk (slot + 1) that passed it first, 0 when none
    std::int16_t next_owned = -1;  // the record that walk had passed first before it
    bool any = false;              // some walk passed it (never cleared)
  };
  std::vector<Mark> marks_;
  // Where a walk steps aside, the general way walks again from the head over
  // records the quick way read already: so the quick way is taken only while
  // no read is watched (as the first walk finds it), and what is read when
  // stays as the general way alone would read it. -1 until the first walk.
  int quick_ok_ = -1;
  // The postings some walk reached the quick way: a write to one sends the
  // walks that may have passed it the general way.
  static constexpr std::size_t quick_records = 32768;
  std::uint64_t quick_passed_[quick_records / 64] = {};
};

// Empties every journal chain, posts what below `posted_count` was never
// posted, and re-threads every posted transaction onto its account's chain.
void fix_transactions(Run& run);
// Recounts the transactions file, rebuilds the free-transaction list and
// proves each posted transaction is on its account's chain: 1, or 0 at the
// first fault.
int dojournal(Run& run);
// Gives transaction `record` (in the shared transaction buffer) to the
// voucher-difference account, un-posted, and lists it on `bad_list`.
void move_to_difference(Run& run, std::int16_t record);

}  // namespace keldrune
