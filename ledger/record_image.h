// Where the fields of a ledger record lie in memory, for the store's bulk
// work (decoding a whole file, telling which rewritten records changed). On a
// little-endian machine every field of a record is held in memory as it is
// encoded, and the fields lie in a few stretches with no padding between
// them, in file order: a record is then decoded, encoded or compared with its
// bytes a stretch at a time instead of field by field. The field-by-field
// code of records.h stays the meaning; elsewhere (another byte order) these
// are that code.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ledger/records.h"

namespace keldrune {

// A run of fields: at `memory` in the struct, at `file` in the record's bytes.
struct RecordStretch {
  std::size_t memory;
  std::size_t file;
  std::size_t size;
};

namespace record_image_detail {

// The bits that differ between the `Size` (at least 8) bytes at a and b, in
// words of 8, the last one overlapping the one before.
template <std::size_t Size, std::size_t... Word>
inline std::uint64_t differing(const unsigned char* a, const unsigned char* b, std::index_sequence<Word...>) {
  static_assert(Size >= 8);
  auto word = [&](std::size_t at) {
    std::uint64_t p;
    std::uint64_t q;
    std::memcpy(&p, a + at, 8);
    std::memcpy(&q, b + at, 8);
    return p ^ q;
  };
  return (word(8 * Word + 8 <= Size ? 8 * Word : Size - 8) | ...);
}

template <RecordStretch... S>
struct Stretches {
  static constexpr std::size_t bytes = (S.size + ...);
  static constexpr RecordStretch list[] = {S...};
  template <class R>
  static void decode(const std::uint8_t* in, R& r) {
    auto* to = reinterpret_cast<unsigned char*>(&r);
    (std::memcpy(to + S.memory, in + S.file, S.size), ...);
  }
  template <class R>
  static void encode(const R& r, std::uint8_t* out) {
    const auto* from = reinterpret_cast<const unsigned char*>(&r);
    (std::memcpy(out + S.file, from + S.memory, S.size), ...);
  }
  template <class R>
  static bool same(const R& a, const R& b) {
    const auto* p = reinterpret_cast<const unsigned char*>(&a);
    const auto* q = reinterpret_cast<const unsigned char*>(&b);
    return (differing<S.size>(p + S.memory, q + S.memory, std::make_index_sequence<(S.size + 7) / 8>{}) | ...) == 0;
  }
  template <class R>
  static bool encodes_to(const R& r, const std::uint8_t* bytes) {
    const auto* from = reinterpret_cast<const unsigned char*>(&r);
    return (differing<S.size>(from + S.memory, bytes + S.file, std::make_index_sequence<(S.size + 7) / 8>{}) |
            ...) == 0;
  }
};

}  // namespace record_image_detail

// The stretches of each record kind; record_image_test checks every field of
// the layout tables against them.
template <class R>
struct RecordImage;

template <>
struct RecordImage<TransactionRecord>
    : record_image_detail::Stretches<RecordStretch{offsetof(TransactionRecord, voucher_number), 0, 80}> {};
template <>
struct RecordImage<AccountRecord>
    : record_image_detail::Stretches<RecordStretch{offsetof(AccountRecord, number), 0, 42},
                                     RecordStretch{offsetof(AccountRecord, master_number), 42, 10},
                                     RecordStretch{offsetof(AccountRecord, month_balance), 52, 76}> {};
template <>
struct RecordImage<VoucherRecord>
    : record_image_detail::Stretches<RecordStretch{offsetof(VoucherRecord, number), 0, 8}> {};

static_assert(RecordImage<TransactionRecord>::bytes == transaction_record_size);
// The decoded transactions of a large file are as big as its bytes, no bigger.
static_assert(sizeof(TransactionRecord) == transaction_record_size);
static_assert(RecordImage<AccountRecord>::bytes == account_record_size);
static_assert(RecordImage<VoucherRecord>::bytes == voucher_record_size);

inline constexpr bool records_held_as_encoded = std::endian::native == std::endian::little;

// As records.h's decode and encode, and whether `r` encodes to `bytes`
// (which hold the record's full size).
template <class R>
inline void decode_record(const std::uint8_t* in, R& r) {
  if constexpr (records_held_as_encoded)
    RecordImage<R>::decode(in, r);
  else
    decode(in, r);
}

template <class R>
inline void encode_record(const R& r, std::uint8_t* out) {
  if constexpr (records_held_as_encoded)
    RecordImage<R>::encode(r, out);
  else
    encode(r, out);
}

template <class R>
inline bool encodes_to(const R& r, const std::uint8_t* bytes) {
  if constexpr (records_held_as_encoded) {
    return RecordImage<R>::encodes_to(r, bytes);
  } else {
    std::uint8_t encoded[RecordImage<R>::bytes];
    encode(r, encoded);
    return std::memcmp(encoded, bytes, RecordImage<R>::bytes) == 0;
  }
}

// Whether `a` and `b` encode to the same bytes (a double's bits, not its value).
template <class R>
inline bool same_encoding(const R& a, const R& b) {
  if constexpr (records_held_as_encoded) {
    return RecordImage<R>::same(a, b);
  } else {
    std::uint8_t encoded[RecordImage<R>::bytes];
    encode(a, encoded);
    return encodes_to(b, encoded);
  }
}

}  // namespace keldrune
