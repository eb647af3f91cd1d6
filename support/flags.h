// Flag words are 16 bits, bits numbered from 0 (least significant).
#pragma once

#include <cstdint>

namespace keldrune {

inline int bit_test(std::int16_t word, int bit) { return (static_cast<std::uint16_t>(word) >> bit) & 1; }

inline std::int16_t bit_set(std::int16_t word, int bit) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(word) | (1u << bit));
}

}  // namespace keldrune
