// Voucher chains and the voucher that gathers transactions which lost their
// place during the run.
#pragma once

#include <cstdint>

namespace keldrune {

struct Run;

// Recounts and sorts the voucher list, empties every voucher chain and
// re-threads each live transaction onto its voucher's chain in record order;
// a transaction whose voucher is missing is reported and put on `bad_list`.
void fix_vouchers(Run& run);
// 1 when every voucher chain holds (correcting `next_voucher` if need be), 0
// at the first broken chain.
int dovouchers(Run& run);
// Threads every transaction on `bad_list` onto new vouchers.
void place_bad_transactions(Run& run);

// Binary search of voucher records 0 to `voucher_count` - 1 for `number`,
// reading through the shared voucher buffer: the record number, or -1.
int find_voucher(Run& run, std::int32_t number);

}  // namespace keldrune
