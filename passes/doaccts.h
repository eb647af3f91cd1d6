// Account key reconstruction: the rebuild of both account indexes and the
// free-account list from the 300 account slots (the indexes' searches and
// inserts are in account_index.h).
#pragma once

#include <cstdint>

#include "ledger/records.h"

namespace keldrune {

class Store;
struct Run;

// The validity test of an account slot; `first_transaction_bound` is the
// largest `first_transaction` accepted.
int valid_account(const AccountRecord& account, std::int64_t first_transaction_bound);

void reconstruct_keys(Run& run);

}  // namespace keldrune
