// Short control and accounts files: completed with zero bytes as the repair
// starts, rebuilt by the key reconstruction, written back through the undo
// file, and sound from then on.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ledger/records.h"
#include "support/messages.h"
#include "testkit/ledger_builder.h"
#include "tests/run_checks.h"
#include "tests/run_harness.h"

namespace keldrune::testing {
namespace {

namespace fs = std::filesystem;

// Sound books that use only the first slots, so a cut accounts file loses
// nothing but empty slots.
Ledger low_slot_books() {
  Ledger b;
  b.add_account(0, acct(1000), "CASH");
  b.add_account(1, acct(4000), "SALES", 4);
  b.add_account(2, b.config.pl_account, "PROFIT AND LOSS");
  b.add_account(3, b.config.difference_account, "VOUCHER DIFFERENCE");
  b.add_voucher(1);
  b.add_transaction(1, acct(1000), 10.00);
  b.add_transaction(1, acct(4000), -10.00);
  b.add_free_transaction();
  b.control.posted_count = 2;
  b.make_sound();
  return b;
}

void cut(const std::string& path, std::uintmax_t size) { fs::resize_file(path, size); }

const std::string control_line(int held) { return message_text(Message::control_completed, {std::to_string(held)}); }
const std::string accounts_line(int held) { return message_text(Message::accounts_completed, {std::to_string(held)}); }

struct ShortCase {
  const char* name;
  std::function<void(const std::string& dir)> cut;
  std::string report;
};

const ShortCase short_cases[] = {
    {"control file of its header alone", [](const std::string& d) { cut(d + "/KCTRL.DAT", control_header_size); },
     control_line(160) + "\f"},
    {"control file cut inside its indexes", [](const std::string& d) { cut(d + "/KCTRL.DAT", 1001); },
     control_line(1001) + "\f"},
    {"accounts file of nine slots and a piece",
     [](const std::string& d) { cut(d + "/KACCTS.DAT", 9 * account_record_size + 50); }, accounts_line(9) + "\f"},
    {"accounts file of four slots, the last ones in use",
     [](const std::string& d) { cut(d + "/KACCTS.DAT", 4 * account_record_size); }, accounts_line(4) + "\f"},
    {"both short: the control line comes first",
     [](const std::string& d) {
       cut(d + "/KCTRL.DAT", 200);
       cut(d + "/KACCTS.DAT", 5 * account_record_size);
     },
     control_line(200) + accounts_line(5) + "\f"},
};

// The completed books are the sound books byte for byte: the empty slots and
// both indexes are what the key reconstruction makes of zero bytes.
TEST(ShortFiles, AreCompletedAndThenSound) {
  TempDir sound_dir;
  low_slot_books().write(sound_dir.path());
  const LedgerFiles sound = read_files(sound_dir.path());
  for (const ShortCase& c : short_cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    low_slot_books().write(dir.path());
    c.cut(dir.path());

    RunResult first = run_keldrune(dir.path());
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.report, c.report);
    EXPECT_TRUE(read_files(dir.path()) == sound);

    RunResult second = run_keldrune(dir.path());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.report, "");
    EXPECT_TRUE(read_files(dir.path()) == sound);
  }
}

// --check reports the completion and counts it, as the repair then does it.
TEST(ShortFiles, CheckReportsAndCountsTheCompletion) {
  int found = 0, ended = 0;
  for (const ShortCase& c : short_cases) {
    SCOPED_TRACE(c.name);
    expect_check_matches_repair(low_slot_books(), c.cut, found, ended);
  }
  EXPECT_EQ(found, static_cast<int>(std::size(short_cases)));
  EXPECT_EQ(ended, 0);

  TempDir dir;
  low_slot_books().write(dir.path());
  cut(dir / "KACCTS.DAT", 4 * account_record_size);
  RunResult check = run_keldrune(dir.path(), "", {"--check"});
  EXPECT_EQ(check.out, accounts_line(4) +
                           "\nThe repair would change 296 account records, 0 transaction records and 0 voucher records.\n");
}

// Quitting at the prompt leaves a short file as it is; --undo puts back the
// short files a repair completed, their lengths too.
TEST(ShortFiles, QuitAndUndoLeaveThemShort) {
  TempDir dir;
  low_slot_books().write(dir.path());
  cut(dir / "KCTRL.DAT", 300);
  cut(dir / "KACCTS.DAT", 7 * account_record_size + 1);
  const LedgerFiles before = read_files(dir.path());

  RunResult quit = run_keldrune(dir.path(), "q");
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_TRUE(read_files(dir.path()) == before);

  RunResult repair = run_keldrune(dir.path(), "", {"--yes"});
  ASSERT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(read_files(dir.path()).accounts.size(), account_slots * account_record_size);
  EXPECT_EQ(read_files(dir.path()).control.size(), control_record_size);
  RunResult undo = run_keldrune(dir.path(), "", {"--undo"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_TRUE(read_files(dir.path()) == before);
}

// An early end after the completion still writes the completed files back,
// and says so.
TEST(ShortFiles, AnEarlyEndWritesTheCompletionBack) {
  Ledger books = low_slot_books();
  books.accounts[1].number = acct(1000);  // two accounts numbered 1000
  TempDir dir;
  books.write(dir.path());
  cut(dir / "KACCTS.DAT", 2 * account_record_size);
  RunResult r = run_keldrune(dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.report, accounts_line(2));
  EXPECT_NE(r.err.find(message_text(Message::written_too)), std::string::npos) << r.err;
  EXPECT_EQ(read_files(dir.path()).accounts.size(), account_slots * account_record_size);
}

}  // namespace
}  // namespace keldrune::testing
