// --check --diff and --list changes on whole runs: random damage, a file that
// grows and one cut inside a record, an index entry, the undo file's
// refusals, an interrupted repair, JSON and the options' usage errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/diff_checks.h"
#include "tests/random_damage.h"
#include "tests/run_checks.h"
#include "tests/run_harness.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {
namespace {

namespace fs = std::filesystem;

bool has_row(const std::vector<CsvRow>& rows, const CsvRow& row) {
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

// Suits only books for which the check ends with status 4. The header row stays at index 0, so
// data row i is at i + 1.
std::vector<CsvRow> check_rows(const std::string& dir) {
  RunResult r = run_keldrune(dir, "", {"--check", "--diff", "--csv"});
  EXPECT_EQ(r.status, 4) << r.err;
  return parse_csv(check_diff_csv(r.out));
}

TEST(Diff, RandomDamageTheCheckNamesWhatTheRepairChanges) {
  int rows = 0;
  std::mt19937 random(20261224);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // The seed is drawn outside the callback, so each round takes exactly one number from
    // `random`, however many the damage uses up.
    unsigned seed = static_cast<unsigned>(random());
    expect_diff_matches_repair(small_books(), [&](const std::string& d) {
      std::mt19937 same(seed);
      damage_randomly(d, same);
    }, rows);
  }
  // Without enough rows the comparisons could pass on empty lists alone.
  EXPECT_GT(rows, 100);
}

// The vouchers file cut inside its fourth record: the repair writes that
// record whole and a fifth after it. A field the end of the file cut through
// shows the bytes it had; one wholly past it, and every field of the new
// record, an empty side.
TEST(Diff, AFileCutInsideARecordAndGrown) {
  TempDir dir;
  int rows = 0;
  expect_diff_matches_repair(sample_books(), [](const std::string& d) {
    std::vector<std::uint8_t> v = read_file(d + "/KVOUCH.DAT");
    // Inside the lambda this returns only from the lambda, leaving the file uncut; the failure is
    // still recorded.
    ASSERT_GT(v.size(), 29u);
    v.resize(29);
    write_file(d + "/KVOUCH.DAT", v);
  }, rows);

  // The helper worked in a directory of its own and repaired the books there, so the same cut is
  // made again here to look at single rows.
  sample_books().write(dir.path());
  std::vector<std::uint8_t> v = read_file(dir / "KVOUCH.DAT");
  v.resize(29);
  write_file(dir / "KVOUCH.DAT", v);
  std::vector<CsvRow> shown = check_rows(dir.path());
  // The file ends one byte into this field. That byte is shown as hex digits, "07", while the
  // repaired side is an ordinary number.
  EXPECT_TRUE(has_row(shown, {"vouchers", "3", "first_transaction", "07", "3"}));
  EXPECT_TRUE(has_row(shown, {"vouchers", "3", "last_transaction", "", "8"}));
  // The number lies wholly before the cut and the repair keeps its value, so it must not appear.
  EXPECT_FALSE(std::any_of(shown.begin(), shown.end(),
                           [](const CsvRow& r) { return r[0] == "vouchers" && r[1] == "3" && r[2] == "number"; }));
  // Record 4 is past the old end, so its zeros are rows as well: empty against "0", not 0 against
  // 0.
  EXPECT_TRUE(has_row(shown, {"vouchers", "4", "number", "", "0"}));
  EXPECT_TRUE(has_row(shown, {"vouchers", "4", "first_transaction", "", "0"}));
  EXPECT_TRUE(has_row(shown, {"vouchers", "4", "last_transaction", "", "0"}));
}

// A number-index entry that names the wrong slot is put right: one row, the
// entry before and after, in the text form too.
TEST(Diff, AnIndexEntry) {
  Ledger books = small_books();
  // The expected texts below are written for account 1000.1, so the test stops if entry 1 of the
  // small books is another account.
  ASSERT_EQ(books.control.number_index[1].number, acct(1000, 1));
  // Saved before the next line overwrites it, as the slot the repair has to restore.
  const std::string slot = std::to_string(books.control.number_index[1].record);
  books.control.number_index[1].record = 4;
  TempDir dir;
  books.write(dir.path());
  int rows = 0;
  // No damage callback is needed, since the wrong entry is already in `books`.
  expect_diff_matches_repair(books, nullptr, rows);
  RunResult text = run_keldrune(dir.path(), "", {"--check", "--diff"});
  // Matches the header and the row together, so the column widths and the alignment are tested
  // along with the values.
  EXPECT_NE(text.out.find("\nfile     record  field            before    after\n"
                          "control       0  number_index[1]  1000.1 4  1000.1 " + slot + "\n"),
            std::string::npos)
      << text.out;
  ASSERT_EQ(run_keldrune(dir.path(), "", {"--yes"}).status, 0);
  std::vector<CsvRow> shown = parse_csv(run_keldrune(dir.path(), "", {"--list", "changes", "--csv"}).out);
  EXPECT_EQ(shown, (std::vector<CsvRow>{{"file", "record", "field", "before", "after"},
                                        {"control", "0", "number_index[1]", "1000.1 4", "1000.1 " + slot}}));
}

// --list changes refuses where --undo refuses, with the same words and
// status, and changes nothing.
TEST(Diff, ListChangesRefusesAsUndoDoes) {
  struct Case {
    const char* name;
    // Runs after a successful repair and brings about the state in which both commands must
    // refuse.
    std::function<void(const std::string&)> after_repair;
    // When this is empty the exact words are left open, and the listing only has to say the same
    // as --undo.
    std::string err;
  };
  const Case cases[] = {
      {"no repair yet", [](const std::string& d) { fs::remove(fs::path(d) / "keldrune.undo"); },
       "There is nothing to undo\n"},
      {"undone already",
       [](const std::string& d) { ASSERT_EQ(run_keldrune(d, "", {"--undo"}).status, 0); },
       "There is nothing to undo\n"},
      {"books changed since",
       [](const std::string& d) {
         std::vector<std::uint8_t> a = read_file(d + "/KACCTS.DAT");
         // Flips one bit and keeps the length, so the refusal can't come from a changed file size.
         a[4] ^= 1;
         write_file(d + "/KACCTS.DAT", a);
       },
       "The books have changed since the last repair; nothing was undone\n"},
      {"damaged undo file",
       [](const std::string& d) {
         std::vector<std::uint8_t> u = read_file(d + "/keldrune.undo");
         // One flipped bit in the middle of the file must be enough for a refusal.
         u[u.size() / 2] ^= 0x10;
         write_file(d + "/keldrune.undo", u);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    sample_books().write(dir.path());
    ASSERT_EQ(run_keldrune(dir.path(), "", {"--yes"}).status, 0);
    c.after_repair(dir.path());
    // Taken after the case's own changes, so the comparison covers the listing alone.
    Snapshot before = snapshot(dir.path());
    RunResult list = run_keldrune(dir.path(), "", {"--list", "changes"});
    EXPECT_TRUE(snapshot(dir.path()) == before);
    EXPECT_EQ(list.status, 8);
    EXPECT_EQ(list.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(list.err, c.err);
    }
    // Run after the listing and its snapshot check, so nothing --undo does can influence them.
    RunResult undo = run_keldrune(dir.path(), "", {"--undo"});
    EXPECT_EQ(undo.status, 8);
    EXPECT_EQ(list.err, undo.err);
    EXPECT_FALSE(undo.err.empty());
  }
}

// A repair cut short leaves its undo file without the complete mark: the
// listing shows what it had changed, and says that the next run rolls it
// back.
TEST(Diff, AnInterruptedRepair) {
  TempDir dir;
  sample_books().write(dir.path());
  // Taken before the repair, because its table is what the listing should show later.
  RunResult check = run_keldrune(dir.path(), "", {"--check", "--diff", "--csv"});
  ASSERT_EQ(run_keldrune(dir.path(), "", {"--yes"}).status, 0);
  std::vector<std::uint8_t> u = read_file(dir / "keldrune.undo");
  // Byte 12 holds the complete mark, the same byte the crash tests read to see whether a repair is
  // pending. The books themselves are fully repaired here, so the listing must equal the check's
  // whole table.
  u[12] = 0x00;
  write_file(dir / "keldrune.undo", u);
  Snapshot before = snapshot(dir.path());
  RunResult list = run_keldrune(dir.path(), "", {"--list", "changes", "--csv"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, check_diff_csv(check.out));
  // The notice goes to the error stream, so the CSV on standard output stays readable by a
  // program.
  EXPECT_EQ(list.err,
            "keldrune: the last repair was interrupted; these are its changes so far, which the next repair rolls "
            "back\n");
  EXPECT_TRUE(snapshot(dir.path()) == before);
}

TEST(Diff, ListChangesAsJson) {
  TempDir dir;
  sample_books().write(dir.path());
  ASSERT_EQ(run_keldrune(dir.path(), "", {"--yes"}).status, 0);
  std::vector<CsvRow> csv = parse_csv(run_keldrune(dir.path(), "", {"--list", "changes", "--csv"}).out);
  RunResult json = run_keldrune(dir.path(), "", {"--list", "changes", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  nlohmann::json parsed = nlohmann::json::parse(json.out);
  ASSERT_TRUE(parsed.is_array());
  // The CSV has a header row and the JSON array has none, hence the 1 here and in the index below.
  // A mismatch must stop the test before csv[i + 1] is read.
  ASSERT_EQ(parsed.size() + 1, csv.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const nlohmann::json& o = parsed[i];
    ASSERT_EQ(o.size(), 5u);
    // The record is a JSON number while the other four fields are strings, so it is turned into
    // text for the comparison.
    ASSERT_TRUE(o["record"].is_number_integer());
    EXPECT_EQ((CsvRow{o["file"], std::to_string(o["record"].get<long long>()), o["field"], o["before"], o["after"]}),
              csv[i + 1]);
  }
}

TEST(Diff, ASetIsOneRowOfTheLastChanges) {
  TempDir dir;
  sample_books().write(dir.path());
  // The sample books still need a repair at this point. A single row in the listing shows that
  // --set wrote its own field and did not repair the rest along the way.
  RunResult set = run_keldrune(dir.path(), "", {"--set", "account", "1", "name=CASH IN HAND", "--yes"});
  ASSERT_EQ(set.status, 0) << set.err;
  RunResult changes = run_keldrune(dir.path(), "", {"--list", "changes", "--csv"});
  EXPECT_EQ(changes.status, 0) << changes.err;
  EXPECT_EQ(parse_csv(changes.out), (std::vector<CsvRow>{{"file", "record", "field", "before", "after"},
                                                         {"accounts", "1", "name", "CASH AT BANK", "CASH IN HAND"}}));
}

TEST(Diff, CheckJsonHoldsTheRowsOfTheCheck) {
  TempDir dir;
  sample_books().write(dir.path());
  const std::vector<CsvRow> csv = check_rows(dir.path());
  // A check changes nothing, so this second run sees the same books as check_rows did and must
  // find the same rows.
  RunResult r = run_keldrune(dir.path(), "", {"--check", "--diff", "--json"});
  EXPECT_EQ(r.status, 4) << r.err;
  nlohmann::json document = nlohmann::json::parse(r.out);
  const nlohmann::json& diff = document["diff"];
  ASSERT_TRUE(diff.is_array());
  ASSERT_EQ(diff.size() + 1, csv.size());
  for (std::size_t i = 0; i < diff.size(); ++i) {
    const nlohmann::json& o = diff[i];
    EXPECT_EQ((CsvRow{o["file"], std::to_string(o["record"].get<long long>()), o["field"], o["before"], o["after"]}),
              csv[i + 1]);
  }
  // The document repeats the exit status, and the two must agree.
  EXPECT_EQ(document["status"], 4);
}

TEST(Diff, UsageErrors) {
  // Some lines lack the option they depend on, such as --diff without --check, and others combine
  // options that exclude each other, such as --csv with --json.
  const std::vector<std::vector<std::string>> lines = {
      {"--diff"},
      {"--list", "accounts", "--diff"},
      {"--undo", "--diff"},
      {"--check", "--csv"},
      {"--list", "changes", "--csv", "--json"},
      {"--json"},
      {"--list", "changes", "--yes"},
  };
  // One directory serves all the lines, because a refused command line must not write. The single
  // snapshot comparison at the end catches a change made by any of them.
  TempDir dir;
  sample_books().write(dir.path());
  Snapshot before = snapshot(dir.path());
  for (const auto& args : lines) {
    SCOPED_TRACE(args.back());
    RunResult r = run_keldrune(dir.path(), "", args);
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.err.rfind("keldrune: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(snapshot(dir.path()) == before);
}

}  // namespace
}  // namespace keldrune::testing
