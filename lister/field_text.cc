/*
 * Renders one field of a raw record as text, choosing the form by the field's kind and reading
 * straight from the record's bytes at the field's offset.
 */
#include "lister/field_text.h"

#include <string_view>

#include "lister/list_books.h"
#include "support/text.h"

namespace keldrune {
namespace {

std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace

std::string field_value_text(const Field& field, const std::uint8_t* record) {
  const std::uint8_t* at = record + field.offset;
  switch (field.kind) {
    case FieldKind::short_int:
    case FieldKind::long_int: return std::to_string(integer_at(record, field));
    case FieldKind::account_number: return account_form(static_cast<std::int32_t>(integer_at(record, field)));
    case FieldKind::amount: return amount_form(amount_at(record, field));
    // The text ends at the first NUL or at the field's full size, so a field filled to its last
    // byte needs no terminator.
    case FieldKind::text: {
      std::size_t n = 0;
      while (n < field.size && at[n] != 0) ++n;
      return text_form(std::string_view(reinterpret_cast<const char*>(at), n));
    }
    // Stored low byte first, so bytes 02 00 are swapped to give "0002"; the bytes kind below keeps
    // file order.
    case FieldKind::word: {
      // The 16-bit value, most significant digit first.
      const std::uint8_t big_endian[2] = {at[1], at[0]};
      return hex_of(big_endian, 2);
    }
    case FieldKind::bytes: return hex_of(at, field.size);
    // Bits count from the lowest: 0x0002 with bit 1 gives "yes".
    case FieldKind::flag_bit: return ((integer_at(record, field) >> field.bit) & 1) != 0 ? "yes" : "no";
  }
  return {};
}

}  // namespace keldrune
