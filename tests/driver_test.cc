// Whole runs of the built program in a scratch directory: every way a run
// ends, what it shows, what it reports and which ledger bytes it may change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ledger/records.h"
#include "ledger/store.h"
#include "support/messages.h"
#include "testkit/ledger_builder.h"
#include "tests/run_harness.h"

namespace keldrune::testing {
namespace {

namespace fs = std::filesystem;

// The books go in as make_sound leaves them, with no recovery flag set by hand, so even the
// control file must come back byte for byte. SoundRunScreenAndFiles covers the other start, where
// the flag is 1 and has to change.
TEST(Driver, SoundLedgerReportsNothing) {
  TempDir dir;
  Ledger books;
  books.add_standard_accounts();
  books.make_sound();
  books.write(dir.path());
  LedgerFiles before = read_files(dir.path());
  RunResult r = run_keldrune(dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.report, "");
  EXPECT_TRUE(read_files(dir.path()) == before);
}

// A small sound ledger with a master and its detail, a voucher of two
// posted transactions and one free record, left marked as under recovery.
Ledger sound_books() {
  Ledger b;
  b.add_standard_accounts();
  // The first argument is the slot in the accounts file, which the duplicate-number case below
  // relies on: it copies slot 0 and expects "0" and "CASH" in the message.
  b.add_account(0, acct(2000), "CASH");
  b.add_master(5, acct(1000), "SALES");
  b.add_detail(3, acct(1000, 1), "SALES EAST", acct(1000), 4);
  b.add_voucher(1);
  // The two amounts cancel, -5.0 + 5.0 = 0, so the ledger balances and the totals pass has nothing
  // to adjust.
  b.add_transaction(1, acct(1000, 1), -5.0);
  b.add_transaction(1, acct(2000), 5.0);
  b.add_free_transaction();
  // Covers transaction records 0 and 1; the free record 2 lies above the count.
  b.control.posted_count = 2;
  b.make_sound();
  // Set after make_sound, here and in the other builders, so the file starts with 1 whatever
  // make_sound does to the flag. A finished run is then told from an ended one by whether the flag
  // has gone to 0.
  b.control.recovery_flag = 1;
  return b;
}

// Only the first part of the expected error text: the cases append the cause and the advice with
// why(), so this must end in a line end.
std::string fatal(const std::string& what) {
  return "Keldrune has experienced an internal system error\nwhile attempting to run " + what +
         "\nPlease contact Brindlewick about this problem\n";
}
std::string cant(const std::string& what) { return "\nCan't open " + what + "\n"; }

// No line end follows the dots, because the next heading or the closing line brings its own
// leading "\r\n\r\n". So heading("Un-linking vouchers", 1) is an empty line, the text on its own
// line and a single dot.
std::string heading(const std::string& text, int dots) {
  return "\r\n\r\n" + text + "\r\n" + std::string(static_cast<std::size_t>(dots), '.');
}

// remove_all takes files and whole directories and does not fail on a missing path, so the helpers
// below can call it whatever stands there.
void remove(const std::string& path) { fs::remove_all(path); }
void make_dir(const std::string& path) {
  remove(path);
  fs::create_directory(path);
}
// An ASSERT that fails returns from this helper only; the case that called it still goes on to run
// the program.
void make_fifo(const std::string& path) {
  remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}
// Keeps the first size bytes. The cases cut just below a limit, 1553 of 1554 bytes for the
// configuration and 159 of 160 for the control file, to pin the exact length the program asks for.
void truncate_to(const std::string& path, std::uintmax_t size) { fs::resize_file(path, size); }

// A 64-byte path entry that fills its field with no NUL.
const std::string long_name = "KCTRL" + std::string(55, 'X') + ".DAT";
// 5 + 55 + 4 characters make 64, so the loop fills the entry to its last byte. long_name must stay
// at least path_entry_size long, or the indexing runs past its end.
void set_full_entry(Bytes<path_entry_size>& entry) {
  for (std::size_t i = 0; i < path_entry_size; ++i) entry[i] = static_cast<std::uint8_t>(long_name[i]);
}

// The four ledger files as raw bytes; a missing one, or one that is not a
// regular file, reads as empty.
LedgerFiles snapshot(const std::string& dir) {
  // The names are fixed and not taken from the configuration, so a file that a case stores under
  // another name, such as LINK.DAT, is not part of the comparison.
  auto bytes = [&](const char* name) {
    std::string path = dir + "/" + name;
    // The type is asked before reading because opening a FIFO to read waits for a writer, and the
    // case with a FIFO as vouchers file would hang here.
    return fs::is_regular_file(path) ? read_file(path) : std::vector<std::uint8_t>{};
  };
  // Filled by position, so the order has to follow the members of LedgerFiles.
  return {bytes("KCTRL.DAT"), bytes("KACCTS.DAT"), bytes("KTRANS.DAT"), bytes("KVOUCH.DAT")};
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The length test has to come first: with a tail longer than s the unsigned subtraction wraps
  // and compare throws. An empty tail matches any string.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// How much of the ledger an ended run must leave alone, from strictest to loosest. The loop in
// EveryEarlyEnd turns the value into a comparison with the snapshot or, for flag, into a look at
// the control record.
enum class Keep {
  ledger,   // no byte of the four files may change
  control,  // the control file is not written
  flag,     // the control record may change but keeps its recovery flag
};

// One row of the table in EveryEarlyEnd. Rows are filled by position, so a new field in the middle
// shifts the values of all rows.
struct EarlyEnd {
  const char* name;
  // A function and not a ledger, so the case gets fresh books that no other case has touched.
  std::function<Ledger()> books;
  // Runs on the written files, for damage the builder cannot express, such as a missing or cut
  // file. Null when the ledger itself already carries the damage.
  std::function<void(const std::string& dir)> damage;
  // What the run is given as key input: "\n" goes past the prompt, an empty string means that no
  // key arrives.
  std::string keys;
  // The whole error output, compared exactly once "@DIR@" has been replaced.
  std::string err;
  std::optional<std::string> out;  // the whole screen, when it is known to the byte
  // Left empty it checks nothing, since ends_with accepts an empty tail.
  std::string out_ends;            // else how the screen must end
  std::string out_lacks;           // a heading the run must not reach
  // An empty string differs from nullopt: the report file must then exist with nothing in it.
  std::optional<std::string> report;  // nullopt: the printer is never opened
  Keep keep;
};

// Ledgers with chains longer than the old 1000-record cross-link cap.
Ledger long_voucher_chain() {
  // Voucher 1 already has two transactions, so the loop brings its chain to 1002. The amounts are
  // 0.0 to leave the balances as they were, so length is what sets these books apart.
  Ledger b = sound_books();
  for (int i = 0; i < 1000; ++i) b.add_transaction(1, acct(2000), 0.0, false);
  b.make_sound();
  b.control.recovery_flag = 1;
  return b;
}

Ledger long_journal_chain() {
  // 1001 posted transactions of one account, over two vouchers.
  Ledger b = sound_books();
  b.add_voucher(2);
  b.add_voucher(3);
  // i % 2 spreads the records over vouchers 2 and 3, 500 each, so no voucher chain grows long.
  // Account 2000 gets all 1000 on top of its one from sound_books, which makes the 1001.
  for (int i = 0; i < 1000; ++i) b.add_transaction(2 + i % 2, acct(2000), 0.0);
  b.make_sound();
  b.control.recovery_flag = 1;
  return b;
}

Ledger no_difference_account() {
  Ledger b;
  // Zero names no difference account at all, unlike the next builder, which keeps the configured
  // number but has no account with it.
  b.config.difference_account = 0;
  b.add_account(298, b.config.pl_account, "PROFIT AND LOSS");
  b.add_account(0, acct(2000), "CASH");
  b.add_voucher(1);
  // Account 5000 is never added, so transaction 0 has to be moved and there is nowhere to move it.
  // The amounts still cancel, so the run ends for this reason and not for a wrong balance.
  b.add_transaction(1, acct(5000), 5.0);
  b.add_transaction(1, acct(2000), -5.0);
  b.make_sound();
  b.control.recovery_flag = 1;
  return b;
}

// The single posting of 5.0 has no counterpart, so the totals are off by 5.0. All accounts used do
// exist, which lets the run get through the journal passes and end only in the totals.
Ledger out_of_balance_without_difference_account() {
  Ledger b;
  b.add_account(298, b.config.pl_account, "PROFIT AND LOSS");
  b.add_account(0, acct(2000), "CASH");
  b.add_voucher(1);
  b.add_transaction(1, acct(2000), 5.0);
  b.make_sound();
  b.control.recovery_flag = 1;
  return b;
}

// Books whose transactions file holds every record number the package can
// address, out of balance: the adjustment has no record left to go to.
Ledger full_transactions_file() {
  Ledger b;
  b.add_standard_accounts();
  b.add_account(0, acct(2000), "CASH");
  b.add_voucher(1);
  // Stops one record short of the limit, and the call after the loop takes the last number. That
  // record's 7.5 is the only amount that is not zero, so the ledger is out by exactly 7.5.
  while (b.transactions.size() < static_cast<std::size_t>(record_number_limit) - 1)
    b.add_transaction(1, acct(2000), 0.0);
  b.add_transaction(1, acct(2000), 7.5, false);
  b.make_sound();
  b.control.recovery_flag = 1;
  return b;
}

// Runs each row in its own directory and checks status, errors, screen, report and ledger bytes.
// The rows up to the printer case end before a report exists and must leave the ledger files
// untouched; the later ones end inside the passes, with the report opened and some records perhaps
// already written.
TEST(Driver, EveryEarlyEnd) {
  const std::string banner = banner_screen();
  const std::string bel = "\a";
  // The books' directory stands as "@DIR@": the case's own is put in its place.
  const auto why = [](const std::string& cause, const std::string& next) { return cause + "\n" + next + "\n"; };
  const auto no_config = [&](const std::string& reason) {
    return cant("kconfig.dat") +
           why(message_text(Message::config_missing, {"@DIR@", reason}), message_text(Message::name_books_dir));
  };
  // held is the length the file was cut to, as text; 1554 is the length the program asks for.
  const auto short_config = [&](const char* held) {
    return fatal("Couldn't read configuration file") +
           why(message_text(Message::config_short, {held, "1554"}), message_text(Message::recreate_in_setup));
  };
  const auto missing = [&](const char* kind, const std::string& stored) {
    return cant(stored) +
           why(message_text(Message::ledger_missing, {kind, stored, "@DIR@"}), message_text(Message::put_ledger_back));
  };
  // stored is the path as the configuration holds it, tried the name the program really reached in
  // the directory. They differ when only the case of the letters does: stored "ktrans.dat" leads
  // to tried "KTRANS.DAT".
  const auto refused = [&](const char* kind, const std::string& stored, const std::string& tried,
                           const std::string& reason) {
    return cant(stored) + why(message_text(Message::ledger_cant_open, {kind, stored, "@DIR@/" + tried, reason}),
                              message_text(Message::put_ledger_back));
  };
  const std::string same_file = message_text(Message::same_file), not_regular = message_text(Message::not_regular);
  const auto short_control =
      fatal("Couldn't read control file") + why(message_text(Message::control_short, {"@DIR@/KCTRL.DAT", "159", "160"}),
                                                message_text(Message::recreate_in_setup));
  // The screen shows how far a run got. A file that cannot be opened gives a bare bell and a file
  // that is too short gives nothing, both without the banner; a missing key or a refused printer
  // comes after the banner.
  const EarlyEnd cases[] = {
      {"no kconfig.dat", sound_books, [](const std::string& d) { remove(d + "/kconfig.dat"); }, "\n",
       no_config("No such file or directory"), bel, "", "", std::nullopt, Keep::ledger},
      {"kconfig.dat a directory", sound_books, [](const std::string& d) { make_dir(d + "/kconfig.dat"); }, "\n",
       no_config(message_text(Message::kconfig_not_regular)), bel, "", "", std::nullopt, Keep::ledger},
      {"kconfig.dat a FIFO", sound_books, [](const std::string& d) { make_fifo(d + "/kconfig.dat"); }, "\n",
       no_config(message_text(Message::kconfig_not_regular)), bel, "", "", std::nullopt, Keep::ledger},
      {"exact name a directory, folded one a file", sound_books,
       [](const std::string& d) {
         // The file is renamed first because make_dir removes whatever has the lower-case name.
         // The exact name must win even though it is a directory and a usable file stands under
         // the other spelling.
         fs::rename(d + "/kconfig.dat", d + "/KCONFIG.DAT");
         make_dir(d + "/kconfig.dat");
       },
       "\n", no_config(message_text(Message::kconfig_not_regular)), bel, "", "", std::nullopt, Keep::ledger},
      {"configuration one byte short", sound_books, [](const std::string& d) { truncate_to(d + "/kconfig.dat", 1553); },
       "\n", short_config("1553"), "", "", "", std::nullopt, Keep::ledger},
      {"configuration record cut short", sound_books,
       [](const std::string& d) { truncate_to(d + "/kconfig.dat", 1000); }, "\n",
       short_config("1000"), "", "", "", std::nullopt, Keep::ledger},
      {"no control file", sound_books, [](const std::string& d) { remove(d + "/KCTRL.DAT"); }, "\n",
       missing("control", "KCTRL.DAT"), bel, "", "", std::nullopt, Keep::ledger},
      {"no control file and no accounts file", sound_books,
       [](const std::string& d) {
         // Both files are gone but only the control file may be named, which pins the order of
         // opening.
         remove(d + "/KCTRL.DAT");
         remove(d + "/KACCTS.DAT");
       },
       "\n", missing("control", "KCTRL.DAT"), bel, "", "", std::nullopt, Keep::ledger},
      {"control file one byte short of its header", sound_books,
       [](const std::string& d) { truncate_to(d + "/KCTRL.DAT", 159); }, "\n", short_control, "", "", "", std::nullopt,
       Keep::ledger},
      {"short control file read before the vouchers file is tried", sound_books,
       [](const std::string& d) {
         // Three things are wrong, and the error must speak of the short control file alone: its
         // header is read before the other files are looked for.
         truncate_to(d + "/KCTRL.DAT", 159);
         remove(d + "/KVOUCH.DAT");
         remove(d + "/KACCTS.DAT");
       },
       "\n", short_control, "", "", "", std::nullopt, Keep::ledger},
      {"no accounts file", sound_books, [](const std::string& d) { remove(d + "/KACCTS.DAT"); }, "\n",
       missing("accounts", "KACCTS.DAT"), bel, "", "", std::nullopt, Keep::ledger},
      {"no transactions file", sound_books, [](const std::string& d) { remove(d + "/KTRANS.DAT"); }, "\n",
       missing("transactions", "KTRANS.DAT"), bel, "", "", std::nullopt, Keep::ledger},
      {"no vouchers file", sound_books, [](const std::string& d) { remove(d + "/KVOUCH.DAT"); }, "\n",
       missing("vouchers", "KVOUCH.DAT"), bel, "", "", std::nullopt, Keep::ledger},
      {"accounts path names a directory", sound_books, [](const std::string& d) { make_dir(d + "/KACCTS.DAT"); },
       "\n", refused("accounts", "KACCTS.DAT", "KACCTS.DAT", not_regular), bel, "", "", std::nullopt, Keep::ledger},
      {"vouchers path names a FIFO", sound_books, [](const std::string& d) { make_fifo(d + "/KVOUCH.DAT"); }, "\n",
       refused("vouchers", "KVOUCH.DAT", "KVOUCH.DAT", not_regular), bel, "", "", std::nullopt, Keep::ledger},
      {"vouchers path names the transactions file",
       [] {
         Ledger b = sound_books();
         // With the builder's copy gone, the only match for this name is KTRANS.DAT, found without
         // regard to case, so two entries lead to one file.
         set_text(b.paths.vouchers_path, "ktrans.dat");
         return b;
       },
       // The builder wrote the vouchers there: take that copy away.
       [](const std::string& d) { remove(d + "/ktrans.dat"); }, "\n", refused("vouchers", "ktrans.dat", "KTRANS.DAT", same_file), bel, "", "", std::nullopt, Keep::ledger},
      {"vouchers path is a hard link to the transactions file",
       [] {
         Ledger b = sound_books();
         set_text(b.paths.vouchers_path, "LINK.DAT");
         return b;
       },
       [](const std::string& d) {
         // The builder wrote the vouchers under this name, and link() fails when the new name
         // already exists. The names have nothing in common, so the program can only notice the
         // file itself being the same.
         remove(d + "/LINK.DAT");
         ASSERT_EQ(::link((d + "/KTRANS.DAT").c_str(), (d + "/LINK.DAT").c_str()), 0);
       },
       "\n", refused("vouchers", "LINK.DAT", "LINK.DAT", same_file), bel, "", "", std::nullopt, Keep::ledger},
      {"accounts path names the configuration file",
       [] {
         Ledger b = sound_books();
         set_text(b.paths.accounts_path, "KCONFIG.DAT");
         return b;
       },
       [](const std::string& d) { remove(d + "/KCONFIG.DAT"); }, "\n", refused("accounts", "KCONFIG.DAT", "kconfig.dat", same_file), bel, "", "", std::nullopt, Keep::ledger},
      {"a repeated path is refused before the next one is tried",
       [] {
         Ledger b = sound_books();
         set_text(b.paths.transactions_path, "kctrl.dat");
         return b;
       },
       [](const std::string& d) {
         remove(d + "/kctrl.dat");
         // The vouchers file is missing as well, yet only the transactions path may be reported: a
         // repeat is noticed as soon as that file's turn comes.
         remove(d + "/KVOUCH.DAT");
       },
       "\n", refused("transactions", "kctrl.dat", "KCTRL.DAT", same_file), bel, "", "", std::nullopt,
       Keep::ledger},
      {"a full 64-byte path entry names a missing file",
       [] {
         Ledger b = sound_books();
         set_full_entry(b.paths.control_path);
         return b;
       },
       [](const std::string& d) { remove(d + "/" + long_name); }, "\n", missing("control", long_name), bel, "", "", std::nullopt,
       Keep::ledger},
      {"empty path entry", sound_books,
       [](const std::string& d) {
         std::vector<std::uint8_t> config = read_file(d + "/kconfig.dat");
         // The path entries follow the configuration record, control first, so skipping one entry
         // lands on the accounts path.
         std::fill_n(config.begin() + config_record_size + path_entry_size, path_entry_size, 0);
         write_file(d + "/kconfig.dat", config);
       },
       "\n", missing("accounts", ""), bel, "", "", std::nullopt, Keep::ledger},
      {"no key at all", sound_books, nullptr, "", "\nNo key was read; nothing has been changed\n", banner, "", "",
       std::nullopt, Keep::ledger},
      // A dangling link: the report is never written through one.
      {"printer cannot be opened", sound_books,
       [](const std::string& d) { fs::create_symlink(d + "/no/such/dir", d + "/keldrune.prn"); }, "\n",
       cant("The printer") + why(message_text(Message::printer_cant_open, {"@DIR@", "keldrune.prn is a symbolic link"}),
                                 message_text(Message::remove_report_link)),
       banner + bel, "", "", std::nullopt, Keep::ledger},
      {"one account number twice",
       [] {
         Ledger b = sound_books();
         // Slot 20 becomes a full copy of slot 0, account 2000 CASH, and make_sound is not run
         // again afterwards. Both slots and both names appear in the expected message.
         b.accounts[20] = b.accounts[0];
         return b;
       },
       // The slots cleared before slot 20 are written back.
       nullptr, "\n",
       fatal("A key record has been lost.  Run data recovery !\n") +
           why(message_text(Message::duplicate_number, {"0", "20", "2000", "CASH", "CASH"}),
               message_text(Message::renumber_account) + message_text(Message::written_too)),
       std::nullopt, "", "Un-linking", "", Keep::control},
      {"no difference account to move a transaction to", no_difference_account, nullptr, "\n",
       why(message_text(Message::difference_unnamed),
           message_text(Message::name_difference_account) + message_text(Message::written_too)),
       std::nullopt, "",
       "Checking Journal Links",
       "\nAccount 5000 is missing\nTransaction 0 is now under the Voucher Difference account"
       "\nFix_transactions couldn't find the voucher difference account\nSorry, can't recover",
       Keep::flag},
      {"out of balance with no difference account", out_of_balance_without_difference_account, nullptr, "\n",
       why(message_text(Message::difference_missing, {"9999"}), message_text(Message::create_account, {"9999"})),
       std::nullopt, "", "Checking master account totals",
       "\nGeneral Ledger is out of balance\nAttaching the difference to a voucher difference account transaction"
       "\nCouldn't find voucher difference account\nCan't recover.  Sorry.\f",
       Keep::flag},
      {"out of balance with a master as the difference account",
       [] {
         Ledger b = out_of_balance_without_difference_account();
         // The number now leads to an account that exists but is a master, which cannot take
         // postings. The report must read as if there were no such account; only the error text
         // tells the two apart.
         b.config.difference_account = acct(1000);
         b.add_master(5, acct(1000), "SALES");
         b.make_sound();
         b.control.recovery_flag = 1;
         return b;
       },
       nullptr, "\n", why(message_text(Message::difference_master, {"1000"}), message_text(Message::create_account, {"1000"})),
       std::nullopt, "", "Checking master account totals",
       "\nGeneral Ledger is out of balance\nAttaching the difference to a voucher difference account transaction"
       "\nCouldn't find voucher difference account\nCan't recover.  Sorry.\f",
       Keep::flag},
      {"no profit-and-loss account",
       [] {
         Ledger b = sound_books();
         // Slot 298 is where the builders put the profit-and-loss account. Emptying it after
         // sound_books has run needs make_sound again, and then the flag once more.
         b.accounts[298] = AccountRecord{};
         b.make_sound();
         b.control.recovery_flag = 1;
         return b;
       },
       nullptr, "\n",
       fatal("Couldn't read profit and loss account") +
           why(message_text(Message::pl_missing, {"9000"}), message_text(Message::create_account, {"9000"})),
       std::nullopt, "", "Checking master account totals", "", Keep::flag},
      {"the transactions file full when the adjustment needs a record", full_transactions_file, nullptr, "\n",
       fatal("Dototals couldn't write a transaction record") +
           why(message_text(Message::record_limit, {"transactions", "@DIR@/KTRANS.DAT"}), message_text(Message::free_records)),
       std::nullopt, "", "Checking master account totals",
       "\nGeneral Ledger is out of balance\nAttaching the difference to a voucher difference account transaction",
       Keep::flag},
  };
  for (const EarlyEnd& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Ledger books = c.books();
    books.write(dir.path());
    if (c.damage) c.damage(dir.path());
    // Taken after the damage, so the run is compared with the files it found and not with those
    // the builder wrote.
    const LedgerFiles before = snapshot(dir.path());
    RunResult r = run_keldrune(dir.path(), c.keys);

    EXPECT_EQ(r.status, 1);
    std::string err = c.err;
    // The expected text needs the directory with symbolic links resolved, as the messages show it;
    // a temporary directory may be reached through such a link.
    const std::string books_dir = fs::canonical(dir.path()).string();
    // A cause can name the directory more than once, so the search starts again after each
    // replacement. 5 is the length of "@DIR@".
    for (std::size_t at; (at = err.find("@DIR@")) != std::string::npos;) err.replace(at, 5, books_dir);
    EXPECT_EQ(r.err, err);
    if (c.out) {
      EXPECT_EQ(r.out, *c.out);
    }
    EXPECT_TRUE(ends_with(r.out, c.out_ends)) << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
    if (!c.out_lacks.empty()) {
      EXPECT_EQ(r.out.find(c.out_lacks), std::string::npos);
    }
    EXPECT_EQ(r.report_exists, c.report.has_value());
    if (c.report) {
      EXPECT_EQ(r.report, *c.report);
    }
    const LedgerFiles after = snapshot(dir.path());
    switch (c.keep) {
      case Keep::ledger: EXPECT_TRUE(after == before); break;
      case Keep::control: EXPECT_TRUE(after.control == before.control); break;
      // Compares no bytes: the passes may have repaired records by now. The flag still being 1
      // shows that the run did not count itself as finished.
      case Keep::flag: EXPECT_EQ(read_control(dir.path()).recovery_flag, 1); break;
    }
  }
}

// A chain is never cross-linked for its length: a voucher of 1000
// transactions and a journal of 1001 postings are sound books.
TEST(Driver, LongChainsAreSoundBooks) {
  // Function pointers, so the books are built only when their turn comes.
  for (Ledger (*books)() : {long_voucher_chain, long_journal_chain}) {
    TempDir dir;
    books().write(dir.path());
    RunResult r = run_keldrune(dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ends_with(r.out, "Recovery complete: nothing to report\r\n")) << r.out.substr(r.out.size() - 200);
    EXPECT_EQ(r.report, "");
    EXPECT_EQ(read_control(dir.path()).recovery_flag, 0);
  }
}

// The report of this run says that transaction 0 is now under the difference account, but the run
// ends before that is true on disk. The record must keep its old account and all its other bytes.
TEST(Driver, NoDifferenceAccountLeavesTheRecordToMoveAsItWas) {
  TempDir dir;
  no_difference_account().write(dir.path());
  const TransactionRecord before = read_transaction(dir.path(), 0);
  RunResult r = run_keldrune(dir.path());
  ASSERT_EQ(r.status, 1);
  const TransactionRecord after = read_transaction(dir.path(), 0);
  EXPECT_EQ(after.account, acct(5000));
  EXPECT_EQ(after.flags, before.flags);
  // Covers the two checks above as well; those are there to name the field when something differs.
  EXPECT_EQ(to_bytes(after), to_bytes(before));
}

TEST(Driver, SoundRunScreenAndFiles) {
  TempDir dir;
  sound_books().write(dir.path());
  const LedgerFiles before = read_files(dir.path());
  RunResult r = run_keldrune(dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The dot counts follow the books: 1 for the one voucher, 3 for the three transaction records, 2
  // for posted_count. A record added to sound_books changes them.
  const std::string expected = banner_screen() + heading("Reconstructing Account Keys", 300) +
                               heading("Un-linking detail accounts", 5) +
                               heading("Un-scrambling master-detail account links", 5) +
                               heading("Checking Master Account Connectivity", 5) + heading("Un-linking vouchers", 1) +
                               heading("Re-linking vouchers with transactions", 3) +
                               heading("Checking Voucher Links", 1) + heading("Un-linking transactions", 5) +
                               heading("Checking Transaction Postings", 2) + heading("Re-linking transactions", 3) +
                               heading("Checking Journal Links", 3) + heading("Checking detail account totals", 5) +
                               heading("Checking the un-posted transaction balance", 3) +
                               heading("Checking master account totals", 5) +
                               "\r\n\r\nRecovery complete: nothing to report\r\n";
  EXPECT_EQ(r.out, expected);
  // The printer was opened and given nothing, not even a form feed.
  EXPECT_TRUE(r.report_exists);
  EXPECT_EQ(r.report, "");

  // Only the recovery flag changes.
  LedgerFiles after = read_files(dir.path());
  EXPECT_EQ(read_control(dir.path()).recovery_flag, 0);
  // An ASSERT, because the next lines index into both files and the comparison after them would
  // mean little with different lengths.
  ASSERT_EQ(after.control.size(), before.control.size());
  // Bytes 58 and 59 hold the recovery flag, checked on its own just above. Putting the old bytes
  // back lets the last comparison cover everything else.
  after.control[58] = before.control[58];
  after.control[59] = before.control[59];
  EXPECT_TRUE(after == before);
}

TEST(Driver, FindingsEndWithOneFormFeed) {
  TempDir dir;
  Ledger books = sound_books();
  // Changed after make_sound, so it is the only thing wrong. The highest voucher is 1, hence the 2
  // in the report and in the control record.
  books.control.next_voucher = 45;
  books.write(dir.path());
  RunResult r = run_keldrune(dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.report, "\nNext voucher number 45 was inconsistent.\nNext voucher number will be 2\f");
  // The dot in front belongs to the last heading's progress, which shows that nothing else was
  // printed between the passes and the closing line.
  EXPECT_TRUE(ends_with(r.out, ".\r\n\r\nRecovery complete: the report is in keldrune.prn\r\n"));
  const ControlRecord control = read_control(dir.path());
  EXPECT_EQ(control.next_voucher, 2);
  EXPECT_EQ(control.recovery_flag, 0);
}

TEST(Driver, KeysAtThePrompt) {
  // "qx" and "Q\n" show that the first key decides and the rest is ignored. Leaving this way is
  // status 0, while a run that gets no key at all ends with 1.
  for (const char* keys : {"q", "Q", "qx", "Q\n"}) {
    SCOPED_TRACE(keys);
    TempDir dir;
    sound_books().write(dir.path());
    const LedgerFiles before = read_files(dir.path());
    RunResult r = run_keldrune(dir.path(), keys);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, banner_screen());
    EXPECT_FALSE(r.report_exists);
    EXPECT_TRUE(read_files(dir.path()) == before);
  }
  // Every other key goes on, whether or not it has a character code.
  for (const std::string& keys : {std::string(" "), std::string("\x1b"), std::string(1, '\0'), std::string("\r"),
                                 std::string("x")}) {
    // Traced as a number because escape and NUL do not print; the step through unsigned char keeps
    // it from being negative.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(keys[0])));
    TempDir dir;
    sound_books().write(dir.path());
    RunResult r = run_keldrune(dir.path(), keys);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.report_exists);
    EXPECT_EQ(read_control(dir.path()).recovery_flag, 0);
  }
}

// Unusual configurations that must work like the plain one. change runs after the books are
// written and puts the files where the program is expected to look for them.
TEST(Driver, ConfigurationFormsThatServe) {
  struct Case {
    const char* name;
    std::function<Ledger()> books;
    std::function<void(const std::string& dir)> change;
  };
  const Case cases[] = {
      {"upper-case configuration name", sound_books,
       [](const std::string& d) { fs::rename(d + "/kconfig.dat", d + "/KCONFIG.DAT"); }},
      {"configuration with bytes behind the path block", sound_books,
       [](const std::string& d) {
         std::vector<std::uint8_t> bytes = read_file(d + "/kconfig.dat");
         // Longer than needed is allowed, in contrast to the short configurations in
         // EveryEarlyEnd. The filler is not zero, so reading it by mistake would show.
         bytes.resize(bytes.size() + 300, 0xEE);
         write_file(d + "/kconfig.dat", bytes);
       }},
      {"a full 64-byte path entry",
       [] {
         Ledger b = sound_books();
         set_full_entry(b.paths.control_path);
         return b;
       },
       // The next entry must not be read into this one's name.
       [](const std::string& d) { ASSERT_TRUE(fs::exists(d + "/" + long_name)); }},
      {"paths in DOS form",
       [] {
         Ledger b = sound_books();
         set_text(b.paths.control_path, "C:\\BOOKS\\KCTRL.DAT");
         set_text(b.paths.accounts_path, "books\\kaccts.dat");
         return b;
       },
       [](const std::string& d) {
         // The builder used the stored paths as plain file names, backslashes included. The path
         // with a drive must be found by its last part in the books directory, the relative one in
         // a subdirectory, both names matched without regard to case. Books has to exist before a
         // file can be moved into it.
         fs::create_directory(d + "/Books");
         fs::rename(d + "/C:\\BOOKS\\KCTRL.DAT", d + "/KCTRL.DAT");
         fs::rename(d + "/books\\kaccts.dat", d + "/Books/KAccts.Dat");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.books().write(dir.path());
    c.change(dir.path());
    RunResult r = run_keldrune(dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.report, "");
    EXPECT_TRUE(ends_with(r.out, "\r\n\r\nRecovery complete: nothing to report\r\n"));
  }
}

}  // namespace
}  // namespace keldrune::testing
