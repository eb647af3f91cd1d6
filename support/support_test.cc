#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ledger/records.h"
#include "support/bad_list.h"
#include "support/flags.h"
#include "support/rounding.h"
#include "support/seen_set.h"
#include "support/text.h"

namespace keldrune {
namespace {

std::int32_t number(int main, int sub) {
  return make_account_number(static_cast<std::int16_t>(main), static_cast<std::int16_t>(sub));
}

TEST(AccountText, FormatsMainThenNonZeroSub) {
  struct Case {
    int main, sub;
    const char* text;
  } cases[] = {
      {1000, 0, "1000"},
      {1200, 5, "1200.5"},
      {1200, 50, "1200.50"},
      {42, 3, "  42.3"},
      {9999, 99, "9999.99"},
      {0, 0, "   0"},
      {0, 5, "   0.5"},
      {-1, 0, "  -1"},
      {12345, 0, "12345"},
      {-32768, -32768, "-32768.-32768"},
      {7, -1, "   7.-1"},
  };
  for (const Case& c : cases) EXPECT_STREQ(account_text(number(c.main, c.sub)), c.text) << c.main << "/" << c.sub;
}

TEST(AccountText, EachCallReplacesTheLast) {
  account_text(number(-32768, -32768));
  EXPECT_STREQ(account_text(number(1000, 0)), "1000");
  // The amount text has a buffer of its own, so one message can hold both.
  const char* account = account_text(number(1200, 5));
  const char* amount = amount_text(-1234.5);
  EXPECT_STREQ(account, "1200.5");
  EXPECT_STREQ(amount, "     1,234.50-");
}

TEST(AmountText, FixedFieldWithCommasAndTrailingSign) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double amount;
    const char* text;
  } cases[] = {
      {0.0, "         0.00 "},
      {-0.0, "         0.00 "},
      {1.5, "         1.50 "},
      {-1234.5, "     1,234.50-"},
      {999.999, "     1,000.00 "},
      {999999.0, "   999,999.00 "},
      {1000000.0, " 1,000,000.00 "},
      {12345678.9, "12,345,678.90 "},
      {-99999999.99, "99,999,999.99-"},
      {123456789.0, "23,456,789.00 "},
      {1180591620717411303424.0, "11,303,424.00 "},  // 2^70, exact
      {-0.004, "         0.00-"},
      {0.004, "         0.00 "},
      {std::nan(""), "          nan "},
      {-std::nan(""), "          nan "},
      {inf, "          inf "},
      {-inf, "          inf-"},
  };
  for (const Case& c : cases) {
    const char* text = amount_text(c.amount);
    EXPECT_STREQ(text, c.text) << c.amount;
    EXPECT_EQ(std::strlen(text), 14u) << c.amount;
  }
}

TEST(AmountText, HugeMagnitudeKeepsItsLowestEightDigits) {
  // 1e300 is exactly ...00540160 as a double; the formatter prints every digit.
  EXPECT_STREQ(amount_text(1e300), "00,540,160.00 ");
  // The largest double has 309 integer digits; none of them spills out.
  EXPECT_STREQ(amount_text(-std::numeric_limits<double>::max()), "24,858,368.00-");
}

TEST(RoundCents, NearestCentHalvesAwayFromZero) {
  struct Case {
    double amount, rounded;
  } cases[] = {
      {1234.5678, 1234.57}, {-1234.5678, -1234.57}, {0.004, 0.0},   {0.006, 0.01},   {-0.006, -0.01},
      {0.0, 0.0},           {10.25, 10.25},         {-10.25, -10.25}, {0.125, 0.13}, {-0.125, -0.13},
      {-2.625, -2.63},      {1.375, 1.38},
      // Where the stored double lies just off the half, the exact steps decide.
      {0.145, 0.15},        {1.045, 1.04},          {1.115, 1.11},
  };
  for (const Case& c : cases) EXPECT_EQ(round_cents(c.amount), c.rounded) << c.amount;
}

