#include "ledger/records.h"

#include <bit>
#include <cstring>

namespace keldrune {
namespace {

void put(std::uint8_t* p, std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
}
void put(std::uint8_t* p, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}
void put(std::uint8_t* p, double v) {
  auto u = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}
template <std::size_t N>
void put(std::uint8_t* p, const Bytes<N>& v) {
  std::memcpy(p, v.data(), N);
}

void get(const std::uint8_t* p, std::int16_t& v) {
  v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}
void get(const std::uint8_t* p, std::int32_t& v) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  v = static_cast<std::int32_t>(u);
}
void get(const std::uint8_t* p, double& v) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  v = std::bit_cast<double>(u);
}
template <std::size_t N>
void get(const std::uint8_t* p, Bytes<N>& v) {
  std::memcpy(v.data(), p, N);
}

template <class R>
void encode_any(const R& r, std::uint8_t* out) {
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
