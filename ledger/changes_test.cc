#include "ledger/changes.h"

#include <gtest/gtest.h>

namespace keldrune {
namespace {

// The count line: one list with "and" before its last item, whatever changes.
TEST(Changes, TheCountLineHasOneGrammar) {
  const struct {
    Changes changes;
    const char* line;
  } cases[] = {
      {{}, "The repair would change nothing."},
      {{0, 0, 0, true, true, true}, "The repair would change no record; it would only clear the recovery flag."},
      {{0, 1, 0, false, false, false},
       "The repair would change 0 account records, 1 transaction record and 0 voucher records."},
      {{2, 5, 3, true, false, true},
       "The repair would change 2 account records, 5 transaction records, 3 voucher records and the control record."},
      {{1, 0, 1, true, true, true},
       "The repair would change 1 account record, 0 transaction records and 1 voucher record, and clear the recovery "
       "flag."},
      {{0, 0, 0, true, false, false},
       "The repair would change 0 account records, 0 transaction records, 0 voucher records and the control record."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.changes), c.line);
}

}  // namespace
}  // namespace keldrune
