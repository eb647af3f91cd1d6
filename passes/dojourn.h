// Journal chains: each account's chain of posted transactions, the posting
// check, the free-transaction list and the moving of transactions that lost
// their account to the voucher-difference account.
#pragma once

#include <cstdint>

namespace keldrune {

struct Run;

// Empties every journal chain, posts what below `posted_count` was never
// posted, and re-threads every posted transaction onto its account's chain.
void fix_transactions(Run& run);
// Recounts the transactions file, rebuilds the free-transaction list and
// proves each posted transaction is on its account's chain: 1, or 0 at the
// first fault.
int dojournal(Run& run);
// Gives transaction `record` (in the shared transaction buffer) to the
// voucher-difference account, un-posted, and lists it on `bad_list`.
void move_to_difference(Run& run, std::int16_t record);

}  // namespace keldrune
