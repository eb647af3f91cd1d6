/*
 * Converts between the raw bytes of a record's field and the text that a listing shows.
 * field_value_text and parse_field_value both switch on the field's kind and work at record +
 * field.offset, so the record must hold the whole field. The parsing side checks all of the text
 * before it writes: a refusal sets the error and leaves the record as it was. Integers, amounts
 * and flag words are stored through put_unsigned, lowest byte first.
 */
#include "ledger/field_text.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "ledger/records.h"
#include "support/messages.h"
#include "support/text.h"

namespace keldrune {

// Two digits a byte, high half first and in memory order: the bytes 0x4B 0x01 give "4b01".
std::string hex_form(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

namespace {

// "\"text\"", made safe to show in a message.
std::string quoted(std::string_view text) { return "\"" + text_form(text) + "\""; }

// The value 0 to 15, or -1 for any other character; callers must test for -1 before they calculate
// with it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// All of `text` as a signed decimal in [low, high]: an optional minus sign,
// then digits only.
bool parse_integer(std::string_view text, long long low, long long high, long long& value) {
  if (text.empty() || text[0] == '+') return false;
  const char* end = text.data() + text.size();
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and only the test
  // of ptr against end refuses it. A number too large for long long fails through ec.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value >= low && value <= high;
}

// An amount as the listing prints it: "nan", "inf", "-inf", or an optional
// minus sign, digits and at most two decimals. The books keep cents, so a
// third decimal is a slip of the finger rather than a value to round.
bool parse_amount(std::string_view text, double& value) {
  if (text == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text == "inf" || text == "-inf") {
    value = text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // At least one digit must come before the point, so "-", ".5" and "-.5" are refused. In "12.50"
  // digits is 2, point is 2 and decimals is 5 - 2 - 1 = 2; "12." has 0 decimals and is refused.
  std::size_t i = text.starts_with('-') ? 1 : 0;
  std::size_t digits = 0;
  while (i + digits < text.size() && text[i + digits] >= '0' && text[i + digits] <= '9') ++digits;
  if (digits == 0) return false;
  std::size_t point = i + digits;
  if (point < text.size()) {
    std::size_t decimals = text.size() - point - 1;
    if (text[point] != '.' || decimals < 1 || decimals > 2) return false;
    for (std::size_t k = point + 1; k < text.size(); ++k)
      if (text[k] < '0' || text[k] > '9') return false;
  }
  const char* end = text.data() + text.size();
  // The shape is checked already; from_chars does the conversion and, unlike strtod, does not
  // depend on the locale.
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  // A decimal beyond the largest double is refused, never stored as inf.
  if (ec != std::errc() || ptr != end) return false;
  // "-0.00" is shown as "0.00": store the zero the listing shows.
  if (value == 0.0) value = 0.0;
  return true;
}

// A text with the listing's escapes taken back: printable ASCII as it is,
// "\\" for a backslash and "\xNN" for any other byte but NUL (the text ends
// at its first NUL, so one inside would hide what follows it).
bool parse_text(std::string_view text, std::string& bytes, std::string& error) {
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '\\') {
        bytes += '\\';
        ++i;
        continue;
      }
      // i + 3 is the last digit of "\xNN", so an escape cut short by the end of the text falls
      // through to the error.
      if (i + 3 < text.size() && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
          hex_digit(text[i + 3]) >= 0) {
        // "\x41" gives 4 * 16 + 1 = 65, the letter A.
        int byte = hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]);
        if (byte == 0) {
          error = message_text(Message::text_with_nul);
          return false;
        }
        bytes += static_cast<char>(byte);
        // Together with the loop's own step this passes all four characters of the escape.
        i += 3;
        continue;
      }
      error = message_text(Message::text_bad_backslash);
      return false;
    }
    if (c < 0x20 || c > 0x7E) {
      error = message_text(Message::text_not_printable);
      return false;
    }
    bytes += static_cast<char>(c);
  }
  return true;
}

