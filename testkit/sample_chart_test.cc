#include "testkit/sample_chart.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ledger/records.h"

namespace keldrune::testing {
namespace {

// The key rebuild's benchmark sorts this chart: a number or a name that came
// twice, or an empty slot, would time another kind of work.
TEST(SampleChart, TheFullChartFillsEverySlotWithItsOwnNumberAndName) {
  Ledger books;
  add_full_chart(books);
  std::set<std::int32_t> numbers;
  std::set<std::string> names;
  for (const AccountRecord& a : books.accounts) {
    EXPECT_NE(a.number, 0);
    numbers.insert(a.number);
    names.insert(std::string(text_of(a.name)));
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(account_slots));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(account_slots));
  // The sample chart itself is kept as it is.
  Ledger sample;
  add_sample_chart(sample);
  for (int slot : {0, 1, 6, 298, 299}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(books.accounts[static_cast<std::size_t>(slot)].number, sample.accounts[static_cast<std::size_t>(slot)].number);
  }
}

}  // namespace
}  // namespace keldrune::testing
