#include <gtest/gtest.h>

#include "support/text.h"

namespace keldrune {
namespace {

TEST(AmountText, Sample) { EXPECT_STREQ(amount_text(-1234.5), "     1,234.50-"); }

}  // namespace
}  // namespace keldrune