TEST(AddCents, RoundsEachStepAndIgnoresNonFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(add_cents(0.1, 0.2), 0.3);
  EXPECT_EQ(add_cents(1.0, 0.004), 1.0);
  EXPECT_EQ(add_cents(-5.0, 2.555), -2.44);
  EXPECT_EQ(add_cents(10.25, std::nan("")), 10.25);
  EXPECT_EQ(add_cents(10.25, inf), 10.25);
  EXPECT_EQ(add_cents(10.25, -inf), 10.25);
  // A sum that overflows leaves the total as it was.
  EXPECT_EQ(add_cents(1e308, 1e308), 1e308);
  EXPECT_EQ(add_cents(-1e308, -1e308), -1e308);
}

// add_cents rounds inline: it must give the very bits of round_cents on every
// sum, with the non-finite terms and sums left out as before. A stored
// balance is compared with its total exactly, and a corrected one is written
// as the total's bytes, the sign of a zero included.
double plain_add_cents(double total, double term) {
  double sum = round_cents(total + (std::isfinite(term) ? term : 0.0));
  return std::isfinite(sum) ? sum : total;
}

TEST(AddCents, GivesTheBitsOfRoundCentsOnEveryInput) {
  const double inf = std::numeric_limits<double>::infinity();
  const double max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  std::vector<double> inputs = {
      0.0, -0.0, 0.001, -0.001, 0.0049, -0.0049, 0.005, -0.005, 0.0051, -0.0051, 0.015, -0.015, 0.125, -0.125,
      1.045, -1.045, 2.675, -2.675, 1e15 + 0.005, -1e15 - 0.005, tiny, -tiny,
      // Around where the conversion must step aside: 2^52 and 2^63 after the
      // scaling by 100, and the largest finite values.
      0x1p52 / 100, -0x1p52 / 100, std::nextafter(0x1p52 / 100, 0.0), std::nextafter(-0x1p52 / 100, 0.0),
      0x1p52, -0x1p52, 0x1p63 / 100, -0x1p63 / 100, 0x1p63, -0x1p63, 1e300, -1e300, max / 100, -max / 100, max,
      -max, inf, -inf, std::nan(""), -std::nan(""), std::nan("0x12345"), -std::nan("0x54321"),
  };
  std::mt19937_64 random(20261224);
  for (int i = 0; i < 200000; ++i) {
    // Any bit pattern at all, whole cents and halves of cents near the edge
    // of the rounding, and amounts of every size.
    inputs.push_back(std::bit_cast<double>(random()));
    auto cents = static_cast<std::int64_t>(random() % 2000000000001) - 1000000000000;
    double half = (static_cast<double>(cents) + 0.5) / 100.0;
    inputs.push_back(static_cast<double>(cents) / 100.0);
    inputs.push_back(half);
    inputs.push_back(std::nextafter(half, inf));
    inputs.push_back(std::nextafter(half, -inf));
    inputs.push_back(std::ldexp(static_cast<double>(cents), static_cast<int>(random() % 120) - 60));
  }
  auto same = [](double total, double term) {
    return std::bit_cast<std::uint64_t>(add_cents(total, term)) ==
           std::bit_cast<std::uint64_t>(plain_add_cents(total, term));
  };
  // Each input as the whole sum (x + 0.0 is x but for -0.0, which -0.0 +
  // -0.0 gives), then as either side of a sum with another input.
  ASSERT_TRUE(same(-0.0, -0.0));
  for (double x : inputs) ASSERT_TRUE(same(x, 0.0)) << std::hexfloat << x;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    double other = inputs[static_cast<std::size_t>(random() % inputs.size())];
    ASSERT_TRUE(same(inputs[i], other)) << std::hexfloat << inputs[i] << " + " << other;
    ASSERT_TRUE(same(other, inputs[i])) << std::hexfloat << other << " + " << inputs[i];
  }
}

// A running total by add_cents is the one that round_cents gives, step by
// step, with the non-finite terms and sums left out.
TEST(AddCents, RunningTotalMatchesRoundCentsStepByStep) {
  const double inf = std::numeric_limits<double>::infinity();
  const double odd[] = {inf, -inf, std::nan(""), 1e308, -1e308, -0.001, 0.005, -0.005};
  std::mt19937_64 random(7);
  double total = 0.0;
  double expected = 0.0;
  for (int i = 0; i < 100000; ++i) {
    double term = random() % 50 == 0 ? odd[random() % std::size(odd)]
                                      : static_cast<double>(static_cast<std::int64_t>(random() % 2000001) - 1000000) / 1000.0;
    total = add_cents(total, term);
    expected = plain_add_cents(expected, term);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(total), std::bit_cast<std::uint64_t>(expected)) << i;
  }
}

