/*
 * Runs the program on two copies of the same books and holds one way of running it against
 * another: --check against a --yes repair, and --yes --repeat against a row of single --yes runs.
 * Both comparisons start from write_damaged, and both put error messages through in_any_dir, since
 * the two runs sit in different temporary directories. Books are read back between runs, so each
 * step is judged by the bytes it left. Mismatches are gtest expectations, which let a comparison
 * go on after a failure.
 */
#include "tests/run_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/messages.h"
#include "tests/run_harness.h"

namespace keldrune::testing {
namespace {

namespace fs = std::filesystem;

// The order here is the order of Snapshot::mtimes, which are compared by position.
const char* const ledger_names[] = {"kconfig.dat", "KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Moves on by one character after a match, so overlapping matches count: "aa" is in "aaa" twice.
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The same books but for the recovery flag.
bool same_but_the_flag(LedgerFiles a, const LedgerFiles& b) {
  // `a` is a copy, so the caller's books stay as read. The size tests let a control file cut short
  // through; files of different lengths still compare unequal.
  for (std::size_t i = 58; i < 60 && i < a.control.size() && i < b.control.size(); ++i) a.control[i] = b.control[i];
  return a == b;
}

}  // namespace

Snapshot snapshot(const std::string& dir) {
  Snapshot s;
  s.files = read_files(dir);
  for (const char* name : ledger_names) {
    // Zeroed first because the result of stat is not looked at: a ledger that is not there counts
    // as time 0.
    struct stat st {};
    ::stat((dir + "/" + name).c_str(), &st);
    // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
    s.mtimes.push_back(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  }
  for (const auto& e : fs::directory_iterator(dir)) s.names.push_back(e.path().filename().string());
  // directory_iterator promises no order; unsorted, equal directories could compare unequal.
  std::sort(s.names.begin(), s.names.end());
  return s;
}

void write_damaged(const Ledger& books, const std::function<void(const std::string&)>& damage, const TempDir& a,
                   const TempDir& b) {
  books.write(a.path());
  books.write(b.path());
  // An empty function means undamaged books; calling it would throw. Otherwise it runs once for
  // each directory and must do the same both times.
  if (damage) {
    damage(a.path());
    damage(b.path());
  }
}

std::string in_any_dir(std::string text, const TempDir& dir) {
  // canonical resolves links and throws if the directory is gone, so call this while `dir` still
  // exists.
  const std::string path = fs::canonical(dir.path()).string();
  for (std::size_t at; (at = text.find(path)) != std::string::npos;) text.replace(at, path.size(), "DIR");
  return text;
}

std::string as_a_check_says(const std::string& repair_err, const TempDir& repaired) {
  std::string err = in_any_dir(repair_err, repaired);
  const std::string written_too = message_text(Message::written_too);
  // Every occurrence goes, while each closing line below is replaced only where it first stands.
  for (std::size_t at; (at = err.find(written_too)) != std::string::npos;) err.erase(at, written_too.size());
  for (Message left : {Message::books_written, Message::books_not_written}) {
    const std::string line = message_text(left);
    if (std::size_t at = err.find(line); at != std::string::npos)
      err.replace(at, line.size(), message_text(Message::check_wrote_nothing));
  }
  return err;
}

void expect_check_matches_repair(const Ledger& books, const std::function<void(const std::string&)>& damage,
                                 int& found, int& ended) {
  TempDir checked;
  TempDir repaired;
  write_damaged(books, damage, checked, repaired);
  Snapshot before = snapshot(checked.path());
  RunResult check = run_keldrune(checked.path(), "", {"--check"});
  EXPECT_TRUE(snapshot(checked.path()) == before);

  LedgerFiles unrepaired = read_files(repaired.path());
  RunResult repair = run_keldrune(repaired.path(), "", {"--yes"});
  LedgerFiles after = read_files(repaired.path());
  std::string report = repair.report;
  // Only a completed repair's form feed is dropped; the report of one that ended early is compared
  // as it stands.
  if (repair.status == 0 && !report.empty() && report.back() == '\f') report.pop_back();
  EXPECT_TRUE(starts_with(check.out, report)) << check.out << "\n---\n" << report;
  // Exactly one line may follow the report. With report "AB" and screen "AB\nxyz\n" the search
  // starts at 3, past the line break, and must find the last character, at 6.
  EXPECT_EQ(check.out.find('\n', report.size() + (report.empty() ? 0 : 1)), check.out.size() - 1);
  // Whatever nonzero status the repair gave, the check must give 8. Such books count in `ended`
  // only, never in `found`.
  if (repair.status != 0) {
    EXPECT_EQ(check.status, 8);
    EXPECT_EQ(in_any_dir(check.err, checked), as_a_check_says(repair.err, repaired));
    ++ended;
    return;
  }
  // The recovery flag alone does not count.
  after.control[58] = unrepaired.control.size() > 59 ? unrepaired.control[58] : 0;
  after.control[59] = unrepaired.control.size() > 59 ? unrepaired.control[59] : 0;
  // With the old bytes 58 and 59 put back, a repair that only touched the flag compares equal here
  // and asks for status 0. A report alone is enough for 4.
  bool changes = !(after == unrepaired) || !report.empty();
  EXPECT_EQ(check.status, changes ? 4 : 0) << check.out;
  EXPECT_EQ(check.err, "");
  found += changes ? 1 : 0;
}

int expect_repeat_matches_runs(const Ledger& books, const std::function<void(const std::string&)>& damage) {
  TempDir repeated;
  TempDir plain;
  write_damaged(books, damage, repeated, plain);
  const LedgerFiles damaged = read_files(repeated.path());
  RunResult r = run_keldrune(repeated.path(), "", {"--yes", "--repeat"});
  // The first round has no round line, so two such lines mean three rounds.
  const int rounds = 1 + count_of(r.out, "\r\nkeldrune: round ");
  EXPECT_LE(rounds, 10);
  for (int k = 2; k <= rounds; ++k) {
    const std::string line = "\r\nkeldrune: round " + std::to_string(k) + "\r\n\r\n\r\nReconstructing Account Keys\r\n";
    EXPECT_EQ(count_of(r.out, line), 1) << "round " << k;
  }
  // Once, unless the run ended before the books were open.
  const int banners = count_of(r.out, "KESTRAVON DATA RECOVERY PROGRAM");
  EXPECT_EQ(banners, r.status == 0 ? 1 : banners > 0 ? 1 : 0);
  EXPECT_EQ(count_of(r.out, "Reconstructing Account Keys"), banners == 0 ? 0 : rounds);
  EXPECT_EQ(count_of(r.out, "Recovery complete"), r.status == 0 ? 1 : 0);
  EXPECT_EQ(r.out.find("a second run would find more"), std::string::npos);

  // The plain runs, one more than the rounds unless one ends early.
  std::string findings;
  RunResult last;
  LedgerFiles after_rounds;
  std::vector<bool> found_more, hinted;
  LedgerFiles before = read_files(plain.path());
  for (int k = 1; k <= rounds + 1; ++k) {
    RunResult p = run_keldrune(plain.path(), "", {"--yes"});
    LedgerFiles after = read_files(plain.path());
    // Entry k - 1 belongs to run k. An early end counts as finding more, even with no report and
    // no changed byte.
    found_more.push_back(p.status != 0 || !p.report.empty() || !same_but_the_flag(after, before));
    hinted.push_back(ends_with(p.out, second_run_hint_line));
    if (p.status != 0) {
      EXPECT_FALSE(hinted.back()) << "run " << k;
    }
    // The extra run only adds to `found_more` and `hinted`; `last`, `findings` and `after_rounds`
    // stop at the repeat's last round.
    if (k <= rounds) {
      // A completed run's own form feed ends its findings; a run that ends
      // early leaves its report as it stands.
      std::string report = p.report;
      if (p.status == 0 && ends_with(report, "\f")) report.pop_back();
      findings += report;
      last = p;
      after_rounds = after;
      if (k < rounds) {
        EXPECT_EQ(p.status, 0) << "run " << k << " ended early, but --repeat went on";
        EXPECT_TRUE(found_more.back()) << "run " << k << " found nothing more, but --repeat went on";
      }
    }
    if (p.status != 0) break;
    before = after;
  }
  // Ten rounds is the limit, so a tenth may still find something. Status 0 also means the loop got
  // through all rounds, so the entry exists.
  if (rounds < 10 && last.status == 0) {
    EXPECT_FALSE(found_more[static_cast<std::size_t>(rounds) - 1]);
  }
  // The last run has no follower to judge its hint by. For two rounds, three runs are made and the
  // hints of runs 1 and 2 are held against runs 2 and 3.
  for (std::size_t k = 0; k + 1 < found_more.size(); ++k)
    EXPECT_EQ(hinted[k], found_more[k + 1]) << "the hint on run " << k + 1;
  // Each completed run's form feed was taken off above, so "A\f" and "B\f" join as "AB\f".
  if (last.status == 0 && !findings.empty()) findings += '\f';

  EXPECT_EQ(r.status, last.status);
  EXPECT_EQ(in_any_dir(r.err, repeated), in_any_dir(last.err, plain));
  EXPECT_EQ(r.report, findings);
  const LedgerFiles left = read_files(repeated.path());
  EXPECT_TRUE(left == after_rounds);
  // The undo must go back past all rounds to the damaged books, not just past the last one.
  if (!(left == damaged)) {
    RunResult undo = run_keldrune(repeated.path(), "", {"--undo"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_TRUE(read_files(repeated.path()) == damaged);
  }
  return rounds;
}

}  // namespace keldrune::testing
