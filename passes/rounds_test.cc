// Rounds of the repair in memory: where they stop, what they leave on the
// screen and the report, and a round that only looks.
#include "passes/rounds.h"

#include <gtest/gtest.h>

#include <string>

#include "run/run.h"
#include "testkit/ledger_builder.h"
#include "testkit/memory_ledger.h"

namespace keldrune::testing {
namespace {

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The sample books take three rounds: the first repairs, the second posts
// what the first moved, the third finds nothing.
TEST(Rounds, StopAtARoundThatFindsNothingOrAtTheMost) {
  MemoryRun all(sample_books());
  EXPECT_EQ(run_rounds(all.run(), most_rounds), 3);
  EXPECT_EQ(count_of(all.screen(), "\r\nkeldrune: round 2\r\n"), 1);
  EXPECT_EQ(count_of(all.screen(), "\r\nkeldrune: round 3\r\n"), 1);
  EXPECT_EQ(count_of(all.screen(), "keldrune: round"), 2);
  // The last round printed nothing; the run as a whole did.
  EXPECT_EQ(all.run().report.printed, 1);
  EXPECT_FALSE(another_round_finds_more(all.run()));

  // Two rounds at the most: the third, which would find nothing, never runs.
  MemoryRun cut(sample_books());
  EXPECT_EQ(run_rounds(cut.run(), 2), 2);
  EXPECT_EQ(count_of(cut.screen(), "keldrune: round"), 1);
  EXPECT_EQ(cut.report(), all.report());
  EXPECT_TRUE(cut.store().bytes(Stream::transactions) == all.store().bytes(Stream::transactions));

  // One round: the next would still post a transaction, and shows nothing of
  // it on the screen or the report.
  MemoryRun one(sample_books());
  EXPECT_EQ(run_rounds(one.run(), 1), 1);
  EXPECT_EQ(count_of(one.screen(), "keldrune: round"), 0);
  const std::string screen = one.screen(), report = one.report();
  EXPECT_TRUE(another_round_finds_more(one.run()));
  EXPECT_EQ(one.screen(), screen);
  EXPECT_EQ(one.report(), report);
  EXPECT_EQ(one.run().report.printed, 1);
}

// Books that need nothing: one round, nothing printed, no more to find.
TEST(Rounds, SoundBooksTakeOneRound) {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, acct(1000), "CASH");
  books.add_account(1, acct(4000), "SALES", 4);
  books.add_voucher(1);
  books.add_transaction(1, acct(1000), 10.0);
  books.add_transaction(1, acct(4000), -10.0);
  books.control.posted_count = 2;
  books.make_sound();
  MemoryRun sound(books);
  EXPECT_EQ(run_rounds(sound.run(), most_rounds), 1);
  EXPECT_EQ(sound.run().report.printed, 0);
  EXPECT_EQ(sound.report(), "");
  EXPECT_FALSE(another_round_finds_more(sound.run()));
}

}  // namespace
}  // namespace keldrune::testing
