/*
 * Pins down the texts for a run that ends early: how values fill a text, what form each entry must
 * have, and how cause, advice and the state of the books join into one explanation. Several
 * expectations are built with end_text itself, so rewording those entries needs no change here;
 * config_short is spelled out in full and does. The last test calls fatal_error and reads the
 * cause and the next step off the RunEnd it throws.
 */
#include "support/early_ends.h"

#include <gtest/gtest.h>

#include <string>

#include "support/run_end.h"

namespace keldrune {
namespace {

TEST(EndText, FillsEachPlaceInOrder) {
  EXPECT_EQ(end_text(EndText::config_short, {"12", "1554"}), "keldrune: kconfig.dat holds 12 bytes; it needs at least 1554");
  // A value is never read as a place of its own.
  EXPECT_EQ(end_text(EndText::config_short, {"{}", "x"}), "keldrune: kconfig.dat holds {} bytes; it needs at least x");
  // A missing value leaves its place empty; a spare one is dropped.
  EXPECT_EQ(end_text(EndText::config_short, {"7"}), "keldrune: kconfig.dat holds 7 bytes; it needs at least ");
  EXPECT_EQ(end_text(EndText::books_not_written, {"spare"}), end_text_entry(EndText::books_not_written).format);
}

TEST(EndText, EveryLineIsTheProgramsOwn) {
  // The cast back to EndText needs the ids to run from 0 without gaps; an id added after
  // device_error would go unchecked.
  for (int i = 0; i <= static_cast<int>(EndText::device_error); ++i) {
    const EndTextEntry& e = end_text_entry(static_cast<EndText>(i));
    SCOPED_TRACE(e.format);
    EXPECT_EQ(static_cast<int>(e.id), i);
    std::string text = e.format;
    // The search starts at 1 because a report line has its break at index 0.
    EXPECT_EQ(text.find('\n', 1), std::string::npos);
    if (e.where == EndWhere::report) {
      EXPECT_EQ(text[0], '\n');
      EXPECT_EQ(e.status, 0);
    } else {
      // A piece goes inside such a line.
      EXPECT_EQ(text.rfind("keldrune: ", 0) == 0, e.where == EndWhere::standard_error);
      EXPECT_EQ(e.status, 1);
    }
  }
}

TEST(EndText, TheLastLineSaysHowTheBooksWereLeft) {
  const std::string cause = end_text(EndText::internal_fault);
  EXPECT_EQ(end_explanation(cause, "", BooksLeft::written), cause + "\n" + end_text(EndText::books_written) + "\n");
  EXPECT_EQ(end_explanation(cause, "", BooksLeft::not_written), cause + "\n" + end_text(EndText::books_not_written) + "\n");
  EXPECT_EQ(end_explanation(cause, "", BooksLeft::checked), cause + "\n" + end_text(EndText::check_wrote_nothing) + "\n");
  EXPECT_EQ(end_explanation(cause, "", BooksLeft::write_failed), cause + "\n");
  const std::string next = end_text(EndText::renumber_account);
  // With advice given, the state of the books is added only after a run that wrote, and on the
  // advice's own line.
  EXPECT_EQ(end_explanation(cause, next, BooksLeft::written), cause + "\n" + next + end_text(EndText::written_too) + "\n");
  for (BooksLeft left : {BooksLeft::not_written, BooksLeft::checked, BooksLeft::write_failed})
    EXPECT_EQ(end_explanation(cause, next, left), cause + "\n" + next + "\n");
  EXPECT_EQ(end_explanation("", next, BooksLeft::written), "");
}

TEST(EndText, AnInternalEndIsAFaultOfTheProgram) {
  for (const char* check : {"Domaster", "Dovouchers", "Dojournal"}) {
    try {
      fatal_error(check);
    } catch (const RunEnd& end) {
      EXPECT_EQ(end.message(), fatal_message(check));
      EXPECT_EQ(end.cause(), end_text(EndText::internal_fault));
      EXPECT_EQ(end.next(), "");
    }
  }
}

}  // namespace
}  // namespace keldrune
