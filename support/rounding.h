#pragma once

#include <cmath>
#include <cstdint>

namespace keldrune {

// Rounds to whole cents, halves away from zero, by exactly the steps the
// package uses: stored balances are compared with recomputed totals for exact
// equality, so every total must come out of this same sequence.
double round_cents(double amount);

// One step of a running money total: round_cents(total + term), where a term
// that is not finite counts as 0.0 and a rounded sum that is not finite
// leaves the total as it was. A NaN or infinite amount in a damaged file must
// not poison every total after it.
//
// Inline, as every transaction is summed through it: the very steps of
// round_cents, bit for bit on every input, but the cut toward zero is a
// conversion to a whole number instead of floor and ceil, which are library
// calls on the plain x86-64 target. Below 2^52 the conversion is exact, and on
// the negative side the negation keeps the -0.0 that ceil gives; from 2^52 up
// the value is whole already, or not finite.
inline double add_cents(double total, double term) {
  // A term less itself is 0.0 exactly when it is finite (NaN when it is
  // not): one subtraction, where the library's test masks and compares.
  if (!(term - term == 0.0)) term = 0.0;
  double amount = total + term;
  if (amount < 0.0) {
    amount -= 0.005;
    amount *= 100.0;
    if (amount > -0x1p52) return -static_cast<double>(static_cast<std::int64_t>(-amount)) / 100.0;
  } else {
    amount += 0.005;
    amount *= 100.0;
    if (amount < 0x1p52) return static_cast<double>(static_cast<std::int64_t>(amount)) / 100.0;
  }
  amount /= 100.0;
  return std::isfinite(amount) ? amount : total;
}

}  // namespace keldrune
