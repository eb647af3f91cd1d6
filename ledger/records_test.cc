// Every field of every record lands at the offset and width of its layout
// table, little-endian; reserved bytes and text tails travel untouched.
#include "ledger/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace keldrune {
namespace {

// Offsets and widths as the layout tables give them, written out here
// independently of the code's own table.
struct Field {
  std::size_t offset, width;
};

// Collects the offset and width of each field by running the layout table with a callback that
// only records. A field's sizeof is also its width in the file, because encode copies that many
// bytes for it.
template <class R>
std::vector<Field> fields_of() {
  std::vector<Field> out;
  R r{};
  layout(r, [&](std::size_t off, const auto& field) { out.push_back({off, sizeof field}); });
  return out;
}

// Walks the fields in table order, holding in `next` the end of the one before. A gap, an overlap
// or a swapped pair of lines in the table makes an offset differ from it: an account's name starts
// at 4 and is 34 wide, so its type must start at 38.
template <class R>
void expect_contiguous(std::size_t size) {
  std::size_t next = 0;
  for (const Field& f : fields_of<R>()) {
    EXPECT_EQ(f.offset, next);
    next = f.offset + f.width;
  }
  // The loop cannot see bytes left over after the last field; a voucher's last field is 2 wide at
  // 6, which must end at 8.
  EXPECT_EQ(next, size);
}

TEST(RecordLayout, FieldsFollowOneAnotherWithoutGaps) {
  expect_contiguous<ConfigRecord>(config_record_size);
  expect_contiguous<PathBlock>(path_block_size);
  expect_contiguous<ControlRecord>(control_record_size);
  expect_contiguous<AccountRecord>(account_record_size);
  expect_contiguous<TransactionRecord>(transaction_record_size);
  expect_contiguous<VoucherRecord>(voucher_record_size);
}

// These readers put the bytes together by hand instead of calling decode, so a mistake shared by
// encode and decode would still show.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  // Widened before the shift: a byte of 0x80 or more moved up by 24 would not fit in a signed int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
double f64(const std::uint8_t* p) {
  std::uint64_t u = 0;
  // Starts from the highest byte, so that p[0] is shifted in last and ends up lowest.
  for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// Gives neighbouring fields different values, so that two fields exchanged in the table would be
// noticed. Negative links are read back unsigned: -1 as 0xFFFF and -2 as 0xFFFE.
TEST(RecordLayout, AccountFieldsAtTheirOffsets) {
  AccountRecord a;
  a.number = make_account_number(1234, 0);
  set_text(a.name, "CASH");
  a.type = 7;
  a.flags = 1;
  a.master_number = 0x01020304;
  a.first_transaction = -1;
  a.last_transaction = 0x1234;
  a.next_free = 299;
  a.month_balance = 12.5;
  a.ytd_balance = -3.25;
  a.reserved_68.fill(0xAB);
  a.next_detail = 17;
  a.prev_detail = -2;
  a.reserved_80.fill(0xCD);
  std::uint8_t b[account_record_size];
  encode(a, b);
  // 1234 with sub-account 0 is stored as 00 00 D2 04.
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[2], 0xD2);
  EXPECT_EQ(b[3], 0x04);
  // Reading as a C string relies on the NULs set_text puts behind a text shorter than its field.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 4)), "CASH");
  EXPECT_EQ(u16(b + 38), 7);
  EXPECT_EQ(u16(b + 40), 1);
  EXPECT_EQ(u32(b + 42), 0x01020304u);
  EXPECT_EQ(u16(b + 46), 0xFFFF);
  EXPECT_EQ(u16(b + 48), 0x1234);
  EXPECT_EQ(u16(b + 50), 299);
  EXPECT_EQ(f64(b + 52), 12.5);
  EXPECT_EQ(f64(b + 60), -3.25);
  for (int i = 68; i < 76; ++i) EXPECT_EQ(b[i], 0xAB);
  EXPECT_EQ(u16(b + 76), 17);
  EXPECT_EQ(u16(b + 78), 0xFFFE);
  for (int i = 80; i < 128; ++i) EXPECT_EQ(b[i], 0xCD);
}

TEST(RecordLayout, TransactionFieldsAtTheirOffsets) {
  TransactionRecord t;
  t.voucher_number = 41;
  t.account = make_account_number(1200, 5);
  t.class_ = 4;
  t.flags = 2;
  t.date = {1, 2, 3, 4};
  set_text(t.reference, "ADJUST");
  set_text(t.description, "ERROR ADJUSTMENT BY KELDRUNE");
  t.amount = -12.34;
  t.next_in_account = 3;
  t.prev_in_voucher = 4;
  t.self = 5;
  t.next_in_voucher = 6;
  t.next_free = 7;
  std::uint8_t b[transaction_record_size];
  encode(t, b);
  EXPECT_EQ(u32(b + 0), 41u);
  // The sub-account is the low half of the number and so comes first in the file, the main number
  // two bytes later.
  EXPECT_EQ(u16(b + 4), 5);
  EXPECT_EQ(u16(b + 6), 1200);
  EXPECT_EQ(u16(b + 8), 4);
  EXPECT_EQ(u16(b + 10), 2);
  EXPECT_EQ(u32(b + 12), 0x04030201u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 16)), "ADJUST");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 28)), "ERROR ADJUSTMENT BY KELDRUNE");
  // An exact comparison holds although -12.34 has no exact binary form, because the same eight
  // bytes travel unchanged.
  EXPECT_EQ(f64(b + 62), -12.34);
  EXPECT_EQ(u16(b + 70), 3);
  EXPECT_EQ(u16(b + 72), 4);
  EXPECT_EQ(u16(b + 74), 5);
  EXPECT_EQ(u16(b + 76), 6);
  EXPECT_EQ(u16(b + 78), 7);
}

