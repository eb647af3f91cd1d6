// Rounds of the repair in memory: where they stop, what they leave on the
// screen and the report, and a round that only looks.
#include "passes/rounds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "passes/run_passes.h"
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

// Sound books but for a voucher list out of order: the first round sorts it,
// and nothing after the first few passes finds or changes anything.
Ledger books_with_two_vouchers_swapped() {
  Ledger books;
  books.add_standard_accounts();
  books.add_account(0, acct(1000), "CASH");
  books.add_account(1, acct(4000), "SALES", 4);
  for (int v = 1; v <= 40; ++v) {
    books.add_voucher(v);
    books.add_transaction(v, acct(1000), v * 1.5);
    books.add_transaction(v, acct(4000), v * -1.5);
  }
  books.control.posted_count = 80;
  books.make_sound();
  std::swap(books.vouchers[3], books.vouchers[20]);
  return books;
}

// What the look ahead answers, and how many records it read, once one round
// is written back; `tamper` changes the state the round noted first.
struct LookAhead {
  bool more;
  int reads;
};
LookAhead look_ahead(const Ledger& books, const std::function<void(Run&)>& tamper = {}) {
  MemoryRun books_run(books);
  Run& run = books_run.run();
  run.look_ahead = true;
  // Watched from the start: a watched read takes other paths in some passes.
  int reads = 0;
  run.store.read_hook = [&](Stream, int) { ++reads; };
  EXPECT_EQ(run_rounds(run, 1), 1);
  EXPECT_FALSE(books_run.store().write_back());
  if (tamper) tamper(run);
  reads = 0;
  bool more = another_round_finds_more(run);
  return {more, reads};
}

// The look ahead stops where the round before it fell quiet, when it gets
// there with the books as written and the state that round had there; the
// rest of the round would do as it did then. Any other state there, in any
// part, and it runs on.
TEST(Rounds, TheLookAheadStopsWhereTheRoundBeforeFellQuiet) {
  const Ledger swapped = books_with_two_vouchers_swapped();
  // The sort is the last finding. Later passes rewrite records and put them
  // back as they were: noted for a look ahead, that changes nothing.
  int quiet_after[2] = {};
  for (bool look_ahead : {false, true}) {
    MemoryRun once(swapped);
    once.run().look_ahead = look_ahead;
    EXPECT_EQ(run_rounds(once.run(), 1), 1);
    EXPECT_EQ(count_of(once.report(), "Voucher list was out of order."), 1);
    quiet_after[look_ahead] = once.run().quiet_after;
  }
  EXPECT_GT(quiet_after[true], 1);
  EXPECT_LT(quiet_after[true], quiet_after[false]);
  EXPECT_LT(quiet_after[false], round_steps);
  const LookAhead cut = look_ahead(swapped);
  const LookAhead whole = look_ahead(swapped, [](keldrune::Run& run) { run.quiet_after = 0; });
  EXPECT_FALSE(cut.more);
  EXPECT_FALSE(whole.more);
  EXPECT_LT(cut.reads, whole.reads);
  // The flag is no part of the state: the passes never read it.
  EXPECT_EQ(look_ahead(swapped, [](keldrune::Run& run) { run.state_then.control.recovery_flag ^= 1; }).reads, cut.reads);

  const std::vector<std::pair<const char*, std::function<void(keldrune::Run&)>>> tampered = {
      {"control record", [](keldrune::Run& run) { run.state_then.control.free_transaction ^= 1; }},
      {"account buffer", [](keldrune::Run& run) { run.state_then.account.reserved_80[0] ^= 1; }},
      {"transaction buffer", [](keldrune::Run& run) { run.state_then.transaction.amount = -run.state_then.transaction.amount; }},
      {"voucher buffer", [](keldrune::Run& run) { run.state_then.voucher.last_transaction ^= 1; }},
      {"current account", [](keldrune::Run& run) { run.state_then.current_account ^= 1; }},
      {"list of transactions to place", [](keldrune::Run& run) { run.state_then.bad_list.append(7); }},
      {"chain last walked", [](keldrune::Run& run) { run.state_then.seen.seen_add(7); }},
  };
  for (const auto& [part, tamper] : tampered) {
    const LookAhead on = look_ahead(swapped, tamper);
    EXPECT_FALSE(on.more) << part;
    EXPECT_EQ(on.reads, whole.reads) << part;
  }

  // Books whose next round finds more, and books whose next round finds
  // nothing: the answer is the whole round's.
  for (const Ledger& books : {sample_books(), swapped}) {
    EXPECT_EQ(look_ahead(books).more, look_ahead(books, [](keldrune::Run& run) { run.quiet_after = 0; }).more);
  }
}

}  // namespace
}  // namespace keldrune::testing
