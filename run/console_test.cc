// The console's bytes, captured in memory: tab and line-feed expansion, the
// banner box's geometry, and what only a terminal gets.
#include "run/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace keldrune {
namespace {

// A console writing into memory, as a terminal or not.
class Screen {
 public:
  explicit Screen(bool terminal) : stream_(open_memstream(&buffer_, &size_)), console_(stream_, terminal) {}
  ~Screen() {
    console_.flush();
    std::fclose(stream_);
    std::free(buffer_);
  }
  Console& console() { return console_; }
  // What the console wrote, with what it still holds.
  std::string text() {
    console_.flush();
    return {buffer_, size_};
  }
  // What the stream holds, without asking the console.
  std::string written() {
    std::fflush(stream_);
    return {buffer_, size_};
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
  Console console_;
};

std::string blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

TEST(Console, PutTextExpandsTabsAndLineFeeds) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"a\tb", "a" + blanks(7) + "b"},
      {"abcdefgh\tX", "abcdefgh" + blanks(8) + "X"},
      {"\tX", blanks(8) + "X"},
      {"abcdefg\t", "abcdefg "},
      // A line feed counts as one column and does not restart the count.
      {"ab\ncd\te", "ab\r\ncd" + blanks(3) + "e"},
      {"\n\nReconstructing Account Keys", "\r\n\r\nReconstructing Account Keys"},
      {"\xE9\x01", "\xE9\x01"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Screen s(false);
    s.console().put_text(c.text);
    EXPECT_EQ(s.text(), c.expected);
  }
  Screen s(false);
  s.console().put_line("\n\nChecking Voucher Links");
  s.console().put_line("a\tb");
  EXPECT_EQ(s.text(), "\r\n\r\nChecking Voucher Links\r\na" + blanks(7) + "b\r\n");
}

TEST(Console, WidthsAndCase) {
  EXPECT_EQ(visible_width("abc"), 3);
  EXPECT_EQ(visible_width("\n\nabc\n"), 3);
  EXPECT_EQ(visible_width(""), 0);
  EXPECT_EQ(count_char("a\nb\n\n", '\n'), 3);
  const char* const lines[] = {"ab", "\n\nabcd", "abc", nullptr};
  EXPECT_EQ(max_width(lines), 4);
  const char* const none[] = {nullptr};
  EXPECT_EQ(max_width(none), 0);

  EXPECT_EQ(to_lower('Q'), 'q');
  EXPECT_EQ(to_lower('A'), 'a');
  EXPECT_EQ(to_lower('Z'), 'z');
  EXPECT_EQ(to_lower('q'), 'q');
  EXPECT_EQ(to_lower('@'), '@');
  EXPECT_EQ(to_lower('['), '[');
  EXPECT_EQ(to_lower(0xC4), 0xC4);
  EXPECT_EQ(to_lower(13), 13);
  EXPECT_EQ(to_lower(0), 0);
}

TEST(Console, BoxGeometry) {
  const std::string w49(49, 'W');
  const std::string w20(20, 'x');
  const std::string w21(21, 'y');
  const std::string lf = "\n" + std::string(9, 'z');  // 10 bytes, 9 wide
  const char* const lines[] = {w20.c_str(), w49.c_str(), w21.c_str(), lf.c_str(), nullptr};
  Screen s(false);
  print_box(s.console(), 80, lines);
  const std::string stars = blanks(15) + std::string(49, '*') + "\r\n";
  EXPECT_EQ(s.text(), stars + blanks(30) + w20 + "\r\n" + blanks(15) + w49 + "\r\n" + blanks(29) + w21 + "\r\n" +
                          blanks(35) + "\r\n" + std::string(9, 'z') + "\r\n" + stars + "\r\n");

  // The banner is the same box, 80 wide.
  Screen b(false);
  print_banner(b.console(), lines);
  EXPECT_EQ(b.text(), s.text());

  Screen c(false);
  centre_line(c.console(), 10, "abcdefghijkl");
  star_row(c.console(), 2, 3);
  EXPECT_EQ(c.text(), "abcdefghijkl\r\n  ***\r\n");
}

TEST(Console, TerminalOnlySequences) {
  Screen pipe(false);
  pipe.console().clear_screen();
  pipe.console().set_cursor(5, 7);
  pipe.console().repeat_char(3, '*');
  pipe.console().beep();
  EXPECT_EQ(pipe.text(), "***\a");

  Screen tty(true);
  tty.console().clear_screen();
  tty.console().set_cursor(5, 7);
  tty.console().repeat_char(12, '*');
  tty.console().beep();
  tty.console().put_char('A');
  tty.console().new_line();
  EXPECT_EQ(tty.text(), "\x1b[2J\x1b[1;1H\x1b[5;7H" + std::string(12, '*') + "\x1b[12D\a" + "A\r\n");
}

