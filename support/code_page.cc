#include "support/code_page.h"

#include <iconv.h>

#include <cstdint>
#include <cstring>

#include "support/text.h"

namespace keldrune {
namespace {

bool is_dos_code_page(std::string_view name) {
  std::string_view list = dos_code_pages;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == name) return true;
    at = end + 2;
  }
  return false;
}

// A code point iconv gave that must not reach a terminal: a C0 or C1 control.
bool is_control(const std::string& utf8) {
  auto b0 = static_cast<unsigned char>(utf8[0]);
  if (utf8.size() == 1) return b0 < 0x20 || b0 == 0x7F;
  return utf8.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(utf8[1]) < 0xA0;
}

bool stands_for_itself(unsigned char byte) { return byte >= 0x20 && byte <= 0x7E && byte != '\\'; }

// Whether all eight bytes of `word` stand for themselves: none below 0x20,
// none above 0x7E, no backslash. Each test below is exact for "any byte".
bool all_stand_for_themselves(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  const std::uint64_t below = (word - ones * 0x20) & ~word & highs;
  const std::uint64_t above = (word + ones) | word;
  const std::uint64_t other = word ^ (ones * '\\');
  const std::uint64_t backslash = (other - ones) & ~other & highs;
  return ((below | above | backslash) & highs) == 0;
}

// Where the run of bytes that stand for themselves from `at` ends: eight at a
// time, then one by one.
std::size_t plain_run_end(std::string_view bytes, std::size_t at) {
  while (bytes.size() - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    if (!all_stand_for_themselves(word)) break;
    at += 8;
  }
  while (at < bytes.size() && stands_for_itself(static_cast<unsigned char>(bytes[at]))) ++at;
  return at;
}

}  // namespace

std::optional<CodePage> CodePage::named(std::string_view name) {
  if (name == "none") return CodePage{};
  if (!is_dos_code_page(name)) return std::nullopt;
  std::string charset = "CP" + std::string(name);
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  CodePage page;
  page.name_ = name;
  page.converts_ = true;
  for (int b = 0x80; b <= 0xFF; ++b) {
    char in = static_cast<char>(b);
    char out[8];
    char* in_at = &in;
    std::size_t in_left = 1;
    char* out_at = out;
    std::size_t out_left = sizeof out;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (::iconv(cd, &in_at, &in_left, &out_at, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) continue;
    std::string utf8(out, static_cast<std::size_t>(out_at - out));
    if (!utf8.empty() && !is_control(utf8)) page.utf8_[static_cast<std::size_t>(b)] = utf8;
  }
  ::iconv_close(cd);
  return page;
}

std::string CodePage::text(std::string_view bytes) const {
  if (!converts_) return text_form(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // Printable ASCII but the backslash stands for itself, as `text_form` has
    // it: a run of it goes over whole.
    const std::size_t end = plain_run_end(bytes, at);
    out.append(bytes, at, end - at);
    if (end == bytes.size()) break;
    at = end;
    const std::string& utf8 = utf8_[static_cast<unsigned char>(bytes[at])];
    out += utf8.empty() ? text_form(bytes.substr(at, 1)) : utf8;
  }
  return out;
}

}  // namespace keldrune
