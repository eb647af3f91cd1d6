// Text from the books is in a DOS code page. A CodePage turns it into UTF-8
// for a listing, byte by byte through a table of each code page built in:
// printable ASCII as it is, the backslash as "\\", and a control byte, DEL or
// a byte the code page does not map as "\xNN", as `text_form` writes every
// byte outside printable ASCII. So nothing raw reaches a terminal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldrune {

class CodePage {
 public:
  // The `none` code page: `text_form` itself.
  CodePage() = default;

  // "437", "850" and the other DOS code pages of `dos_code_pages`, or
  // "none"; nothing for any other name.
  static std::optional<CodePage> named(std::string_view name);

  const std::string& name() const { return name_; }
  std::string text(std::string_view bytes) const;

 private:
  std::string name_ = "none";
  // UTF-8 of each byte (at most three bytes: every code point of a DOS code
  // page lies below U+10000) and its length; 0 for a byte shown as "\xNN"
  // (or when `none`). Filled without an allocation for each byte.
  std::array<std::array<char, 3>, 256> utf8_{};
  std::array<std::uint8_t, 256> utf8_size_{};
  bool converts_ = false;
};

// The code pages `named` knows, for messages and the help.
inline constexpr const char* dos_code_pages =
    "437, 737, 775, 850, 852, 855, 857, 860, 861, 862, 863, 864, 865, 866, 869";

}  // namespace keldrune
