// Writes the ledgers that bench/run times: the shapes that cost a run the
// most (long journal chains, one account holding nearly every posting, a
// voucher list stored out of order, heavy damage over a large file), one small
// sound ledger, and a tenth- and a thirtieth-size copy of the first (about
// 1,000 transactions) so a reader can see whether the cost grows with the
// records. Every ledger stays within what the files
// can address: at most 32766 transactions and the 300 account slots.
//
//   make_bench_ledger KIND DIR
//   make_bench_ledger --list
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testkit/ledger_builder.h"
#include "testkit/sample_chart.h"

namespace {

using keldrune::AccountRecord;
using keldrune::TransactionRecord;
using keldrune::VoucherRecord;
using keldrune::testing::acct;
using keldrune::testing::Ledger;

// A fixed seed and the engine's own output (whose sequence the standard
// fixes), so every machine writes the same bytes.
class Dice {
 public:
  int below(int n) { return static_cast<int>(engine_() % static_cast<std::uint32_t>(n)); }
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }
  template <class Items>
  void shuffle(Items& items) {
    for (std::size_t i = items.size(); i > 1; --i)
      std::swap(items[i - 1], items[static_cast<std::size_t>(below(static_cast<int>(i)))]);
  }

 private:
  std::mt19937 engine_{19900412u};
};

// Amounts of whole cents from 0.01 to 1,000.00 that vary with `k`.
double amount_for(int k) { return static_cast<double>((k * 7919) % 100000 + 1) / 100.0; }

// Appends transactions in vouchers of `per_voucher`, numbered from 1.
class Journal {
 public:
  Journal(Ledger& books, int per_voucher) : books_(books), per_voucher_(per_voucher) {}
  int post(std::int32_t account, double amount) {
    if (in_voucher_ == 0) books_.add_voucher(++voucher_);
    in_voucher_ = (in_voucher_ + 1) % per_voucher_;
    return books_.add_transaction(voucher_, account, amount);
  }
  // A debit and its credit, never split over two vouchers.
  void pair(std::int32_t debit, std::int32_t credit, double amount) {
    if (in_voucher_ == per_voucher_ - 1) in_voucher_ = 0;
    post(debit, amount);
    post(credit, -amount);
  }

 private:
  Ledger& books_;
  int per_voucher_;
  int voucher_ = 0;
  int in_voucher_ = 0;
};

void add_plain_accounts(Ledger& books, int count) {
  for (int i = 0; i < count; ++i)
    books.add_account(i, acct(1000 + i), "ACCOUNT " + std::to_string(i), static_cast<std::int16_t>(i % 7));
}

void finish(Ledger& books) {
  books.control.posted_count = static_cast<std::int16_t>(books.transactions.size());
  books.make_sound();
}

// The 15 busiest accounts hold `busiest` postings each; every posting on them
// is balanced on one of the 283 other accounts, and a few more pairs between
// those bring the whole to about 31 transactions per busiest posting.
Ledger busy15(int busiest) {
  constexpr int busy = 15;
  constexpr int others = 283;
  Ledger books;
  books.add_standard_accounts();
  add_plain_accounts(books, busy + others);
  Journal journal(books, 10);
  for (int k = 0; k < busy * busiest; ++k) journal.pair(acct(1000 + k % busy), acct(1000 + busy + k % others), amount_for(k));
  int extra = (515 * busiest + 499) / 999;
  for (int e = 0; e < extra; ++e)
    journal.pair(acct(1000 + busy + (2 * e) % others), acct(1000 + busy + (2 * e + 1) % others), amount_for(e + 7));
  finish(books);
  return books;
}

// One journal chain of 30,000: debits and credits of the same amounts on the
// one account, so it balances by itself.
Ledger one_account() {
  Ledger books;
  books.add_standard_accounts();
  add_plain_accounts(books, 3);
  Journal journal(books, 10);
  for (int k = 0; k < 15000; ++k) journal.pair(acct(1000), acct(1000), amount_for(k));
  finish(books);
  return books;
}

