#include "support/code_page.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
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
