// Finding the ledger files that the configuration names in DOS form, on a
// file system whose names are case sensitive.
#include "ledger/dos_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace keldrune {
namespace {

namespace fs = std::filesystem;

enum class Kind { file, dir, fifo };
struct Entry {
  const char* path;
  Kind kind;
};

// A scratch directory under /tmp that the test works in; the old working
// directory comes back at the end.
class Scratch {
 public:
  // mkdtemp writes the chosen name into its argument, so the pattern must be a writable array. The
  // old directory is saved before the change, as relative names in the tests are looked up in the
  // new one.
  Scratch() {
    char pattern[] = "/tmp/kdpathXXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
    old_ = fs::current_path();
    fs::current_path(path_);
  }
  // Steps out of the tree before removing it. The error_code form keeps a failed removal from
  // throwing out of the destructor.
  ~Scratch() {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  // Parent directories are made as needed, so "books/x" alone also creates "books". A failed
  // ASSERT_EQ returns from this method only; the test that called it runs on.
  void make(const std::vector<Entry>& entries) const {
    for (const Entry& e : entries) {
      fs::path p = fs::path(path_) / e.path;
      fs::create_directories(p.parent_path());
      switch (e.kind) {
        case Kind::file: std::ofstream(p) << e.path; break;
        case Kind::dir: fs::create_directories(p); break;
        case Kind::fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
      }
    }
  }

 private:
  std::string path_;
  fs::path old_;
};

// Which file a resolved path names, told by inode so that "./a" and "a" agree.
::testing::AssertionResult names(const std::optional<std::string>& got, const std::string& expected) {
  if (!got) return ::testing::AssertionFailure() << "nothing resolved, expected " << expected;
  struct stat a {}, b {};
  if (::lstat(got->c_str(), &a) != 0) return ::testing::AssertionFailure() << *got << " does not exist";
  if (::lstat(expected.c_str(), &b) != 0) return ::testing::AssertionFailure() << expected << " does not exist";
  if (a.st_ino != b.st_ino || a.st_dev != b.st_dev)
    return ::testing::AssertionFailure() << "resolved " << *got << ", expected " << expected;
  return ::testing::AssertionSuccess();
}

TEST(FindName, ExactFirstElseFirstFoldedMatchInByteOrder) {
  Scratch s;
  // Four names that differ only in case can stand side by side only where the file system tells
  // case apart.
  s.make({{"kctrl.dat", Kind::file}, {"Kctrl.dat", Kind::file}, {"KCTRL.DAT", Kind::file}, {"kCtrl.dat", Kind::file}});
  EXPECT_EQ(find_name(s.path(), "Kctrl.dat"), "Kctrl.dat");
  EXPECT_EQ(find_name(s.path(), "kctrl.dat"), "kctrl.dat");
  // No exact match: "KCTRL.DAT" sorts before the others ('C' < 'c', 'K' < 'k').
  EXPECT_EQ(find_name(s.path(), "KCtrl.Dat"), "KCTRL.DAT");
  // Folding does not make a prefix match: the lengths must agree. A directory that cannot be
  // listed gives the same empty answer as a name that is not there.
  EXPECT_EQ(find_name(s.path(), "kctrl.da"), std::nullopt);
  EXPECT_EQ(find_name(s.path() + "/missing", "kctrl.dat"), std::nullopt);
}

TEST(FindName, ManyNamesFromOneListingEachAsAlone) {
  Scratch s;
  s.make({{"kctrl.dat", Kind::file}, {"Kctrl.dat", Kind::file}, {"KCTRL.DAT", Kind::file}, {"x.DAT", Kind::file},
          {"keldrune.PRN", Kind::file}, {"KELDRUNE.prn", Kind::file}});
  // "X.dat" and "x.DAT" both end at the same file, one folded and one exact, so a candidate is not
  // used up by its first match. The empty name stays without a result and does not shift the
  // others.
  const std::string_view wanted[] = {"Kctrl.dat", "KCtrl.Dat", "X.dat", "", "missing", "keldrune.prn", "x.DAT"};
  const std::optional<std::string> expected[] = {"Kctrl.dat", "KCTRL.DAT", "x.DAT", std::nullopt, std::nullopt,
                                                 "KELDRUNE.prn", "x.DAT"};
  std::vector<std::optional<std::string>> found = find_names(s.path(), wanted);
  // Must stop the test on a mismatch, since the loop below indexes wanted and expected by the size
  // of found.
  ASSERT_EQ(found.size(), std::size(wanted));
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i], expected[i]) << wanted[i];
    // The single lookup is held to the same table, so the two functions cannot drift apart.
    EXPECT_EQ(find_name(s.path(), wanted[i]), expected[i]) << wanted[i];
  }
  // A missing directory still gives one empty result for each name, not an empty vector; callers
  // may index it by name.
  EXPECT_EQ(find_names(s.path() + "/missing", wanted), std::vector<std::optional<std::string>>(std::size(wanted)));
}