// 30,000 vouchers of one transaction each, the list stored in random order.
Ledger vouchers_unsorted() {
  Ledger books;
  books.add_standard_accounts();
  add_plain_accounts(books, 298);
  Journal journal(books, 1);
  for (int k = 0; k < 15000; ++k) {
    journal.post(acct(1000 + k % 298), amount_for(k));
    journal.post(acct(1000 + (k + 1) % 298), -amount_for(k));
  }
  finish(books);
  Dice dice;
  dice.shuffle(books.vouchers);
  return books;
}

// About 30,000 records with masters and details, free records among the
// transactions, and then damage of every kind the run repairs without ending
// early: broken voucher, journal, detail and free-list links, postings lost
// below the posted count, vouchers gone, transactions on missing and master
// accounts, a slot the package half-wrote, wrong balances, counts, revenue
// figures and keys, a voucher list partly out of order and a ledger out of
// balance.
Ledger damaged_large() {
  constexpr int masters = 10;
  constexpr int details_per_master = 20;
  Ledger books;
  books.add_standard_accounts();
  std::vector<std::int32_t> postable;
  int slot = 0;
  for (int m = 0; m < masters; ++m)
    books.add_master(slot++, acct(2000 + 100 * m), "GROUP " + std::to_string(m), static_cast<std::int16_t>(m % 7));
  for (int m = 0; m < masters; ++m)
    for (int d = 1; d <= details_per_master; ++d) {
      books.add_detail(slot++, acct(2000 + 100 * m, d), "DETAIL " + std::to_string(m) + "." + std::to_string(d),
                       acct(2000 + 100 * m), static_cast<std::int16_t>((m + d) % 7));
      postable.push_back(acct(2000 + 100 * m, d));
    }
  for (int i = 0; slot < 298; ++i, ++slot) {
    books.add_account(slot, acct(5000 + i), "LEDGER " + std::to_string(i), static_cast<std::int16_t>(i % 7));
    postable.push_back(acct(5000 + i));
  }
  for (AccountRecord& a : books.accounts) a.ytd_balance = static_cast<double>(a.number % 1000) * 10.0;

  Journal journal(books, 10);
  const int n = static_cast<int>(postable.size());
  for (int p = 0; books.transactions.size() < 29998; ++p) {
    journal.pair(postable[static_cast<std::size_t>(p % n)], postable[static_cast<std::size_t>((p * 7 + 3) % n)],
                 amount_for(p));
    if (p % 25 == 24) books.add_free_transaction();
  }
  finish(books);

  Dice dice;
  auto& txs = books.transactions;
  const int count = static_cast<int>(txs.size());
  std::vector<int> live;
  std::vector<int> free;
  for (int i = 0; i < count; ++i) (txs[static_cast<std::size_t>(i)].voucher_number != 0 ? live : free).push_back(i);
  auto any_live = [&]() -> TransactionRecord& { return txs[static_cast<std::size_t>(live[static_cast<std::size_t>(dice.below(static_cast<int>(live.size())))])]; };
  auto any_link = [&] { return static_cast<std::int16_t>(dice.between(-3, 32766)); };
  auto any_record = [&] { return static_cast<std::int16_t>(dice.between(-1, count - 1)); };

  // Links the run rebuilds from scratch.
  for (int k = 0; k < 2000; ++k) {
    TransactionRecord& t = any_live();
    t.next_in_voucher = any_link();
    t.prev_in_voucher = any_link();
    t.next_in_account = any_link();
    t.self = any_link();
  }
  for (VoucherRecord& v : books.vouchers)
    if (dice.below(20) == 0) v.first_transaction = v.last_transaction = any_link();
  for (AccountRecord& a : books.accounts) {
    if (a.number == 0) continue;
    // A journal head past the file would make the key rebuild clear the whole
    // account, so these stay within it.
    if (dice.below(4) == 0) a.first_transaction = a.last_transaction = any_record();
    if (dice.below(4) == 0) a.next_detail = a.prev_detail = static_cast<std::int16_t>(dice.between(-1, 299));
    a.next_free = static_cast<std::int16_t>(dice.between(-1, 299));
  }
  books.control.free_account = 17;
  for (auto& entry : books.control.number_index) entry.record = static_cast<std::int16_t>(dice.between(0, 299));
  dice.shuffle(books.control.name_index);

  // Postings lost below the posted count.
  for (int k = 0; k < 300; ++k) any_live().flags = 0;
  // Vouchers gone: their transactions are orphaned and gathered under new ones.
  for (int k = 0; k < 120; ++k) books.vouchers.erase(books.vouchers.begin() + dice.below(static_cast<int>(books.vouchers.size())));
  // A list searched by binary search, with neighbours swapped.
  for (int k = 0; k < 20; ++k) {
    auto i = static_cast<std::size_t>(dice.below(static_cast<int>(books.vouchers.size()) - 1));
    std::swap(books.vouchers[i], books.vouchers[i + 1]);
  }
  // Transactions on accounts that do not exist and on masters.
  for (int k = 0; k < 40; ++k) any_live().account = acct(8000 + k);
  for (int k = 0; k < 20; ++k) any_live().account = acct(2000 + 100 * (k % masters));
  // A slot the package half-wrote: its number is invalid, so all its
  // postings lose their account.
  books.accounts[static_cast<std::size_t>(books.slot_of(acct(5003)))].number = acct(12000);
  // A detail whose master is gone.
  books.accounts[static_cast<std::size_t>(books.slot_of(acct(2900, 20)))].master_number = acct(7700);
  // Balances, revenue figures and counts.
  for (AccountRecord& a : books.accounts)
    if (a.number != 0 && dice.below(5) == 0) a.month_balance += 12.34;
  books.control.month_revenue = 1.0;
  books.control.ytd_revenue = -1.0;
  books.control.transaction_count = 12345;
  books.control.voucher_count = 3;
  books.control.next_voucher = 2;
  books.control.recovery_flag = 1;
  // A few amounts changed: the ledger is out of balance.
  for (int k = 0; k < 5; ++k) any_live().amount += 0.05;
  // The free list in random order, with a loop, over dirty free records.
  dice.shuffle(free);
  for (std::size_t k = 0; k < free.size(); ++k) {
    TransactionRecord& t = txs[static_cast<std::size_t>(free[k])];
    t.next_free = k + 1 < free.size() ? static_cast<std::int16_t>(free[k + 1]) : static_cast<std::int16_t>(free[0]);
    if (k % 3 == 0) t.amount = 5.0;
  }
  books.control.free_transaction = static_cast<std::int16_t>(free[free.size() / 2]);
  return books;
}

