// The fields of each record by name: where they stand, how wide they are and
// what kind of value they hold. The names are the ones the listings print,
// so a listing, an edit of one field and a field-by-field comparison of two
// versions of a record all speak of the same fields; a field the listings
// leave out keeps its layout name. The table follows the layout tables in
// records.h byte for byte (a test holds them together).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace keldrune {

enum class FieldKind {
  short_int,       // 16-bit signed decimal
  long_int,        // 32-bit signed decimal
  account_number,  // main.sub
  amount,          // an 8-byte double
  text,            // NUL-terminated inside the field
  word,            // a 16-bit flag or status word, shown as 4 hex digits
  bytes,           // raw bytes (dates, reserved), shown as hex
  flag_bit,        // one bit of the 16-bit word at `offset`, yes or no
};

struct Field {
  const char* name;
  std::uint16_t offset;
  std::uint16_t size;
  FieldKind kind;
  std::int8_t bit = -1;  // for flag_bit: which bit of the word
  bool listed = true;    // a column of the file's listing
};

// Which table: the control record's 160-byte header, an account slot, a
// transaction record, a voucher record.
enum class RecordKind { control_header, account, transaction, voucher };

// The fields of one record kind, in file order. The flag bits (`master` of
// an account, `posted` of a transaction) follow the word they are part of.
std::span<const Field> fields_of(RecordKind kind);
// The field named `name` of `kind`, or null.
const Field* find_field(RecordKind kind, std::string_view name);

// The control record's two indexes, behind its header: 300 number-index
// entries of (account number, slot), then 300 name-index slots.
inline constexpr std::size_t number_index_offset = 160;
inline constexpr std::size_t number_index_entry_size = 6;
inline constexpr std::size_t name_index_offset = 1960;
inline constexpr std::size_t name_index_entry_size = 2;

// The raw value of a field read from its record's bytes (little-endian).
std::int64_t integer_at(const std::uint8_t* record, const Field& field);
double amount_at(const std::uint8_t* record, const Field& field);

}  // namespace keldrune