// Writes the low `size` bytes, lowest first, whatever the byte order of the machine: 0x1234 in two
// bytes becomes 34 12. A negative number cast to unsigned keeps its two's complement form, so -2
// becomes FE FF.
void put_unsigned(std::uint8_t* at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::string field_value_text(const Field& field, const std::uint8_t* record) {
  const std::uint8_t* at = record + field.offset;
  switch (field.kind) {
    case FieldKind::short_int:
    case FieldKind::long_int: return std::to_string(integer_at(record, field));
    case FieldKind::account_number: return account_form(static_cast<std::int32_t>(integer_at(record, field)));
    case FieldKind::amount: return amount_form(amount_at(record, field));
    case FieldKind::text: {
      // A text that fills its field has no NUL after it, so the field's size must bound the scan.
      std::size_t n = 0;
      while (n < field.size && at[n] != 0) ++n;
      return text_form(std::string_view(reinterpret_cast<const char*>(at), n));
    }
    case FieldKind::word: {
      // The 16-bit value, most significant digit first.
      const std::uint8_t big_endian[2] = {at[1], at[0]};
      return hex_form(big_endian, 2);
    }
    case FieldKind::bytes: return hex_form(at, field.size);
    // Only the one bit is looked at; the rest of the word does not affect the answer.
    case FieldKind::flag_bit: return ((integer_at(record, field) >> field.bit) & 1) != 0 ? "yes" : "no";
  }
  return {};
}


bool parse_field_value(const Field& field, std::string_view text, std::uint8_t* record, std::string& error) {
  std::uint8_t* at = record + field.offset;
  switch (field.kind) {
    case FieldKind::short_int:
    case FieldKind::long_int: {
      // A field that is not two bytes wide gets the 32-bit range. The range check comes before the
      // write because put_unsigned would cut off the higher bytes without a word.
      long long low = field.size == 2 ? INT16_MIN : INT32_MIN;
      long long high = field.size == 2 ? INT16_MAX : INT32_MAX;
      long long value = 0;
      if (!parse_integer(text, low, high, value)) {
        error = message_text(Message::not_a_whole_number, {quoted(text), std::to_string(low), std::to_string(high)});
        return false;
      }
      put_unsigned(at, static_cast<std::uint64_t>(value), field.size);
      return true;
    }
    case FieldKind::account_number: {
      // Without a dot, substr takes the whole text and sub stays 0, so "12" means the same as
      // "12.0". "12." is refused for its empty second part, and "1.2.3" because "2.3" is not a
      // whole number.
      std::size_t dot = text.find('.');
      long long main = 0;
      long long sub = 0;
      if (!parse_integer(text.substr(0, dot), INT16_MIN, INT16_MAX, main) ||
          (dot != std::string_view::npos && !parse_integer(text.substr(dot + 1), INT16_MIN, INT16_MAX, sub))) {
        error = message_text(Message::not_an_account_value, {quoted(text)});
        return false;
      }
      std::int32_t number = make_account_number(static_cast<std::int16_t>(main), static_cast<std::int16_t>(sub));
      put_unsigned(at, static_cast<std::uint32_t>(number), 4);
      return true;
    }
    case FieldKind::amount: {
      double value = 0.0;
      if (!parse_amount(text, value)) {
        error = message_text(Message::not_an_amount, {quoted(text)});
        return false;
      }
      // Stores the bit pattern of the double, which also carries nan and the infinities.
      put_unsigned(at, std::bit_cast<std::uint64_t>(value), 8);
      return true;
    }
    case FieldKind::text: {
      std::string bytes;
      std::string why;
      if (!parse_text(text, bytes, why)) {
        error = message_text(Message::not_a_text, {quoted(text), why});
        return false;
      }
      // The limit applies to the decoded bytes, not to what was typed: "\x41" counts as one. A
      // text of exactly the field's size is accepted and then has no NUL after it.
      if (bytes.size() > field.size) {
        error = message_text(Message::text_too_long,
                             {quoted(text), std::to_string(bytes.size()), std::to_string(field.size)});
        return false;
      }
      // Clears the field first, so that a shorter text leaves no tail of the old one behind.
      std::memset(at, 0, field.size);
      std::memcpy(at, bytes.data(), bytes.size());
      return true;
    }
    case FieldKind::word: {
      // One to four digits, with leading zeros optional: "1F" is the value 0x001F and is stored as
      // 1F 00.
      bool ok = !text.empty() && text.size() <= 4;
      std::uint64_t value = 0;
      for (char c : text) {
        ok = ok && hex_digit(c) >= 0;
        // Once a bad digit is seen nothing more is added, which keeps hex_digit's -1 out of the
        // sum.
        if (ok) value = value * 16 + static_cast<std::uint64_t>(hex_digit(c));
      }
      if (!ok) {
        error = message_text(Message::not_flags, {quoted(text)});
        return false;
      }
      put_unsigned(at, value, 2);
      return true;
    }
    case FieldKind::bytes: {
      // The length must match exactly, as the writing loop reads two digits for each byte of the
      // field. Unlike a word, the bytes keep the order in which they are typed.
      bool ok = text.size() == 2 * std::size_t{field.size};
      for (char c : text) ok = ok && hex_digit(c) >= 0;
      if (!ok) {
        error = message_text(Message::not_hex_bytes,
                             {quoted(text), std::to_string(2 * field.size), std::to_string(field.size)});
        return false;
      }
      for (std::size_t i = 0; i < field.size; ++i)
        at[i] = static_cast<std::uint8_t>(hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]));
      return true;
    }
    case FieldKind::flag_bit: {
      if (text != "yes" && text != "no") {
        error = message_text(Message::not_yes_or_no, {quoted(text)});
        return false;
      }
      // The flag shares its word with other bits, so the word is read, one bit changed and the
      // whole written back. With bit 3 the mask is 0x0008: "yes" turns 0x0001 into 0x0009, and
      // "no" turns it back.
      auto word = static_cast<std::uint16_t>(integer_at(record, field));
      auto mask = static_cast<std::uint16_t>(1u << field.bit);
      word = text == "yes" ? static_cast<std::uint16_t>(word | mask) : static_cast<std::uint16_t>(word & ~mask);
      put_unsigned(at, word, 2);
      return true;
    }
  }
  // Reached only when the kind is none of those above, since each case returns.
  error = message_text(Message::field_cannot_be_set);
  return false;
}

}  // namespace keldrune
