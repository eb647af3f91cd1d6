// --set: one record's fields changed by hand. Each change is held against the
// listing before and after (only the named columns differ) and against the
// file (only the named fields' bytes differ), then undone; what is refused,
// declined or locked out leaves the books as they were.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ledger/fields.h"
#include "ledger/records.h"
#include "tests/random_damage.h"
#include "tests/run_checks.h"
#include "tests/run_harness.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {
namespace {

namespace fs = std::filesystem;

using Row = std::vector<std::string>;

struct Kind {
  const char* what;
  RecordKind kind;
  std::vector<std::string> listing;
  std::vector<std::uint8_t> LedgerFiles::*file;
  std::size_t record_size;
};

const Kind kinds[] = {
    {"control", RecordKind::control_header, {"--list", "control", "--csv"}, &LedgerFiles::control,
     control_record_size},
    {"account", RecordKind::account, {"--list", "accounts", "--csv"}, &LedgerFiles::accounts, account_record_size},
    {"transaction", RecordKind::transaction, {"--list", "transactions", "--all", "--csv"},
     &LedgerFiles::transactions, transaction_record_size},
    {"voucher", RecordKind::voucher, {"--list", "vouchers", "--csv"}, &LedgerFiles::vouchers, voucher_record_size},
};

const Kind& kind_of(const std::string& what) {
  for (const Kind& k : kinds)
    if (what == k.what) return k;
  ADD_FAILURE() << what;
  return kinds[0];
}

// The listing as rows keyed by their first cell (the slot, the record number
// or the control record's field name), and the column names.
struct Listing {
  Row header;
  std::map<std::string, Row> rows;
};

Listing list(const std::string& dir, const Kind& kind) {
  RunResult r = run_keldrune(dir, "", kind.listing);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Row> rows = parse_csv(r.out);
  Listing l;
  if (rows.empty()) return l;
  l.header = rows[0];
  for (std::size_t i = 1; i < rows.size(); ++i) l.rows[rows[i][0]] = rows[i];
  return l;
}

struct Case {
  std::vector<std::string> args;  // after --set: WHAT RECORD FIELD=VALUE...
  std::string keys;               // at the question; empty with --yes
  std::vector<std::string> also;  // columns that change with the named ones (a flag bit's word)
};

// Every WHAT, every kind of field, asked (y and Y) and not asked (--yes).
TEST(Set, ChangesOnlyTheNamedFieldsAndUndoTakesItBack) {
  const Case cases[] = {
      {{"account", "1", "number=1200.6", "name=NEW \\x01NAME\\\\", "master=yes", "month_balance=-5.25", "type=3"},
       "y", {}},
      {{"account", "299", "master_number=-1.-32768", "prev_detail=-7", "ytd_balance=inf",
        "name=ABCDEFGHIJKLMNOPQRSTUVWXYZ01234567"},
       "", {}},
      {{"transaction", "1", "posted=no", "date=0102abcd", "reference=R,\"X\"", "description=", "amount=nan",
        "class=-3", "voucher_number=123456789", "account=4000.2"},
       "Y", {"flags"}},
      {{"transaction", "4", "flags=8002", "next_in_voucher=32767", "self=-1", "next_in_account=7",
        "prev_in_voucher=-32768"},
       "", {"posted"}},
      {{"voucher", "2", "number=-5", "first_transaction=7", "last_transaction=-1"}, "y", {}},
      {{"control", "0", "next_voucher=78", "status=c000", "current_date=12049019", "ytd_revenue=-0.07",
        "recovery_flag=0", "reserved_60=0102030405ff", "account_count=-1"},
       "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const Kind& kind = kind_of(c.args[0]);
    int record = std::stoi(c.args[1]);
    TempDir dir;
    sample_books().write(dir.path());
    LedgerFiles original = read_files(dir.path());
    Listing before = list(dir.path(), kind);

    std::vector<std::string> args = {"--set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.keys.empty()) args.push_back("--yes");
    RunResult r = run_keldrune(dir.path(), c.keys, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir / "keldrune.prn"));
    // The rows before and after, then the question, then the outcome.
    std::size_t fields = c.args.size() - 2;
    std::size_t rows = kind.kind == RecordKind::control_header ? 2 * fields : 2;
    std::string question = c.keys.empty() ? "" : "Write this change? [y/N]\n";
    EXPECT_EQ(r.out.rfind(before.header[0] + "  ", 0), 0u) << r.out;
    std::size_t at = 0;
    for (std::size_t line = 0; line < 1 + rows; ++line) {
      std::size_t end = r.out.find('\n', at);
      ASSERT_NE(end, std::string::npos) << r.out;
      at = end + 1;
    }
    EXPECT_EQ(r.out.substr(at), question + "keldrune: written; keldrune --undo takes it back\n") << r.out;

    // The listing: the named columns show the values given, nothing else changed.
    Listing after = list(dir.path(), kind);
    EXPECT_EQ(after.header, before.header);
    std::map<std::string, std::string> given;
    for (std::size_t i = 2; i < c.args.size(); ++i) {
      std::size_t eq = c.args[i].find('=');
      // Written as the listing prints them, the values read back the same.
      given[c.args[i].substr(0, eq)] = c.args[i].substr(eq + 1);
    }
    ASSERT_EQ(after.rows.size(), before.rows.size());
    for (const auto& [key, row] : before.rows) {
      const Row& now = after.rows[key];
      ASSERT_EQ(now.size(), row.size()) << key;
      if (kind.kind == RecordKind::control_header) {
        auto g = given.find(key);
        EXPECT_EQ(now[1], g != given.end() ? g->second : row[1]) << key;
        EXPECT_TRUE(g == given.end() || g->second != row[1]) << key << " did not change";
        continue;
      }
      for (std::size_t i = 0; i < row.size(); ++i) {
        const std::string& name = before.header[i];
        bool is_also = std::find(c.also.begin(), c.also.end(), name) != c.also.end();
        auto g = given.find(name);
        // The CSV's halves of an account number follow the number given.
        for (const char* half : {"_main", "_sub"}) {
          const std::string suffix = half;
          if (!name.ends_with(suffix) || key != std::to_string(record)) continue;
          auto whole = given.find(name.substr(0, name.size() - suffix.size()));
          if (whole == given.end()) continue;
          const std::string& value = whole->second;
          const std::size_t dot = value.find('.');
          const std::string expected =
              suffix == "_main" ? value.substr(0, dot) : dot == std::string::npos ? "0" : value.substr(dot + 1);
          EXPECT_EQ(now[i], expected) << name;
          is_also = true;
        }
        if (is_also && g == given.end() && name.ends_with("_main")) continue;
        if (is_also && g == given.end() && name.ends_with("_sub")) continue;
        if (key != std::to_string(record) || (g == given.end() && !is_also)) {
          EXPECT_EQ(now[i], row[i]) << key << " " << name;
        } else if (g != given.end()) {
          EXPECT_EQ(now[i], g->second) << name;
          EXPECT_NE(row[i], g->second) << name << " did not change";
        } else {
          EXPECT_NE(now[i], row[i]) << name << " should change with its bit";
        }
      }
    }

    // The files: only the named fields' bytes of that record differ.
    LedgerFiles changed = read_files(dir.path());
    for (const Kind& k : kinds)
      if (&k != &kind) {
        EXPECT_TRUE(changed.*k.file == original.*k.file) << k.what;
      }
    const std::vector<std::uint8_t>& was = original.*kind.file;
    const std::vector<std::uint8_t>& now = changed.*kind.file;
    ASSERT_EQ(now.size(), was.size());
    std::vector<bool> named(was.size(), false);
    for (const auto& [name, value] : given) {
      const Field* f = find_field(kind.kind, name);
      ASSERT_NE(f, nullptr) << name;
      for (std::size_t b = 0; b < f->size; ++b) named[record * kind.record_size + f->offset + b] = true;
    }
    for (std::size_t i = 0; i < was.size(); ++i)
      if (!named[i]) {
        ASSERT_EQ(now[i], was[i]) << "byte " << i;
      }

    RunResult undo = run_keldrune(dir.path(), "", {"--undo"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_TRUE(read_files(dir.path()) == original);
  }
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

// Whatever stops a change leaves every byte, time and name of the directory
// as it was: a usage error (status 16, the synopsis, nothing opened), a
// record past the end of its file, a lock, a declined or unanswered question.
TEST(Set, WhatIsRefusedOrDeclinedChangesNothing) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string keys;
    int status;
    std::string out;  // the screen's last line, or empty for none at all
    std::string err;  // the start of standard error
  } cases[] = {
      {"no WHAT", {"--set"}, "y", 16, "", "keldrune: --set needs WHAT"},
      {"unknown WHAT", {"--set", "accounts", "1", "type=1"}, "y", 16, "", "keldrune: Unknown record"},
      {"no RECORD", {"--set", "account"}, "y", 16, "", "keldrune: --set account needs a RECORD"},
      {"slot 300", {"--set", "account", "300", "type=1"}, "y", 16, "", "keldrune: Not a record"},
      {"no field", {"--set", "account", "1"}, "y", 16, "", "keldrune: --set account 1 needs FIELD=VALUE"},
      {"derived column", {"--set", "transaction", "1", "record=2"}, "y", 16, "", "keldrune: No field \"record\""},
      {"unlisted field", {"--set", "account", "1", "flags=1"}, "y", 16, "", "keldrune: \"flags\" cannot be set"},
      {"out of range", {"--set", "account", "1", "type=32768"}, "y", 16, "", "keldrune: type: "},
      {"text too long", {"--set", "transaction", "1", "reference=1234567890123"}, "y", 16, "",
       "keldrune: reference: "},
      {"not an amount", {"--set", "account", "1", "month_balance=1e9"}, "y", 16, "", "keldrune: month_balance: "},
      {"two modes", {"--set", "account", "1", "type=1", "--list", "accounts"}, "y", 16, "", "keldrune: only one of"},
      {"a word too many", {"--set", "account", "1", "type=1", "a", "b"}, "y", 16, "", "keldrune: only one DIR"},
      {"no such transaction", {"--set", "transaction", "9", "class=1"}, "y", 8, "",
       "keldrune: "},
      {"no such voucher", {"--set", "voucher", "500", "number=1", "--yes"}, "", 8, "", "keldrune: "},
      {"declined", {"--set", "account", "1", "type=5"}, "n", 0, "keldrune: nothing was written\n", ""},
      {"Enter declines", {"--set", "account", "1", "type=5"}, "\n", 0, "keldrune: nothing was written\n", ""},
      {"no answer", {"--set", "account", "1", "type=5"}, "", 8, "Write this change? [y/N]\n",
       "keldrune: no answer was read; nothing was written\n"},
      {"the same value", {"--set", "account", "1", "type=0", "number=1000.1"}, "y", 0,
       "keldrune: the record already holds these values; nothing was written\n", ""},
  };
  TempDir dir;
  sample_books().write(dir.path());
  Snapshot before = snapshot(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_keldrune(dir.path(), c.keys, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    if (c.status == 16) {
      EXPECT_NE(r.err.find("keldrune --set WHAT RECORD FIELD=VALUE..."), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    if (c.out.empty())
      EXPECT_EQ(r.out, "");
    else
      EXPECT_TRUE(r.out.size() >= c.out.size() && r.out.substr(r.out.size() - c.out.size()) == c.out) << r.out;
    EXPECT_TRUE(snapshot(dir.path()) == before);
  }
  RunResult past = run_keldrune(dir.path(), "y", {"--set", "transaction", "9", "class=1"});
  EXPECT_EQ(past.err, "keldrune: " + (dir / "KTRANS.DAT") +
                          " holds 9 records; there is no transaction 9, nothing was written\n");

  // Another run holds the books, a repair or a listing alike.
  for (int how : {LOCK_EX, LOCK_SH}) {
    HeldLock other(dir.path(), how);
    RunResult r = run_keldrune(dir.path(), "y", {"--set", "account", "1", "type=5"});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "The books are in use by another keldrune\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(snapshot(dir.path()) == before);
  }
}

// An interrupted repair is never written over: --set refuses, as --check does,
// and leaves the undo file for the next repair to roll back.
TEST(Set, RefusesBooksWithAnInterruptedRepair) {
  TempDir dir;
  sample_books().write(dir.path());
  ASSERT_EQ(run_keldrune(dir.path(), "", {"-y"}).status, 0);
  mark_undo_interrupted(dir.path());
  Snapshot before = snapshot(dir.path());
  RunResult r = run_keldrune(dir.path(), "y", {"--set", "account", "1", "type=5", "--yes"});
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(snapshot(dir.path()) == before);
}

// An undo file that cannot be written: the change is not made, as a repair's
// would not be.
TEST(Set, NoUndoFileNoChange) {
  TempDir dir;
  sample_books().write(dir.path());
  fs::create_directory(dir / "keldrune.undo.new");
  write_file(dir / "keldrune.undo.new/in the way", {1});
  LedgerFiles before = read_files(dir.path());
  RunResult r = run_keldrune(dir.path(), "y", {"--set", "account", "1", "type=5"});
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.err.find("Couldn't write keldrune.undo"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("keldrune: written"), std::string::npos) << r.out;
  EXPECT_TRUE(read_files(dir.path()) == before);
  EXPECT_FALSE(fs::exists(dir / "keldrune.undo"));
}

// The example of the manual: two accounts with the same number end every
// repair; one given a number of its own, the repair goes through.
TEST(Set, MendsADuplicateAccountNumberSoTheRepairCanRun) {
  TempDir dir;
  Ledger books = small_books();
  books.add_account(41, acct(1000), "CASH AGAIN", 1);
  books.write(dir.path());
  RunResult stuck = run_keldrune(dir.path(), "", {"--yes"});
  ASSERT_EQ(stuck.status, 1);
  ASSERT_NE(stuck.err.find("A key record has been lost"), std::string::npos) << stuck.err;

  RunResult set = run_keldrune(dir.path(), "y", {"--set", "account", "41", "number=1200.6"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(read_account(dir.path(), 41).number, acct(1200, 6));
  RunResult repaired = run_keldrune(dir.path(), "", {"--yes"});
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_NE(run_keldrune(dir.path(), "", {"--list", "accounts", "--csv"}).out.find("\r\n41,1200.6,1200,6,CASH AGAIN,"),
            std::string::npos);
}

}  // namespace
}  // namespace keldrune::testing