TEST(RecordLayout, ControlAndVoucherFieldsAtTheirOffsets) {
  ControlRecord c;
  c.account_count = 1;
  c.transaction_count = 2;
  c.posted_count = 3;
  c.free_account = 4;
  c.next_voucher = 0x11223344;
  // 0xC000 is 49152, too large for a signed 16-bit field, so it is held as -16384; the bits
  // written are the same.
  c.status = static_cast<std::int16_t>(0xC000);
  c.recovery_flag = 6;
  c.free_transaction = 7;
  c.voucher_count = 8;
  c.current_date = {9, 10, 11, 12};
  c.ytd_revenue = 1.5;
  c.month_revenue = 2.5;
  c.number_index[0] = {make_account_number(10, 0), 3};
  // The last slots prove the stride as well as the start: number entry 299 lies at 160 + 6 * 299 =
  // 1954 and ends at 1960, just where the name index begins. Name entry 299 lies at 2558 and ends
  // the 2560-byte record.
  c.number_index[299] = {make_account_number(99, 1), 298};
  c.name_index[0] = 5;
  c.name_index[299] = 6;
  std::uint8_t b[control_record_size];
  encode(c, b);
  EXPECT_EQ(u16(b + 0), 1);
  EXPECT_EQ(u16(b + 2), 2);
  EXPECT_EQ(u16(b + 4), 3);
  EXPECT_EQ(u16(b + 6), 4);
  EXPECT_EQ(u32(b + 8), 0x11223344u);
  EXPECT_EQ(u16(b + 12), 0xC000);
  EXPECT_EQ(u16(b + 58), 6);
  EXPECT_EQ(u16(b + 66), 7);
  EXPECT_EQ(u16(b + 68), 8);
  // The date is raw bytes, stored in array order; 9, 10, 11, 12 read as one little-endian number
  // give 0x0C0B0A09.
  EXPECT_EQ(u32(b + 70), 0x0C0B0A09u);
  EXPECT_EQ(f64(b + 74), 1.5);
  EXPECT_EQ(f64(b + 82), 2.5);
  EXPECT_EQ(u32(b + 160), static_cast<std::uint32_t>(make_account_number(10, 0)));
  EXPECT_EQ(u16(b + 164), 3);
  EXPECT_EQ(u32(b + 160 + 6 * 299), static_cast<std::uint32_t>(make_account_number(99, 1)));
  EXPECT_EQ(u16(b + 164 + 6 * 299), 298);
  EXPECT_EQ(u16(b + 1960), 5);
  EXPECT_EQ(u16(b + 1960 + 2 * 299), 6);

  VoucherRecord v{-2, 7, -1};
  std::uint8_t vb[voucher_record_size];
  encode(v, vb);
  EXPECT_EQ(u32(vb), 0xFFFFFFFEu);
  EXPECT_EQ(u16(vb + 4), 7);
  EXPECT_EQ(u16(vb + 6), 0xFFFF);
}

