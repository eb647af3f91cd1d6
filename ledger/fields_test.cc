/*
 * Holds the field tables to the record layouts and checks the text made from encoded records. The
 * first test walks each layout with a visitor and compares its offsets and sizes, in order, with
 * the table's, so a field moved, resized or added on one side alone fails. The second encodes
 * records and reads fields back by name, through find_field and field_value_text.
 */
#include "ledger/fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ledger/records.h"
#include "ledger/field_text.h"
#include "testkit/ledger_builder.h"

namespace keldrune {
namespace {

// Every (offset, size) of a record's layout table, in file order.
template <class R>
std::vector<std::pair<std::size_t, std::size_t>> layout_of(R& record) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  layout(record, [&](std::size_t offset, auto& field) { out.emplace_back(offset, sizeof field); });
  return out;
}

// Flag bits are left out because they share their word's bytes: master would add a second (40, 2)
// that the layout does not have.
std::vector<std::pair<std::size_t, std::size_t>> table_of(RecordKind kind) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const Field& f : fields_of(kind))
    if (f.kind != FieldKind::flag_bit) out.emplace_back(f.offset, f.size);
  return out;
}

TEST(Fields, TablesFollowTheLayoutsByteForByte) {
  AccountRecord a;
  TransactionRecord t;
  VoucherRecord v;
  ControlRecord c;
  EXPECT_EQ(table_of(RecordKind::account), layout_of(a));
  EXPECT_EQ(table_of(RecordKind::transaction), layout_of(t));
  EXPECT_EQ(table_of(RecordKind::voucher), layout_of(v));
  // The control header has its own layout function, and only its fields belong in the table; the
  // indexes behind it are not named fields.
  std::vector<std::pair<std::size_t, std::size_t>> header;
  layout_control_header(c, [&](std::size_t offset, auto& field) { header.emplace_back(offset, sizeof field); });
  EXPECT_EQ(table_of(RecordKind::control_header), header);
}

TEST(Fields, EachFieldShowsItsValueAsTheListingDoes) {
  AccountRecord a = testing::empty_account();
  a.number = testing::acct(1200, 5);
  set_text(a.name, "CASH\x9a\\");
  // Bit 0 is set, so one word must show as "0101" under flags and as "yes" under master.
  a.flags = 0x0101;
  a.month_balance = -1234.5;
  // The listing leaves this field and reserved_68 out, yet both must still have a text form.
  a.next_free = 17;
  a.reserved_68[0] = 0xAB;
  std::uint8_t bytes[account_record_size];
  encode(a, bytes);
  const struct {
    const char* field;
    const char* text;
  } cases[] = {
      {"number", "1200.5"},  {"name", "CASH\\x9a\\\\"}, {"flags", "0101"},      {"master", "yes"},
      {"next_free", "17"},   {"month_balance", "-1234.50"}, {"reserved_68", "ab00000000000000"},
      {"prev_detail", "-1"},
  };
  for (const auto& c : cases) {
    const Field* f = find_field(RecordKind::account, c.field);
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(field_value_text(*f, bytes), c.text) << c.field;
  }

  TransactionRecord t;
  t.flags = 0x0002;
  t.voucher_number = -7;
  std::uint8_t tb[transaction_record_size];
  encode(t, tb);
  EXPECT_EQ(field_value_text(*find_field(RecordKind::transaction, "posted"), tb), "yes");
  EXPECT_EQ(field_value_text(*find_field(RecordKind::transaction, "flags"), tb), "0002");
  EXPECT_EQ(field_value_text(*find_field(RecordKind::transaction, "voucher_number"), tb), "-7");
  // Accounts and transactions have a next_free but vouchers do not, so the lookup must stay within
  // the kind asked for.
  EXPECT_EQ(find_field(RecordKind::voucher, "next_free"), nullptr);
}

}  // namespace
}  // namespace keldrune
