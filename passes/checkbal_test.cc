#include "passes/checkbal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "passes/doaccts.h"
#include "run/run.h"
#include "support/messages.h"
#include "testkit/ledger_builder.h"
#include "testkit/memory_ledger.h"
#include "testkit/run_end_check.h"

namespace keldrune::testing {
namespace {

constexpr int pl_slot = 298;
constexpr int difference_slot = 299;
const double nan_amount = std::numeric_limits<double>::quiet_NaN();
const std::int16_t adjusted_status = static_cast<std::int16_t>(0xC000);

std::string heading(const char* text) { return std::string("\r\n\r\n") + text + "\r\n"; }

const char* const out_of_balance =
    "\nGeneral Ledger is out of balance\nAttaching the difference to a voucher difference account transaction";

// The account records the pass changed, per slot: a write that leaves a
// record as it stood reaches nothing, so only changes tell.
struct AccountWrites {
  bool changed(int slot) const {
    std::vector<int> all = mr->changed_records(Stream::accounts);
    return std::find(all.begin(), all.end(), slot) != all.end();
  }
  int total_changed() const { return static_cast<int>(mr->changed_records(Stream::accounts).size()); }
  AccountRecord account(int slot) const { return mr->account(slot); }
  MemoryRun* mr;
};

// The books in memory with their keys rebuilt (as every run does first), and
// every account write from then on counted.
struct TotalsRun {
  explicit TotalsRun(const Ledger& books) : mr(books) {
    reconstruct_keys(mr.run());
    mr.mark_records();
    accounts.mr = &mr;
    screen_before = mr.screen();
  }
  void totals() { dototals(mr.run()); }