// Works from bytes to fields, the other way round from the tests above, with the path block lying
// directly behind the configuration record.
TEST(RecordLayout, ConfigFieldsAtTheirOffsets) {
  std::uint8_t b[config_record_size + path_block_size];
  std::iota(b, b + sizeof b, 0);  // every byte distinct-ish, so a shifted field shows
  b[54] = 0x28; b[55] = 0x23; b[56] = 0x00; b[57] = 0x00;
  b[70] = 0x0F; b[71] = 0x27; b[72] = 0x00; b[73] = 0x00;
  b[110] = 4; b[111] = 0;
  // The last of the 33 types starts at 110 + 36 * 32 = 1262, and its 36 bytes end the record at
  // 1298.
  b[110 + 36 * 32] = 6; b[111 + 36 * 32] = 0;
  ConfigRecord c;
  decode(b, c);
  EXPECT_EQ(c.pl_account, 0x2328);
  EXPECT_EQ(c.difference_account, 0x270F);
  EXPECT_EQ(c.account_types[0].class_, 4);
  EXPECT_EQ(c.account_types[32].class_, 6);
  std::uint8_t again[config_record_size];
  encode(c, again);
  // Encoding back covers what the single checks leave out, such as the reserved stretches and the
  // types in between.
  EXPECT_EQ(std::memcmp(b, again, config_record_size), 0);

  // Ten bytes take in the closing NUL; without it text_of would run on into the counting bytes
  // behind the name, which hold no zero before the field ends.
  std::memcpy(b + config_record_size + 64, "ACCTS.DAT", 10);
  PathBlock p;
  decode(b + config_record_size, p);
  EXPECT_EQ(text_of(p.accounts_path), "ACCTS.DAT");
}

TEST(RecordLayout, DecodeThenEncodeKeepsEveryByte) {
  // Reserved bytes, NaN payloads and the bytes behind a text's NUL all survive.
  std::uint8_t in[account_record_size];
  // 37 is odd, so the 128 values differ from one another modulo 256 and a byte copied to the wrong
  // place shows.
  for (std::size_t i = 0; i < sizeof in; ++i) in[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::memcpy(in + 52, "\x01\x00\x00\x00\x00\x00\xf4\x7f", 8);  // a signalling NaN
  AccountRecord a;
  decode(in, a);
  std::uint8_t out[account_record_size];
  encode(a, out);
  EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);

  std::uint8_t tin[transaction_record_size];
  // Runs down from 255 to 18 without a repeat. The bytes need not make a sensible record, since
  // decoding checks no values.
  for (std::size_t i = 0; i < sizeof tin; ++i) tin[i] = static_cast<std::uint8_t>(255 - i * 3);
  TransactionRecord t;
  decode(tin, t);
  std::uint8_t tout[transaction_record_size];
  encode(t, tout);
  EXPECT_EQ(std::memcmp(tin, tout, sizeof tin), 0);
}

TEST(RecordLayout, TextFieldsWithoutNulFillTheField) {
  Bytes<34> name;
  name.fill('A');
  EXPECT_EQ(text_of(name).size(), 34u);
  // The field is still full of 'A', so the zeros checked at 5 and 33 show that set_text clears the
  // old text as far as the last byte.
  set_text(name, "SHORT");
  EXPECT_EQ(text_of(name), "SHORT");
  EXPECT_EQ(name[5], 0);
  EXPECT_EQ(name[33], 0);
}

// Both halves are signed and must come back unmixed: a main number of -1 leaves the sub-account 99
// alone. Numbers order by main number first, as 1 with sub-account 5 is 65541 and 2 with
// sub-account 0 is 131072.
TEST(RecordLayout, AccountNumberParts) {
  EXPECT_EQ(main_number(make_account_number(-1, 99)), -1);
  EXPECT_EQ(sub_number(make_account_number(-1, 99)), 99);
  EXPECT_EQ(sub_number(make_account_number(5, -32768)), -32768);
  EXPECT_LT(make_account_number(1, 5), make_account_number(2, 0));
}

}  // namespace
}  // namespace keldrune
