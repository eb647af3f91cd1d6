#include "support/messages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_end.h"

namespace keldrune {
namespace {

int holes(std::string_view format) {
  int n = 0;
  for (std::size_t at = format.find("{}"); at != std::string_view::npos; at = format.find("{}", at + 2)) ++n;
  return n;
}

TEST(Messages, FillsEachPlaceInOrder) {
  EXPECT_EQ(message_text(Message::config_short, {"12", "1554"}),
            "keldrune: kconfig.dat holds 12 bytes; it needs at least 1554");
  // A value is never read as a place of its own, nor as a printf format.
  EXPECT_EQ(message_text(Message::config_short, {"{}", "%s"}),
            "keldrune: kconfig.dat holds {} bytes; it needs at least %s");
  EXPECT_EQ(message_text(Message::not_posted, {"x", ""}), "\nA transaction of x for account  was not posted.");
}

// Each row's text with its values, as a search for each "{}" in turn fills
// it: values that hold braces or a hole of their own, empty ones, and the
// text appended after what a caller gathered already.
TEST(Messages, EveryRowFillsAsASearchForEachHoleWould) {
  auto searched = [](std::string_view format, const std::vector<std::string>& values) {
    std::string text;
    std::size_t next = 0;
    for (std::size_t at = 0; at < format.size();) {
      std::size_t hole = format.find("{}", at);
      text.append(format.substr(at, hole == std::string_view::npos ? std::string_view::npos : hole - at));
      if (hole == std::string_view::npos) break;
      if (next < values.size()) text += values[next++];
      at = hole + 2;
    }
    return text;
  };
  for (const MessageEntry& e : message_table()) {
    for (const char* value : {"<{}>", "", "}{", "1200.5"}) {
      std::vector<std::string> values;
      for (int k = 0; k < e.values; ++k) values.push_back(value + std::to_string(k));
      std::vector<std::string_view> v(values.begin(), values.end());
      v.resize(5);
      std::string text = "gathered";
      switch (e.values) {
        case 0: append_message_text(text, e.id, {}); break;
        case 1: append_message_text(text, e.id, {v[0]}); break;
        case 2: append_message_text(text, e.id, {v[0], v[1]}); break;
        case 3: append_message_text(text, e.id, {v[0], v[1], v[2]}); break;
        case 4: append_message_text(text, e.id, {v[0], v[1], v[2], v[3]}); break;
        case 5: append_message_text(text, e.id, {v[0], v[1], v[2], v[3], v[4]}); break;
        default: FAIL() << e.name << " takes " << e.values << " values";
      }
      EXPECT_EQ(text, "gathered" + searched(e.format, values)) << e.name;
    }
  }
}

// Every id has its row, in its place, once; every row is whole and of the
// form its place needs.
TEST(Messages, EveryIdHasOneWholeEntry) {
  const auto table = message_table();
  ASSERT_EQ(table.size(), static_cast<std::size_t>(Message::count));
  std::set<std::string> names, texts;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const MessageEntry& e = table[i];
    SCOPED_TRACE(std::to_string(i) + " " + (e.name != nullptr ? e.name : "(no name)"));
    EXPECT_EQ(static_cast<std::size_t>(e.id), i);
    EXPECT_EQ(&message_entry(e.id), &e);
    ASSERT_NE(e.name, nullptr);
    ASSERT_NE(e.format, nullptr);
    const std::string name = e.name, text = e.format;
    EXPECT_TRUE(names.insert(name).second) << "a name twice";
    for (char c : name) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == '_') << name;
    EXPECT_FALSE(text.empty());
    // Two ids for one text would let one be changed without the other.
    EXPECT_TRUE(texts.insert(text).second) << "a text twice: " << text;
    EXPECT_EQ(holes(text), e.values) << text;
    if (e.voice == Voice::own && e.where != Where::report && e.where != Where::in_line) {
      // A line of keldrune's own, on a line of its own.
      EXPECT_EQ(text.rfind("keldrune: ", 0), 0u) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
    // A finding opens its line, or goes on with the one before it.
    if (e.where == Where::report) {
      EXPECT_TRUE(text[0] == '\n' || text[0] == ' ') << text;
    }
    if (e.where == Where::report || e.where == Where::screen) {
      EXPECT_NE(text.back(), '\n') << text;
    }
    if (e.where == Where::internal_error) {
      EXPECT_EQ(e.values, 0);
      EXPECT_EQ(e.ends, Ends::run);
    }
    // Only "Can't open" sounds the bell.
    EXPECT_EQ(e.ends == Ends::run_with_beep, e.id == Message::cant_open);
  }
}

TEST(Messages, TheLastLineSaysHowTheBooksWereLeft) {
  const std::string cause = message_text(Message::internal_fault);
  EXPECT_EQ(end_explanation(cause, "", BooksLeft::written), cause + "\n" + message_text(Message::books_written) + "\n");
  EXPECT_EQ(end_explanation(cause, "", BooksLeft::not_written),
            cause + "\n" + message_text(Message::books_not_written) + "\n");
  EXPECT_EQ(end_explanation(cause, "", BooksLeft::checked),
            cause + "\n" + message_text(Message::check_wrote_nothing) + "\n");
  EXPECT_EQ(end_explanation(cause, "", BooksLeft::write_failed), cause + "\n");
  const std::string next = message_text(Message::renumber_account);
  EXPECT_EQ(end_explanation(cause, next, BooksLeft::written),
            cause + "\n" + next + message_text(Message::written_too) + "\n");
  for (BooksLeft left : {BooksLeft::not_written, BooksLeft::checked, BooksLeft::write_failed})
    EXPECT_EQ(end_explanation(cause, next, left), cause + "\n" + next + "\n");
  EXPECT_EQ(end_explanation("", next, BooksLeft::written), "");
}

TEST(Messages, AnInternalEndNamesItsWork) {
  try {
    fatal_error(Message::dojournal_check);
  } catch (const RunEnd& end) {
    EXPECT_EQ(end.message(),
              "Keldrune has experienced an internal system error\nwhile attempting to run Dojournal\n"
              "Please contact Brindlewick about this problem\n");
    EXPECT_EQ(end.cause(), message_text(Message::internal_fault));
    EXPECT_EQ(end.next(), "");
    EXPECT_EQ(end.status(), 1);
    EXPECT_FALSE(end.beep());
  }
  try {
    cant_open("KACCTS.DAT", "cause", "next");
  } catch (const RunEnd& end) {
    EXPECT_EQ(end.message(), "\nCan't open KACCTS.DAT\n");
    EXPECT_TRUE(end.beep());
  }
}

}  // namespace
}  // namespace keldrune
