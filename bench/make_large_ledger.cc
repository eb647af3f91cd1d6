// Writes a sound ledger of the largest size the files allow, for timing whole
// runs: 298 accounts with their journals, `transactions` transactions (at
// most 32766) in vouchers of ten.
//
//   make_large_ledger DIR [TRANSACTIONS]
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tools/ledger_builder.h"

using keldrune::testing::acct;
using keldrune::testing::Ledger;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: make_large_ledger DIR [TRANSACTIONS]\n");
    return 2;
  }
  int count = argc == 3 ? std::atoi(argv[2]) : 32766;
  if (count < 2 || count > 32766) count = 32766;
  count -= count % 2;
  Ledger books;
  books.add_standard_accounts();
  for (int i = 0; i < 298; ++i) books.add_account(i, acct(1000 + i), "ACCOUNT " + std::to_string(i), i % 7);
  for (int t = 0; t < count; t += 2) {
    int voucher = 1 + t / 10;
    if (t % 10 == 0) books.add_voucher(voucher);
    books.add_transaction(voucher, acct(1000 + (t / 2) % 298), 10.25);
    books.add_transaction(voucher, acct(1000 + (t / 2 + 1) % 298), -10.25);
  }
  books.control.posted_count = static_cast<std::int16_t>(count);
  books.make_sound();
  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  books.write(argv[1]);
  return 0;
}
