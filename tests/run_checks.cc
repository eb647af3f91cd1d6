#include "tests/run_checks.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/early_ends.h"
#include "tests/run_harness.h"

namespace keldrune::testing {
namespace {

namespace fs = std::filesystem;

const char* const ledger_names[] = {"kconfig.dat", "KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

}  // namespace

Snapshot snapshot(const std::string& dir) {
  Snapshot s;
  s.files = read_files(dir);
  for (const char* name : ledger_names) {
    struct stat st {};
    ::stat((dir + "/" + name).c_str(), &st);
    s.mtimes.push_back(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  }
  for (const auto& e : fs::directory_iterator(dir)) s.names.push_back(e.path().filename().string());
  std::sort(s.names.begin(), s.names.end());
  return s;
}

void expect_check_matches_repair(const Ledger& books, const std::function<void(const std::string&)>& damage,
                                 int& found, int& ended) {
  TempDir checked;
  TempDir repaired;
  books.write(checked.path());
  books.write(repaired.path());
  if (damage) {
    damage(checked.path());
    damage(repaired.path());
  }
  Snapshot before = snapshot(checked.path());
  RunResult check = run_keldrune(checked.path(), "", {"--check"});
  EXPECT_TRUE(snapshot(checked.path()) == before);

  LedgerFiles unrepaired = read_files(repaired.path());
  RunResult repair = run_keldrune(repaired.path(), "", {"--yes"});
  LedgerFiles after = read_files(repaired.path());
  std::string report = repair.report;
  if (repair.status == 0 && !report.empty() && report.back() == '\f') report.pop_back();
  EXPECT_TRUE(starts_with(check.out, report)) << check.out << "\n---\n" << report;
  EXPECT_EQ(check.out.find('\n', report.size() + (report.empty() ? 0 : 1)), check.out.size() - 1);
  if (repair.status != 0) {
    EXPECT_EQ(check.status, 8);
    // The same end, explained the same; only what it says of the books
    // differs, since a check writes nothing.
    auto in_any_dir = [](std::string text, const TempDir& dir) {
      const std::string path = fs::canonical(dir.path()).string();
      for (std::size_t at; (at = text.find(path)) != std::string::npos;) text.replace(at, path.size(), "DIR");
      return text;
    };
    std::string err = in_any_dir(repair.err, repaired);
    const std::string written_too = end_text(EndText::written_too);
    for (std::size_t at; (at = err.find(written_too)) != std::string::npos;) err.erase(at, written_too.size());
    for (EndText left : {EndText::books_written, EndText::books_not_written}) {
      const std::string line = end_text(left);
      if (std::size_t at = err.find(line); at != std::string::npos) err.replace(at, line.size(), end_text(EndText::check_wrote_nothing));
    }
    EXPECT_EQ(in_any_dir(check.err, checked), err);
    ++ended;
    return;
  }
  // The recovery flag alone does not count.
  after.control[58] = unrepaired.control.size() > 59 ? unrepaired.control[58] : 0;
  after.control[59] = unrepaired.control.size() > 59 ? unrepaired.control[59] : 0;
  bool changes = !(after == unrepaired) || !report.empty();
  EXPECT_EQ(check.status, changes ? 4 : 0) << check.out;
  EXPECT_EQ(check.err, "");
  found += changes ? 1 : 0;
}

}  // namespace keldrune::testing
