// Whole runs of the built program on ledgers in temporary directories: a
// sound ledger, one damaged ledger per kind of damage, and the sample ledger,
// each run again on its own repaired files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/diff_checks.h"
#include "tests/run_checks.h"
#include "tests/run_harness.h"
#include "testkit/ledger_builder.h"
#include "testkit/sample_chart.h"

namespace keldrune::testing {
namespace {

const std::int16_t adjusted_status = static_cast<std::int16_t>(0xC000);
const std::string nothing_to_report = "\r\n\r\nRecovery complete: nothing to report\r\n";
const std::string report_written = "\r\n\r\nRecovery complete: the report is in keldrune.prn\r\n";
const char* const out_of_balance =
    "\nGeneral Ledger is out of balance\nAttaching the difference to a voucher difference account transaction";

// A small set of books: a master with two details, ordinary, revenue and
// expense accounts, four vouchers, balanced postings and two free records.
//
//   record  voucher  account  amount
//   0       1        1000.1   1000.00
//   1       1        3000    -1000.00
//   2       2        1000.1    250.00
//   3       2        4000     -250.00
//   4       free
//   5       3        5000       40.25
//   6       3        1000.2    -40.25
//   7       4        5000       12.00
//   8       4        2000      -12.00
//   9       free
Ledger sound_books() {
  Ledger b;
  add_sample_chart(b);
  for (int v = 1; v <= 4; ++v) b.add_voucher(v);
  b.add_transaction(1, acct(1000, 1), 1000.00);
  b.add_transaction(1, acct(3000), -1000.00);
  b.add_transaction(2, acct(1000, 1), 250.00);
  b.add_transaction(2, acct(4000), -250.00);
  b.add_free_transaction();
  b.add_transaction(3, acct(5000), 40.25);
  b.add_transaction(3, acct(1000, 2), -40.25);
  b.add_transaction(4, acct(5000), 12.00);
  b.add_transaction(4, acct(2000), -12.00);
  b.add_free_transaction();
  b.control.posted_count = 10;
  b.control.current_date = {0x1f, 0x0c, 0xc6, 0x07};
  b.make_sound();
  return b;
}

// The screen of a complete run: the banner and prompt, every pass heading in
// the order the passes run with nothing but progress dots after each, and the
// closing line.
void expect_complete_run_screen(const std::string& screen, const std::string& closing) {
  static const char* const headings[] = {
      "Reconstructing Account Keys",
      "Un-linking detail accounts",
      "Un-scrambling master-detail account links",
      "Checking Master Account Connectivity",
      "Un-linking vouchers",
      "Re-linking vouchers with transactions",
      "Checking Voucher Links",
      "Un-linking transactions",
      "Checking Transaction Postings",
      "Re-linking transactions",
      "Checking Journal Links",
      "Checking detail account totals",
      "Checking the un-posted transaction balance",
      "Checking master account totals",
  };
  std::string banner = banner_screen();
  ASSERT_EQ(screen.substr(0, banner.size()), banner);
  std::size_t at = banner.size();
  for (const char* h : headings) {
    std::string line = std::string("\r\n\r\n") + h + "\r\n";
    ASSERT_EQ(screen.substr(at, line.size()), line) << "at " << at;
    at += line.size();
    while (at < screen.size() && screen[at] == '.') ++at;
  }
  EXPECT_EQ(screen.substr(at), closing);
}

void expect_voucher(const std::string& dir, int record, std::int32_t number, int first, int last) {
  VoucherRecord v = read_voucher(dir, record);
  EXPECT_EQ(v.number, number) << "voucher record " << record;
  EXPECT_EQ(v.first_transaction, first) << "voucher record " << record;
  EXPECT_EQ(v.last_transaction, last) << "voucher record " << record;
}

// A transaction gathered under a new voucher: its own chain links, un-posted.
void expect_gathered(const std::string& dir, int record, std::int32_t voucher, std::int32_t account, int prev,
                     int next) {
  TransactionRecord t = read_transaction(dir, record);
  EXPECT_EQ(t.voucher_number, voucher) << "transaction " << record;
  EXPECT_EQ(t.account, account) << "transaction " << record;
  EXPECT_EQ(t.flags, 0) << "transaction " << record;
  EXPECT_EQ(t.prev_in_voucher, prev) << "transaction " << record;
  EXPECT_EQ(t.next_in_voucher, next) << "transaction " << record;
}

void expect_new_voucher_in_control(const std::string& dir, int voucher_count, std::int32_t next_voucher) {
  ControlRecord c = read_control(dir);
  EXPECT_EQ(c.voucher_count, voucher_count);
  EXPECT_EQ(c.next_voucher, next_voucher);
  EXPECT_EQ(c.status, adjusted_status);
  EXPECT_EQ(c.recovery_flag, 0);
}

TEST(EndToEnd, SoundLedgerIsLeftExactlyAsItWas) {
  Ledger books = sound_books();
  TempDir dir;
  books.write(dir.path());
  LedgerFiles before = read_files(dir.path());
  RunResult r = run_keldrune(dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.report_exists);
  EXPECT_EQ(r.report, "");
  expect_complete_run_screen(r.out, nothing_to_report);
  // Every record the passes always write (keys, chains, free records, the
  // profit-and-loss account, the headers) is written with what it held.
  EXPECT_TRUE(read_files(dir.path()) == before);
}

TEST(EndToEnd, InterruptedRunOnASoundLedgerOnlyClearsTheRecoveryFlag) {
  Ledger books = sound_books();
  books.control.recovery_flag = 1;
  TempDir dir;
  books.write(dir.path());
  LedgerFiles before = read_files(dir.path());
  RunResult r = run_keldrune(dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.report, "");
  LedgerFiles after = read_files(dir.path());
  ASSERT_EQ(after.control.size(), before.control.size());
  for (std::size_t i = 0; i < before.control.size(); ++i) {
    if (i == 58 || i == 59) continue;
    EXPECT_EQ(after.control[i], before.control[i]) << "control byte " << i;
  }
  EXPECT_EQ(read_control(dir.path()).recovery_flag, 0);
  EXPECT_TRUE(after.accounts == before.accounts);
  EXPECT_TRUE(after.transactions == before.transactions);
  EXPECT_TRUE(after.vouchers == before.vouchers);
}

struct Damage {
  const char* name;
  std::function<void(Ledger&)> damage;
  std::string report;
  // The run repairs the books back to the sound ledger, byte for byte.
  bool restores_sound;
  std::function<void(const std::string&)> check;
  // What a second run on the repaired files still reports.
  std::string second_report;
};

std::vector<Damage> damages() {
  const std::string moved_posting_on_next_run =
      "\nA transaction of         12.00- for account 9999 was not posted.  Posting."
      "\nAccount 9999 month balance was incorrect\f";
  return {
      {"invalid account slot", [](Ledger& b) { b.accounts[10].number = acct(12000); }, "", true, nullptr, ""},
      {"lost account slot",
       [](Ledger& b) { b.accounts[3].number = acct(-5); },
       "\nAccount 2000 is missing"
       "\nTransaction 8 is now under the Voucher Difference account"
       "\nPlacing bad transactions under Voucher number 5\f",
       false,
       [](const std::string& dir) {
         AccountRecord cleared = read_account(dir, 3);
         EXPECT_EQ(cleared.number, 0);
         EXPECT_EQ(cleared.next_free, 7);
         EXPECT_EQ(read_control(dir).free_account, 3);
         expect_gathered(dir, 8, 5, acct(9999), -1, -1);
         EXPECT_EQ(read_transaction(dir, 7).next_in_voucher, -1);
         expect_voucher(dir, 3, 4, 7, 7);
         expect_voucher(dir, 4, 5, 8, 8);
         expect_voucher(dir, 5, 0, 0, 0);
         expect_new_voucher_in_control(dir, 5, 6);
       },
       // A moved transaction is left un-posted, but it lies below posted_count:
       // the next run's posting check posts it, and the difference account's
       // balance then takes its amount.
       moved_posting_on_next_run},
      {"wrong master chain",
       [](Ledger& b) {
         b.accounts[0].next_detail = 5;
         b.accounts[2].next_detail = 0;
       },
       "", true, nullptr, ""},
      {"orphaned detail",
       [](Ledger& b) { b.accounts[2].master_number = acct(1500); },
       "\nMaster account 1500 is missing"
       "\nDetail account 1000.2 is orphaned"
       "\nMaster Account 1000 month balance was incorrect.  Correcting.\f",
       false,
       [](const std::string& dir) {
         AccountRecord orphan = read_account(dir, 2);
         EXPECT_EQ(orphan.master_number, 0);
         EXPECT_EQ(orphan.prev_detail, 1);
         AccountRecord master = read_account(dir, 0);
         EXPECT_EQ(master.next_detail, 1);
         EXPECT_EQ(master.month_balance, 1250.00);
         EXPECT_EQ(read_account(dir, 1).next_detail, -1);
       },
       ""},
      {"voucher list out of order",
       [](Ledger& b) { std::swap(b.vouchers[1], b.vouchers[2]); },
       "\nVoucher list was out of order.  Sorting.\f", true, nullptr, ""},
      {"missing voucher",
       [](Ledger& b) { b.vouchers.erase(b.vouchers.begin() + 1); },
       "\nVoucher 2 is missing\nTransaction 2 is orphaned"
       "\nVoucher 2 is missing\nTransaction 3 is orphaned"
       "\nA transaction of        250.00  for account 1000.1 was not posted.  Posting."
       "\nA transaction of        250.00- for account 4000 was not posted.  Posting."
       "\nPlacing bad transactions under Voucher number 5\f",
       false,
       [](const std::string& dir) {
         expect_voucher(dir, 0, 1, 0, 1);
         expect_voucher(dir, 1, 3, 5, 6);
         expect_voucher(dir, 2, 4, 7, 8);
         expect_voucher(dir, 3, 5, 2, 3);
         expect_voucher(dir, 4, 0, 0, 0);
         expect_gathered(dir, 2, 5, acct(1000, 1), -1, 3);
         expect_gathered(dir, 3, 5, acct(4000), 2, -1);
         expect_new_voucher_in_control(dir, 4, 6);
         EXPECT_EQ(read_account(dir, 1).month_balance, 1250.00);
         EXPECT_EQ(read_account(dir, 4).month_balance, -250.00);
       },
       // Gathering under a new voucher clears the posted bit; both records lie
       // below posted_count, so the next run's posting check posts them again.
       "\nA transaction of        250.00  for account 1000.1 was not posted.  Posting."
       "\nA transaction of        250.00- for account 4000 was not posted.  Posting.\f"},
      {"wrong next voucher number",
       [](Ledger& b) { b.control.next_voucher = 9; },
       "\nNext voucher number 9 was inconsistent.\nNext voucher number will be 5\f", true, nullptr, ""},
      {"cut voucher chain",
       [](Ledger& b) {
         b.vouchers[1].first_transaction = -1;
         b.transactions[3].prev_in_voucher = 7;
       },
       "", true, nullptr, ""},
      {"unposted transaction below posted_count",
       [](Ledger& b) { b.transactions[7].flags = 0; },
       "\nA transaction of         12.00  for account 5000 was not posted.  Posting.\f", true, nullptr, ""},
      {"transaction on a master account",
       [](Ledger& b) { b.transactions[0].account = acct(1000); },
       "\nTransaction can't post to master account 1000"
       "\nTransaction 0 is now under the Voucher Difference account"
       "\nAccount 1000.1 month balance was incorrect"
       "\nMaster Account 1000 month balance was incorrect.  Correcting."
       "\nPlacing bad transactions under Voucher number 5\f",
       false,
       [](const std::string& dir) {
         expect_gathered(dir, 0, 5, acct(9999), -1, -1);
         EXPECT_EQ(read_transaction(dir, 1).prev_in_voucher, -1);
         expect_voucher(dir, 0, 1, 1, 1);
         expect_voucher(dir, 4, 5, 0, 0);
         expect_voucher(dir, 5, 0, 0, 0);
         expect_new_voucher_in_control(dir, 5, 6);
         EXPECT_EQ(read_account(dir, 1).month_balance, 250.00);
         EXPECT_EQ(read_account(dir, 1).first_transaction, 2);
         EXPECT_EQ(read_account(dir, 0).month_balance, 209.75);
       },
       // As for the lost account slot: the moved record is posted next run.
       "\nA transaction of      1,000.00  for account 9999 was not posted.  Posting."
       "\nAccount 9999 month balance was incorrect\f"},
      {"cut journal chain",
       [](Ledger& b) {
         b.transactions[0].next_in_account = -1;
         b.accounts[1].last_transaction = 0;
       },
       "", true, nullptr, ""},
      {"wrong month balance",
       [](Ledger& b) { b.accounts[3].month_balance = 99.99; },
       "\nAccount 2000 month balance was incorrect\f", true, nullptr, ""},
      {"wrong master balances",
       [](Ledger& b) {
         b.accounts[0].month_balance = 1.00;
         b.accounts[0].ytd_balance = 2.00;
       },
       "\nMaster Account 1000 month balance was incorrect.  Correcting."
       "\nMaster Account 1000 year to date balance was incorrect.  Correcting\f",
       true, nullptr, ""},
      {"wrong revenue figures",
       [](Ledger& b) {
         b.control.month_revenue = 0.0;
         b.control.ytd_revenue = 0.0;
       },
       "\nMonth revenue figure was incorrect\nYear to date revenue figure was incorrect\f", true, nullptr, ""},
      {"stale profit-and-loss balances",
       [](Ledger& b) { b.accounts[298].month_balance = 5.00; }, "", true, nullptr, ""},
      {"out-of-balance ledger",
       [](Ledger& b) {
         // An entry that was never balanced, above posted_count.
         TransactionRecord t = free_transaction(10);
         t.voucher_number = 4;
         t.account = acct(2000);
         t.amount = 7.50;
         b.transactions.push_back(t);
         b.control.transaction_count = 11;
       },
       std::string(out_of_balance) + "\f",
       false,
       [](const std::string& dir) {
         TransactionRecord a = free_transaction(4);
         a.next_free = 0;
         a.voucher_number = 5;
         a.account = acct(9999);
         a.date = {0x1f, 0x0c, 0xc6, 0x07};
         set_text(a.reference, "ADJUST");
         set_text(a.description, "ERROR ADJUSTMENT BY KELDRUNE");
         a.amount = -7.50;
         EXPECT_EQ(to_bytes(read_transaction(dir, 4)), to_bytes(a));
         expect_voucher(dir, 4, 5, 4, 4);
         expect_voucher(dir, 5, 0, 0, 0);
         expect_new_voucher_in_control(dir, 5, 6);
         ControlRecord c = read_control(dir);
         EXPECT_EQ(c.free_transaction, 9);
         EXPECT_EQ(c.transaction_count, 11);
         AccountRecord difference = read_account(dir, 299);
         EXPECT_EQ(difference.first_transaction, -1);
         EXPECT_EQ(difference.month_balance, 0.0);
       },
       // The adjustment is made un-posted, in the free record 4, which lies
       // below posted_count: the next run posts it onto the difference
       // account, whose balance then takes it; the ledger still balances.
       "\nA transaction of          7.50- for account 9999 was not posted.  Posting."
       "\nAccount 9999 month balance was incorrect\f"},
      {"dirty free transaction record",
       [](Ledger& b) {
         b.transactions[4].amount = 5.00;
         b.transactions[4].account = acct(2000);
         set_text(b.transactions[4].reference, "JUNK");
         b.transactions[4].next_in_account = 8;
       },
       "", true, nullptr, ""},
      {"damaged self", [](Ledger& b) { b.transactions[5].self = 77; }, "", true, nullptr, ""},
      {"transaction with no account",
       [](Ledger& b) { b.transactions[8].account = 0; },
       "\nAccount    0 is missing"
       "\nTransaction 8 is now under the Voucher Difference account"
       "\nAccount 2000 month balance was incorrect"
       "\nPlacing bad transactions under Voucher number 5\f",
       false,
       [](const std::string& dir) {
         expect_gathered(dir, 8, 5, acct(9999), -1, -1);
         EXPECT_EQ(read_account(dir, 3).month_balance, 0.0);
         expect_new_voucher_in_control(dir, 5, 6);
       },
       // As for the lost account slot: the moved record is posted next run.
       moved_posting_on_next_run},
      {"recovery flag left set", [](Ledger& b) { b.control.recovery_flag = 1; }, "", true, nullptr, ""},
      {"wrong transaction count and free list",
       [](Ledger& b) {
         b.control.transaction_count = 3;
         b.control.free_transaction = -1;
       },
       "", true, nullptr, ""},
      {"lost account keys",
       [](Ledger& b) {
         b.control.account_count = 0;
         b.control.free_account = 5;
         b.control.number_index = {};
         b.control.name_index = {};
       },
       "", true, nullptr, ""},
  };
}

TEST(EndToEnd, EachKindOfDamageIsRepairedAndStaysRepaired) {
  TempDir sound_dir;
  sound_books().write(sound_dir.path());
  LedgerFiles sound = read_files(sound_dir.path());

  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    Ledger books = sound_books();
    d.damage(books);
    TempDir dir;
    books.write(dir.path());

    RunResult first = run_keldrune(dir.path());
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.report, d.report);
    // The hint exactly where a second run still has findings.
    expect_complete_run_screen(first.out, (d.report.empty() ? nothing_to_report : report_written) +
                                              (d.second_report.empty() ? "" : second_run_hint_line));
    if (d.restores_sound) {
      EXPECT_TRUE(read_files(dir.path()) == sound);
    }
    if (d.check) d.check(dir.path());

