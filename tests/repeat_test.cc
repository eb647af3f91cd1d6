// --repeat: the repair (or the check) run round after round on the books in
// memory is exactly the same number of plain runs in a row; and the hint a
// plain run shows when one run was not enough.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/random_damage.h"
#include "tests/run_checks.h"
#include "tests/run_harness.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {
namespace {

TEST(Repeat, RandomDamageIsAsManyRunsInARow) {
  std::mt19937 random(20261224);
  int several = 0, ended = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::mt19937 damage(random());
    const std::mt19937 start = damage;
    int rounds = expect_repeat_matches_runs(small_books(), [&](const std::string& dir) {
      damage = start;
      damage_randomly(dir, damage);
    });
    several += rounds > 2;
    TempDir dir;
    small_books().write(dir.path());
    damage = start;
    damage_randomly(dir.path(), damage);
    ended += run_keldrune(dir.path(), "", {"--yes", "--repeat"}).status != 0;
  }
  // Damage that takes more than one run to repair, and damage that ends a run.
  EXPECT_GT(several, 2);
  EXPECT_GT(ended, 2);
}

// The records of `size` bytes that differ between two versions of a file, or
// stand in one only.
int records_differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t size) {
  int n = 0;
  for (std::size_t at = 0; at < a.size() || at < b.size(); at += size) {
    auto part = [&](const std::vector<std::uint8_t>& v) {
      const std::size_t from = std::min(v.size(), at), to = std::min(v.size(), at + size);
      return std::vector<std::uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                       v.begin() + static_cast<std::ptrdiff_t>(to));
    };
    n += part(a) != part(b);
  }
  return n;
}

// --check --repeat prints what --repeat reports, round after round, then one
// count line for the whole: the final books against those on disk.
void expect_check_repeat_matches(const Ledger& books, const std::function<void(const std::string&)>& damage) {
  TempDir checked;
  TempDir repaired;
  write_damaged(books, damage, checked, repaired);
  Snapshot before = snapshot(checked.path());
  RunResult check = run_keldrune(checked.path(), "", {"--check", "--repeat"});
  EXPECT_TRUE(snapshot(checked.path()) == before);
  RunResult repair = run_keldrune(repaired.path(), "", {"--yes", "--repeat"});
  if (repair.status != 0) {
    EXPECT_EQ(check.status, 8);
    EXPECT_EQ(in_any_dir(check.err, checked), as_a_check_says(repair.err, repaired));
    EXPECT_EQ(check.out.substr(0, repair.report.size()), repair.report);
    return;
  }
  std::string report = repair.report;
  if (!report.empty()) report.pop_back();  // the form feed
  const LedgerFiles was = before.files;
  const LedgerFiles now = read_files(repaired.path());
  auto records = [](int n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? " record" : " records");
  };
  const int accounts = records_differing(was.accounts, now.accounts, account_record_size);
  const int transactions = records_differing(was.transactions, now.transactions, transaction_record_size);
  const int vouchers = records_differing(was.vouchers, now.vouchers, voucher_record_size);
  std::vector<std::uint8_t> flagless = now.control;
  for (std::size_t i = 58; i < 60 && i < flagless.size() && i < was.control.size(); ++i) flagless[i] = was.control[i];
  const bool control = now.control != was.control, only_the_flag = control && flagless == was.control;
  const bool changes = accounts + transactions + vouchers > 0 || (control && !only_the_flag);
  std::string line;
  if (!changes) {
    line = control ? "The repair would change no record; it would only clear the recovery flag."
                   : "The repair would change nothing.";
  } else {
    line = "The repair would change " + records(accounts, "account") + ", " + records(transactions, "transaction") +
           ", " + records(vouchers, "voucher");
    if (control) line += only_the_flag ? " and clear the recovery flag" : " and the control record";
    line += ".";
  }
  EXPECT_EQ(check.out, report + (report.empty() ? "" : "\n") + line + "\n");
  EXPECT_EQ(check.status, report.empty() && !changes ? 0 : 4);
  EXPECT_EQ(check.err, "");
}

TEST(Repeat, CheckPrintsEveryRoundAndOneCountLine) {
  // The sample books take three rounds: the second posts what the first
  // moved.
  TempDir dir;
  sample_books().write(dir.path());
  RunResult check = run_keldrune(dir.path(), "", {"--check", "--repeat"});
  EXPECT_EQ(check.status, 4);
  EXPECT_EQ(check.out,
            "\nVoucher 77 is missing\nTransaction 3 is orphaned"
            "\nNext voucher number 3 was inconsistent.\nNext voucher number will be 5"
            "\nA transaction of        250.00- for account 4000 was not posted.  Posting."
            "\nA transaction of         12.00  for account 5000 was not posted.  Posting."
            "\nAccount 2000 month balance was incorrect"
            "\nPlacing bad transactions under Voucher number 5"
            "\nA transaction of        250.00- for account 4000 was not posted.  Posting."
            "\nThe repair would change 2 account records, 5 transaction records, 3 voucher records and the "
            "control record.\n");
  expect_check_repeat_matches(sample_books(), nullptr);
  expect_check_repeat_matches(small_books(), nullptr);
  std::mt19937 random(20261225);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const unsigned seed = static_cast<unsigned>(random());
    expect_check_repeat_matches(small_books(), [&](const std::string& d) {
      std::mt19937 same(seed);
      damage_randomly(d, same);
    });
  }
}

}  // namespace
}  // namespace keldrune::testing
