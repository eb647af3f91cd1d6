// Writes the sample ledger that the README's first command repairs: a small
// set of books, sound but for a few kinds of damage that the run repairs.
//
//   make_sample_ledger DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/ledger_builder.h"

using keldrune::testing::acct;
using keldrune::testing::Ledger;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample_ledger DIR\n");
    return 2;
  }
  Ledger books;
  books.add_standard_accounts();
  books.add_master(0, acct(1000), "CURRENT ASSETS");
  books.add_detail(1, acct(1000, 1), "CASH AT BANK", acct(1000));
  books.add_detail(2, acct(1000, 2), "PETTY CASH", acct(1000));
  books.add_account(3, acct(2000), "ACCOUNTS PAYABLE");
  books.add_account(4, acct(4000), "SALES", 4).ytd_balance = -1500.00;
  books.add_account(5, acct(5000), "OFFICE SUPPLIES", 5).ytd_balance = 240.50;
  books.add_account(6, acct(3000), "CAPITAL");

  for (int v = 1; v <= 4; ++v) books.add_voucher(v);
  books.add_transaction(1, acct(1000, 1), 1000.00);
  books.add_transaction(1, acct(3000), -1000.00);
  books.add_transaction(2, acct(1000, 1), 250.00);
  books.add_transaction(2, acct(4000), -250.00);
  books.add_free_transaction();
  books.add_transaction(3, acct(5000), 40.25);
  books.add_transaction(3, acct(1000, 2), -40.25);
  books.add_transaction(4, acct(5000), 12.00);
  books.add_transaction(4, acct(2000), -12.00);
  books.control.posted_count = 9;
  books.make_sound();

  // The damage: the run was interrupted, so the recovery flag is still set;
  books.control.recovery_flag = 1;
  // a posting that never happened;
  books.transactions[7].flags = 0;
  // a month balance written wrongly;
  books.accounts[3].month_balance = 99.99;
  // a voucher chain and a journal chain cut;
  books.vouchers[1].first_transaction = -1;
  books.transactions[0].next_in_account = -1;
  // a voucher number that was never moved on;
  books.control.next_voucher = 3;
  // a transaction whose voucher is gone;
  books.transactions[3].voucher_number = 77;
  // a free transaction record left dirty;
  books.transactions[4].amount = 5.00;
  // and an account slot the package half-wrote, which the run clears.
  books.accounts[10].number = keldrune::testing::acct(12000);

  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  books.write(argv[1]);
  return 0;
}
