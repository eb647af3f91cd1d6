// The stretch-at-a-time decoding, encoding and comparing of records against
// the field-by-field code of the layout tables: the same bytes and fields for
// any bytes, and a difference found in every bit.
#include "ledger/record_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace keldrune {
namespace {

template <class R>
std::vector<std::uint8_t> encoded(const R& r) {
  std::vector<std::uint8_t> bytes(RecordImage<R>::bytes);
  encode(r, bytes.data());
  return bytes;
}

// Every field of the layout table lies inside one stretch, as far into it in
// memory as in the file.
template <class R>
void expect_fields_in_stretches() {
  R r;
  const auto* base = reinterpret_cast<const unsigned char*>(&r);
  int fields = 0;
  layout(r, [&](std::size_t file, const auto& field) {
    auto memory = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(&field) - base);
    bool found = false;
    for (const RecordStretch& s : RecordImage<R>::list)
      found = found || (file >= s.file && file + sizeof field <= s.file + s.size && memory - s.memory == file - s.file);
    EXPECT_TRUE(found) << "field at " << file;
    ++fields;
  });
  EXPECT_GT(fields, 0);
}

TEST(RecordImageTest, EveryFieldLiesInAStretchAtItsFileOffset) {
  expect_fields_in_stretches<TransactionRecord>();
  expect_fields_in_stretches<AccountRecord>();
  expect_fields_in_stretches<VoucherRecord>();
}

// For bytes of every kind (random, zeros, all ones, a double of -0.0 and one
// NaN beside another), both ways decode to the same record and encode it back
// to the same bytes, and a record encodes to exactly the bytes that differ
// from its own in no bit.
template <class R>
void expect_same_as_field_by_field(const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(bytes.size(), RecordImage<R>::bytes);
  R slow;
  R fast;
  decode(bytes.data(), slow);
  decode_record(bytes.data(), fast);
  EXPECT_EQ(encoded(fast), encoded(slow));
  EXPECT_EQ(encoded(fast), bytes);
  std::vector<std::uint8_t> out(bytes.size(), 0xA5);
  encode_record(slow, out.data());
  EXPECT_EQ(out, bytes);

  EXPECT_TRUE(encodes_to(slow, bytes.data()));
  for (std::size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
    std::vector<std::uint8_t> other = bytes;
    other[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(encodes_to(slow, other.data())) << "bit " << bit;
  }
}

template <class R>
void expect_same_for_many_bytes(std::size_t amount_at) {
  std::mt19937 random(7);
  std::vector<std::vector<std::uint8_t>> cases;
  cases.emplace_back(RecordImage<R>::bytes, 0);
  cases.emplace_back(RecordImage<R>::bytes, 0xFF);
  for (int i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> bytes(RecordImage<R>::bytes);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
    cases.push_back(bytes);
  }
  if (amount_at != 0) {
    for (double d : {-0.0, 0.0, std::nan("1"), std::nan("2")}) {
      std::vector<std::uint8_t> bytes = cases[2];
      std::memcpy(bytes.data() + amount_at, &d, sizeof d);
      cases.push_back(bytes);
    }
  }
  for (const std::vector<std::uint8_t>& bytes : cases) expect_same_as_field_by_field<R>(bytes);
}

TEST(RecordImageTest, StretchesAgreeWithTheLayoutTables) {
  expect_same_for_many_bytes<TransactionRecord>(62);
  expect_same_for_many_bytes<AccountRecord>(52);
  expect_same_for_many_bytes<VoucherRecord>(0);
}

}  // namespace
}  // namespace keldrune