    RunResult second = run_keldrune(dir.path());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.report, d.second_report);
    EXPECT_EQ(second.out.find(second_run_hint_line), std::string::npos);
    RunResult third = run_keldrune(dir.path());
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(third.report, "");
  }
}

// --repeat on every kind of damage leaves what plain runs in a row leave.
TEST(EndToEnd, RepeatIsAsManyRunsInARowForEachKindOfDamage) {
  int more_than_one = 0;
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    Ledger books = sound_books();
    d.damage(books);
    int rounds = expect_repeat_matches_runs(books, nullptr);
    // A round that finds nothing ends it: one when only the recovery flag was
    // left, else two, three when a second run still has findings.
    const bool only_the_flag = d.name == std::string("recovery flag left set");
    EXPECT_EQ(rounds, only_the_flag ? 1 : d.second_report.empty() ? 2 : 3);
    more_than_one += rounds > 1;
  }
  EXPECT_GT(more_than_one, 10);
}

// --check on every kind of damage says what the repair then does.
TEST(EndToEnd, CheckSaysWhatTheRepairDoesForEachKindOfDamage) {
  int found = 0, ended = 0;
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    Ledger books = sound_books();
    d.damage(books);
    expect_check_matches_repair(books, nullptr, found, ended);
  }
  // All of them but the recovery flag left set, which alone is no finding.
  EXPECT_EQ(found, static_cast<int>(damages().size()) - 1);
  EXPECT_EQ(ended, 0);
}

