#include "support/text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/account_number.h"

namespace keldrune {

const char* account_text(std::int32_t number) {
  // Room for the longest text two 16-bit values give: "-32768.-32768".
  static char text[14];
  int main = main_number(number);
  int sub = sub_number(number);
  if (sub != 0)
    std::snprintf(text, sizeof text, "%4d.%d", main, sub);
  else
    std::snprintf(text, sizeof text, "%4d", main);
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
  std::snprintf(scratch, sizeof scratch, "%.2f", std::fabs(amount));

  int len = static_cast<int>(std::strlen(scratch));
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
