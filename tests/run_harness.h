// Runs the built program as a person would, in a directory of its own, with
// the given keys on standard input, and captures what it printed.
#pragma once

#include <string>
#include <vector>

namespace keldrune::testing {

using CsvRow = std::vector<std::string>;
// The records of RFC 4180 text with CRLF line ends, the header row included.
std::vector<CsvRow> parse_csv(const std::string& text);

// Clears the complete mark of the undo file in `dir`, as if the repair that
// wrote it had died before its end.
void mark_undo_interrupted(const std::string& dir);

// The blocks of the repair log in `dir`, each split into its lines; none
// when there is no log.
std::vector<std::vector<std::string>> log_blocks(const std::string& dir);


// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;     // exit status; -1 when the process did not exit normally
  std::string out;     // standard output: the screen
  std::string err;     // standard error
  std::string report;  // keldrune.prn, or empty when the run wrote none
  bool report_exists = false;
};

// Runs the program in `dir` with `keys` on standard input (a file, so no
// terminal), TERM unset and `args` on its command line. The run is killed
// after 60 seconds.
// `wrapper`, when given, is a command the program runs under (strace, say).
RunResult run_keldrune(const std::string& dir, const std::string& keys = "\n", const std::vector<std::string>& args = {},
                       const std::vector<std::string>& wrapper = {});

// The program under test.
const char* program_path();

// What a complete run shows on the screen around the passes.
std::string banner_screen();

}  // namespace keldrune::testing
