// The early ends for an account the books lack or hold twice, each with the
// lines that name the accounts involved and what the bookkeeper must do.
#pragma once

#include <cstdint>

#include "support/messages.h"

namespace keldrune {

class Store;

// Two slots hold the same account number: `slot` would be entered into the
// number index where `held_by` is already.
[[noreturn]] void end_on_duplicate_number(const Store& store, std::int32_t number, int held_by, int slot);

// Ends the run for want of the voucher-difference account (missing, or a
// master account); the pass has reported it.
[[noreturn]] void end_without_difference_account(const Store& store);

// Ends with `message` for want of the profit-and-loss account.
[[noreturn]] void end_without_pl_account(const Store& store, Message message);

}  // namespace keldrune
