// The account and amount texts are written by hand; the C library's printf
// formatting is the reference they must match byte for byte, for every
// account number and for amounts across the whole range of doubles.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/account_number.h"
#include "support/text.h"

namespace keldrune {
namespace {

std::string printf_account_text(std::int32_t number) {
  char text[32];
  if (sub_number(number) != 0)
    std::snprintf(text, sizeof text, "%4d.%d", main_number(number), sub_number(number));
  else
    std::snprintf(text, sizeof text, "%4d", main_number(number));
  return text;
}

// The amount's field from "%.2f" of its magnitude: the last three characters
// in place, then the integer digits from the right with a comma after each
// full group of three that more digits follow, as far as the field reaches.
std::string printf_amount_text(double amount) {
  char scratch[320];
  std::snprintf(scratch, sizeof scratch, "%.2f", std::fabs(amount));
  std::string shown = scratch;
  std::string text(14, ' ');
  text[13] = amount < 0.0 ? '-' : ' ';
  const std::size_t tail = std::min<std::size_t>(shown.size(), 3);
  text.replace(13 - tail, tail, shown, shown.size() - tail, tail);
  std::string integer = shown.substr(0, shown.size() - tail);
  std::string grouped;
  for (std::size_t k = 0; k < integer.size(); ++k) {
    if (k > 0 && k % 3 == 0) grouped.insert(grouped.begin(), ',');
    grouped.insert(grouped.begin(), integer[integer.size() - 1 - k]);
  }
  if (grouped.size() > 10) grouped.erase(0, grouped.size() - 10);
  text.replace(10 - grouped.size(), grouped.size(), grouped);
  return text;
}

TEST(AccountText, EveryMainAndEverySubAsPrintfHasThem) {
  for (int main = -32768; main <= 32767; ++main) {
    for (int sub : {0, 1, -1, 9, 10, 99, 100, 32767, -32768}) {
      const std::int32_t number = make_account_number(static_cast<std::int16_t>(main), static_cast<std::int16_t>(sub));
      ASSERT_EQ(account_text(number), printf_account_text(number)) << main << "/" << sub;
    }
  }
  for (int sub = -32768; sub <= 32767; ++sub) {
    for (int main : {0, 7, -7, 1200, -1000, 32767, -32768}) {
      const std::int32_t number = make_account_number(static_cast<std::int16_t>(main), static_cast<std::int16_t>(sub));
      ASSERT_EQ(account_text(number), printf_account_text(number)) << main << "/" << sub;
    }
  }
}

// Exact halves of a cent go to the even cent; just beside them, to the
// nearer one; the integer range ends at 2^56, where printf takes over.
TEST(AmountText, EdgesOfRoundingAndRangeAsPrintfHasThem) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> edges = {
      0.0, 0.005, 0.015, 0.025, 0.125, 0.375, 0.625, 0.875, 1.125, 2.375, 1234.625, 999.995, 999.9949999,
      9999999.995, 0.0049999999999999, 0.00500000000000001, 0.01, 0.1, 0.29, 1.0, 1.005, 1.015, 1.045, 1e-300,
      std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(), 0x1p-60, 0x1p-61, 0x1p-62,
      0x1p52, 0x1p53, 0x1p53 + 2, 0x1p56, 0x1p57, 0x1p60, 0x1p64, 1e17, 1e18, 1e19, 1e20, 1e300,
      std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon(), inf, std::nan(""),
      // The next double either side of an exact half and of a power of two.
      std::nextafter(0.125, 0.0), std::nextafter(0.125, 1.0), std::nextafter(2.375, 0.0), std::nextafter(2.375, 3.0),
      std::nextafter(0x1p53, 0.0), std::nextafter(0x1p56, 0.0), std::nextafter(0x1p56, inf),
      std::nextafter(0x1p57, 0.0), std::nextafter(0x1p58, 0.0), 0x1p58,
  };
  // Every exact half of a cent below 2^16, and a run of eighths higher up.
  for (std::int64_t n = 1; n < (std::int64_t{1} << 19); n += 2) edges.push_back(static_cast<double>(n) / 8);
  for (std::int64_t n = (std::int64_t{1} << 47); n < (std::int64_t{1} << 47) + 4096; ++n)
    edges.push_back(static_cast<double>(n) / 8);
  for (double e : edges) {
    for (double amount : {e, -e}) {
      ASSERT_EQ(amount_text(amount), printf_amount_text(amount)) << std::hexfloat << amount;
    }
  }
}

// Random amounts: cents as the books hold them, values of every size with
// random low bits, and any bit pattern at all.
TEST(AmountText, RandomAmountsAsPrintfHasThem) {
  std::mt19937_64 random(20261224);
  std::uniform_int_distribution<std::int64_t> cents(-100'000'000'000, 100'000'000'000);
  std::uniform_int_distribution<int> scale(-70, 70);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int k = 0; k < 200'000; ++k) {
    const double amounts[] = {static_cast<double>(cents(random)) / 100, std::ldexp(unit(random), scale(random)),
                              std::bit_cast<double>(random())};
    // Only a tenth of the bit patterns: their printf runs to hundreds of digits.
    for (int i = 0; i < (k % 10 == 0 ? 3 : 2); ++i)
      ASSERT_EQ(amount_text(amounts[i]), printf_amount_text(amounts[i])) << std::hexfloat << amounts[i];
  }
}

}  // namespace
}  // namespace keldrune
