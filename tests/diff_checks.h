// The rows of --check --diff and --list changes held against the books
// themselves: the files before and after a repair decoded record by record,
// independently of the program's field tables.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/run_harness.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {



// The diff table that --check --diff --csv writes after its count line: the
// text from its header row on, or empty when there is none.
std::string check_diff_csv(const std::string& out);

// The rows (file, record, field, before, after) that the two versions of the
// books call for, by decoding each record into its fields. A record that
// either version holds only in part is left out and named in `cut`, as
// "file record".
std::vector<CsvRow> decoded_changes(const LedgerFiles& before, const LedgerFiles& after, std::vector<std::string>& cut);

// Writes `books`, damages them, runs --check --diff --csv, repairs with
// --yes, then runs --list changes --csv. Expects the check's rows to be the
// decoded changes of the repair (in order; rows of cut records only where
// those records' bytes changed) and --list changes to give the same CSV, or
// "There is nothing to undo" when the repair changed nothing. Adds the
// number of rows to `rows`.
void expect_diff_matches_repair(const Ledger& books, const std::function<void(const std::string&)>& damage,
                                int& rows);

}  // namespace keldrune::testing
