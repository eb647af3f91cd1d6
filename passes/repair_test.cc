// A whole repair in memory, written back to files that fail: a write that
// fails is never taken for the end of a file or for success.
#include "passes/repair.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/store.h"
#include "run/run.h"
#include "support/run_end.h"
#include "testkit/ledger_builder.h"
#include "testkit/memory_ledger.h"

namespace keldrune::testing {
namespace {

struct Books {
  std::vector<std::uint8_t> files[4];
  bool operator==(const Books&) const = default;
};

ControlRecord read_control_bytes(const std::vector<std::uint8_t>& bytes) {
  ControlRecord c;
  decode(bytes.data(), c);
  return c;
}

Books files_of(MemoryRun& mr) {
  Books b;
  for (Stream s : all_streams) b.files[static_cast<int>(s)] = mr.on_disk(s);
  return b;
}

// The sample books plus one more account, so every file has something to
// write back.
Ledger damaged_books() {
  Ledger books = sample_books();
  books.accounts[20].number = acct(7000);
  return books;
}

TEST(Repair, WritesTheBooksBackControlRecordLast) {
  MemoryRun mr(damaged_books());
  Books before = files_of(mr);
  RunEnd end = repair(mr.run());
  EXPECT_EQ(end.status(), 0);
  EXPECT_EQ(end.message(), "");
  Books after = files_of(mr);
  for (Stream s : all_streams) {
    EXPECT_NE(after.files[static_cast<int>(s)], before.files[static_cast<int>(s)]) << static_cast<int>(s);
    EXPECT_EQ(after.files[static_cast<int>(s)], mr.store().bytes(s)) << static_cast<int>(s);
  }
  EXPECT_EQ(read_control_bytes(after.files[0]).recovery_flag, 0);
}

// A run that ends early writes back what it changed before it ends: the
// books on disk are as far as the repair got.
TEST(Repair, AnEarlyEndWritesBackWhatWasRepairedSoFar) {
  Ledger books = damaged_books();
  books.config.difference_account = 0;  // a transaction that must move cannot
  books.transactions[0].account = acct(6000);
  MemoryRun mr(books);
  RunEnd end = repair(mr.run());
  EXPECT_EQ(end.status(), 1);
  EXPECT_EQ(end.message(), "");
  EXPECT_NE(mr.report().find("Sorry, can't recover"), std::string::npos);
  // The keys were rebuilt and are on disk; the recovery flag stays set.
  for (Stream s : all_streams) EXPECT_EQ(mr.on_disk(s), mr.store().bytes(s)) << static_cast<int>(s);
  EXPECT_EQ(read_control_bytes(mr.on_disk(Stream::control)).recovery_flag, 1);
}

// For every N, the Nth write of the write-back fails once (also half-way
// through): the run ends with status 1 and that file's write message, the
// files after it are untouched (so the recovery flag stays set), or the
// books end byte for byte as without the fault. Never status 0 with a
// write lost.
TEST(Repair, EverySingleWriteFaultIsReportedAsTheWriteFailure) {
  MemoryRun clean(damaged_books());
  ASSERT_EQ(repair(clean.run()).status(), 0);
  const Books repaired = files_of(clean);
  // The run makes no write but the write-back's, so the disk's count is theirs.
  const int writes = clean.disk().calls(DiskCall::write);

  std::set<std::pair<int, std::size_t>> failed;  // (file, torn) that failed at least once
  for (int n = 1; n <= writes + 1; ++n) {
    for (std::size_t torn : {0u, 3u}) {
      SCOPED_TRACE("write " + std::to_string(n) + " torn " + std::to_string(torn));
      MemoryRun mr(damaged_books());
      Books before = files_of(mr);
      if (torn == 0) mr.disk().fail(DiskCall::write, n);
      else mr.disk().tear(n, torn);
      RunEnd end = repair(mr.run());
      if (end.status() == 0) {
        EXPECT_TRUE(files_of(mr) == repaired);
        EXPECT_FALSE(mr.disk().struck());
        continue;
      }
      EXPECT_EQ(end.status(), 1);
      EXPECT_TRUE(end.write_failed());
      std::optional<Stream> failing;
      for (Stream s : all_streams)
        if (end.message() == fatal_message(write_message(s))) failing = s;
      ASSERT_TRUE(failing) << end.message();
      failed.insert({static_cast<int>(*failing), torn});
      // Files after the failing one in the write-back order were not touched.
      bool after = false;
      for (Stream s : write_back_order) {
        if (after) {
          EXPECT_EQ(mr.on_disk(s), before.files[static_cast<int>(s)]) << static_cast<int>(s);
        }
        if (s == *failing) after = true;
      }
    }
  }
  // The loop must have made a write of every file fail, torn and not, or it
  // proves nothing.
  EXPECT_EQ(failed.size(), 2u * 4u);
}

// A file that cannot be made durable fails like a failed write.
TEST(Repair, AFailedSyncIsAFailedWrite) {
  // Each file written is synced once, in the write-back's order.
  int synced = 0;
  for (Stream s : write_back_order) {
    MemoryRun mr(damaged_books());
    mr.disk().fail(DiskCall::sync, ++synced);
    RunEnd end = repair(mr.run());
    EXPECT_EQ(end.status(), 1);
    EXPECT_EQ(end.message(), fatal_message(write_message(s)));
  }
}

// The steps a run hands in, in their order: a report that cannot be opened
// ends the repair before any pass with nothing written; the write-back is
// told whether the passes finished; only a repair that finished closes.
TEST(Repair, TakesTheStepsInOrderAndClosesOnlyWhenFinished) {
  Ledger ends_early = damaged_books();
  ends_early.config.difference_account = 0;
  ends_early.transactions[0].account = acct(6000);
  struct Case {
    const char* what;
    Ledger books;
    bool printer_fails;
    int status;
    int write_backs;  // -1: none; else whether it was told the passes finished
  } cases[] = {
      {"finished", damaged_books(), false, 0, 1},
      {"ended early", ends_early, false, 1, 0},
      {"no printer", damaged_books(), true, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryRun mr(c.books);
    Books before = files_of(mr);
    RepairSteps steps;
    if (c.printer_fails) steps.open_report = [](keldrune::Run&) { cant_open("The printer", "cause", "next"); };
    int told = -1;
    steps.write_back = [&](Store& store, bool finished, const std::function<void()>&) {
      told = finished ? 1 : 0;
      return plain_write_back(store, finished);
    };
    steps.report_name = "books/keldrune.prn";
    RunEnd end = repair(mr.run(), steps);
    EXPECT_EQ(end.status(), c.status);
    EXPECT_EQ(told, c.write_backs);
    EXPECT_FALSE(end.write_failed());
    const bool closed = mr.screen().find("\r\n\r\nRecovery complete: the report is in books/keldrune.prn\r\n") !=
                        std::string::npos;
    EXPECT_EQ(closed, c.status == 0);
    if (c.printer_fails) {
      EXPECT_EQ(end.message(), "\nCan't open The printer\n");
      EXPECT_EQ(end.cause(), "cause");
      EXPECT_TRUE(files_of(mr) == before);
      EXPECT_EQ(mr.report(), "");
    }
  }
}

}  // namespace
}  // namespace keldrune::testing
