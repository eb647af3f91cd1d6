// The command line and the modes beside the repair: --help, --version, usage
// errors, DIR, --yes, --check against the repair it stands for, the lock, and
// a report that is not a regular file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ledger/records.h"
#include "support/messages.h"
#include "testkit/ledger_builder.h"
#include "tests/random_damage.h"
#include "tests/run_checks.h"
#include "tests/run_harness.h"

namespace keldrune::testing {
namespace {

namespace fs = std::filesystem;

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

TEST(CommandLine, HelpAndVersion) {
  TempDir dir;
  for (const char* help : {"--help", "-h"}) {
    RunResult r = run_keldrune(dir.path(), "", {help});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(starts_with(r.out, "Usage: keldrune [--check | --undo] [--yes] [--repeat] [DIR]\n")) << r.out;
    EXPECT_NE(r.out.find("  -n, --check "), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  RunResult v = run_keldrune(dir.path(), "", {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Version 2.5  4/12/90\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A command line that cannot be used: a usage message on standard error,
// status 16, and nothing opened: the books, the report and the prompt are
// never reached.
TEST(CommandLine, UsageErrorsOpenNothing) {
  const std::vector<std::vector<std::string>> lines = {
      {"--bogus"}, {"-x"},         {"a", "b"},       {"--check", "--undo"}, {"-n", "--list", "accounts"},
      {"--csv"},   {"--all", "-n"}, {"--list"},       {"--list", "nothing"}, {"--list", "journal"},
      {"--list", "journal", "12x"}, {"--list", "voucher"}, {"--help", "--version"}, {"--list", "accounts", "-y"},
      {"--undo", "--repeat"}, {"--repeat", "--list", "accounts"}, {"--set", "account", "1", "name=X", "--repeat"},
  };
  TempDir dir;
  sample_books().write(dir.path());
  Snapshot before = snapshot(dir.path());
  for (const auto& args : lines) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    RunResult r = run_keldrune(dir.path(), "\n", args);
    EXPECT_EQ(r.status, 16);
    EXPECT_TRUE(starts_with(r.err, "keldrune: ")) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(snapshot(dir.path()) == before);
  }
}

// DIR names the books; without it they are in the current directory.
TEST(CommandLine, TheBooksInDir) {
  TempDir here;
  TempDir books_dir;
  sample_books().write(books_dir.path());
  RunResult r = run_keldrune(here.path(), "", {"--yes", books_dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(books_dir / "keldrune.prn"));
  EXPECT_FALSE(fs::exists(here / "keldrune.prn"));
  EXPECT_EQ(read_control(books_dir.path()).recovery_flag, 0);
  // The closing line names the report by the path given, "." or none by its name.
  EXPECT_NE(r.out.find("Recovery complete: the report is in " + books_dir.path() + "/keldrune.prn\r\n"),
            std::string::npos)
      << r.out;
  sample_books().write(books_dir.path());
  RunResult slash = run_keldrune(books_dir.path(), "", {"--yes", books_dir.path() + "/"});
  EXPECT_NE(slash.out.find("the report is in " + books_dir.path() + "/keldrune.prn\r\n"), std::string::npos);
  sample_books().write(books_dir.path());
  RunResult dot = run_keldrune(books_dir.path(), "", {"--yes", "."});
  EXPECT_NE(dot.out.find("the report is in keldrune.prn\r\n"), std::string::npos) << dot.out;

  // A DIR that is not there, is not a directory or may not be entered is a
  // books directory that cannot be opened, and the system says why.
  std::string file = books_dir / "KCTRL.DAT";
  std::string closed = here / "closed";
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms::none);
  bool root = ::geteuid() == 0;  // root enters it all the same
  const struct {
    std::string dir;
    const char* reason;
  } cases[] = {{here / "nowhere", "No such file or directory"}, {file, "Not a directory"}, {closed, "Permission denied"}};
  for (const auto& c : cases) {
    if (root && c.dir == closed) continue;
    const std::string told = "\nCan't open " + c.dir + "\n" + message_text(Message::no_books_dir, {c.dir, c.reason}) +
                             "\n" + message_text(Message::name_books_dir) + "\n";
    RunResult repair = run_keldrune(here.path(), "\n", {c.dir});
    EXPECT_EQ(repair.status, 1);
    EXPECT_EQ(repair.err, told);
    RunResult check = run_keldrune(here.path(), "", {"--check", c.dir});
    EXPECT_EQ(check.status, 8);
    EXPECT_EQ(check.err, told);
    RunResult list = run_keldrune(here.path(), "", {"--list", "accounts", c.dir});
    EXPECT_EQ(list.status, 8);
    EXPECT_EQ(list.err, told);
  }
  fs::permissions(closed, fs::perms::owner_all);
}

// --yes: no prompt and no key; the run needs nothing on standard input.
TEST(CommandLine, YesNeedsNoKey) {
  TempDir dir;
  sample_books().write(dir.path());
  RunResult r = run_keldrune(dir.path(), "", {"-y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Press <Enter>"), std::string::npos);
  EXPECT_NE(r.out.find("KESTRAVON DATA RECOVERY PROGRAM"), std::string::npos);
  EXPECT_NE(r.out.find("Recovery complete: the report is in keldrune.prn"), std::string::npos);
}

TEST(Check, SaysWhatTheRepairDoes) {
  int found = 0, ended = 0;
  expect_check_matches_repair(sample_books(), nullptr, found, ended);
  Ledger sound = small_books();
  expect_check_matches_repair(sound, nullptr, found, ended);
  std::mt19937 random(20261224);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    expect_check_matches_repair(small_books(), [&](const std::string& d) {
      std::mt19937 same(static_cast<unsigned>(round));
      damage_randomly(d, same);
    }, found, ended);
  }
  EXPECT_GT(found, 10);
  EXPECT_GT(ended, 10);
}

TEST(Check, SoundBooksCheckClean) {
  TempDir dir;
  small_books().write(dir.path());
  RunResult r = run_keldrune(dir.path(), "", {"--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "The repair would change nothing.\n");
  // An interrupted run on sound books: only the recovery flag to clear.
  Ledger flagged = small_books();
  flagged.control.recovery_flag = 1;
  flagged.write(dir.path());
  r = run_keldrune(dir.path(), "", {"-n"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "The repair would change no record; it would only clear the recovery flag.\n");
}

// Holds a lock on kconfig.dat as another keldrune would.
class HeldLock {
 public:
  HeldLock(const std::string& dir, int how) : fd_(::open((dir + "/kconfig.dat").c_str(), O_RDONLY)) {
    EXPECT_EQ(::flock(fd_, how | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_;
};

TEST(Lock, OneRunAtATime) {
  TempDir dir;
  sample_books().write(dir.path());
  Snapshot before = snapshot(dir.path());
  {
    HeldLock repairing(dir.path(), LOCK_EX);
    struct Case {
      std::vector<std::string> args;
      int status;
    } cases[] = {{{}, 1}, {{"--check"}, 8}, {{"--undo"}, 8}, {{"--list", "accounts"}, 8}, {{"--list", "changes"}, 8}};
    for (const Case& c : cases) {
      RunResult r = run_keldrune(dir.path(), "\n", c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, "The books are in use by another keldrune\n");
      EXPECT_TRUE(snapshot(dir.path()) == before);
    }
  }
  {
    // Listers share the books; a repair waits for none of them.
    HeldLock listing(dir.path(), LOCK_SH);
    EXPECT_EQ(run_keldrune(dir.path(), "", {"--list", "control"}).status, 0);
    EXPECT_EQ(run_keldrune(dir.path(), "", {"--list", "changes"}).err, "There is nothing to undo\n");
    RunResult r = run_keldrune(dir.path(), "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The books are in use by another keldrune\n");
  }
  EXPECT_EQ(run_keldrune(dir.path(), "\n").status, 0);
}

// The report must be a regular file: a FIFO would hold the run for ever.
TEST(Report, OnlyARegularFile) {
  for (bool fifo : {true, false}) {
    TempDir dir;
    sample_books().write(dir.path());
    std::string prn = dir / "keldrune.prn";
    if (fifo)
      ASSERT_EQ(::mkfifo(prn.c_str(), 0644), 0);
    else
      fs::create_directory(prn);
    LedgerFiles before = read_files(dir.path());
    RunResult r = run_keldrune(dir.path(), "\n");
    const std::string err = "\nCan't open The printer\n" +
                            message_text(Message::printer_cant_open,
                                         {fs::canonical(dir.path()).string(), message_text(Message::not_regular)}) +
                            "\n" + message_text(Message::free_the_printer) + "\n";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(read_files(dir.path()) == before);
    // A check runs all the same, and says the repair would stop there.
    RunResult check = run_keldrune(dir.path(), "", {"--check"});
    EXPECT_EQ(check.status, 4);
    EXPECT_EQ(check.err, "");
    EXPECT_TRUE(check.out.ends_with(
        ".\nkeldrune: the repair could not create keldrune.prn here: keldrune.prn is not a regular file\n"))
        << check.out;
  }
}

TEST(Undo, PutsBackTheBooksAsTheyWereBeforeTheLastRepair) {
  TempDir dir;
  sample_books().write(dir.path());
  LedgerFiles original = read_files(dir.path());
  ASSERT_EQ(run_keldrune(dir.path(), "", {"-y"}).status, 0);
  ASSERT_TRUE(fs::is_regular_file(dir / "keldrune.undo"));
  EXPECT_FALSE(read_files(dir.path()) == original);

  RunResult undo = run_keldrune(dir.path(), "", {"--undo"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(undo.out, "The books are as they were before the last repair\n");
  EXPECT_TRUE(read_files(dir.path()) == original);
  EXPECT_FALSE(fs::exists(dir / "keldrune.undo"));
  EXPECT_TRUE(fs::exists(dir / "keldrune.undo.done"));

  RunResult again = run_keldrune(dir.path(), "", {"--undo"});
  EXPECT_EQ(again.status, 8);
  EXPECT_EQ(again.err, "There is nothing to undo\n");
  EXPECT_TRUE(read_files(dir.path()) == original);
}

TEST(Undo, RefusesBooksThatChangedSince) {
  TempDir dir;
  sample_books().write(dir.path());
  ASSERT_EQ(run_keldrune(dir.path(), "", {"-y"}).status, 0);
  std::vector<std::uint8_t> t = read_file(dir / "KTRANS.DAT");
  t[100] ^= 1;
  write_file(dir / "KTRANS.DAT", t);
  LedgerFiles changed = read_files(dir.path());
  RunResult undo = run_keldrune(dir.path(), "", {"--undo"});
  EXPECT_EQ(undo.status, 8);
  EXPECT_EQ(undo.err, "The books have changed since the last repair; nothing was undone\n");
  EXPECT_TRUE(read_files(dir.path()) == changed);
  EXPECT_TRUE(fs::exists(dir / "keldrune.undo"));
}

// A repair that changes nothing leaves no undo file: there is nothing to put
// back, and the last repair's undo file still serves.
TEST(Undo, NothingChangedNothingToUndo) {
  TempDir dir;
  small_books().write(dir.path());
  ASSERT_EQ(run_keldrune(dir.path(), "", {"-y"}).status, 0);
  EXPECT_FALSE(fs::exists(dir / "keldrune.undo"));
}

// An undo file that cannot be this program's, or not for these books, is
// never applied: every mode says what is wrong and touches nothing.
TEST(Undo, AnUnusableUndoFileIsNeverApplied) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::string says;
  };
  const Case cases[] = {
      {"cut short", [](const TempDir& d) {
         std::vector<std::uint8_t> u = read_file(d / "keldrune.undo");
         u.resize(u.size() / 2);
         write_file(d / "keldrune.undo", u);
       }, "damaged"},
      {"a byte changed", [](const TempDir& d) {
         std::vector<std::uint8_t> u = read_file(d / "keldrune.undo");
         u[u.size() - 3] ^= 0x40;
         write_file(d / "keldrune.undo", u);
       }, "damaged"},
      {"a directory", [](const TempDir& d) {
         fs::remove(d / "keldrune.undo");
         fs::create_directory(d / "keldrune.undo");
       }, "keldrune.undo"},
      {"a link to a ledger file", [](const TempDir& d) {
         fs::remove(d / "keldrune.undo");
         fs::create_symlink(d / "KTRANS.DAT", d / "keldrune.undo");
       }, "symbolic link"},
      {"another set of books", [](const TempDir& d) {
         // The undo file of other books with the same file names, moved in
         // here, looking interrupted.
         TempDir other;
         Ledger books = sample_books();
         books.accounts[30].number = acct(8100);
         books.write(other.path());
         run_keldrune(other.path(), "", {"-y"});
         std::vector<std::uint8_t> u = read_file(other / "keldrune.undo");
         u[12] = 0;
         write_file(d / "keldrune.undo", u);
       }, "not a ledger file of these books"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    sample_books().write(dir.path());
    ASSERT_EQ(run_keldrune(dir.path(), "", {"-y"}).status, 0);
    // Make it look interrupted, so that a repair would roll it back.
    mark_undo_interrupted(dir.path());
    c.make(dir);
    LedgerFiles before = read_files(dir.path());
    for (auto [args, status] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"-y"}, 1}, {{"--check"}, 8}, {{"--undo"}, 8}}) {
      RunResult r = run_keldrune(dir.path(), "", args);
      EXPECT_EQ(r.status, status) << args[0];
      EXPECT_NE(r.err.find(c.says), std::string::npos) << args[0] << ": " << r.err;
      EXPECT_TRUE(read_files(dir.path()) == before) << args[0];
    }
  }
}

TEST(Undo, AnInterruptedRepairIsRolledBackFirst) {
  TempDir dir;
  sample_books().write(dir.path());
  LedgerFiles original = read_files(dir.path());
  ASSERT_EQ(run_keldrune(dir.path(), "", {"-y"}).status, 0);
  LedgerFiles repaired = read_files(dir.path());
  // As if the run had died after writing the books, before marking its undo
  // file complete.
  mark_undo_interrupted(dir.path());

  RunResult check = run_keldrune(dir.path(), "", {"--check"});
  EXPECT_EQ(check.status, 8);
  EXPECT_NE(check.err.find("interrupted"), std::string::npos) << check.err;
  EXPECT_TRUE(read_files(dir.path()) == repaired);

  RunResult r = run_keldrune(dir.path(), "", {"-y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "An interrupted repair was undone\n");
  EXPECT_TRUE(read_files(dir.path()) == repaired);  // rolled back, then repaired again
  // And --undo now takes the books back to where they were.
  EXPECT_EQ(run_keldrune(dir.path(), "", {"--undo"}).status, 0);
  EXPECT_TRUE(read_files(dir.path()) == original);
}

const std::string flag_warning =
    "keldrune: warning: the recovery flag is set: these books are in the middle of a repair\n";

// Listing reads the books and nothing else: no byte, no modification time,
// no report, no undo file; a listing that names what is not there is a
// usage error.
TEST(List, ChangesNothing) {
  TempDir dir;
  sample_books().write(dir.path());
  Snapshot before = snapshot(dir.path());
  const std::vector<std::vector<std::string>> listings = {
      {"--list", "control"},          {"--list", "accounts"},      {"--list", "transactions", "--all"},
      {"--list", "vouchers", "--csv"}, {"--list", "journal", "1000.1"}, {"--list", "voucher", "2"}};
  for (const auto& args : listings) {
    SCOPED_TRACE(args[1]);
    RunResult r = run_keldrune(dir.path(), "", args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The sample books are left marked as under recovery.
    EXPECT_EQ(r.err, flag_warning);
    EXPECT_FALSE(r.out.empty());
    EXPECT_TRUE(snapshot(dir.path()) == before);
  }
  RunResult missing = run_keldrune(dir.path(), "", {"--list", "journal", "1200.5"});
  EXPECT_EQ(missing.status, 16);
  EXPECT_EQ(missing.err, flag_warning + "keldrune: No account 1200.5\n");
  EXPECT_EQ(missing.out, "");
  // Books that cannot be read.
  fs::remove(dir / "KVOUCH.DAT");
  RunResult unread = run_keldrune(dir.path(), "", {"--list", "accounts"});
  EXPECT_EQ(unread.status, 8);
  EXPECT_EQ(unread.err,
            "\nCan't open KVOUCH.DAT\n" +
                message_text(Message::ledger_missing, {"vouchers", "KVOUCH.DAT", fs::canonical(dir.path()).string()}) +
                "\n" + message_text(Message::put_ledger_back) + "\n");
}

}  // namespace
}  // namespace keldrune::testing