TEST(SeenSet, RepeatStopsTheWalk) {
  SeenSet seen;
  EXPECT_EQ(seen.seen_add(5), 0);
  EXPECT_EQ(seen.seen_add(9), 0);
  EXPECT_EQ(seen.seen_add(5), 1);
  EXPECT_EQ(seen.size(), 2);
  // Emptying the set lets the next chain use the same record numbers.
  seen.clear();
  EXPECT_EQ(seen.size(), 0);
  EXPECT_FALSE(seen.contains(5));
  EXPECT_EQ(seen.seen_add(5), 0);
  EXPECT_EQ(seen.seen_add(9), 0);
  EXPECT_EQ(seen.seen_add(-1), 0);
  EXPECT_EQ(seen.seen_add(9), 1);
  EXPECT_EQ(seen.seen_add(-1), 1);
}

// No length is a cross-link by itself: only a number met twice is.
TEST(SeenSet, LongChainsPassAndARepeatAfterThemStillFails) {
  SeenSet seen;
  for (int length : {999, 1000, 1001, 5000, 32767}) {
    seen.clear();
    for (int i = 0; i < length; ++i) ASSERT_EQ(seen.seen_add(static_cast<std::int16_t>(i)), 0) << length << " at " << i;
    EXPECT_EQ(seen.size(), length);
    EXPECT_EQ(seen.seen_add(static_cast<std::int16_t>(length / 2)), 1) << length;
    EXPECT_EQ(seen.seen_add(0), 1) << length;
  }
  // Negative and positive numbers that share their low bits stay apart.
  seen.clear();
  EXPECT_EQ(seen.seen_add(-32768), 0);
  EXPECT_EQ(seen.seen_add(0), 0);
  EXPECT_EQ(seen.seen_add(-1), 0);
  EXPECT_EQ(seen.seen_add(32767), 0);
}

TEST(BadList, KeepsFirstAppearanceOrder) {
  BadList list;
  EXPECT_EQ(list.count(), 0);
  for (int r : {7, 3, 7, 0, 3, 32766, 0}) list.append(static_cast<std::int16_t>(r));
  ASSERT_EQ(list.count(), 4);
  EXPECT_EQ(list[0], 7);
  EXPECT_EQ(list[1], 3);
  EXPECT_EQ(list[2], 0);
  EXPECT_EQ(list[3], 32766);
}

TEST(BadList, HoldsEveryRecordNumber) {
  BadList list;
  for (int r = 32766; r >= 0; --r) list.append(static_cast<std::int16_t>(r));
  ASSERT_EQ(list.count(), 32767);
  EXPECT_EQ(list[0], 32766);
  EXPECT_EQ(list[32766], 0);
  list.append(100);
  EXPECT_EQ(list.count(), 32767);
}

TEST(Flags, TestAndSetOverAllSixteenBits) {
  const std::int16_t top = static_cast<std::int16_t>(0x8000);
  EXPECT_EQ(bit_test(top, 15), 1);
  EXPECT_EQ(bit_test(top, 14), 0);
  EXPECT_EQ(bit_test(top, 0), 0);
  for (int bit = 0; bit < 16; ++bit) EXPECT_EQ(bit_test(-1, bit), 1) << bit;
  EXPECT_EQ(bit_test(2, 1), 1);
  EXPECT_EQ(bit_test(2, 0), 0);
  EXPECT_EQ(bit_set(0, 15), top);
  EXPECT_EQ(bit_set(top, 0), static_cast<std::int16_t>(0x8001));
  EXPECT_EQ(bit_set(static_cast<std::int16_t>(0xC000), 1), static_cast<std::int16_t>(0xC002));
  EXPECT_EQ(bit_set(-1, 15), -1);
  EXPECT_EQ(bit_set(5, 0), 5);
}

}  // namespace
}  // namespace keldrune
