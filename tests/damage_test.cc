// Random damage to a small set of books: whatever the bytes, a run ends with
// status 0 or 1 and one of the program's own messages, never a crash, a hang
// or (in the sanitized build) a memory or undefined-behaviour report; and a
// second run on what the first left behind does the same.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/run_harness.h"
#include "tools/ledger_builder.h"

namespace keldrune::testing {
namespace {

Ledger small_books() {
  Ledger books;
  books.add_standard_accounts();
  books.add_master(0, acct(1000), "ASSETS");
  books.add_detail(1, acct(1000, 1), "BANK", acct(1000));
  books.add_detail(2, acct(1000, 2), "CASH", acct(1000));
  books.add_account(3, acct(4000), "SALES", 4);
  books.add_account(4, acct(5000), "COSTS", 5);
  for (int v = 1; v <= 3; ++v) books.add_voucher(v);
  books.add_transaction(1, acct(1000, 1), 100.0);
  books.add_transaction(1, acct(4000), -100.0);
  books.add_free_transaction();
  books.add_transaction(2, acct(5000), 30.5);
  books.add_transaction(2, acct(1000, 2), -30.5, false);
  books.add_transaction(3, acct(1000, 1), 7.25);
  books.add_transaction(3, acct(4000), -7.25);
  books.control.posted_count = 4;
  books.make_sound();
  return books;
}

// One of the endings the program has a message for.
bool known_ending(const RunResult& r) {
  if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error") != std::string::npos) return false;
  if (r.status == 0) return r.err.empty();
  if (r.status != 1) return false;
  return r.err.empty() || r.err.rfind("Keldrune has experienced an internal system error\n", 0) == 0 ||
         r.err.rfind("\nCan't open ", 0) == 0;
}

TEST(RandomDamage, EveryRunEndsWithOneOfItsOwnMessages) {
  const char* files[] = {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};
  std::mt19937 random(20261222);
  int completed = 0, ended_early = 0;
  for (int round = 0; round < 120; ++round) {
    TempDir dir;
    small_books().write(dir.path());
    int damages = 1 + static_cast<int>(random() % 12);
    for (int d = 0; d < damages; ++d) {
      std::string path = dir / files[random() % 4];
      std::vector<std::uint8_t> bytes = read_file(path);
      if (bytes.empty()) continue;
      std::size_t at = random() % bytes.size();
      switch (random() % 8) {
        case 0: bytes.resize(at); break;                                              // cut short
        case 1: bytes[at] = 0xFF; if (at + 1 < bytes.size()) bytes[at + 1] = 0xFF; break;  // a -1 link
        case 2: bytes[at] = static_cast<std::uint8_t>(random() % 8); break;          // a small record number
        default: bytes[at] = static_cast<std::uint8_t>(random()); break;
      }
      write_file(path, bytes);
    }
    for (int pass = 1; pass <= 2; ++pass) {
      RunResult r = run_keldrune(dir.path());
      ASSERT_TRUE(known_ending(r)) << "round " << round << ", run " << pass << ": status " << r.status << "\n"
                                   << r.err;
      (r.status == 0 ? completed : ended_early) += 1;
    }
  }
  // The damage must reach both kinds of ending, or the test proves little.
  EXPECT_GT(completed, 20);
  EXPECT_GT(ended_early, 20);
}

}  // namespace
}  // namespace keldrune::testing
