// The recovery run: open the books, show the banner, wait for the printer,
// run the repair and check passes in their fixed order, write the books back
// with the recovery flag cleared, and eject the printed page. Every early end
// comes back here as a RunEnd: what the run changed until then is written
// back before its message is shown. Beside the repair: a check that writes
// nothing, an undo of the last repair, and a lister.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ledger/books_lock.h"
#include "ledger/changes.h"
#include "ledger/open_files.h"
#include "ledger/undo_books.h"
#include "ledger/undo_file.h"
#include "lister/list_books.h"
#include "passes/repair.h"
#include "passes/run_passes.h"
#include "run/check_document.h"
#include "run/command_line.h"
#include "run/console.h"
#include "run/repair_log.h"
#include "run/run.h"
#include "support/run_end.h"

namespace keldrune {
namespace {

const char* const banner[] = {
    "KESTRAVON DATA RECOVERY PROGRAM",
    "Account, voucher and journal file repair",
    version_line,
    "Back up your ledger files before you go on",
    nullptr,
};

// Stands in for the printer device.
constexpr const char* report_file_name = "keldrune.prn";

// The books are in DIR: every name the run uses is relative to it.
void enter_books(const CommandLine& line, LockKind lock) {
  if (!line.dir.empty() && ::chdir(line.dir.c_str()) != 0) {
    std::string reason = std::strerror(errno);
    throw RunEnd(1, "\nCan't open " + line.dir + "\nkeldrune: " + line.dir + ": " + reason + "\n", true);
  }
  if (!lock_books(lock)) throw RunEnd(1, books_in_use);
}

// The report as the user names it: by the path given when DIR is elsewhere.
std::string report_path(const CommandLine& line) {
  if (line.dir.empty() || line.dir == ".") return report_file_name;
  return line.dir + (line.dir.back() == '/' ? "" : "/") + report_file_name;
}

// A failure to log is told, and changes nothing else: the books are written.
void log_run(const RepairLogEntry& entry) {
  std::string error;
  if (!append_repair_log(entry, error)) std::fprintf(stderr, "keldrune: warning: %s\n", error.c_str());
}

// The undo file first, then the books, control record last; a write that
// fails puts the books back as they were.
std::optional<std::string> safe_write_back(Store& store) {
  const std::string cannot = fatal_message("Couldn't write keldrune.undo");
  // Renaming an undo file into place over a ledger file would lose it.
  if (is_open_ledger_file(store, undo_file_name)) return cannot;
  std::optional<Stream> failed;
  std::string error;
  switch (write_back_with_undo(store, undo_file_name, failed, error)) {
    case WriteBackResult::done:
      if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
      return std::nullopt;
    case WriteBackResult::undo_not_written: return cannot;
    case WriteBackResult::failed_and_restored:
      return fatal_message(write_message(*failed)) + "The books are as they were before this run\n";
    case WriteBackResult::failed_not_restored:
      return fatal_message(write_message(*failed)) +
             "The books could not be put back yet: run keldrune again to finish rolling this run back\n";
  }
  return cannot;
}

// How far a repair got: whether it is in the books' directory with the lock
// held (so it may log), whether q ended it at the prompt, and how it closed.
struct RepairProgress {
  bool in_books = false;
  bool quit = false;
  bool rolled_back = false;  // an interrupted repair was undone first
  std::string closing;
  std::optional<BooksBytes> before;  // the books as the run loaded them
};

// The repair, as a person at the printer sees it.
RepairEnd repair_books(Run& run, const CommandLine& line, RepairProgress& progress) {
  Console& console = run.console;
  enter_books(line, LockKind::exclusive);
  progress.in_books = true;
  if (roll_back_interrupted_repair(1)) {
    progress.rolled_back = true;
    std::fputs("An interrupted repair was undone\n", stderr);
  }
  open_files(run.store);
  progress.before = loaded_bytes(run.store);
  console.clear_screen();
  print_banner(console, banner);
  if (!line.yes) {
    console.print("\nPress <Enter> when the printer is ready or <q> to Quit");
    if (to_lower(console.read_key()) == 'q') {
      // The shell's prompt starts on a line of its own; a pipe gets what it always got.
      if (console.terminal()) console.new_line();
      progress.quit = true;
      return {};
    }
  }
  // Opening the report truncates it: never over a file that holds the books.
  if (is_open_ledger_file(run.store, report_file_name) || !run.report.open(report_file_name))
    cant_open("The printer");

  RepairEnd end = repair(run, safe_write_back);
  if (end.status != 0) return end;
  if (run.report.printed == 1) run.report.form_feed();
  if (!run.report.sync()) fatal_error("Couldn't write the report");
  progress.closing = run.report.printed == 1 ? "Recovery complete: the report is in " + report_path(line)
                                             : "Recovery complete: nothing to report";
  console.put_line(("\n\n" + progress.closing).c_str());
  return {};
}

// The entry of a repair that got into the books: what the files hold now
// against what the run loaded, and what the report says.
RepairLogEntry repair_log_entry(const Run& run, const RepairEnd& end, const RepairProgress& progress) {
  RepairLogEntry entry;
  entry.mode = "repair";
  entry.status = end.status;
  entry.message = end.status == 0 ? progress.closing : end.message;
  // The counts are of this run's repair, from the books as the rollback left them.
  if (progress.rolled_back) entry.message = "An interrupted repair was undone\n" + entry.message;
  // A run that never loaded the books wrote none of them.
  if (!progress.before)
    entry.changes = Changes{};
  else if (std::optional<BooksBytes> now = books_on_disk())
    entry.changes = changes_between(*progress.before, *now);
  if (run.report.stream() != nullptr) {
    std::fflush(run.report.stream());
    std::FILE* report = std::fopen(report_file_name, "r");
    if (report != nullptr) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, report)) > 0;) entry.report.append(buffer, n);
      std::fclose(report);
    }
  }
  return entry;
}

