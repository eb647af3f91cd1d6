/*
 * Builds the fuzzer's starting inputs as ledgers in memory and flattens each into the five file
 * images. One small sound ledger is the base for all but the sample: it is made consistent first,
 * and only then does a damage function break chosen fields, so the harm reaches the files as set.
 * The last few seeds are damaged after the flattening instead, by shortening the byte vectors.
 * Every seed builds its ledger afresh, so no damage carries over into the next one.
 */
#include "testkit/fuzz_seeds.h"

#include <functional>

#include "testkit/sample_chart.h"

namespace keldrune::fuzzing {
namespace {

using testing::acct;
using testing::Ledger;
using testing::file_bytes;
using testing::to_bytes;

// Sound books with a master and two details, revenue and expense accounts,
// and balanced postings over a few vouchers.
Ledger small_books() {
  Ledger b;
  // The standard accounts early, so the empty slots after them are left
  // out of the input.
  b.add_account(6, b.config.pl_account, "PROFIT AND LOSS");
  b.add_account(7, b.config.difference_account, "VOUCHER DIFFERENCE");
  testing::add_short_chart(b);
  b.add_account(5, acct(3000), "CAPITAL", 6);
  for (int v = 1; v <= 4; ++v) b.add_voucher(v);
  b.add_transaction(1, acct(1000, 1), 100.0);
  b.add_transaction(1, acct(4000), -100.0);
  // Free records take up slots too: this one is index 2, so voucher 2 starts at index 3. The
  // damage in `seeds` names records by these positions, so adding or moving a posting here changes
  // what those seeds break.
  b.add_free_transaction();
  b.add_transaction(2, acct(5000), 30.5);
  b.add_transaction(2, acct(1000, 2), -30.5, false);
  b.add_transaction(3, acct(1000, 1), 7.25);
  b.add_transaction(3, acct(4000), -7.25);
  b.add_transaction(4, acct(3000), -50.0, false);
  b.add_transaction(4, acct(1000, 2), 50.0, false);
  b.add_free_transaction();
  b.control.posted_count = 4;
  b.make_sound();
  // Set after `make_sound`, so the seed holds 1 whatever that call does to the control record.
  b.control.recovery_flag = 1;
  return b;
}

Ledger damaged(const std::function<void(Ledger&)>& damage) {
  Ledger b = small_books();
  damage(b);
  return b;
}

// One busy account: a chain of 300 postings against one counter-posting
// per voucher.
Ledger busy_account() {
  Ledger b = small_books();
  for (int v = 5; v < 155; ++v) {
    b.add_voucher(v);
    // Both postings go to the same account, so each voucher nets to zero (5.0 and -5.0 for voucher
    // 5) while the account's chain grows by two.
    b.add_transaction(v, acct(1000, 1), 1.0 * v);
    b.add_transaction(v, acct(1000, 1), -1.0 * v);
  }
  // The ten records of `small_books` and 300 from the loop make 310, well within 16 bits.
  b.control.posted_count = static_cast<std::int16_t>(b.transactions.size());
  b.make_sound();
  b.control.recovery_flag = 1;
  return b;
}

}  // namespace

InputFiles files_of(const Ledger& books) {
  InputFiles f;
  f.config = to_bytes(books.config);
  // The resize comes first because `encode` writes through a raw pointer and needs the path
  // block's bytes to exist already.
  f.config.resize(config_record_size + path_block_size);
  encode(books.paths, f.config.data() + config_record_size);
  f.control = to_bytes(books.control);
  f.accounts = file_bytes(books.accounts);
  f.transactions = file_bytes(books.transactions);
  f.vouchers = file_bytes(books.vouchers);
  return f;
}

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  auto add = [&](const char* name, const Ledger& books) { out.push_back({name, files_of(books)}); };
  add("sample", testing::sample_books());
  add("sound", small_books());
  add("busy-account", busy_account());
  // Postings 0 and 5 are both on account 1000/1, so the link back closes a loop.
  add("journal-loop", damaged([](Ledger& b) { b.transactions[5].next_in_account = 0; }));
  // Posting 3 belongs to voucher 2 and posting 0 to voucher 1, so one voucher's chain runs into
  // the other's.
  add("voucher-cross-link", damaged([](Ledger& b) { b.transactions[3].next_in_voucher = 0; }));
  add("detail-loop", damaged([](Ledger& b) { b.accounts[2].next_detail = 1; }));
  add("same-account-twice", damaged([](Ledger& b) { b.accounts[4].number = acct(4000); }));
  add("vouchers-out-of-order", damaged([](Ledger& b) { std::swap(b.vouchers[0], b.vouchers[2]); }));
  add("free-lists-wrong", damaged([](Ledger& b) {
        b.control.free_transaction = 300;
        b.control.free_account = 9;
        // Slot 9 follows itself, a free list that never ends.
        b.accounts[9].next_free = 9;
        b.control.transaction_count = 2;
      }));
  add("out-of-balance-no-difference-account", damaged([](Ledger& b) {
        b.accounts[7].number = 0;
        // Voucher 1 now sums to 100.0 - 99.0 = 1.0.
        b.transactions[1].amount = -99.0;
      }));
  add("orphan-posting-no-difference-account", damaged([](Ledger& b) {
        b.accounts[7].number = 0;
        b.transactions[0].account = acct(7777);
      }));
  add("links-out-of-reach", damaged([](Ledger& b) {
        b.accounts[1].first_transaction = 32767;
        b.accounts[3].last_transaction = -2;
        b.vouchers[1].first_transaction = 32766;
        b.transactions[6].prev_in_voucher = 299;
        b.transactions[7].self = -1;
      }));
  add("nan-amounts", damaged([](Ledger& b) {
        b.transactions[0].amount = __builtin_nan("");
        b.accounts[3].ytd_balance = __builtin_inf();
        b.control.month_revenue = -__builtin_inf();
      }));
  {
    InputFiles cut = files_of(small_books());
    // Half a record goes, so the file ends in the middle of one; the accounts below lose three
    // whole slots.
    cut.transactions.resize(cut.transactions.size() - transaction_record_size / 2);
    cut.accounts.resize(cut.accounts.size() - 3 * account_record_size);
    out.push_back({"files-cut-short", cut});
    InputFiles no_control = files_of(small_books());
    no_control.control.resize(control_header_size);
    out.push_back({"control-cut-short", no_control});
    InputFiles no_header = files_of(small_books());
    // One byte less than the seed above, which keeps exactly the header.
    no_header.control.resize(control_header_size - 1);
    out.push_back({"control-header-cut-short", no_header});
  }
  return out;
}

}  // namespace keldrune::fuzzing
