#include "run/run.h"

#include <cstring>

namespace keldrune {
namespace {

template <class R, std::size_t Size>
bool same_bytes(const R& a, const R& b) {
  std::uint8_t x[Size];
  std::uint8_t y[Size];
  encode(a, x);
  encode(b, y);
  return std::memcmp(x, y, Size) == 0;
}

}  // namespace

bool PassState::operator==(const PassState& other) const {
  ControlRecord mine = control;
  ControlRecord theirs = other.control;
  mine.recovery_flag = theirs.recovery_flag = 0;
  return current_account == other.current_account && bad_list == other.bad_list && seen == other.seen &&
         same_bytes<ControlRecord, control_record_size>(mine, theirs) &&
         same_bytes<AccountRecord, account_record_size>(account, other.account) &&
         same_bytes<TransactionRecord, transaction_record_size>(transaction, other.transaction) &&
         same_bytes<VoucherRecord, voucher_record_size>(voucher, other.voucher);
}

PassState pass_state(const Run& run) {
  const Store& store = run.store;
  return PassState{store.control, store.account,  store.transaction, store.voucher,
                   store.current_account, run.bad_list, run.seen};
}

}  // namespace keldrune