TEST(FindName, FoldsAsciiLettersOnly) {
  Scratch s;
  // '[' and '{', '@' and '`' differ by 32 like letters do; so do Latin-1's
  // upper- and lower-case A with diaeresis.
  s.make({{"A[", Kind::file}, {"@x", Kind::file}, {"\xC4.DAT", Kind::file}});
  EXPECT_EQ(find_name(s.path(), "a["), "A[");
  // '[' is 0x5B and '{' is 0x7B, 32 apart, but only 'A' to 'Z' are shifted, so they stay
  // different.
  EXPECT_EQ(find_name(s.path(), "a{"), std::nullopt);
  EXPECT_EQ(find_name(s.path(), "`X"), std::nullopt);
  EXPECT_EQ(find_name(s.path(), "\xE4.dat"), std::nullopt);
  // The 0xC4 byte is equal on both sides and only ".dat" needs folding.
  EXPECT_EQ(find_name(s.path(), "\xC4.dat"), "\xC4.DAT");
}

TEST(ResolveLedgerPath, RelativePaths) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* stored;
    const char* expected;  // nullptr: nothing
  };
  // The order of the steps shows in the results. For "c:BOOKS\SUB\KCTRL.DAT" the drive goes and
  // the walk passes ./Books and ./Books/Sub to ./Books/Sub/KCtrl.dat. For "Books\KCTRL.DAT" beside
  // "BOOKS" and "books", neither is exact and "BOOKS" sorts first; the file is not in it, "books"
  // is not tried, and the current directory has no such file either, so nothing is found.
  const Case cases[] = {
      {"as stored", {{"KCTRL.DAT", Kind::file}, {"kctrl.dat", Kind::file}}, "kctrl.dat", "kctrl.dat"},
      {"as stored, a Linux path", {{"books/kctrl.dat", Kind::file}}, "books/kctrl.dat", "books/kctrl.dat"},
      {"folded name", {{"kctrl.dat", Kind::file}}, "KCTRL.DAT", "kctrl.dat"},
      {"backslashes", {{"books/kctrl.dat", Kind::file}, {"KCTRL.DAT", Kind::file}}, "BOOKS\\KCTRL.DAT",
       "books/kctrl.dat"},
      {"drive on a relative path", {{"Books/Sub/KCtrl.dat", Kind::file}}, "c:BOOKS\\SUB\\KCTRL.DAT",
       "Books/Sub/KCtrl.dat"},
      {"first folded directory, no second try",
       {{"BOOKS/other.dat", Kind::file}, {"books/kctrl.dat", Kind::file}},
       "Books\\KCTRL.DAT",
       nullptr},
      {"exact component preferred", {{"BOOKS/x", Kind::file}, {"Books/kctrl.dat", Kind::file}}, "Books\\KCTRL.DAT",
       "Books/kctrl.dat"},
      {"last component in the current directory", {{"Kctrl.Dat", Kind::file}}, "D:\\LEDGER\\KCTRL.DAT", "Kctrl.Dat"},
      {"last component after a partial walk", {{"books/x", Kind::file}, {"kctrl.dat", Kind::file}},
       "BOOKS\\KCTRL.DAT", "kctrl.dat"},
      {"a file where a directory is needed", {{"BOOKS", Kind::file}, {"kctrl.dat", Kind::file}}, "BOOKS\\KCTRL.DAT",
       "kctrl.dat"},
      {"as stored stops at a directory", {{"kctrl.dat", Kind::dir}, {"KCTRL.DAT", Kind::file}}, "kctrl.dat",
       "kctrl.dat"},
      {"mapping stops at a directory", {{"books/kctrl.dat", Kind::dir}, {"kctrl.dat", Kind::file}},
       "BOOKS\\KCTRL.DAT", "books/kctrl.dat"},
      {"mapping stops at a FIFO", {{"books/KCTRL.DAT", Kind::fifo}, {"kctrl.dat", Kind::file}},
       "books\\kctrl.dat", "books/KCTRL.DAT"},
      {"nothing anywhere", {{"books/other.dat", Kind::file}}, "BOOKS\\KCTRL.DAT", nullptr},
      {"empty entry", {{"kctrl.dat", Kind::file}}, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case keeps one case's files from answering the next, and makes it
    // the current directory that relative paths start from.
    Scratch s;
    s.make(c.entries);
    std::optional<std::string> got = resolve_ledger_path(c.stored);
    // The expected path is relative too, so the comparison must run while the Scratch of this case
    // is alive.
    if (c.expected == nullptr)
      EXPECT_EQ(got, std::nullopt);
    else
      EXPECT_TRUE(names(got, c.expected));
  }
}