  MemoryRun mr;
  AccountWrites accounts;
  std::string screen_before;
};

// Standard accounts plus two ordinary accounts of type 1 (class 0).
Ledger two_account_books() {
  Ledger b;
  b.add_standard_accounts();
  b.add_account(0, acct(1000), "CASH", 1);
  b.add_account(1, acct(2000), "BANK", 1);
  b.add_voucher(1);
  return b;
}

TEST(ClassOf, TypesOutsideTheTableHaveClassZero) {
  ConfigRecord config;
  config.account_types[0].class_ = 4;
  config.account_types[5].class_ = 5;
  config.account_types[32].class_ = 6;
  EXPECT_EQ(class_of(config, 0), 4);
  EXPECT_EQ(class_of(config, 5), 5);
  EXPECT_EQ(class_of(config, 32), 6);
  for (std::int16_t type : {33, 40, -1, -32768, 32767}) EXPECT_EQ(class_of(config, type), 0) << type;
}

TEST(DetailTotals, MonthBalanceIsTheRoundedJournalSumComparedExactly) {
  struct Case {
    const char* name;
    double stored;
    std::vector<double> journal;
    bool reported;
    double expected;
  };
  const Case cases[] = {
      {"empty journal holding 0.0", 0.0, {}, false, 0.0},
      {"empty journal holding -0.0", -0.0, {}, false, 0.0},
      {"empty journal holding 25.00", 25.00, {}, true, 0.0},
      {"stored 10.004 against 10.00", 10.004, {10.00}, true, 10.00},
      // Rounded after every addition: 0.1 + 0.2 is not 0.3 in doubles.
      {"0.1 and 0.2 make 0.3", 0.3, {0.1, 0.2}, false, 0.3},
      // Each 0.004 rounds away on its own, so the sum stays 0.0, not 0.01.
      {"fractions below a cent", 0.01, {0.004, 0.004, 0.004}, true, 0.0},
      {"a NaN amount counts as 0.0", 5.00, {5.00, nan_amount}, false, 5.00},
      {"a sum that would overflow keeps the total", 5.00, {5.00, 1e307}, false, 5.00},
      {"a NaN balance is corrected", nan_amount, {5.00}, true, 5.00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger b = two_account_books();
    for (double amount : c.journal) b.add_transaction(1, acct(1000), amount);
    b.add_transaction(1, acct(2000), -c.expected);
    b.make_sound();
    b.accounts[0].month_balance = c.stored;
    b.accounts[1].month_balance = -c.expected;
    TotalsRun t(b);
    t.totals();
    EXPECT_EQ(t.mr.report(), c.reported ? "\nAccount 1000 month balance was incorrect" : "");
    EXPECT_EQ(t.accounts.changed(0), c.reported);
    EXPECT_EQ(t.accounts.account(0).month_balance, c.expected);
    EXPECT_FALSE(t.accounts.changed(1));
  }
}

TEST(DetailTotals, ChainOf999TransactionsIsSummed) {
  Ledger b = two_account_books();
  for (int i = 0; i < 999; ++i) b.add_transaction(1, acct(2000), 0.01);
  b.add_transaction(1, acct(1000), -9.99);
  b.make_sound();
  b.accounts[1].month_balance = 0.0;
  TotalsRun t(b);
  t.totals();
  EXPECT_EQ(t.mr.report(), "\nAccount 2000 month balance was incorrect");
  EXPECT_EQ(t.accounts.account(1).month_balance, 9.99);
}

TEST(Dototals, ShowsItsThreeHeadingsWithOneDotPerRecordRead) {
  Ledger b;
  b.add_standard_accounts();
  b.add_master(0, acct(1000), "ASSETS");
  b.add_detail(1, acct(1000, 1), "CASH", acct(1000));
  b.add_account(2, acct(2000), "BANK");
  b.add_voucher(1);
  b.add_transaction(1, acct(1000, 1), 4.00);
  b.add_transaction(1, acct(1000, 1), 1.00);
  b.add_transaction(1, acct(2000), -5.00);
  b.add_free_transaction();
  b.make_sound();
  TotalsRun t(b);
  t.totals();
  // Five accounts are indexed; journal members and details are read without a dot.
  std::string expected = heading("Checking detail account totals") + "....." +
                         heading("Checking the un-posted transaction balance") + "...." +
                         heading("Checking master account totals") + ".....";
  EXPECT_EQ(t.mr.screen(), t.screen_before + expected);
  EXPECT_EQ(t.mr.report(), "");
}

// Revenue 4000 (class 4), expense 5000 (class 5), 6000 (class 6) and cash 1000
// (class 0, whose year-to-date balance must count nowhere).
Ledger profit_and_loss_books() {
  Ledger b;
  b.add_standard_accounts();
  b.add_account(0, acct(1000), "CASH", 1).ytd_balance = 999.00;
  b.add_account(1, acct(4000), "SALES", 4).ytd_balance = -1000.00;
  b.add_account(2, acct(5000), "SUPPLIES", 5).ytd_balance = 400.00;
  b.add_account(3, acct(6000), "OTHER", 6).ytd_balance = 50.00;
  b.add_voucher(1);
  b.add_transaction(1, acct(4000), -300.00);
  b.add_transaction(1, acct(5000), 120.00);
  b.add_transaction(1, acct(6000), 30.00);
  b.add_transaction(1, acct(1000), 150.00);
  // Posted to the profit-and-loss account itself: its journal is never
  // totalled and posted amounts never count as un-posted.
  b.add_transaction(1, acct(9000), 7.00);
  b.make_sound();
  b.control.month_revenue = -300.00;
  b.control.ytd_revenue = -1000.00;
  return b;
}

TEST(DetailTotals, ProfitAndLossAccountIsSetFromTheClassSumsOnEveryRun) {
  for (bool stale : {true, false}) {
    SCOPED_TRACE(stale ? "stale balances" : "balances already right");
    Ledger b = profit_and_loss_books();
    if (stale) {
      b.accounts[pl_slot].month_balance = 123.45;
      b.accounts[pl_slot].ytd_balance = 6.00;
    } else {
      b.accounts[pl_slot].month_balance = -150.00;
      b.accounts[pl_slot].ytd_balance = -550.00;
    }
    TotalsRun t(b);
    t.totals();
    EXPECT_EQ(t.mr.report(), "");
    AccountRecord pl = t.accounts.account(pl_slot);
    EXPECT_EQ(pl.month_balance, -150.00);
    EXPECT_EQ(pl.ytd_balance, -550.00);
    EXPECT_EQ(pl.first_transaction, b.accounts[pl_slot].first_transaction);
    EXPECT_EQ(t.accounts.changed(pl_slot), stale);
    EXPECT_EQ(t.accounts.total_changed(), stale ? 1 : 0);
    EXPECT_EQ(t.mr.transaction_records(), 5);
  }
}

TEST(DetailTotals, TypesOutsideTheTableCountAsClassZero) {
  Ledger b;
  // Types 0 and 32 are profit-and-loss classes here, so a type that was
  // clamped or wrapped into the table would show in the sums.
  b.config.account_types[0].class_ = 4;
  b.config.account_types[32].class_ = 4;
  b.add_standard_accounts();
  b.add_account(0, acct(1000), "FORTY", 40).ytd_balance = 70.00;
  b.add_account(1, acct(1100), "MINUS ONE", -1).ytd_balance = 3.00;
  b.add_account(2, acct(2000), "BANK", 1);
  b.add_voucher(1);
  b.add_transaction(1, acct(1000), 25.00);
  b.add_transaction(1, acct(1100), -5.00);
  b.add_transaction(1, acct(2000), -20.00);
  b.make_sound();
  b.control.month_revenue = 0.0;
  b.control.ytd_revenue = 0.0;
  b.accounts[pl_slot].month_balance = 1.00;
  b.accounts[pl_slot].ytd_balance = 1.00;
  TotalsRun t(b);
  t.totals();
  EXPECT_EQ(t.mr.report(), "");
  EXPECT_EQ(t.accounts.account(pl_slot).month_balance, 0.0);
  EXPECT_EQ(t.accounts.account(pl_slot).ytd_balance, 0.0);
}

TEST(MasterTotals, MastersHoldTheSumsOfTheirDetailsAsPhaseOneLeftThem) {
  Ledger b;
  b.add_standard_accounts();
  b.add_master(0, acct(1000), "NO DETAILS");
  b.add_master(1, acct(2000), "NO DETAILS EITHER");
  b.add_master(2, acct(3000), "TWO DETAILS");
  b.add_detail(3, acct(3000, 1), "FIRST", acct(3000)).ytd_balance = 100.00;
  b.add_detail(4, acct(3000, 2), "SECOND", acct(3000)).ytd_balance = 20.00;
  b.add_master(5, acct(4000), "NAN DETAIL");
  b.add_detail(6, acct(4000, 1), "NAN YTD", acct(4000)).ytd_balance = nan_amount;
  b.add_detail(7, acct(4000, 2), "PLAIN", acct(4000)).ytd_balance = 5.00;
  b.add_master(8, acct(8000), "OVER PROFIT AND LOSS");
  b.add_account(9, acct(4500), "SALES", 4).ytd_balance = -8.00;
  b.add_account(10, acct(5000), "BANK");
  b.accounts[pl_slot].master_number = acct(8000);
  b.add_voucher(1);
  b.add_transaction(1, acct(3000, 1), 10.00);
  b.add_transaction(1, acct(3000, 2), -4.00);
  b.add_transaction(1, acct(4000, 1), 1.00);
  b.add_transaction(1, acct(4000, 2), 2.00);
  b.add_transaction(1, acct(4500), -7.00);
  b.add_transaction(1, acct(5000), -2.00);
  b.make_sound();
  b.control.month_revenue = -7.00;
  b.control.ytd_revenue = -8.00;
  b.accounts[0].month_balance = 0.0;  // right: no details, 0.0
  b.accounts[0].ytd_balance = 0.0;
  b.accounts[1].month_balance = 3.00;  // wrong month only
  b.accounts[1].ytd_balance = 0.0;
  b.accounts[2].month_balance = 1.00;  // both wrong
  b.accounts[2].ytd_balance = 2.00;
  b.accounts[3].month_balance = 99.00;  // a detail that phase 1 corrects to 10.00
  b.accounts[5].month_balance = 3.00;  // right once the NaN counts as 0.0
  b.accounts[5].ytd_balance = 5.00;
  // The profit-and-loss detail holds stale balances; its master must be
  // summed from the ones the balance check sets (-7.00 and -8.00).
  b.accounts[pl_slot].month_balance = 50.00;
  b.accounts[pl_slot].ytd_balance = 60.00;
  b.accounts[8].month_balance = -7.00;
  b.accounts[8].ytd_balance = -8.00;

  TotalsRun t(b);
  t.totals();
  EXPECT_EQ(t.mr.report(),
            "\nAccount 3000.1 month balance was incorrect"
            "\nMaster Account 2000 month balance was incorrect.  Correcting."
            "\nMaster Account 3000 month balance was incorrect.  Correcting."
            "\nMaster Account 3000 year to date balance was incorrect.  Correcting");
  EXPECT_FALSE(t.accounts.changed(0));
  EXPECT_TRUE(t.accounts.changed(1));
  EXPECT_EQ(t.accounts.account(1).month_balance, 0.0);
  EXPECT_TRUE(t.accounts.changed(2));
  EXPECT_EQ(t.accounts.account(2).month_balance, 6.00);
  EXPECT_EQ(t.accounts.account(2).ytd_balance, 120.00);
  EXPECT_FALSE(t.accounts.changed(5));
  EXPECT_FALSE(t.accounts.changed(8));
}

TEST(MasterTotals, ProfitAndLossMasterKeepsTheBalancesOfTheBalanceCheck) {
  Ledger b;
  b.add_master(pl_slot, acct(9000), "PROFIT AND LOSS");
  b.add_account(difference_slot, acct(9999), "VOUCHER DIFFERENCE");
  b.add_detail(0, acct(9000, 1), "SUPPLIES", acct(9000), 5).ytd_balance = 50.00;
  b.add_account(1, acct(4000), "SALES", 4).ytd_balance = -9.00;
  b.add_account(2, acct(1000), "CASH");
  b.add_voucher(1);
  b.add_transaction(1, acct(9000, 1), 20.00);
  b.add_transaction(1, acct(4000), -5.00);
  b.add_transaction(1, acct(1000), -15.00);
  b.make_sound();
  b.control.month_revenue = -5.00;
  b.control.ytd_revenue = -9.00;
  TotalsRun t(b);
  t.totals();
  EXPECT_EQ(t.mr.report(), "");
  EXPECT_EQ(t.accounts.account(pl_slot).month_balance, 15.00);
  EXPECT_EQ(t.accounts.account(pl_slot).ytd_balance, 41.00);
  EXPECT_FALSE(t.accounts.changed(pl_slot));
}

TEST(MasterTotals, LongestPossibleDetailChainIsSummed) {
  Ledger b;
  b.add_standard_accounts();
  b.add_master(0, acct(1000), "ALL");
  for (int slot = 1; slot < pl_slot; ++slot)
    b.add_detail(slot, acct(1001 + slot / 50, slot % 50), "DETAIL", acct(1000)).ytd_balance = 0.01;
  b.make_sound();
  b.accounts[0].ytd_balance = 0.0;
  TotalsRun t(b);
  t.totals();
  EXPECT_EQ(t.mr.report(), "\nMaster Account 1000 year to date balance was incorrect.  Correcting");
  EXPECT_EQ(t.accounts.account(0).ytd_balance, 2.97);
}

// Twenty vouchers numbered 1480 to 1499 and forty transactions with no free
// record: the last two un-posted with the amounts given, the rest posted pairs
// that cancel. Three stale voucher records lie behind the end of the list.
Ledger appending_books(double unposted_a, double unposted_b, std::int16_t difference_type) {
  Ledger b = two_account_books();
  b.vouchers.clear();
  b.config.account_types[0].class_ = 4;
  b.config.account_types[32].class_ = 5;
  b.accounts[difference_slot].type = difference_type;
  for (int v = 1480; v < 1500; ++v) b.add_voucher(v);
  for (int i = 0; i < 38; i += 2) {
    b.add_transaction(1480 + i / 2, acct(1000), i + 1.0);
    b.add_transaction(1480 + i / 2, acct(2000), -(i + 1.0));
  }
  b.add_transaction(1499, acct(1000), unposted_a, false);
  b.add_transaction(1499, acct(2000), unposted_b, false);
  b.control.current_date = {0x1f, 0x0c, 0xc6, 0x07};
  b.make_sound();
  b.vouchers.push_back(VoucherRecord{1600, 3, 3});
  b.vouchers.push_back(VoucherRecord{1700, 5, 5});
  b.vouchers.push_back(VoucherRecord{1800, 7, 7});
  return b;
}

TransactionRecord adjustment(std::int32_t voucher, std::int16_t cls, double amount, std::int16_t record) {
  TransactionRecord t;
  t.voucher_number = voucher;
  t.account = acct(9999);
  t.class_ = cls;
  t.date = {0x1f, 0x0c, 0xc6, 0x07};
  set_text(t.reference, "ADJUST");
  set_text(t.description, "ERROR ADJUSTMENT BY KELDRUNE");
  t.amount = amount;
  t.next_in_account = -1;
  t.prev_in_voucher = -1;
  t.self = record;
  t.next_in_voucher = -1;
  return t;
}

TEST(LedgerBalance, AdjustmentIsAppendedUnderAVoucherOfItsOwn) {
  struct Case {
    double a, b;
    std::int16_t difference_type, cls;
    double amount;
  };
  const Case cases[] = {
      {10.00, 2.34, 6, 6, -12.34},
      {-0.25, -0.25, 40, 0, 0.5},
      {-0.25, -0.25, -1, 0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.difference_type);
    Ledger b = appending_books(c.a, c.b, c.difference_type);
    ASSERT_EQ(b.control.transaction_count, 40);
    ASSERT_EQ(b.control.free_transaction, -1);
    ASSERT_EQ(b.control.voucher_count, 20);
    ASSERT_EQ(b.control.next_voucher, 1500);
    b.control.status = 0x0123;
    TotalsRun t(b);
    t.totals();
    EXPECT_EQ(t.mr.report(), out_of_balance);

    TransactionRecord made = t.mr.transaction(40);
    EXPECT_EQ(made.amount, c.amount);
    EXPECT_EQ(made.class_, c.cls);
    EXPECT_EQ(to_bytes(made), to_bytes(adjustment(1500, c.cls, c.amount, 40)));
    EXPECT_EQ(t.mr.transaction_records(), 41);

    VoucherRecord v = t.mr.voucher(20);
    EXPECT_EQ(v.number, 1500);
    EXPECT_EQ(v.first_transaction, 40);
    EXPECT_EQ(v.last_transaction, 40);
    EXPECT_EQ(to_bytes(t.mr.voucher(21)), to_bytes(VoucherRecord{}));
    EXPECT_EQ(t.mr.voucher(22).number, 1800);

    ControlRecord disk = t.mr.control_on_disk();
    EXPECT_EQ(disk.transaction_count, 41);
    EXPECT_EQ(disk.free_transaction, -1);
    EXPECT_EQ(disk.voucher_count, 21);
    EXPECT_EQ(disk.next_voucher, 1501);
    EXPECT_EQ(disk.status, adjusted_status);

    // Not posted and on no journal chain: the difference account is not touched.
    EXPECT_EQ(to_bytes(t.accounts.account(difference_slot)), to_bytes(b.accounts[difference_slot]));

    // Run again on the result: the adjustment balances the ledger.
    ByteImage transactions = t.mr.store().bytes(Stream::transactions);
    ByteImage vouchers = t.mr.store().bytes(Stream::vouchers);
    t.totals();
    EXPECT_EQ(t.mr.report(), out_of_balance);
    EXPECT_EQ(t.mr.store().bytes(Stream::transactions), transactions);
    EXPECT_EQ(t.mr.store().bytes(Stream::vouchers), vouchers);
    EXPECT_EQ(t.mr.control_on_disk().next_voucher, 1501);
  }
}

TEST(LedgerBalance, AdjustmentTakesTheHeadOfTheFreeList) {
  Ledger b = two_account_books();
  for (double amount : {1.0, 2.0, 3.0}) {
    b.add_transaction(1, acct(1000), amount);
    b.add_transaction(1, acct(2000), -amount);
  }
  b.add_transaction(1, acct(1000), 12.34, false);
  b.add_free_transaction();
  b.add_transaction(1, acct(2000), 0.0, false);
  b.add_free_transaction();
  b.control.current_date = {0x1f, 0x0c, 0xc6, 0x07};
  b.make_sound();
  ASSERT_EQ(b.control.free_transaction, 7);
  ASSERT_EQ(b.transactions[7].next_free, 9);
  // Whatever the free record held stays out of the sum and out of the adjustment.
  TransactionRecord& stale = b.transactions[7];
  stale.account = acct(1000);
  stale.amount = 99.00;
  stale.flags = 0x0002;
  stale.class_ = 4;
  stale.next_in_account = 3;
  set_text(stale.reference, "OLD");

  TotalsRun t(b);
  t.totals();
  EXPECT_EQ(t.mr.report(), out_of_balance);
  EXPECT_EQ(to_bytes(t.mr.transaction(7)), to_bytes(adjustment(2, 0, -12.34, 7)));
  EXPECT_EQ(to_bytes(t.mr.transaction(9)), to_bytes(b.transactions[9]));
  EXPECT_EQ(t.mr.transaction_records(), 10);
  ControlRecord disk = t.mr.control_on_disk();
  EXPECT_EQ(disk.free_transaction, 9);
  EXPECT_EQ(disk.transaction_count, 10);
  EXPECT_EQ(disk.voucher_count, 2);
  EXPECT_EQ(disk.next_voucher, 3);
  EXPECT_EQ(t.mr.voucher(1).number, 2);
  EXPECT_EQ(t.mr.voucher(1).first_transaction, 7);
  EXPECT_EQ(t.mr.voucher(1).last_transaction, 7);
  EXPECT_EQ(to_bytes(t.mr.voucher(2)), to_bytes(VoucherRecord{}));
}

TEST(LedgerBalance, BalancedLedgerGetsNoAdjustment) {
  Ledger b = two_account_books();
  b.add_transaction(1, acct(1000), 5.00);
  b.add_transaction(1, acct(2000), -5.00);
  b.add_transaction(1, acct(1000), 2.50, false);
  b.add_transaction(1, acct(2000), -2.50, false);
  b.add_transaction(1, acct(1000), nan_amount, false);
  b.add_free_transaction();
  b.add_transaction(1, acct(1000), 3.00, false);  // behind transaction_count: not swept
  b.make_sound();
  b.transactions[5].amount = 40.00;  // a free record with an amount never counts
  b.control.transaction_count = 6;
  b.control.status = 0x1234;
  TotalsRun t(b);
  ByteImage transactions = t.mr.store().bytes(Stream::transactions);
  ByteImage vouchers = t.mr.store().bytes(Stream::vouchers);
  t.totals();
  EXPECT_EQ(t.mr.report(), "");
  EXPECT_EQ(t.mr.store().bytes(Stream::transactions), transactions);
  EXPECT_EQ(t.mr.store().bytes(Stream::vouchers), vouchers);
  ControlRecord disk = t.mr.control_on_disk();
  EXPECT_EQ(disk.status, 0x1234);
  EXPECT_EQ(disk.transaction_count, 6);
  EXPECT_EQ(disk.free_transaction, 5);
  EXPECT_EQ(disk.next_voucher, 2);
}

TEST(LedgerBalance, RevenueFiguresAreCorrectedAndTheHeaderAlwaysWritten) {
  struct Case {
    double month, ytd;
    const char* report;
  };
  const Case cases[] = {
      {-300.10, -1000.20, ""},
      {0.0, -1000.20, "\nMonth revenue figure was incorrect"},
      {-300.10, -1000.21, "\nYear to date revenue figure was incorrect"},
      {300.10, 1000.20, "\nMonth revenue figure was incorrect\nYear to date revenue figure was incorrect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    Ledger b = two_account_books();
    b.add_account(2, acct(4000), "SALES", 4).ytd_balance = -1000.00;
    b.add_account(3, acct(4100), "FEES", 4).ytd_balance = -0.20;
    b.add_transaction(1, acct(4000), -300.00);
    b.add_transaction(1, acct(4100), -0.10);
    b.add_transaction(1, acct(1000), 300.10);
    b.make_sound();
    b.control.month_revenue = c.month;
    b.control.ytd_revenue = c.ytd;
    TotalsRun t(b);
    // Make the header on disk differ from the one in memory, and mark the
    // index area, which a header write must leave alone.
    const ByteImage& control = t.mr.store().bytes(Stream::control);
    std::vector<std::uint8_t> disk_bytes(control.begin(), control.end());
    disk_bytes[20] = 0xAA;
    disk_bytes[control_record_size - 1] = 0x55;
    t.mr.replace_file(Stream::control, disk_bytes);
    t.totals();
    EXPECT_EQ(t.mr.report(), c.report);
    ControlRecord disk = t.mr.control_on_disk();
    EXPECT_EQ(disk.month_revenue, -300.10);
    EXPECT_EQ(disk.ytd_revenue, -1000.20);
    EXPECT_EQ(t.mr.store().bytes(Stream::control)[20], 0);
    EXPECT_EQ(t.mr.store().bytes(Stream::control)[control_record_size - 1], 0x55);
  }
}

TEST(LedgerBalance, NoProfitAndLossAccountConfiguredWritesNoAccount) {
  Ledger b;
  b.config.pl_account = 0;
  b.add_standard_accounts();
  b.add_account(0, acct(4000), "SALES", 4);
  b.add_account(1, acct(1000), "CASH");
  b.add_voucher(1);
  b.add_transaction(1, acct(4000), -10.00);
  b.add_transaction(1, acct(1000), 10.00);
  b.make_sound();
  ASSERT_EQ(b.accounts[pl_slot].number, 0);
  TotalsRun t(b);
  t.totals();
  EXPECT_EQ(t.mr.report(), "");
  EXPECT_EQ(t.accounts.total_changed(), 0);
}

TEST(Dototals, SecondPassOverTheRepairedBooksFindsNothing) {
  Ledger b = profit_and_loss_books();
  b.add_master(10, acct(3000), "GROUP");
  b.add_detail(11, acct(3000, 1), "MEMBER", acct(3000));
  b.add_transaction(1, acct(3000, 1), 4.00);
  b.add_transaction(1, acct(1000), -4.00, false);
  b.add_transaction(1, acct(1000), 1.25, false);  // leaves the ledger 1.25 out
  b.make_sound();
  b.control.month_revenue = 1.00;
  b.accounts[0].month_balance = 0.0;
  b.accounts[11].month_balance = 0.0;
  b.accounts[10].ytd_balance = 8.00;
  TotalsRun t(b);
  t.totals();
  std::string first = t.mr.report();
  EXPECT_EQ(first, std::string("\nAccount 1000 month balance was incorrect") +
                       "\nAccount 3000.1 month balance was incorrect" + out_of_balance +
                       "\nMonth revenue figure was incorrect" +
                       "\nMaster Account 3000 year to date balance was incorrect.  Correcting");
  int writes = t.accounts.total_changed();
  int records = t.mr.transaction_records();
  t.totals();
  EXPECT_EQ(t.mr.report(), first);
  EXPECT_EQ(t.accounts.total_changed(), writes);  // no account changes again
  EXPECT_EQ(t.mr.transaction_records(), records);
}

// How the totals ended a run: the status, the message for standard error,
// the whole report, the screen, and whether any record changed in between.
struct Ending {
  int status;
  std::string message;
  std::string report;
  std::string screen;
  bool files_same;
  std::string cause;  // the first line that explains the end
};

Ending totals_until_the_end(MemoryRun& mr) {
  reconstruct_keys(mr.run());
  ByteImage before[4];
  for (Stream s : all_streams) before[static_cast<int>(s)] = mr.store().bytes(s);
  RunEnd end = run_end_of([&] { dototals(mr.run()); });
  bool same = true;
  for (Stream s : all_streams) same = same && mr.store().bytes(s) == before[static_cast<int>(s)];
  return {end.status(), end.message(), mr.report(), mr.screen(), same, end.cause()};
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The end of a run that stopped on its own finding: nothing on standard
// error, the whole report, the last part of the screen.
void expect_ending(const Ending& e, const std::string& report, const std::string& screen_end, bool files_same) {
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.message, "");
  EXPECT_EQ(e.report, report);
  EXPECT_TRUE(ends_with(e.screen, screen_end)) << e.screen;
  EXPECT_EQ(e.files_same, files_same);
}

void expect_fatal(const Ending& e, const char* what) {
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.message, message_text(Message::internal_error, {what}));
}

const char* const cross_linked = "\nTransactions for account 2000 were cross-linked\nCall Brindlewick about this error";

TEST(DototalsEnd, CrossLinkedJournalChainEndsTheRun) {
  for (bool printed_before : {false, true}) {
    SCOPED_TRACE(printed_before);
    Ledger b = two_account_books();
    b.add_transaction(1, acct(2000), 1.00);
    b.add_transaction(1, acct(2000), -1.00);
    b.make_sound();
    b.transactions[1].next_in_account = 0;
    if (printed_before) b.accounts[0].month_balance = 25.00;
    MemoryRun mr(b);
    std::string screen_end = heading("Checking detail account totals") + ".." + cross_linked;
    std::string report = printed_before ? "\nAccount 1000 month balance was incorrect\f" : "";
    Ending e = totals_until_the_end(mr);
    expect_ending(e, report, screen_end, !printed_before);
    // The journal check proved the chains just before: this is a fault of the program.
    EXPECT_EQ(e.cause, message_text(Message::internal_fault));
  }
}

// No chain is cross-linked for its length alone; a repeat after a long
// chain still is.
TEST(DototalsEnd, LongChainsTotalAndARepeatAfterOneStillEnds) {
  for (int length : {1000, 5000}) {
    SCOPED_TRACE(length);
    Ledger b = two_account_books();
    for (int i = 0; i < length; ++i) b.add_transaction(1, acct(2000), 0.01);
    b.add_transaction(1, acct(1000), -0.01 * length);
    b.make_sound();
    TotalsRun t(b);
    t.totals();
    EXPECT_EQ(t.mr.report(), "");
    EXPECT_DOUBLE_EQ(t.accounts.account(1).month_balance, 0.01 * length);

    b.transactions[static_cast<std::size_t>(length - 1)].next_in_account = static_cast<std::int16_t>(length / 2);
    MemoryRun mr(b);
    expect_ending(totals_until_the_end(mr), "", heading("Checking detail account totals") + ".." + cross_linked, true);
  }
}

// Each account's walk starts with nothing met: a record that two chains
// share counts on each of them, and is no cross-link.
TEST(DetailTotals, ARecordOnTwoChainsCountsOnEach) {
  Ledger b = two_account_books();
  b.add_transaction(1, acct(1000), 1.00);
  b.add_transaction(1, acct(2000), 2.00);
  b.add_transaction(1, acct(1000), -1.50);
  b.make_sound();
  b.transactions[1].next_in_account = 2;
  b.accounts[0].month_balance = -0.50;
  b.accounts[1].month_balance = 0.50;
  TotalsRun t(b);
  t.totals();
  EXPECT_EQ(t.mr.report(), "");
  EXPECT_EQ(t.accounts.total_changed(), 0);
}

TEST(DototalsEnd, NoUsableDifferenceAccountWhenOutOfBalance) {
  const std::function<void(Ledger&)> damage[] = {
      [](Ledger& b) { b.accounts[difference_slot].number = 0; },
      [](Ledger& b) { b.accounts[difference_slot].flags = 1; },
      [](Ledger& b) { b.config.difference_account = 0; },
  };
  for (const auto& d : damage) {
    Ledger b = two_account_books();
    b.add_transaction(1, acct(1000), 4.00, false);
    d(b);
    b.make_sound();
    MemoryRun mr(b);
    std::string report = std::string(out_of_balance) + "\nCouldn't find voucher difference account" +
                         "\nCan't recover.  Sorry.\f";
    expect_ending(totals_until_the_end(mr), report, heading("Checking the un-posted transaction balance") + ".", true);
  }
}

TEST(DototalsEnd, MissingProfitAndLossAccount) {
  Ledger b = two_account_books();
  b.accounts[pl_slot].number = 0;
  b.make_sound();
  MemoryRun mr(b);
  expect_fatal(totals_until_the_end(mr), "Couldn't read profit and loss account");
}

TEST(DototalsEnd, LoopedDetailChain) {
  Ledger b;
  b.add_standard_accounts();
  b.add_master(0, acct(1000), "GROUP");
  b.add_detail(1, acct(1000, 1), "MEMBER", acct(1000));
  b.make_sound();
  b.accounts[1].next_detail = 1;
  MemoryRun mr(b);
  expect_fatal(totals_until_the_end(mr), "Dototals found a looped detail chain");
}

TEST(DototalsEnd, AdjustmentThatCannotBeWritten) {
  struct Case {
    const char* name;
    std::function<void(MemoryRun&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"failed transaction write", [](MemoryRun& mr) { mr.store().refuse_writes_from(Stream::transactions, 0); },
       "Dototals couldn't write a transaction record"},
      {"voucher at record 32767", [](MemoryRun& mr) { mr.store().control.voucher_count = 32767; },
       "Dototals couldn't write a voucher record"},
      {"end record at record 32767", [](MemoryRun& mr) { mr.store().control.voucher_count = 32766; },
       "Dototals couldn't write a voucher record"},
      {"failed voucher write", [](MemoryRun& mr) { mr.store().refuse_writes_from(Stream::vouchers, 0); },
       "Dototals couldn't write a voucher record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRun mr(appending_books(10.00, 2.34, 0));
    c.damage(mr);
    expect_fatal(totals_until_the_end(mr), c.message);
  }
}

TEST(DototalsEnd, AdjustmentAppendedAtRecord32767) {
  Ledger b = two_account_books();
  b.add_transaction(1, acct(1000), 1.00, false);
  for (int i = 1; i < 32767; ++i) b.add_transaction(1, acct(2000), 0.0, false);
  b.make_sound();
  ASSERT_EQ(b.control.transaction_count, 32767);
  ASSERT_EQ(b.control.free_transaction, -1);
  MemoryRun mr(b);
  expect_fatal(totals_until_the_end(mr), "Dototals couldn't write a transaction record");
}

// The journal walks and the sweep of the balance check look at the records
// in place; the shared transaction buffer must still hold the record read
// last wherever anything can read it: when the pass is done, and when it ends
// the run on a cross-link or on a record it cannot read.
TEST(Dototals, SharedTransactionBufferHoldsTheRecordReadLast) {
  struct Case {
    const char* name;
    std::function<void(Ledger&)> damage;    // to the sound books
    std::function<void(Store&)> in_memory;  // after loading
    int last;                               // the record it holds; -1: what it held before
    const char* fatal;                      // the run's end, if any: nullptr, "cross-link" or a message
  };
  const auto none = [](Ledger&) {};
  const auto as_loaded = [](Store&) {};
  const Case cases[] = {
      {"the sweep reads last", none, as_loaded, 3, nullptr},
      {"no sweep: the last chain walked", none, [](Store& s) { s.control.transaction_count = 0; }, 2, nullptr},
      {"cross-linked chain", [](Ledger& b) { b.transactions[2].next_in_account = 1; }, as_loaded, 1, "cross-link"},
      {"chain runs off the file", [](Ledger& b) { b.transactions[1].next_in_account = 40; }, as_loaded, 1,
       "Couldn't read a transaction record"},
      {"sweep runs off the file", none, [](Store& s) { s.control.transaction_count = 6; }, 3,
       "Couldn't read a transaction record"},
      {"no transactions at all", none, as_loaded, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chains 1000: 0 -> 3 and 2000: 1 -> 2, so the last chain record is not
    // the last record.
    Ledger b = two_account_books();
    if (c.last >= 0) {
      b.add_transaction(1, acct(1000), 1.00);
      b.add_transaction(1, acct(2000), -1.00);
      b.add_transaction(1, acct(2000), -2.00);
      b.add_transaction(1, acct(1000), 2.00);
    }
    b.make_sound();
    c.damage(b);
    MemoryRun mr(b);
    c.in_memory(mr.store());
    TransactionRecord before;
    before.self = 777;
    before.amount = 99.99;
    mr.store().transaction = before;
    if (c.fatal == nullptr) {
      reconstruct_keys(mr.run());
      dototals(mr.run());
      EXPECT_EQ(mr.report(), "");
    } else {
      Ending e = totals_until_the_end(mr);
      if (std::string(c.fatal) == "cross-link")
        EXPECT_TRUE(ends_with(e.screen, cross_linked)) << e.screen;
      else
        expect_fatal(e, c.fatal);
    }
    const TransactionRecord& expected = c.last < 0 ? before : b.transactions[static_cast<std::size_t>(c.last)];
    EXPECT_EQ(to_bytes(mr.store().transaction), to_bytes(expected));
  }
}

// The journal chains are summed several side by side ahead of the pass's
// walk, from the records in place: whatever the links (chains that loop or
// run into another, that lead past the file or out of range), with more
// accounts than are walked side by side, the pass ends as it does with every
// read going through the store.
TEST(Dototals, ChainsSummedSideBySideEndAsWalkedOneByOne) {
  struct Outcome {
    bool ended = false;
    int status = 0;
    std::string message, cause, report, screen;
    std::vector<std::uint8_t> transaction, account;
    ByteImage books[4];
  };
  int ends = 0;
  for (unsigned seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    Ledger b;
    b.add_standard_accounts();
    const int accounts = 17 + pick(30);
    for (int a = 0; a < accounts; ++a) b.add_account(a, acct(1000 + 10 * a), "DETAIL", 1);
    b.add_voucher(1);
    const int transactions = 1 + pick(400);
    for (int k = 0; k < transactions; ++k)
      b.add_transaction(1, acct(1000 + 10 * pick(accounts)), (pick(20001) - 10000) / 100.0);
    b.make_sound();
    for (int d = 0, damage = pick(4); d < damage; ++d) {
      std::int16_t& link = b.transactions[static_cast<std::size_t>(pick(transactions))].next_in_account;
      switch (pick(4)) {
        case 0: link = static_cast<std::int16_t>(pick(transactions)); break;  // a loop, or into another chain
        case 1: link = static_cast<std::int16_t>(transactions + pick(3)); break;  // past the file
        case 2: link = static_cast<std::int16_t>(-2 - pick(100)); break;  // out of range
        default: b.accounts[static_cast<std::size_t>(pick(accounts))].month_balance += 1.0; break;
      }
    }
    auto run = [&b](bool hook) {
      MemoryRun mr(b);
      if (hook) mr.store().read_hook = [](Stream, int) {};
      Outcome o;
      try {
        reconstruct_keys(mr.run());
        dototals(mr.run());
      } catch (const RunEnd& e) {
        o.ended = true;
        o.status = e.status();
        o.message = e.message();
        o.cause = e.cause();
      }
      o.report = mr.report();
      o.screen = mr.screen();
      o.transaction = to_bytes(mr.store().transaction);
      o.account = to_bytes(mr.store().account);
      for (Stream s : all_streams) o.books[static_cast<int>(s)] = mr.store().bytes(s);
      return o;
    };
    const Outcome in_place = run(false);
    const Outcome hooked = run(true);
    ends += in_place.ended;
    EXPECT_EQ(in_place.ended, hooked.ended);
    EXPECT_EQ(in_place.status, hooked.status);
    EXPECT_EQ(in_place.message, hooked.message);
    EXPECT_EQ(in_place.cause, hooked.cause);
    EXPECT_EQ(in_place.report, hooked.report);
    EXPECT_EQ(in_place.screen, hooked.screen);
    EXPECT_EQ(in_place.transaction, hooked.transaction);
    EXPECT_EQ(in_place.account, hooked.account);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(in_place.books[s], hooked.books[s]) << s;
  }
  // The damage ends some of the runs, not all.
  EXPECT_GT(ends, 10);
  EXPECT_LT(ends, 140);
}

// Where the store hands the records out inline the balance passes read them
// straight from its records; a read hook or a device error in the file sends
// every read through the store instead. Both ways end alike: the same report,
// screen, books and shared buffer, the hook seeing every read, and a record
// at or past the device error ending the run.
TEST(Dototals, RecordsInPlaceOrThroughTheStoreAlike) {
  // Chains 1000: 0 -> 3 and 2000: 1 -> 2; a wrong balance and an un-posted
  // amount, so that the pass reports, corrects and adds an adjustment.
  Ledger b = two_account_books();
  b.add_transaction(1, acct(1000), 1.00);
  b.add_transaction(1, acct(2000), -1.00);
  b.add_transaction(1, acct(2000), -2.00, false);
  b.add_transaction(1, acct(1000), 2.25);
  b.make_sound();
  b.accounts[1].month_balance = 7.00;
  struct Outcome {
    std::string report, screen, shared;
    ByteImage books[4];
    int reads = 0;
  };
  auto run = [&b](bool hook, std::int64_t unreadable_from, Ending* end) {
    MemoryRun mr(b);
    Outcome o;
    if (unreadable_from >= 0) {
      const char* name = MemoryRun::name(Stream::transactions);
      mr.disk().fail_reads_from(name, unreadable_from);
      mr.store().attach(Stream::transactions, mr.disk().open(name, open_for_update));
      // Written again, record 3 is held in memory, past the error all the same.
      EXPECT_EQ(mr.store().write_transaction(3, b.transactions[3]), 1);
    }
    reconstruct_keys(mr.run());
    if (hook)
      mr.store().read_hook = [&o](Stream s, int) {
        if (s == Stream::transactions) ++o.reads;
      };
    if (end != nullptr)
      *end = totals_until_the_end(mr);
    else
      dototals(mr.run());
    o.report = mr.report();
    o.screen = mr.screen();
    std::vector<std::uint8_t> shared = to_bytes(mr.store().transaction);
    o.shared.assign(shared.begin(), shared.end());
    for (Stream s : all_streams) o.books[static_cast<int>(s)] = mr.store().bytes(s);
    return o;
  };
  Outcome in_place = run(false, -1, nullptr);
  ASSERT_NE(in_place.report, "");
  Outcome hooked = run(true, -1, nullptr);
  EXPECT_EQ(hooked.report, in_place.report);
  EXPECT_EQ(hooked.screen, in_place.screen);
  EXPECT_EQ(hooked.shared, in_place.shared);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(hooked.books[s], in_place.books[s]) << s;
  // Each record on a chain once, every record once in the sweep, and no
  // free-list head: there is none.
  int on_chains = 0;
  for (int slot : {0, 1})
    for (int t = b.accounts[static_cast<std::size_t>(slot)].first_transaction; t != -1;
         t = b.transactions[static_cast<std::size_t>(t)].next_in_account)
      ++on_chains;
  ASSERT_EQ(b.control.free_transaction, -1);
  EXPECT_EQ(hooked.reads, on_chains + static_cast<int>(b.transactions.size()));

  // Record 3 lies past a device error that stopped the loading in record 2:
  // the walk of 1000 ends the run there, holding record 0, though the store
  // holds a record 3 that was written since.
  for (bool hook : {false, true}) {
    SCOPED_TRACE(hook);
    Ending e;
    Outcome o = run(hook, 2 * transaction_record_size + 10, &e);
    expect_fatal(e, "Couldn't read a transaction record");
    EXPECT_NE(e.cause.find("170"), std::string::npos) << e.cause;
    std::vector<std::uint8_t> first = to_bytes(b.transactions[0]);
    EXPECT_EQ(o.shared, std::string(first.begin(), first.end()));
  }
}

}  // namespace
}  // namespace keldrune::testing