// A few dozen records: the sample chart, and 16 debits with their credits
// in vouchers of up to four on the accounts that take postings (not a
// master, not the profit-and-loss or difference account).
Ledger small() {
  Ledger books;
  keldrune::testing::add_sample_chart(books);
  std::vector<std::int32_t> postable;
  for (const AccountRecord& a : books.accounts)
    if (a.number != 0 && !keldrune::is_master(a) && a.number != books.config.pl_account &&
        a.number != books.config.difference_account)
      postable.push_back(a.number);
  const auto n = postable.size();
  Journal journal(books, 4);
  // The credit 1 to n-1 places after the debit: never on the same account.
  for (std::size_t k = 0; k < 16; ++k)
    journal.pair(postable[k % n], postable[(k % n + 1 + k % (n - 1)) % n], amount_for(static_cast<int>(k)));
  finish(books);
  return books;
}

struct Kind {
  const char* name;
  Ledger (*make)();
};

const Kind kinds[] = {
    {"busy15", [] { return busy15(999); }},
    {"busy15-tenth", [] { return busy15(100); }},
    {"busy15-thirtieth", [] { return busy15(32); }},
    {"one-account", one_account},
    {"vouchers-unsorted", vouchers_unsorted},
    {"damaged-large", damaged_large},
    {"small", small},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const Kind& k : kinds) std::printf("%s\n", k.name);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_bench_ledger KIND DIR\n       make_bench_ledger --list\n");
    return 2;
  }
  for (const Kind& k : kinds) {
    if (std::string(argv[1]) != k.name) continue;
    Ledger books = k.make();
    std::error_code ec;
    std::filesystem::create_directories(argv[2], ec);
    books.write(argv[2]);
    return 0;
  }
  std::fprintf(stderr, "make_bench_ledger: no ledger kind %s (see --list)\n", argv[1]);
  return 2;
}
