/*
 * Pushes the amount half a cent away from zero, then cuts toward zero: 0.125 gives 0.13.
 */
#include "support/rounding.h"

#include <cmath>

namespace keldrune {

double round_cents(double amount) {
  if (amount < 0.0)
    amount -= 0.005;
  else
    amount += 0.005;
  amount *= 100.0;
  amount = amount > 0.0 ? std::floor(amount) : std::ceil(amount);
  return amount / 100.0;
}

}  // namespace keldrune
