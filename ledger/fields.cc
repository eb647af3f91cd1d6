/*
 * Holds the byte position, width and kind of the named fields in each record, and reads raw
 * numbers out of a record through them. A caller gets a Field from fields_of or find_field and
 * hands it, with the start of the whole record, to integer_at or amount_at, which add the offset
 * themselves. The tables are constant and live as long as the program, so the spans and pointers
 * handed out stay valid.
 */
#include "ledger/fields.h"

#include <bit>
#include <cstring>

#include "ledger/records.h"

namespace keldrune {
namespace {

using K = FieldKind;

// Each offset is the one before plus its size, ending at 90 + 70 = 160, so reserved stretches are
// listed too and no byte is left out.
constexpr Field control_header_fields[] = {
    {"account_count", 0, 2, K::short_int},
    {"transaction_count", 2, 2, K::short_int},
    {"posted_count", 4, 2, K::short_int},
    {"free_account", 6, 2, K::short_int},
    {"next_voucher", 8, 4, K::long_int},
    {"status", 12, 2, K::word},
    {"reserved_14", 14, 44, K::bytes},
    {"recovery_flag", 58, 2, K::short_int},
    {"reserved_60", 60, 6, K::bytes},
    {"free_transaction", 66, 2, K::short_int},
    {"voucher_count", 68, 2, K::short_int},
    {"current_date", 70, 4, K::bytes},
    {"ytd_revenue", 74, 8, K::amount},
    {"month_revenue", 82, 8, K::amount},
    {"reserved_90", 90, 70, K::bytes},
};

// The values are positional: an unlisted field must spell out bit -1 to reach `listed`. The master
// entry repeats offset 40 because it is a bit of the flags word, not bytes of its own.
constexpr Field account_fields[] = {
    {"number", 0, 4, K::account_number},
    {"name", 4, 34, K::text},
    {"type", 38, 2, K::short_int},
    {"flags", 40, 2, K::word, -1, false},
    {"master", 40, 2, K::flag_bit, master_bit},
    {"master_number", 42, 4, K::account_number},
    {"first_transaction", 46, 2, K::short_int},
    {"last_transaction", 48, 2, K::short_int},
    {"next_free", 50, 2, K::short_int, -1, false},
    {"month_balance", 52, 8, K::amount},
    {"ytd_balance", 60, 8, K::amount},
    {"reserved_68", 68, 8, K::bytes, -1, false},
    {"next_detail", 76, 2, K::short_int},
    {"prev_detail", 78, 2, K::short_int},
    {"reserved_80", 80, 48, K::bytes, -1, false},
};

constexpr Field transaction_fields[] = {
    {"voucher_number", 0, 4, K::long_int},
    {"account", 4, 4, K::account_number},
    {"class", 8, 2, K::short_int},
    {"flags", 10, 2, K::word},
    {"posted", 10, 2, K::flag_bit, posted_bit},
    {"date", 12, 4, K::bytes},
    {"reference", 16, 12, K::text},
    {"description", 28, 34, K::text},
    {"amount", 62, 8, K::amount},
    {"next_in_account", 70, 2, K::short_int},
    {"prev_in_voucher", 72, 2, K::short_int},
    {"self", 74, 2, K::short_int},
    {"next_in_voucher", 76, 2, K::short_int},
    {"next_free", 78, 2, K::short_int, -1, false},
};

constexpr Field voucher_fields[] = {
    {"number", 0, 4, K::long_int},
    {"first_transaction", 4, 2, K::short_int},
    {"last_transaction", 6, 2, K::short_int},
};

// Works byte by byte, so fields need no alignment and the host's byte order does not matter: B0 04
// gives 0x04B0, 1200. `size` may be at most 8.
std::uint64_t unsigned_at(const std::uint8_t* p, std::size_t size) {
  std::uint64_t v = 0;
  // Each byte is widened before the shift; shifting a plain int by 32 or more would be undefined.
  for (std::size_t i = 0; i < size; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::span<const Field> fields_of(RecordKind kind) {
  switch (kind) {
    case RecordKind::control_header: return control_header_fields;
    case RecordKind::account: return account_fields;
    case RecordKind::transaction: return transaction_fields;
    case RecordKind::voucher: return voucher_fields;
  }
  // Reached only by a value outside the enumeration; the empty span makes find_field return null.
  return {};
}

const Field* find_field(RecordKind kind, std::string_view name) {
  for (const Field& f : fields_of(kind))
    if (name == f.name) return &f;
  return nullptr;
}

// Narrowing to the field's own width first restores the sign: FF FF in two bytes is -1, not 65535.
std::int64_t integer_at(const std::uint8_t* record, const Field& field) {
  std::uint64_t u = unsigned_at(record + field.offset, field.size);
  switch (field.size) {
    case 2: return static_cast<std::int16_t>(static_cast<std::uint16_t>(u));
    case 4: return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    default: return static_cast<std::int64_t>(u);
  }
}

double amount_at(const std::uint8_t* record, const Field& field) {
  return std::bit_cast<double>(unsigned_at(record + field.offset, 8));
}

}  // namespace keldrune
