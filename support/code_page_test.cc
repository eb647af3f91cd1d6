#include "support/code_page.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "support/text.h"
#include <vector>

namespace keldrune {
namespace {

struct ByteCase {
  std::string bytes;
  const char* cp437;
  const char* cp850;
};

// Where 437 and 850 agree, where they part (box drawing in 437, letters in
// 850), and the bytes that stay "\xNN" or "\\" in every code page.
const ByteCase byte_cases[] = {
    {"M\x9aLLER", "M\xc3\x9cLLER", "M\xc3\x9cLLER"},  // Ü
    {"\x81\x84\x94\xe1", "\xc3\xbc\xc3\xa4\xc3\xb6\xc3\x9f", "\xc3\xbc\xc3\xa4\xc3\xb6\xc3\x9f"},  // üäöß
    {"\x80", "\xc3\x87", "\xc3\x87"},  // Ç
    {"\x9b", "\xc2\xa2", "\xc3\xb8"},  // ¢, ø
    {"\x9e", "\xe2\x82\xa7", "\xc3\x97"},  // ₧, ×
    {"\xd5", "\xe2\x95\x92", "\xc4\xb1"},  // ╒, ı
    {"\xc9\xcd\xbb", "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97", "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97"},  // ╔═╗
    {"\xff", "\xc2\xa0", "\xc2\xa0"},  // no-break space
    {"CASH AT BANK ~", "CASH AT BANK ~", "CASH AT BANK ~"},
    {"A\\B", "A\\\\B", "A\\\\B"},
    {"\x1b[2J\x07", "\\x1b[2J\\x07", "\\x1b[2J\\x07"},
    {"\t\r\n\x7f", "\\x09\\x0d\\x0a\\x7f", "\\x09\\x0d\\x0a\\x7f"},
    {std::string("A\0B", 3), "A\\x00B", "A\\x00B"},
    {"", "", ""},
};

TEST(CodePage, BytesToUtf8In437And850) {
  std::optional<CodePage> cp437 = CodePage::named("437");
  std::optional<CodePage> cp850 = CodePage::named("850");
  ASSERT_TRUE(cp437 && cp850);
  for (const ByteCase& c : byte_cases) {
    EXPECT_EQ(cp437->text(c.bytes), c.cp437) << c.cp437;
    EXPECT_EQ(cp850->text(c.bytes), c.cp850) << c.cp850;
  }
}

TEST(CodePage, NoneIsTheEscapedForm) {
  std::optional<CodePage> none = CodePage::named("none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text("M\x9aLLER\\\x07"), "M\\x9aLLER\\\\\\x07");
  EXPECT_EQ(CodePage().text("\xff"), "\\xff");
}

TEST(CodePage, BytesTheCodePageDoesNotMapStayEscaped) {
  // 857 leaves 0xd5, 0xe7 and 0xf2 unmapped.
  std::optional<CodePage> cp857 = CodePage::named("857");
  ASSERT_TRUE(cp857);
  EXPECT_EQ(cp857->text("\xd5\xe7\xf2\x9a"), "\\xd5\\xe7\\xf2\xc3\x9c");
}

// What the C library's converter makes of one byte in code page `name`, by
// the rules of `CodePage`: printable ASCII but the backslash as it is, a byte
// from 0x80 on that converts to a code point other than a control as its
// UTF-8, any other byte as `text_form` writes it.
std::string through_iconv(iconv_t cd, unsigned char byte) {
  char in = static_cast<char>(byte);
  if (byte >= 0x20 && byte <= 0x7E && byte != '\\') return std::string(1, in);
  if (byte >= 0x80) {
    char out[8];
    char* in_at = &in;
    std::size_t in_left = 1;
    char* out_at = out;
    std::size_t out_left = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in_at, &in_left, &out_at, &out_left) != static_cast<std::size_t>(-1) && in_left == 0) {
      std::string utf8(out, static_cast<std::size_t>(out_at - out));
      auto b0 = static_cast<unsigned char>(utf8[0]);
      bool control = utf8.size() == 1 ? b0 < 0x20 || b0 == 0x7F
                                      : utf8.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(utf8[1]) < 0xA0;
      if (!utf8.empty() && !control) return utf8;
    }
  }
  return text_form(std::string_view(&in, 1));
}

// The built-in tables against the converter, every byte of every code page,
// one at a time and all 256 in one text.
TEST(CodePage, EveryByteOfEveryCodePageAsTheCLibraryConvertsIt) {
  std::string_view list = dos_code_pages;
  int pages = 0;
  for (std::size_t at = 0; at < list.size(); ++pages) {
    std::size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    const std::string name(list.substr(at, end - at));
    at = end + 2;
    std::optional<CodePage> page = CodePage::named(name);
    ASSERT_TRUE(page) << name;
    iconv_t cd = iconv_open("UTF-8", ("CP" + name).c_str());
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "this system's iconv has no CP" << name;
    std::string all_bytes, all_expected;
    for (int b = 0; b <= 0xFF; ++b) {
      std::string expected = through_iconv(cd, static_cast<unsigned char>(b));
      const std::string byte(1, static_cast<char>(b));
      EXPECT_EQ(page->text(byte), expected) << "code page " << name << ", byte " << b;
      all_bytes += byte;
      all_expected += expected;
    }
    iconv_close(cd);
    EXPECT_EQ(page->text(all_bytes), all_expected) << name;
  }
  EXPECT_EQ(pages, 15);
}

TEST(CodePage, OnlyDosCodePagesAreKnown) {
  for (const char* name : {"1252", "UTF-8", "CP437", "", "43", "4370", "437 ", "utf8"})
    EXPECT_FALSE(CodePage::named(name)) << name;
  for (const char* name : {"437", "850", "852", "860", "863", "865", "866"}) {
    std::optional<CodePage> page = CodePage::named(name);
    ASSERT_TRUE(page) << name;
    EXPECT_EQ(page->name(), name);
  }
}

// A text is its bytes' texts one after the other, in every code page: runs of
// plain ASCII go over whole, eight bytes at a time where they can, and each
// byte around them (a backslash, a control byte, DEL, a high byte mapped or
// not) breaks the run where it stands.
TEST(CodePage, ATextIsItsBytesTextsInTurn) {
  const std::string_view alphabet("AZaz09 ~!\\\x00\x1b\t\x7f\x80\x9a\xd5\xe7\xf2\xff", 20);
  std::mt19937 random(437);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 30);
  std::uniform_int_distribution<std::size_t> repeat(1, 12);
  std::string names = dos_code_pages;
  int pages = 0;
  for (std::size_t at = 0; at < names.size(); at += 5) {
    const std::string name = names.substr(at, 3);
    std::optional<CodePage> page = CodePage::named(name);
    if (!page) continue;  // this system's iconv may not know every one
    ++pages;
    auto one_by_one = [&](const std::string& bytes) {
      std::string text;
      for (char c : bytes) text += page->text(std::string_view(&c, 1));
      return text;
    };
    // Every byte value at every place of a plain line, and two of them.
    const std::string plain = "CASH AT BANK ~ 1200.5";
    for (int byte = 0; byte < 256; ++byte) {
      for (std::size_t place = 0; place < plain.size(); ++place) {
        std::string bytes = plain;
        bytes[place] = static_cast<char>(byte);
        if (place >= 9) bytes[place - 9] = static_cast<char>(255 - byte);
        ASSERT_EQ(page->text(bytes), one_by_one(bytes)) << name << " " << CodePage().text(bytes);
      }
    }
    for (int k = 0; k < 300; ++k) {
      std::string bytes;
      for (int n = length(random); n > 0; --n) {
        // Plain runs of a few bytes between the others.
        const std::size_t c = pick(random);
        bytes.append(c < 9 ? repeat(random) : std::size_t{1}, alphabet[c]);
      }
      // Read from a buffer of just its size, so a read past its end shows.
      const std::vector<char> exact(bytes.begin(), bytes.end());
      ASSERT_EQ(page->text({exact.data(), exact.size()}), one_by_one(bytes)) << name << " " << CodePage().text(bytes);
    }
    EXPECT_EQ(page->text(plain), plain) << name;
  }
  EXPECT_GT(pages, 1);
}

}  // namespace
}  // namespace keldrune
