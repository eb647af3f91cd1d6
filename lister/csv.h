// One field of an RFC 4180 record, as the listings and the diff write it.
#pragma once

#include <string>
#include <string_view>

namespace keldrune {

// The field as it is, or in quotes with its quotes doubled when it holds a
// comma, a quote or a line end.
inline void append_csv_field(std::string& text, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    text += field;
    return;
  }
  text += '"';
  for (char c : field) {
    if (c == '"') text += '"';
    text += c;
  }
  text += '"';
}

}  // namespace keldrune
