/*
 * Runs the built program in a child process and turns what it leaves behind into values that tests
 * can compare. Input and captured output pass through files in a scratch directory of their own,
 * so they add no names to the directory being tested. The remaining helpers work on text or on a
 * directory's files: they split CSV and log text, build the expected screen, or alter one byte of
 * an undo file.
 */
#include "tests/run_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "ledger/undo_file.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {
namespace {

// A file that cannot be opened reads as an empty string, so a child that stopped before creating
// its output files gives empty captures.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "keldrune-XXXXXX").string();
  // mkdtemp replaces the X's inside the buffer itself, so the pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ec);
}

const char* program_path() { return KELDRUNE_PROGRAM; }

RunResult run_keldrune(const std::string& dir, const std::string& keys, const std::vector<std::string>& args,
                       const std::vector<std::string>& wrapper) {
  TempDir scratch;
  std::string in_path = scratch / "stdin", out_path = scratch / "stdout", err_path = scratch / "stderr";
  {
    std::ofstream in(in_path, std::ios::binary);
    in << keys;
  }
  // These pointers borrow from the wrapper and args strings, which outlive the exec; the list must
  // end in a null pointer.
  std::vector<char*> argv;
  for (const std::string& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(const_cast<char*>(program_path()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and stdio buffers the child inherited from the test process.
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::unsetenv("TERM");
    ::alarm(60);
    // A wrapper is looked up on PATH, while the program itself is started by its exact path.
    if (wrapper.empty())
      ::execv(program_path(), argv.data());
    else
      ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  pid_t waited;
  do waited = ::waitpid(pid, &wstatus, 0);
  while (waited < 0 && errno == EINTR);
  RunResult r;
  // Death by a signal, the alarm's included, gives -1; a failed setup or exec gives 127.
  r.status = waited == pid && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  std::string report_path = dir + "/keldrune.prn";
  // A report that is no regular file (a FIFO) is never read: it would wait.
  r.report_exists = std::filesystem::is_regular_file(report_path);
  if (r.report_exists) r.report = slurp(report_path);
  return r;
}

std::string banner_screen() {
  auto row = [](int margin, const std::string& text) { return std::string(static_cast<std::size_t>(margin), ' ') + text + "\r\n"; };
  std::string stars(42, '*');
  return row(19, stars) + row(24, "KESTRAVON DATA RECOVERY PROGRAM") +
         row(20, "Account, voucher and journal file repair") + row(30, "Version 2.5  4/12/90") +
         row(19, "Back up your ledger files before you go on") + row(19, stars) + "\r\n" +
         "\nPress <Enter> when the printer is ready or <q> to Quit";
}

// One pass with a single quoted state: a,"b""c" followed by CRLF gives one row with the cells a
// and b"c. Commas and line ends inside quotes are plain text.
std::vector<CsvRow> parse_csv(const std::string& text) {
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(std::move(cell));
      cell.clear();
      rows.push_back(std::move(row));
      row.clear();
      ++i;
    } else {
      cell += c;
    }
  }
  // An unfinished last row is left out of the result and fails the test.
  EXPECT_TRUE(row.empty() && cell.empty() && !quoted) << "CSV does not end with CRLF";
  return rows;
}

void mark_undo_interrupted(const std::string& dir) {
  std::vector<std::uint8_t> undo = read_file(dir + "/keldrune.undo");
  // Guards the write below: a file too short to hold the mark fails the test and stays unchanged.
  ASSERT_GT(undo.size(), undo_mark_offset);
  undo[undo_mark_offset] = undo_incomplete_mark;
  write_file(dir + "/keldrune.undo", undo);
}

std::vector<std::vector<std::string>> log_blocks(const std::string& dir) {
  const std::string path = dir + "/keldrune.log";
  const std::vector<std::uint8_t> bytes = std::filesystem::exists(path) ? read_file(path) : std::vector<std::uint8_t>{};
  const std::string text(bytes.begin(), bytes.end());
  // Starts with one open block, and an empty line opens the next: "a\nb\n\nc\n" gives {a, b} and
  // {c}.
  std::vector<std::vector<std::string>> blocks(1);
  for (std::size_t at = 0; at < text.size();) {
    // With no newline left, nl - at is still large enough for substr to stop at the end of the
    // text.
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty())
      blocks.emplace_back();
    else
      blocks.back().push_back(line);
  }
  // Drops the block left open by an empty log or a closing blank line.
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

}  // namespace keldrune::testing
