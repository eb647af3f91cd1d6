// A field's value in the listings' text form, read from its record's bytes:
// what a listing prints in that field's column, what an edit of the field
// shows before and after, and what a comparison of two versions of a record
// shows on each side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ledger/fields.h"

namespace keldrune {

// Bytes as lower-case hex, two digits a byte, in file order.
std::string hex_form(const std::uint8_t* bytes, std::size_t size);

// `record` holds the whole record the field belongs to.
std::string field_value_text(const Field& field, const std::uint8_t* record);

// The other way: `text`, a value written as the listing prints it, put into
// the field's bytes in `record` (the whole record; a flag bit changes only its
// own bit, every other field is left alone). False, with a one-line reason in
// `error` and `record` untouched, when the text does not parse or does not fit
// the field. What field_value_text gives parses back to the same bytes, except
// for what the listing cannot show: a NaN's payload, the sign of a zero, the
// digits of an amount past its cents and the bytes behind a text's NUL.
bool parse_field_value(const Field& field, std::string_view text, std::uint8_t* record, std::string& error);

}  // namespace keldrune
