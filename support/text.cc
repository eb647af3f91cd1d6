#include "support/text.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/account_number.h"

namespace keldrune {

namespace {

// The decimal digits of `value` written backwards from `end`; the first digit.
char* digits_before(char* end, std::uint32_t value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

// "%d" of `value` written backwards from `end`; its first character.
char* signed_before(char* end, int value) {
  const bool negative = value < 0;
  char* at = digits_before(end, negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value));
  if (negative) *--at = '-';
  return at;
}

// |amount| in cents, rounded as "%.2f" rounds the exact binary value in the
// rounding mode this program keeps (to nearest, a tie to the even cent);
// false where the cents would not fit in 64 bits, NaN and infinity among them.
bool exact_cents(double amount, std::uint64_t& cents) {
  const auto bits = std::bit_cast<std::uint64_t>(amount);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) return false;
  // amount = mantissa * 2^exponent exactly.
  const std::uint64_t mantissa = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const int exponent = (biased == 0 ? 1 : biased) - 1075;
  if (exponent >= 0) {
    // Below 2^56 the cents stay below 2^63.
    if (exponent > 3) return false;
    cents = (mantissa << exponent) * 100;
    return true;
  }
  const int shift = -exponent;
  const std::uint64_t scaled = mantissa * 100;  // below 2^60
  // Below half a cent: rounds to nothing.
  if (shift > 61) {
    cents = 0;
    return true;
  }
  const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  cents = scaled >> shift;
  if (rest > half || (rest == half && (cents & 1) != 0)) ++cents;
  return true;
}

}  // namespace

const char* account_text(std::int32_t number) {
  // Room for the longest text two 16-bit values give: "-32768.-32768".
  static char text[14];
  int main = main_number(number);
  int sub = sub_number(number);
  // Built from the right: ".%d" of a sub that is not 0, then "%4d" of the main.
  char scratch[16];
  char* end = scratch + sizeof scratch;
  char* at = sub != 0 ? signed_before(end, sub) : end;
  if (sub != 0) *--at = '.';
  char* main_end = at;
  at = signed_before(at, main);
  while (main_end - at < 4) *--at = ' ';
  const auto length = static_cast<std::size_t>(end - at);
  std::memcpy(text, at, length);
  text[length] = '\0';
  return text;
}

const char* amount_text(double amount) {
  static char text[15];
  // The longest "%.2f" of a double: 309 integer digits, the point, two decimals.
  char scratch[320];

  std::memset(text, ' ', 14);
  text[14] = '\0';
  // The sign follows the amount, not its rounded text: -0.004 keeps its "-".
  text[13] = amount < 0.0 ? '-' : ' ';
  const double magnitude = std::fabs(amount);
  int len;
  if (std::uint64_t cents; exact_cents(magnitude, cents)) {
    // "%.2f" of the magnitude, by hand: the same digits.
    char* end = scratch + 24;
    char* at = end;
    *--at = static_cast<char>('0' + cents % 10);
    *--at = static_cast<char>('0' + cents / 10 % 10);
    *--at = '.';
    std::uint64_t units = cents / 100;
    do {
      *--at = static_cast<char>('0' + units % 10);
      units /= 10;
    } while (units != 0);
    len = static_cast<int>(end - at);
    std::memmove(scratch, at, static_cast<std::size_t>(len));
    scratch[len] = '\0';
  } else {
    std::snprintf(scratch, sizeof scratch, "%.2f", magnitude);
    len = static_cast<int>(std::strlen(scratch));
  }

  int tail = len < 3 ? len : 3;
  std::memcpy(text + 13 - tail, scratch + len - tail, static_cast<std::size_t>(tail));

  // Integer digits right to left from position 10, a comma after each full
  // group of three when more digits follow; what does not fit is dropped.
  int pos = 9;  // 0-based index of position 10
  int digits = len - tail;
  int in_group = 0;
  for (int k = digits - 1; k >= 0 && pos >= 0; --k) {
    text[pos--] = scratch[k];
    if (++in_group == 3 && k > 0 && pos >= 0) {
      text[pos--] = ',';
      in_group = 0;
    }
  }
  return text;
}

std::string text_form(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte <= 0x7E) {
      out += c;
    } else {
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
  return out;
}

std::string account_form(std::int32_t number) {
  std::string text = std::to_string(main_number(number));
  if (sub_number(number) != 0) text += "." + std::to_string(sub_number(number));
  return text;
}

std::string amount_form(double amount) {
  if (std::isnan(amount)) return "nan";
  if (std::isinf(amount)) return amount < 0.0 ? "-inf" : "inf";
  // The longest "%.2f" of a double: a sign, 309 integer digits, the point, two decimals.
  char text[320];
  std::snprintf(text, sizeof text, "%.2f", amount);
  std::string_view shown(text);
  // -0.0 and tiny negatives round to a "-0.00" that would read as a debt.
  if (shown == "-0.00") return "0.00";
  return std::string(shown);
}

}  // namespace keldrune
