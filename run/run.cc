/*
 * Copies the in-memory state a pass starts from into a value of its own and tells whether two such
 * copies match, records by their encoded bytes.
 */
#include "run/run.h"

#include <cstring>

#include "ledger/record_image.h"

namespace keldrune {
namespace {

// The control records as encoded, but for the recovery flag.
bool same_but_flag(ControlRecord a, ControlRecord b) {
  // Both parameters are copies, so clearing the flag here leaves the callers' records as they
  // were.
  a.recovery_flag = b.recovery_flag = 0;
  std::uint8_t x[control_record_size];
  std::uint8_t y[control_record_size];
  encode(a, x);
  encode(b, y);
  return std::memcmp(x, y, control_record_size) == 0;
}

}  // namespace

bool PassState::operator==(const PassState& other) const {
  // The lists match only in the same order: 3, 7 differs from 7, 3.
  return current_account == other.current_account && bad_list == other.bad_list && seen == other.seen &&
         same_but_flag(control, other.control) && same_encoding(account, other.account) &&
         same_encoding(transaction, other.transaction) && same_encoding(voucher, other.voucher);
}

PassState pass_state(const Run& run) {
  const Store& store = run.store;
  // Values are given by position, so they must follow the order of PassState's members.
  return PassState{store.control, store.account,  store.transaction, store.voucher,
                   store.current_account, run.bad_list, run.seen};
}

}  // namespace keldrune
