// A repair killed, or failing, at every write, sync and rename it makes on
// real files: the books are never left half-written. Either they are as one
// uninterrupted run leaves them or as they were, and the next run finishes
// the job. The faults are made with strace's syscall injection; without
// strace the test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/run_harness.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {
namespace {

namespace fs = std::filesystem;

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// The `changed:` line of the last block of the repair log in `dir`.
std::string last_logged_changes(const std::string& dir) {
  const std::vector<std::vector<std::string>> blocks = log_blocks(dir);
  if (blocks.empty()) return "";
  for (const std::string& line : blocks.back())
    if (line.rfind("changed: ", 0) == 0) return line;
  return "";
}

// The sample books with one more account, so that every file is written.
Ledger books() {
  Ledger b = sample_books();
  b.accounts[20].number = acct(7000);
  return b;
}

// Runs the program under strace with `fault` injected into `syscall` at its
// Nth call.
RunResult run_with_fault(const std::string& dir, const std::string& syscall, int n, const std::string& fault) {
  return run_keldrune(dir, "", {"--yes"}, {"strace", "-f", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                                           "inject=" + syscall + ":" + fault + ":when=" + std::to_string(n)});
}

struct Outcomes {
  LedgerFiles original, once, twice;
  std::string report;  // the first run's
};

Outcomes outcomes() {
  Outcomes o;
  TempDir dir;
  books().write(dir.path());
  o.original = read_files(dir.path());
  RunResult first = run_keldrune(dir.path(), "", {"--yes"});
  EXPECT_EQ(first.status, 0);
  o.report = first.report;
  o.once = read_files(dir.path());
  EXPECT_EQ(run_keldrune(dir.path(), "", {"--yes"}).status, 0);
  o.twice = read_files(dir.path());
  return o;
}

const char* const syscalls[] = {"pwrite64", "write", "sync_file_range", "fsync", "rename", "ftruncate"};

TEST(Crash, KilledAnywhereTheNextRunFinishesTheJob) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const Outcomes o = outcomes();
  int interrupted = 0;
  for (const char* syscall : syscalls) {
    for (int n = 1; n <= 12; ++n) {
      SCOPED_TRACE(std::string(syscall) + " " + std::to_string(n));
      TempDir dir;
      books().write(dir.path());
      RunResult killed = run_with_fault(dir.path(), syscall, n, "signal=SIGKILL");
      if (killed.status == 0) continue;  // fewer calls than n
      LedgerFiles left = read_files(dir.path());
      bool pending = fs::exists(dir / "keldrune.undo") && read_file(dir / "keldrune.undo").size() > 12 &&
                     read_file(dir / "keldrune.undo")[12] == 0;
      if (!pending) {
        // No repair under way: the books are whole, before or after it.
        EXPECT_TRUE(left == o.original || left == o.once);
        continue;
      }
      ++interrupted;
      RunResult next = run_keldrune(dir.path(), "", {"--yes"});
      EXPECT_EQ(next.status, 0) << next.err;
      EXPECT_EQ(next.err, "An interrupted repair was undone\n");
      EXPECT_TRUE(read_files(dir.path()) == o.once);
    }
  }
  // The kills must have hit the write-back itself, or the test proves little.
  EXPECT_GT(interrupted, 5);
}

TEST(Crash, AFailedWriteLeavesTheBooksAsTheyWere) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const Outcomes o = outcomes();
  int failed = 0;
  // A failed start of the write-out is no failure: the sync after it tells.
  for (const char* syscall : {"pwrite64", "sync_file_range", "fsync", "rename"}) {
    for (int n = 1; n <= 12; ++n) {
      for (const char* error : {"error=ENOSPC", "error=EIO"}) {
        SCOPED_TRACE(std::string(syscall) + " " + std::to_string(n) + " " + error);
        TempDir dir;
        books().write(dir.path());
        RunResult r = run_with_fault(dir.path(), syscall, n, error);
        LedgerFiles left = read_files(dir.path());
        if (r.status == 0) {
          // The fault missed the books (the report's sync, say): done.
          EXPECT_TRUE(left == o.once);
          continue;
        }
        EXPECT_EQ(r.status, 1);
        ++failed;
        EXPECT_TRUE(left == o.original);
        // The log says what the files hold after the rollback: nothing changed.
        EXPECT_EQ(last_logged_changes(dir.path()),
                  "changed: 0 account records, 0 transaction records, 0 voucher records, control record unchanged");
        EXPECT_TRUE(r.err.find("The books are as they were before this run\n") != std::string::npos ||
                    r.err.find("Couldn't write keldrune.undo") != std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir / "keldrune.undo.new"));
        // Where the books failed, the report holds the findings without the
        // form feed that ends a finished repair's, also where it was written
        // before them.
        ASSERT_TRUE(o.report.ends_with("\f"));
        if (r.err.find("Couldn't write the report") == std::string::npos) {
          EXPECT_EQ(r.report, o.report.substr(0, o.report.size() - 1)) << r.err;
        }
        // Nothing is left to roll back, and the next run repairs as usual.
        RunResult next = run_keldrune(dir.path(), "", {"--yes"});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err, "");
        EXPECT_TRUE(read_files(dir.path()) == o.once);
      }
    }
  }
  EXPECT_GT(failed, 10);
}

// A device error while the books are loaded: the run ends with the message
// of the first record it cannot read, never as if the file had ended there;
// also when the error comes where the file ends.
TEST(Crash, AReadErrorIsNeverTheEndOfAFile) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  // The first read of each file fails; for the files that are read to
  // their end, also the read that finds the end.
  const struct {
    const char* file;
    const char* message;
    int reads;
  } files[] = {{"kconfig.dat", "Couldn't read configuration file", 1},
               {"KCTRL.DAT", "Couldn't read control file", 1},
               {"KACCTS.DAT", "Couldn't read an account", 1},
               {"KTRANS.DAT", "Couldn't read a transaction record", 2},
               {"KVOUCH.DAT", "Couldn't read a voucher record", 2}};
  for (const auto& [file, message, reads] : files) {
    for (int n = 1; n <= reads; ++n) {
      SCOPED_TRACE(std::string(file) + " read " + std::to_string(n));
      TempDir dir;
      books().write(dir.path());
      RunResult r = run_keldrune(dir.path(), "", {"--yes"},
                                 {"strace", "-f", "-o", "/dev/null", "-P", dir / file, "-e", "trace=pread64", "-e",
                                  "inject=pread64:error=EIO:when=" + std::to_string(n)});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("while attempting to run " + std::string(message) + "\n"), std::string::npos) << r.err;
      RunResult next = run_keldrune(dir.path(), "", {"--yes"});
      EXPECT_EQ(next.status, 0) << next.err;
    }
  }
}

}  // namespace
}  // namespace keldrune::testing
