// An account number: a long whose high 16 bits are the main account number
// and whose low 16 bits the sub-account number, each a signed 16-bit value.
#pragma once

#include <cstdint>

namespace keldrune {

// The main and sub-account parts of an account number.
inline std::int16_t main_number(std::int32_t number) {
  return static_cast<std::int16_t>(static_cast<std::uint32_t>(number) >> 16);
}
inline std::int16_t sub_number(std::int32_t number) {
  return static_cast<std::int16_t>(static_cast<std::uint32_t>(number) & 0xFFFFu);
}
inline std::int32_t make_account_number(std::int16_t main, std::int16_t sub) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(main)) << 16) |
                                   static_cast<std::uint16_t>(sub));
}

}  // namespace keldrune
