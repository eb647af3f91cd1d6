/*
 * Pins down parse_field_value from both sides: the exact bytes a good text leaves in a record, and
 * the refusal of bad text without a write. The expected bytes come from bytes_of, le64 and
 * text_bytes, so the table tests do not lean on the formatter to judge the parser. Records filled
 * with 0x5A, or holding a known flag word, are compared whole, which exposes a write outside the
 * field. The last test joins both directions: records are encoded, their listed fields are printed
 * with field_value_text, and each print is parsed and compared with the original bytes.
 */
#include "ledger/field_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ledger/records.h"
#include "testkit/ledger_builder.h"

namespace keldrune {
namespace {

// A misspelt name records a failure but cannot end the test from here, because gtest's fatal
// assertions need a function returning void. The caller then gets a one-byte fallback field at
// offset 0 instead of a null dereference. The fallback is static because it is returned by
// reference.
const Field& field(RecordKind kind, const char* name) {
  const Field* f = find_field(kind, name);
  EXPECT_NE(f, nullptr) << name;
  static const Field none{"none", 0, 1, FieldKind::bytes};
  return f != nullptr ? *f : none;
}

// A record of `size` bytes, every byte 0x5A: what a parse must leave alone
// shows through.
std::vector<std::uint8_t> filled(std::size_t size) { return std::vector<std::uint8_t>(size, 0x5A); }

// Takes ints so that a case can write 0xB0 or 0xFF without a cast; each is narrowed to one byte
// here.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The double's bit pattern, low byte first whatever the host's byte order. For example 17.0 is
// 0x4031000000000000, which gives six zero bytes, then 0x31, 0x40.
std::vector<std::uint8_t> le64(double value) {
  auto u = std::bit_cast<std::uint64_t>(value);
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  return out;
}

// Pads with zeros to the field's full width, so a case also demands that the parse clears the old
// bytes behind the text: "CASH" in 34 bytes is 4 letters and 30 zeros. A text that fills the width
// gets no NUL.
std::vector<std::uint8_t> text_bytes(const std::string& text, std::size_t size) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.resize(size, 0);
  return out;
}

struct Good {
  RecordKind kind;
  const char* field;
  std::string text;
  std::vector<std::uint8_t> bytes;  // the field's bytes afterwards
};

// Each kind of field, with the edges of its range; every byte outside the
// field stays as it was.
TEST(ParseFieldValue, PutsTheValueIntoTheFieldsBytesOnly) {
  // An account number keeps its sub part in the first two bytes and its main part in the next two,
  // each low byte first: 1200.6 is 06 00, then B0 04, as 1200 is 0x04B0. Without a dot the sub
  // part is 0. A word is typed as a number, so "c002" lands as 02 C0, while a bytes field such as
  // date keeps the order in which its digits are written.
  const Good cases[] = {
      {RecordKind::account, "number", "1200.6", bytes_of({6, 0, 0xB0, 0x04})},
      {RecordKind::account, "number", "1200", bytes_of({0, 0, 0xB0, 0x04})},
      {RecordKind::account, "master_number", "-1.-32768", bytes_of({0x00, 0x80, 0xFF, 0xFF})},
      {RecordKind::account, "number", "32767.32767", bytes_of({0xFF, 0x7F, 0xFF, 0x7F})},
      {RecordKind::account, "type", "-32768", bytes_of({0x00, 0x80})},
      {RecordKind::account, "next_detail", "32767", bytes_of({0xFF, 0x7F})},
      {RecordKind::account, "prev_detail", "-1", bytes_of({0xFF, 0xFF})},
      {RecordKind::transaction, "voucher_number", "-2147483648", bytes_of({0, 0, 0, 0x80})},
      {RecordKind::control_header, "next_voucher", "2147483647", bytes_of({0xFF, 0xFF, 0xFF, 0x7F})},
      {RecordKind::account, "month_balance", "-1234.50", le64(-1234.5)},
      {RecordKind::account, "ytd_balance", "0.1", le64(0.1)},
      {RecordKind::account, "ytd_balance", "17", le64(17.0)},
      {RecordKind::account, "ytd_balance", "-0.00", le64(0.0)},  // the zero the listing shows
      {RecordKind::transaction, "amount", "inf", le64(std::numeric_limits<double>::infinity())},
      {RecordKind::transaction, "amount", "-inf", le64(-std::numeric_limits<double>::infinity())},
      {RecordKind::transaction, "amount", "nan", le64(std::numeric_limits<double>::quiet_NaN())},
      {RecordKind::transaction, "flags", "c002", bytes_of({0x02, 0xC0})},
      {RecordKind::transaction, "flags", "A", bytes_of({0x0A, 0x00})},
      {RecordKind::control_header, "status", "C000", bytes_of({0x00, 0xC0})},
      {RecordKind::transaction, "date", "0102abCD", bytes_of({0x01, 0x02, 0xAB, 0xCD})},
      {RecordKind::account, "name", "CASH", text_bytes("CASH", 34)},
      {RecordKind::account, "name", "", text_bytes("", 34)},
      {RecordKind::account, "name", "A\\\\B\\x9a\\x7F", text_bytes("A\\B\x9a\x7f", 34)},
      {RecordKind::transaction, "reference", "123456789012", text_bytes("123456789012", 12)},  // no NUL
      {RecordKind::transaction, "reference", "\\x01\\x02", text_bytes("\x01\x02", 12)},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.text);
    const Field& f = field(c.kind, c.field);
    // 256 bytes are more than the longest record described by the field tables, the 160-byte
    // control header, so one size serves every kind and leaves filler behind the record too.
    std::vector<std::uint8_t> record = filled(256);
    std::string error;
    ASSERT_TRUE(parse_field_value(f, c.text, record.data(), error)) << error;
    EXPECT_EQ(error, "");
    // Built apart from the parsed record, with the field's bytes laid over the same filler.
    // Comparing all 256 bytes catches a write before or behind the field as well as a wrong value
    // in it.
    std::vector<std::uint8_t> expected = filled(256);
    std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + f.offset);
    EXPECT_EQ(record, expected);
  }
}

