/*
 * Fills a caller's ledger with fixed accounts, slot by slot, in three sizes. The full chart starts
 * from the sample one and fills the slots after it; the short one stands alone and adds no
 * standard accounts.
 */
#include "testkit/sample_chart.h"

#include <string>

namespace keldrune::testing {

void add_sample_chart(Ledger& books) {
  books.add_standard_accounts();
  books.add_master(0, acct(1000), "CURRENT ASSETS");
  books.add_detail(1, acct(1000, 1), "CASH AT BANK", acct(1000));
  books.add_detail(2, acct(1000, 2), "PETTY CASH", acct(1000));
  books.add_account(3, acct(2000), "ACCOUNTS PAYABLE");
  books.add_account(4, acct(4000), "SALES", 4).ytd_balance = -1500.00;
  books.add_account(5, acct(5000), "OFFICE SUPPLIES", 5).ytd_balance = 240.50;
  books.add_account(6, acct(3000), "CAPITAL");
}

// Slot 7 gives 55433, so number 6001 + 1613 = 7614 and name "ACCOUNT 233". The 291 slots filled
// stay below both moduli, which keeps the values distinct.
void add_full_chart(Ledger& books) {
  add_sample_chart(books);
  // 7919 is prime to both 2990 and 300, so no number or name comes twice.
  for (int slot = 7; slot < 298; ++slot)
    books.add_account(slot, acct(6001 + (slot * 7919) % 2990), "ACCOUNT " + std::to_string((slot * 7919) % 300));
}

void add_short_chart(Ledger& books) {
  books.add_master(0, acct(1000), "ASSETS");
  books.add_detail(1, acct(1000, 1), "BANK", acct(1000));
  books.add_detail(2, acct(1000, 2), "CASH", acct(1000));
  books.add_account(3, acct(4000), "SALES", 4);
  books.add_account(4, acct(5000), "COSTS", 5);
}

}  // namespace keldrune::testing
