// The chart of accounts the sample ledgers are built on, in one place: the
// README's sample books and the run-level tests' sound books share the
// sample chart; the books that random damage and the fuzz seeds start from
// share its short form. The same numbers mean the same accounts in both:
// 1000 the current assets (a master) with the bank (1000.1) and the cash
// (1000.2) under it, 4000 the sales (revenue), 5000 the costs (expense),
// 3000 the capital, 2000 the payables.
#pragma once

#include "testkit/ledger_builder.h"

namespace keldrune::testing {

// The standard accounts, then in slots 0-6: the current assets with the bank
// and the petty cash, the payables, sales and office supplies (with the
// year's balances the sample shows) and the capital.
void add_sample_chart(Ledger& books);

// The sample chart with every other slot (7-297) filled: plain accounts
// numbered between 6001 and 8990 and named "ACCOUNT n", numbers and names
// each in an order of their own, unlike the slots', so building the indexes
// has to sort both.
void add_full_chart(Ledger& books);

// In slots 0-4, under short names: the assets with the bank and the cash,
// sales and costs. The standard accounts are the caller's, in the slots it
// wants them (the fuzz seeds keep them early, to keep the input short).
void add_short_chart(Ledger& books);

}  // namespace keldrune::testing