// A flag bit changes its own bit of the word and no other.
TEST(ParseFieldValue, AFlagBitChangesOnlyItsBit) {
  // `word` is what the record holds before the parse and `after` what it must hold then. Posted is
  // bit 1, so "yes" turns 0x8000 into 0x8002 and "no" turns 0xC002 into 0xC000. The 0x0001 case
  // sets a bit that is already set: the parse must assign the bit, not toggle it.
  const struct {
    RecordKind kind;
    const char* field;
    std::uint16_t word;
    const char* text;
    std::uint16_t after;
  } cases[] = {
      {RecordKind::account, "master", 0xFFFE, "yes", 0xFFFF},
      {RecordKind::account, "master", 0xFFFF, "no", 0xFFFE},
      {RecordKind::account, "master", 0x0001, "yes", 0x0001},
      {RecordKind::transaction, "posted", 0x8000, "yes", 0x8002},
      {RecordKind::transaction, "posted", 0xC002, "no", 0xC000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.text);
    const Field& f = field(c.kind, c.field);
    std::vector<std::uint8_t> record = filled(128);
    record[f.offset] = static_cast<std::uint8_t>(c.word & 0xFF);
    record[f.offset + 1] = static_cast<std::uint8_t>(c.word >> 8);
    // Copied only after the word is in place, so the two records differ at most in the two bytes
    // written next.
    std::vector<std::uint8_t> expected = record;
    expected[f.offset] = static_cast<std::uint8_t>(c.after & 0xFF);
    expected[f.offset + 1] = static_cast<std::uint8_t>(c.after >> 8);
    std::string error;
    ASSERT_TRUE(parse_field_value(f, c.text, record.data(), error)) << error;
    EXPECT_EQ(record, expected);
  }
}

