// Random damage to a small set of books, for the tests that must hold
// whatever the bytes.
#pragma once

#include <random>
#include <string>

#include "testkit/ledger_builder.h"

namespace keldrune::testing {

// Five accounts (a master with two details), three vouchers, six
// transactions and a free record, sound.
Ledger small_books();

// Changes 1 to 12 bytes of the four ledger files in `dir`, or cuts one short:
// -1 links, small record numbers, any byte.
void damage_randomly(const std::string& dir, std::mt19937& random);

}  // namespace keldrune::testing
