#include "run/say.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "run/run.h"

namespace keldrune {
namespace {

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  return text;
}

// Each finding goes where its row says, through "%s": a value is never a format.
TEST(Say, PutsEachFindingWhereTheTableSays) {
  std::FILE* screen = std::tmpfile();
  std::FILE* report = std::tmpfile();
  ASSERT_NE(screen, nullptr);
  ASSERT_NE(report, nullptr);
  Console console(screen, false);
  keldrune::Run run(console);
  run.report.attach(report);
  say(run, Message::account_cross_linked, {"%s%n"});
  EXPECT_EQ(run.report.printed, 0);
  say(run, Message::not_posted, {"      1,234.50 ", "1200.5"});
  say(run, Message::posting);
  EXPECT_EQ(run.report.printed, 1);
  EXPECT_EQ(contents(screen), "\nTransactions for account %s%n were cross-linked");
  EXPECT_EQ(contents(report), "\nA transaction of       1,234.50  for account 1200.5 was not posted.  Posting.");
  std::fclose(screen);
  std::fclose(report);
}

// A round nobody sees writes nothing anywhere, screen or report, and still
// counts a finding of the report's; muting one side leaves the other heard.
TEST(Say, MutedSidesWriteNothingAndTheReportStillCounts) {
  std::FILE* screen = std::tmpfile();
  std::FILE* report = std::tmpfile();
  ASSERT_NE(screen, nullptr);
  ASSERT_NE(report, nullptr);
  Console console(screen, false);
  keldrune::Run run(console);
  run.report.attach(report);
  run.console.mute();
  EXPECT_FALSE(heard(run, Message::account_cross_linked));
  EXPECT_TRUE(heard(run, Message::not_posted));
  say(run, Message::account_cross_linked, {"1200.5"});
  run.console.dot();
  run.console.put_line("Checking");
  EXPECT_EQ(run.report.printed, 0);
  say(run, Message::posting);
  EXPECT_EQ(run.report.printed, 1);
  run.report.printed = 0;
  run.report.muted = true;
  EXPECT_FALSE(heard(run, Message::not_posted));
  say(run, Message::not_posted);
  EXPECT_EQ(run.report.printed, 1);
  EXPECT_EQ(contents(screen), "");
  EXPECT_EQ(contents(report), "  Posting.");
  std::fclose(screen);
  std::fclose(report);
}

}  // namespace
}  // namespace keldrune
