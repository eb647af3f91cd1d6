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

// After the write-back the look ahead compares with the books as written: the
// sample's second round still posts, its third finds nothing. The look ahead
// ends at its first finding, which comes before the posting it would make.
TEST(Rounds, LookAheadAfterTheWriteBack) {
  for (int rounds : {1, 2}) {
    MemoryRun books(sample_books());
    EXPECT_EQ(run_rounds(books.run(), rounds), rounds);
    ASSERT_FALSE(books.store().write_back());
    const ByteImage written = books.store().bytes(Stream::transactions);
    EXPECT_EQ(another_round_finds_more(books.run()), rounds == 1) << rounds;
    EXPECT_TRUE(books.store().bytes(Stream::transactions) == written) << rounds;
    EXPECT_FALSE(books.run().report.stop_at_first);
    EXPECT_FALSE(books.run().report.muted);
    // The repair as written is what the next look starts from again.
    EXPECT_EQ(another_round_finds_more(books.run()), rounds == 1) << rounds;
  }
}

// A round that reports nothing but rebuilds stale keys is followed by one
// more; the books as loaded are what it is compared with.
TEST(Rounds, ASilentRepairIsARoundThatFoundMore) {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(40, acct(1200, 5), "Cash");
  books.make_sound();
  books.control.account_count = 1;
  for (int k = 0; k < 300; ++k) books.control.number_index[k] = {acct(k + 1), static_cast<std::int16_t>(k)};
  MemoryRun stale(books);
  EXPECT_EQ(run_rounds(stale.run(), most_rounds), 2);
  EXPECT_EQ(stale.run().report.printed, 0);
  MemoryRun once(books);
  EXPECT_EQ(run_rounds(once.run(), 1), 1);
  ASSERT_FALSE(once.store().write_back());
  EXPECT_FALSE(another_round_finds_more(once.run()));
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
