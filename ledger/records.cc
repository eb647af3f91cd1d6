/*
 * Turns each record struct into its little-endian file bytes and back. A public encode or decode
 * goes through one shared template, which walks the record's `layout` table and hands each field,
 * with its offset, to the `put` or `get` overload for its type. Both directions read the same
 * table, so an offset changed there moves for both. Nothing here checks a length or reports
 * failure: the caller's buffer must hold the whole record.
 */
#include "ledger/records.h"

#include <bit>
#include <cstring>

namespace keldrune {
namespace {

// The files are little-endian; on a little-endian machine a field is its
// bytes as they stand, otherwise they are put together byte by byte.
template <class T, class U>
void put_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    // Shifting needs an unsigned integer, so the value's bits are taken over unchanged; `U` must
    // be as wide as `T`.
    auto u = std::bit_cast<U>(v);
    for (std::size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
}
template <class T, class U>
void get_le(const std::uint8_t* p, T& v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    U u = 0;
    // Lowest byte first: for a 16-bit field, bytes 34 12 (hex) give 0x34 | 0x12 << 8 = 0x1234.
    for (std::size_t i = 0; i < sizeof v; ++i) u = static_cast<U>(u | static_cast<U>(p[i]) << (8 * i));
    v = std::bit_cast<T>(u);
  }
}

void put(std::uint8_t* p, std::int16_t v) { put_le<std::int16_t, std::uint16_t>(p, v); }
void put(std::uint8_t* p, std::int32_t v) { put_le<std::int32_t, std::uint32_t>(p, v); }
void put(std::uint8_t* p, double v) { put_le<double, std::uint64_t>(p, v); }
// The cast selects the `double` overload; without it this would call itself forever.
void put(std::uint8_t* p, UnalignedDouble v) { put(p, static_cast<double>(v)); }
template <std::size_t N>
void put(std::uint8_t* p, const Bytes<N>& v) {
  std::memcpy(p, v.data(), N);
}

void get(const std::uint8_t* p, std::int16_t& v) { get_le<std::int16_t, std::uint16_t>(p, v); }
void get(const std::uint8_t* p, std::int32_t& v) { get_le<std::int32_t, std::uint32_t>(p, v); }
void get(const std::uint8_t* p, double& v) { get_le<double, std::uint64_t>(p, v); }
void get(const std::uint8_t* p, UnalignedDouble& v) {
  // A `double&` cannot bind to an UnalignedDouble, so the value passes through a local.
  double d;
  get(p, d);
  v = d;
}

template <std::size_t N>
void get(const std::uint8_t* p, Bytes<N>& v) {
  std::memcpy(v.data(), p, N);
}

template <class R>
void encode_any(const R& r, std::uint8_t* out) {
  // `out` is not cleared first: a byte that no table entry covers would keep its old value.
  layout(r, [&](std::size_t off, const auto& field) { put(out + off, field); });
}
template <class R>
void decode_any(const std::uint8_t* in, R& r) {
  layout(r, [&](std::size_t off, auto& field) { get(in + off, field); });
}

}  // namespace

void encode(const ConfigRecord& r, std::uint8_t* out) { encode_any(r, out); }
void encode(const PathBlock& r, std::uint8_t* out) { encode_any(r, out); }
void encode(const ControlRecord& r, std::uint8_t* out) { encode_any(r, out); }
void encode(const AccountRecord& r, std::uint8_t* out) { encode_any(r, out); }
void encode(const TransactionRecord& r, std::uint8_t* out) { encode_any(r, out); }
void encode(const VoucherRecord& r, std::uint8_t* out) { encode_any(r, out); }
void decode(const std::uint8_t* in, ConfigRecord& r) { decode_any(in, r); }
void decode(const std::uint8_t* in, PathBlock& r) { decode_any(in, r); }
void decode(const std::uint8_t* in, ControlRecord& r) { decode_any(in, r); }
void decode(const std::uint8_t* in, AccountRecord& r) { decode_any(in, r); }
void decode(const std::uint8_t* in, TransactionRecord& r) { decode_any(in, r); }
void decode(const std::uint8_t* in, VoucherRecord& r) { decode_any(in, r); }

}  // namespace keldrune