// --check --diff on every kind of damage names each field the repair then
// changes, and --list changes after the repair names the same.
TEST(EndToEnd, DiffNamesEveryFieldTheRepairChangesForEachKindOfDamage) {
  int rows = 0;
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    Ledger books = sound_books();
    d.damage(books);
    expect_diff_matches_repair(books, nullptr, rows);
  }
  EXPECT_GT(rows, static_cast<int>(damages().size()));
}

TEST(EndToEnd, NoDifferenceAccountForAnOutOfBalanceLedgerEndsTheRun) {
  Ledger books = sound_books();
  books.accounts[299].number = 0;
  books.add_transaction(4, acct(2000), 7.50, false);
  books.make_sound();
  books.control.recovery_flag = 1;
  books.control.month_revenue = 0.0;
  books.accounts[298].month_balance = 5.00;
  TempDir dir;
  books.write(dir.path());
  RunResult r = run_keldrune(dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.report, std::string(out_of_balance) +
                          "\nCouldn't find voucher difference account\nCan't recover.  Sorry.\f");
  EXPECT_EQ(r.out.find("Recovery complete"), std::string::npos);
  // Neither the profit-and-loss account nor the control header was written
  // by the totals, and the driver never cleared the recovery flag.
  ControlRecord c = read_control(dir.path());
  EXPECT_EQ(c.recovery_flag, 1);
  EXPECT_EQ(c.month_revenue, 0.0);
  EXPECT_EQ(c.voucher_count, 4);
  EXPECT_EQ(read_account(dir.path(), 298).month_balance, 5.00);
  EXPECT_EQ(read_transaction(dir.path(), 4).voucher_number, 0);
}

