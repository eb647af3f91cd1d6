// Checks that several run-level tests share: the books' bytes and times as a
// snapshot, and --check held against the repair it stands for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/run_harness.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {

// The books' bytes, their modification times and the names in the directory.
struct Snapshot {
  LedgerFiles files;
  std::vector<std::int64_t> mtimes;
  std::vector<std::string> names;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const std::string& dir);

// Writes `books` into both directories and damages both copies alike.
void write_damaged(const Ledger& books, const std::function<void(const std::string&)>& damage, const TempDir& a,
                   const TempDir& b);

// `text` with the full path of `dir` as DIR, to compare runs in two places.
std::string in_any_dir(std::string text, const TempDir& dir);
// What a check says of an early end, given what the repair of the same books
// in `repaired` said: the same, but that a check writes nothing.
std::string as_a_check_says(const std::string& repair_err, const TempDir& repaired);

// Writes `books` twice, damages both copies alike, runs --check on one and
// the repair on the other, and expects the same report (without the final
// form feed), status 4 exactly when the repair reports or changes a record,
// 8 with the repair's message when the repair ends early, and the checked
// books untouched, times included. Counts into `found` and `ended`.
void expect_check_matches_repair(const Ledger& books, const std::function<void(const std::string&)>& damage,
                                 int& found, int& ended);

// What the end of a plain run's screen shows when a second run would find
// more.
inline constexpr const char* second_run_hint_line =
    "keldrune: a second run would find more; run keldrune --repeat to finish the repair\r\n";

// Writes `books` twice, damages both copies alike, runs the repair with
// --repeat on one and plain repairs in a row on the other, as many as the
// repeat ran rounds and one more. Expects the same books, status and message
// after that many runs; the report to hold each run's findings one after the
// other (one form feed at the end of a completed run); a round line before
// each round after the first; every round but the last finding something and
// the last (under 10) nothing; the hint on each plain run exactly when the run
// after it reports, changes a record beyond the recovery flag or ends early;
// and --undo after the repeat giving back the damaged books. Gives the
// rounds.
int expect_repeat_matches_runs(const Ledger& books, const std::function<void(const std::string&)>& damage);

}  // namespace keldrune::testing
