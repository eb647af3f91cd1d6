#include "run/say.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ledger/disk.h"
#include "run/report.h"
#include "run/run.h"
#include "testkit/memory_disk.h"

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

// A finding by its id goes into the report's text as the same bytes a
// finding("%s", ...) of its text would: in the file's held text and on an
// attached stream, a value that looks like a format, an empty one, a line
// longer than any buffer, and a value with a NUL, where "%s" stops.
TEST(Say, AFindingByItsIdIsTheBytesOfItsTextThroughPercentS) {
  testing::MemoryDisk disk;
  UseDisk use(disk);
  Report by_id, by_format;
  std::string why;
  ASSERT_TRUE(by_id.open("by_id.prn", why)) << why;
  ASSERT_TRUE(by_format.open("by_format.prn", why)) << why;
  std::FILE* id_stream = std::tmpfile();
  std::FILE* format_stream = std::tmpfile();
  ASSERT_NE(id_stream, nullptr);
  ASSERT_NE(format_stream, nullptr);
  Report attached_by_id, attached_by_format;
  attached_by_id.attach(id_stream);
  attached_by_format.attach(format_stream);
  auto both = [&](Message id, std::initializer_list<std::string_view> values) {
    const std::string text = message_text(id, values);
    by_id.finding(id, values);
    by_format.finding("%s", text.c_str());
    attached_by_id.finding(id, values);
    attached_by_format.finding("%s", text.c_str());
    EXPECT_EQ(by_id.held(), by_format.held()) << message_entry(id).name;
  };
  const std::string long_value(300, '7');
  both(Message::posting, {});
  both(Message::voucher_missing, {"%s%n%d"});
  both(Message::voucher_missing, {""});
  both(Message::not_posted, {"      1,234.50-", "1200.5"});
  both(Message::not_posted, {long_value, std::string(40, 'x')});
  both(Message::not_posted, {std::string_view("12\0 34", 6), "1200"});
  both(Message::account_cross_linked, {std::string_view("\0", 1)});
  EXPECT_EQ(by_id.printed, 1);
  EXPECT_NE(by_id.held().find(long_value), std::string::npos);
  EXPECT_EQ(by_id.held().find('\0'), std::string::npos);
  const std::string on_stream = contents(id_stream);
  EXPECT_EQ(on_stream, contents(format_stream));
  EXPECT_EQ(on_stream, by_id.held());
  std::fclose(id_stream);
  std::fclose(format_stream);
}

}  // namespace
}  // namespace keldrune
