// Balance verification: account and master balances, the ledger balance with
// its adjustment, the profit-and-loss account and the revenue figures.
#pragma once

#include <cstdint>

#include "ledger/records.h"

namespace keldrune {

struct Run;

struct BalanceTotals {
  double ledger = 0.0;
  double pl_month = 0.0;
  double pl_ytd = 0.0;
  double revenue_month = 0.0;
  double revenue_ytd = 0.0;
};

// The class of an account type; a type outside the table has class 0, so
// nothing outside the table is ever read.
std::int16_t class_of(const ConfigRecord& config, std::int16_t type);

// Detail totals, then the ledger balance, then the master totals.
void dototals(Run& run);
// Tests the ledger balance and adds the adjustment when it does not hold, sets
// the profit-and-loss account, corrects the revenue figures and writes the
// control header.
void check_ledger_balance(Run& run, BalanceTotals& totals);

}  // namespace keldrune