TEST(ResolveLedgerPath, PathsFromTheRoot) {
  Scratch s;
  // The scratch directory's own name, upper-cased: /tmp/kdpathAbC123 is
  // reached as \TMP\KDPATHABC123 only by matching each component folded.
  std::string upper = fs::path(s.path()).filename().string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // kvouch.dat lies beside books, not in it, so a walk through BOOKS misses it and only the last
  // step can find it.
  s.make({{"books/Kctrl.dat", Kind::file}, {"kvouch.dat", Kind::file}, {"KACCTS.DAT", Kind::dir}});

  // The drive letter changes nothing here: the backslash after it is what makes the walk start at
  // the root.
  EXPECT_TRUE(names(resolve_ledger_path("C:\\TMP\\" + upper + "\\BOOKS\\KCTRL.DAT"), s.path() + "/books/Kctrl.dat"));
  EXPECT_TRUE(names(resolve_ledger_path("\\TMP\\" + upper + "\\BOOKS\\KCTRL.DAT"), s.path() + "/books/Kctrl.dat"));
  // Not there from the root: the last component in the current directory.
  EXPECT_TRUE(names(resolve_ledger_path("C:\\TMP\\" + upper + "\\BOOKS\\KVOUCH.DAT"), s.path() + "/kvouch.dat"));
  // The walk fails at its first component, and the rest of the path is then ignored except for the
  // file name.
  EXPECT_TRUE(names(resolve_ledger_path("\\NO_SUCH_DIR\\KVOUCH.DAT"), s.path() + "/kvouch.dat"));
  // A directory found from the root ends the search there.
  EXPECT_TRUE(names(resolve_ledger_path("C:\\TMP\\" + upper + "\\kaccts.dat"), s.path() + "/KACCTS.DAT"));
  // Neither books nor the current directory has this name, so both the walk and the last step come
  // up empty.
  EXPECT_EQ(resolve_ledger_path("C:\\TMP\\" + upper + "\\BOOKS\\KTRANS.DAT"), std::nullopt);
}

}  // namespace
}  // namespace keldrune
