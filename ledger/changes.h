// What a repair would change, record by record: the final bytes of each
// record compared with the bytes loaded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ledger/store.h"

namespace keldrune {

struct Changes {
  int accounts = 0;
  int transactions = 0;
  int vouchers = 0;
  bool control = false;       // any byte of the control record
  bool only_the_flag = false;  // and nothing in it but the recovery flag
  bool recovery_flag = false;  // the recovery flag's two bytes
  bool anything_but_the_flag() const { return accounts + transactions + vouchers > 0 || (control && !only_the_flag); }
};

Changes count_changes(const Store& store);

// The records of `size` bytes that differ between two versions of a file, or
// that stand in one of them only.
int changed_records(std::span<const std::uint8_t> now, std::span<const std::uint8_t> was, std::size_t size);

// One line for a person: "The repair would change 2 account records, ...".
std::string describe(const Changes& changes);

}  // namespace keldrune