TEST(Console, BoxOnATerminalPutsTheCursorBackAfterEachStarRow) {
  const char* const lines[] = {"abcd", nullptr};
  Screen tty(true);
  print_box(tty.console(), 10, lines);
  const std::string row = blanks(3) + "****\x1b[4D\r\n";
  EXPECT_EQ(tty.text(), row + blanks(3) + "abcd\r\n" + row + "\r\n");
}

// A stream that counts the writes that reach it, as a terminal would see them.
struct CountedWrites {
  static ssize_t write(void* cookie, const char*, std::size_t size) {
    ++static_cast<CountedWrites*>(cookie)->writes;
    return static_cast<ssize_t>(size);
  }
  int writes = 0;
};

// A dot is one '.' in its place among the other screen texts, on a terminal
// or not; a muted console drops dots as it drops the rest, and the console put
// back after a muted round (as the second-run hint does) writes them again.
TEST(ConsoleDots, InOrderWithTheOtherTextsAndDroppedWhenMuted) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    Screen s(terminal);
    Console& console = s.console();
    console.put_line("\n\nA");
    console.dot();
    console.dot();
    console.print("x\n");
    console.dot();
    console.put_text("b");
    const std::string before = "\r\n\r\nA\r\n..x\n.b";
    EXPECT_EQ(s.text(), before);

    const Console screen = console;
    std::FILE* nowhere = std::fopen("/dev/null", "w");
    ASSERT_NE(nowhere, nullptr);
    console = Console(nowhere, false);
    console.mute();
    console.dot();
    console.put_line("hidden");
    std::fclose(nowhere);
    console = screen;
    console.dot();
    EXPECT_EQ(s.text(), before + ".");

    console.mute();
    console.dot();
    console.put_text("c");
    console.print("y");
    EXPECT_EQ(s.text(), before + ".");
  }
}

// On a terminal the dots are shown as the run goes, but not with a write
// per dot: at most one every 50 ms. Off a terminal they wait in the buffer.
TEST(ConsoleDots, ATerminalSeesThemEvery50MsAtMost) {
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    CountedWrites counted;
    std::FILE* out = fopencookie(&counted, "w", {nullptr, CountedWrites::write, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, _IOFBF, 1 << 16);
    Console console(out, terminal);
    for (int i = 0; i < 2000; ++i) console.dot();
    int after_many = counted.writes;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    console.dot();
    if (terminal) {
      EXPECT_GE(after_many, 1);  // the first dot shows at once
      EXPECT_LE(after_many, 3);  // not one write per dot
      EXPECT_EQ(counted.writes, after_many + 1);
    } else {
      EXPECT_EQ(counted.writes, 0);
    }
    console.flush();
    std::fclose(out);
  }
}

// Off a terminal the console counts its dots and puts them into the stream
// in one piece, before any other text, a copy, an assignment, a flush or its
// end; the stream gets the bytes a write per dot gave, in the same order.
TEST(ConsoleDots, CountedOffATerminalAndWrittenBeforeAnythingElse) {
  Screen s(false);
  Console& console = s.console();
  for (int i = 0; i < 5000; ++i) console.dot();
  EXPECT_EQ(s.written(), "");
  console.put_text("a");
  std::string want = std::string(5000, '.') + "a";
  EXPECT_EQ(s.written(), want);
  console.dot();
  {
    Console copy = console;
    EXPECT_EQ(s.written(), want + ".");
    copy.dot();
    copy.dot();
  }
  want += "...";
  EXPECT_EQ(s.written(), want);
  Console other = console;
  other.dot();
  console.dot();
  console = other;
  want += "..";
  EXPECT_EQ(s.written(), want);
  console.dot();
  console.print("p");
  console.dot();
  console.beep();
  console.dot();
  console.mute();
  console.dot();
  console.put_line("hidden");
  EXPECT_EQ(s.text(), want + ".p.\a.");
}

// The check's console: the screen is dropped, call by call, and only the
// findings reach their stream, in their order.
TEST(Console, WithoutScreenOnlyTheFindingsAreWritten) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* findings = open_memstream(&buffer, &size);
  ASSERT_NE(findings, nullptr);
  Console console = Console::without_screen(findings);
  console.clear_screen();
  console.set_cursor(3, 4);
  console.put_line("JOURNAL LINK CHECK\tpass");
  console.print("Voucher %d is missing\n", 77);
  console.put_char('x');
  console.repeat_char(5, '*');
  console.new_line();
  console.beep();
  for (int i = 0; i < 100; ++i) console.dot();
  console.print("%s\n", "Account 1200 is missing");
  console.flush();
  std::fflush(findings);
  EXPECT_EQ(std::string(buffer, size), "Voucher 77 is missing\nAccount 1200 is missing\n");
  std::fclose(findings);
  std::free(buffer);
}

}  // namespace
}  // namespace keldrune
