// A field's value in the listings' text form, read from its record's bytes:
// what a listing prints in that field's column, what an edit of the field
// shows before and after, and what a comparison of two versions of a record
// shows on each side.
#pragma once

#include <cstdint>
#include <string>

#include "ledger/fields.h"

namespace keldrune {

// `record` holds the whole record the field belongs to.
std::string field_value_text(const Field& field, const std::uint8_t* record);

}  // namespace keldrune