// What does not parse or does not fit: false, a reason that quotes the text,
// and not a byte of the record changed.
TEST(ParseFieldValue, RefusesWhatDoesNotParseOrFit) {
  // Integer cases sit one past the limits the accepted cases reach, such as 32768 against 32767.
  // The text limit counts decoded bytes, not typed characters: the reference case is 22 characters
  // long but decodes to 10 + 3 = 13 bytes, one more than the field's 12.
  const struct {
    RecordKind kind;
    const char* field;
    std::string text;
  } cases[] = {
      {RecordKind::account, "type", "32768"},
      {RecordKind::account, "type", "-32769"},
      {RecordKind::account, "type", "+1"},
      {RecordKind::account, "type", "1x"},
      {RecordKind::account, "type", ""},
      {RecordKind::account, "type", " 1"},
      {RecordKind::control_header, "next_voucher", "2147483648"},
      {RecordKind::account, "number", "1200.5.1"},
      {RecordKind::account, "number", "1200."},
      {RecordKind::account, "number", ".5"},
      {RecordKind::account, "number", "32768"},
      {RecordKind::account, "number", "1.32768"},
      {RecordKind::account, "number", "1200,5"},
      {RecordKind::account, "month_balance", "1.005"},  // past the cents
      {RecordKind::account, "month_balance", "1."},
      {RecordKind::account, "month_balance", ".5"},
      {RecordKind::account, "month_balance", "1e3"},
      {RecordKind::account, "month_balance", "0x10"},
      {RecordKind::account, "month_balance", "1,234.50"},
      {RecordKind::account, "month_balance", "NaN"},
      {RecordKind::account, "month_balance", "infinity"},
      {RecordKind::account, "month_balance", "+inf"},
      {RecordKind::account, "month_balance", "-nan"},
      {RecordKind::account, "month_balance", "1" + std::string(400, '0')},  // would be inf
      {RecordKind::account, "month_balance", ""},
      {RecordKind::transaction, "flags", "12345"},
      {RecordKind::transaction, "flags", ""},
      {RecordKind::transaction, "flags", "00g0"},
      {RecordKind::transaction, "date", "0102abc"},
      {RecordKind::transaction, "date", "0102abcd00"},
      {RecordKind::transaction, "date", "0102abcx"},
      {RecordKind::transaction, "posted", "YES"},
      {RecordKind::transaction, "posted", "1"},
      {RecordKind::account, "master", ""},
      {RecordKind::account, "name", std::string(35, 'A')},
      {RecordKind::transaction, "reference", "1234567890\\x41\\x42\\x43"},  // 13 bytes
      {RecordKind::account, "name", "A\\"},
      {RecordKind::account, "name", "A\\x4"},
      {RecordKind::account, "name", "A\\n"},
      {RecordKind::account, "name", "A\\x00B"},  // a NUL would end the text
      {RecordKind::account, "name", "caf\xc3\xa9"},  // raw bytes: written \xNN
      {RecordKind::account, "name", "A\tB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.text);
    std::vector<std::uint8_t> record = filled(256);
    std::string error;
    // Non-fatal checks, so one text wrongly accepted does not hide the result of the cases after
    // it.
    EXPECT_FALSE(parse_field_value(field(c.kind, c.field), c.text, record.data(), error));
    EXPECT_NE(error, "");
    // The reason has to stay on one line, as the header promises, whatever text was refused.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(record, filled(256));
  }
}

// What a listing prints parses back to the same bytes, for every listed field
// of records holding damaged and ordinary values alike.
TEST(ParseFieldValue, WhatTheListingPrintsParsesBack) {
  using testing::acct;
  AccountRecord a = testing::empty_account();
  // The extremes of both halves are used here and in t.account, so a sign lost in either half
  // would change the bytes that come back.
  a.number = acct(-1, -32768);
  a.master_number = acct(1200, 5);
  // An escape character, a backslash, 0x7F and 0xFF: bytes that survive only if the printed form
  // escapes them and the parser undoes exactly that.
  set_text(a.name, "CASH\x1b\\\x7f\xff");
  a.type = -32768;
  // Written through a cast because 0x8001 does not fit a signed 16-bit value. It sets the master
  // bit and the top bit, which makes the word negative as an integer though it must print as hex.
  a.flags = static_cast<std::int16_t>(0x8001);
  a.month_balance = -1234.5;
  a.ytd_balance = std::numeric_limits<double>::infinity();
  a.next_detail = 32767;
  TransactionRecord t;
  t.voucher_number = INT32_MIN;
  t.account = acct(32767, -1);
  t.flags = static_cast<std::int16_t>(0xC002);
  t.date = {0xde, 0xad, 0xbe, 0xef};
  t.reference.fill('R');  // the whole field, no NUL
  set_text(t.description, "A, B \"Q\"");
  // The finite amounts in these records have no more than two decimals. The listing shows cents,
  // so a value such as 1.005 could not come back to the same bytes.
  t.amount = 0.07;
  t.self = -1;
  ControlRecord c;
  c.next_voucher = INT32_MAX;
  c.status = static_cast<std::int16_t>(0xC000);
  c.reserved_14[0] = 0xab;
  c.current_date = {0x12, 0x04, 0x90, 0x19};
  c.ytd_revenue = -std::numeric_limits<double>::infinity();
  c.month_revenue = 99999999.99;
  VoucherRecord v{-7, 32767, -32768};

  // Paired with `kinds` by index: the order of the two arrays must match, or a record would be
  // read through another kind's table.
  std::vector<std::uint8_t> records[4] = {testing::to_bytes(c), testing::to_bytes(a), testing::to_bytes(t),
                                          testing::to_bytes(v)};
  const RecordKind kinds[4] = {RecordKind::control_header, RecordKind::account, RecordKind::transaction,
                               RecordKind::voucher};
  int checked = 0;
  for (int k = 0; k < 4; ++k) {
    for (const Field& f : fields_of(kinds[k])) {
      if (!f.listed) continue;
      SCOPED_TRACE(f.name);
      std::string text = field_value_text(f, records[k].data());
      // Zeros rather than a copy of the record, so the bytes compared below must come from the
      // text. A flag bit cannot start that way: with flags 0x8001, parsing master's "yes" into
      // zeros would give 0x0001 and the comparison of the whole word would fail.
      std::vector<std::uint8_t> parsed(records[k].size(), 0);
      // Start from the record itself for a flag bit, which keeps the rest of its word.
      if (f.kind == FieldKind::flag_bit) parsed = records[k];
      std::string error;
      ASSERT_TRUE(parse_field_value(f, text, parsed.data(), error)) << text << ": " << error;
      EXPECT_TRUE(std::equal(parsed.begin() + f.offset, parsed.begin() + f.offset + f.size,
                             records[k].begin() + f.offset))
          << text;
      ++checked;
    }
  }
  // Listed fields of the control header, account, transaction and voucher, 42 in all. The sum
  // keeps the loop from passing by skipping fields, and it has to change whenever a listed field
  // is added or a field's `listed` flag changes.
  EXPECT_EQ(checked, 15 + 11 + 13 + 3);
}

}  // namespace
}  // namespace keldrune