int repair_books(const CommandLine& line) {
  Console console = Console::on_standard_output();
  Run run(console);
  RepairEnd end;
  RepairProgress progress;
  try {
    end = repair_books(run, line, progress);
  } catch (const RunEnd& e) {
    // Before the passes, or after the books are written back: nothing of
    // the books to write.
    end = {e.status(), e.message(), e.beep()};
  }
  std::fputs(end.message.c_str(), stderr);
  if (end.beep) console.beep();
  // After the books are written and the run has said how it ended; the lock
  // is still held.
  if (progress.in_books && !progress.quit) log_run(repair_log_entry(run, end, progress));
  return end.status;
}

// Every pass on the books in memory; the report on standard output, then what
// the repair would change. Nothing is written: the files are open for reading
// only, and neither the report nor an undo file is made.
int check_books(const CommandLine& line) {
  std::FILE* nowhere = std::fopen("/dev/null", "w");
  Console console(nowhere, false, stderr);
  Run run(console);
  // With --json the report is kept for the document.
  char* report_buffer = nullptr;
  std::size_t report_size = 0;
  std::FILE* report = line.json ? open_memstream(&report_buffer, &report_size) : stdout;
  if (report == nullptr) report = std::fopen("/dev/null", "w");
  run.report.attach(report);
  bool loaded = false;
  int status = status_not_done;
  std::string message;
  try {
    enter_books(line, LockKind::exclusive);
    refuse_interrupted_repair(status_not_done);
    open_files(run.store, OpenMode::read_only);
    // The repair would stop at the printer.
    if (is_open_ledger_file(run.store, report_file_name) || !Report::could_open(report_file_name))
      cant_open("The printer");
    loaded = true;
    run_passes(run);
    status = run.report.printed == 1 || count_changes(run.store).anything_but_the_flag() ? status_found : 0;
  } catch (const RunEnd& end) {
    message = end.message();
  }
  if (line.json) {
    std::fclose(report);
    std::string text(report_buffer != nullptr ? report_buffer : "", report_size);
    std::free(report_buffer);
    Changes changes = count_changes(run.store);
    std::string document = check_document(status, loaded ? &changes : nullptr, text, message, line.codepage).dump(2);
    std::printf("%s\n", document.c_str());
  } else if (loaded) {
    std::printf("%s%s\n", run.report.printed == 1 ? "\n" : "", describe(count_changes(run.store)).c_str());
  }
  std::fflush(stdout);
  std::fputs(message.c_str(), stderr);
  return status;
}

int undo(const CommandLine& line) {
  bool in_books = false;
  std::optional<BooksBytes> before;
  RepairLogEntry entry;
  entry.mode = "undo";
  int status = 0;
  try {
    enter_books(line, LockKind::exclusive);
    in_books = true;
    before = books_on_disk();
    entry.message = undo_last_repair(status_not_done);
    std::fputs(entry.message.c_str(), stdout);
  } catch (const RunEnd& end) {
    std::fputs(end.message().c_str(), stderr);
    entry.message = end.message();
    status = status_not_done;
  }
  if (in_books) {
    entry.status = status;
    std::optional<BooksBytes> after = books_on_disk();
    if (before && after) entry.changes = changes_between(*before, *after);
    log_run(entry);
  }
  return status;
}

// A listing of books in the middle of a repair shows them half-repaired.
void warn_of_pending_repair() {
  try {
    if (interrupted_repair_pending(status_not_done))
      std::fputs("keldrune: warning: a repair of these books was interrupted and is not rolled back yet: "
                 "run keldrune to roll it back\n",
                 stderr);
  } catch (const RunEnd& end) {
    std::string text = end.message();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      if (nl > at) std::fprintf(stderr, "keldrune: warning: %s\n", text.substr(at, nl - at).c_str());
      at = nl + 1;
    }
  }
}

int list(const CommandLine& line) {
  Store store;
  try {
    enter_books(line, LockKind::shared);
    open_files(store, OpenMode::listing);
    for (const std::string& warning : listing_warnings(store)) std::fprintf(stderr, "keldrune: %s\n", warning.c_str());
    warn_of_pending_repair();
    std::string error;
    int status = list_books(store, line.list, stdout, error);
    if (status != 0) std::fprintf(stderr, "keldrune: %s\n", error.c_str());
    if (std::fflush(stdout) != 0) {
      std::fputs("keldrune: Couldn't write the listing\n", stderr);
      return status_not_done;
    }
    return status;
  } catch (const RunEnd& end) {
    std::fputs(end.message().c_str(), stderr);
    return status_not_done;
  }
}

}  // namespace
}  // namespace keldrune

int main(int argc, char** argv) {
  using namespace keldrune;
  // A file size limit must fail the write, not kill the run half-way.
  std::signal(SIGXFSZ, SIG_IGN);
  CommandLine line;
  std::string error;
  if (!parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), line, error)) {
    // The problem, then the synopsis: the first three lines of the help.
    std::string synopsis(usage_text);
    synopsis.resize(synopsis.find("\n\n") + 1);
    std::fprintf(stderr, "keldrune: %s\n%sTry 'keldrune --help' for more.\n", error.c_str(), synopsis.c_str());
    return status_usage;
  }
  switch (line.mode) {
    case Mode::help: std::fputs(usage_text, stdout); return 0;
    case Mode::version: std::printf("%s\n", version_line); return 0;
    case Mode::list: return list(line);
    case Mode::check: return check_books(line);
    case Mode::undo: return undo(line);
    case Mode::repair: return repair_books(line);
  }
  return status_usage;
}
