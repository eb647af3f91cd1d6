#pragma once

namespace keldrune {

// Rounds to whole cents, halves away from zero, by exactly the steps the
// package uses: stored balances are compared with recomputed totals for exact
// equality, so every total must come out of this same sequence.
double round_cents(double amount);

// One step of a running money total: a term that is not finite counts as 0.0,
// and a rounded sum that is not finite leaves the total as it was. A NaN or
// infinite amount in a damaged file must not poison every total after it.
double add_cents(double total, double term);

}  // namespace keldrune
