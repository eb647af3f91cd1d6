// The text forms in which findings name accounts and amounts. Each keeps its
// own result buffer, overwritten by the next call, so one message can hold one
// account number and one amount.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keldrune {

// "%4d" of the main number, then ".%d" of the sub-account number when it is
// not 0: "1000", "1200.5", "  42.3".
const char* account_text(std::int32_t number);

// 14 characters: the magnitude with two decimals and thousands commas,
// right-aligned in 13 positions (leading digits that do not fit are dropped),
// then a trailing sign column, "-" or a blank.
const char* amount_text(double amount);

// Bytes that came from a file, made safe for a terminal, a listing or a
// message: printable ASCII as it is, the backslash as "\\", every other byte
// as "\xNN" (lower-case hex), so no control byte reaches a terminal raw.
std::string text_form(std::string_view text);

// The forms of the listing's fields.
// main.sub, the sub left out when 0; each half a signed decimal, so damaged
// numbers stay unambiguous: "1200.5", "4000", "-1.-32768".
std::string account_form(std::int32_t number);
// Two decimals, no thousands separators: "-1234.50"; "nan", "inf", "-inf". A
// value that shows as zero shows as "0.00", without a sign.
std::string amount_form(double amount);

}  // namespace keldrune