TEST(EndToEnd, SampleLedgerIsRepairedAndStaysRepaired) {
  TempDir dir;
  ASSERT_EQ(std::system((std::string(SAMPLE_TOOL) + " '" + dir.path() + "'").c_str()), 0);
  RunResult first = run_keldrune(dir.path());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.report,
            "\nVoucher 77 is missing\nTransaction 3 is orphaned"
            "\nNext voucher number 3 was inconsistent.\nNext voucher number will be 5"
            "\nA transaction of        250.00- for account 4000 was not posted.  Posting."
            "\nA transaction of         12.00  for account 5000 was not posted.  Posting."
            "\nAccount 2000 month balance was incorrect"
            "\nPlacing bad transactions under Voucher number 5\f");
  expect_complete_run_screen(first.out, report_written + second_run_hint_line);
  EXPECT_EQ(read_control(dir.path()).recovery_flag, 0);

  // The orphaned transaction 3 was gathered under voucher 5 with its posted
  // bit cleared; it lies below posted_count, so the next run posts it again.
  RunResult second = run_keldrune(dir.path());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.report, "\nA transaction of        250.00- for account 4000 was not posted.  Posting.\f");
  RunResult third = run_keldrune(dir.path());
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.report, "");
}

}  // namespace
}  // namespace keldrune::testing
