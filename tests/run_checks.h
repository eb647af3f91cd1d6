// Checks that several run-level tests share: the books' bytes and times as a
// snapshot, and --check held against the repair it stands for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/ledger_builder.h"

namespace keldrune::testing {

// The books' bytes, their modification times and the names in the directory.
struct Snapshot {
  LedgerFiles files;
  std::vector<std::int64_t> mtimes;
  std::vector<std::string> names;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const std::string& dir);

// Writes `books` twice, damages both copies alike, runs --check on one and
// the repair on the other, and expects the same report (without the final
// form feed), status 4 exactly when the repair reports or changes a record,
// 8 with the repair's message when the repair ends early, and the checked
// books untouched, times included. Counts into `found` and `ended`.
void expect_check_matches_repair(const Ledger& books, const std::function<void(const std::string&)>& damage,
                                 int& found, int& ended);

}  // namespace keldrune::testing
