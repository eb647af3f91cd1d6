#pragma once

#include <cmath>
#include <cstdint>

namespace keldrune {

// Rounds to whole cents, halves away from zero, by exactly the steps the
// package uses: stored balances are compared with recomputed totals for exact
// equality, so every total must come out of this same sequence.
double round_cents(double amount);

// `round_cents` inline, for the running totals of every transaction: the same
// steps, but the cut toward zero is a conversion to a whole number instead of
// floor and ceil, which are library calls on the plain x86-64 target. The
// same value bit for bit on every input: below 2^52 the conversion is exact
// and copysign keeps a -0.0 that ceil gives; from 2^52 up, and for the
// infinities and NaN, the value is whole already and floor and ceil leave it.
inline double round_cents_inline(double amount) {
  if (amount < 0.0)
    amount -= 0.005;
  else
    amount += 0.005;
  amount *= 100.0;
  if (std::fabs(amount) < 0x1p52)
    amount = std::copysign(static_cast<double>(static_cast<std::int64_t>(amount)), amount);
  return amount / 100.0;
}

// One step of a running money total: a term that is not finite counts as 0.0,
// and a rounded sum that is not finite leaves the total as it was. A NaN or
// infinite amount in a damaged file must not poison every total after it.
inline double add_cents(double total, double term) {
  if (!std::isfinite(term)) term = 0.0;
  double sum = round_cents_inline(total + term);
  return std::isfinite(sum) ? sum : total;
}

}  // namespace keldrune
