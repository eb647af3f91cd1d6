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
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ledger/books_lock.h"
#include "ledger/changes.h"
#include "ledger/disk.h"
#include "ledger/open_files.h"
#include "ledger/undo_books.h"
#include "ledger/undo_file.h"
#include "lister/diff_books.h"
#include "lister/list_books.h"
#include "lister/set_field.h"
#include "passes/repair.h"
#include "passes/rounds.h"
#include "run/check_document.h"
#include "run/command_line.h"
#include "run/console.h"
#include "run/repair_log.h"
#include "run/run.h"
#include "support/messages.h"
#include "support/page_memory.h"
#include "support/run_end.h"
#include "support/text.h"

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
  if (!line.dir.empty() && ::chdir(line.dir.c_str()) != 0)
    cant_open(line.dir.c_str(), message_text(Message::no_books_dir, {text_form(line.dir), std::strerror(errno)}),
              message_text(Message::name_books_dir));
  if (!lock_books(lock)) throw RunEnd(1, message_text(Message::books_in_use));
  refuse_own_files_as_ledger_files();
}

// The report as the user names it: by the path given when DIR is elsewhere.
std::string report_path(const CommandLine& line) {
  if (line.dir.empty() || line.dir == ".") return report_file_name;
  return line.dir + (line.dir.back() == '/' ? "" : "/") + report_file_name;
}

// A failure to log is told, and changes nothing else: the books are written.
void log_run(const RepairLogEntry& entry) {
  std::string error;
  if (!append_repair_log(entry, error)) std::fprintf(stderr, "%s\n", message_text(Message::warning, {error}).c_str());
}

const std::string books_changed = message_text(Message::books_changed);

// The undo file first, then the books, control record last, then the report
// (its bytes go to the device with the books', its sync comes after theirs);
// a write that fails puts the books back as they were. Only then is the undo
// file marked complete, so a run cut short anywhere leaves the books as they
// were, to be repaired and reported again.
// `written`, when given, is set to what the repair changed once every file of
// it is written and synced: the store's changes, counted before the write-back
// (after it the store holds what the disk does).
std::optional<std::string> safe_write_back(Store& store, Report& report, bool finished,
                                           std::optional<Changes>* written = nullptr,
                                           const std::function<void()>& meanwhile = nullptr) {
  bool reported = false;
  bool fed = false;
  const LastWrite write_report{[&] {
                                 reported = true;
                                 fed = finished && report.printed == 1;
                                 if (fed) report.form_feed();
                                 return report.write_bytes();
                               },
                               [&] { return report.write_sync(); }};
  // Books that could not be made durable after the report was written: the
  // report is rewritten as a failed write-back leaves it, without the form
  // feed of a finished repair.
  bool rewrite = false;
  std::optional<std::string> failure = [&]() -> std::optional<std::string> {
    const std::string cannot = fatal_message(Message::write_undo);
    // Renaming an undo file into place over a ledger file would lose it.
    if (is_open_ledger_file(store, undo_file_name)) return cannot;
    if (!names_lead_to_open_files(store)) return books_changed;
    std::optional<Stream> failed;
    std::string error;
    const Changes changes = written != nullptr ? count_changes(store) : Changes{};
    WriteBackResult result = write_back_with_undo(store, undo_file_name, failed, error, write_report, meanwhile);
    rewrite = reported && failed.has_value();
    const std::string what = fatal_message(failed ? write_message(*failed) : Message::write_report);
    switch (result) {
      case WriteBackResult::done:
        if (!error.empty()) std::fprintf(stderr, "%s\n", text_form(error).c_str());
        if (written != nullptr) *written = changes;
        return std::nullopt;
      case WriteBackResult::undo_not_written: return cannot;
      case WriteBackResult::books_changed: return books_changed;
      case WriteBackResult::failed_and_restored: return what + message_text(Message::restored);
      case WriteBackResult::failed_not_restored: return what + message_text(Message::not_restored);
    }
    return cannot;
  }();
  // Not written with the books: the findings so far are kept all the same.
  if (rewrite && fed) report.take_back_form_feed();
  if (!reported || rewrite) report.write_out();
  return failure;
}

// `why` is the report's own reason for refusing the file, when it gave one.
[[noreturn]] void printer_cant_open(const Run& run, const std::string& why) {
  int error = errno;
  FileInfo st;
  std::string reason = std::strerror(error);
  if (!why.empty())
    reason = why;
  else if (is_open_ledger_file(run.store, report_file_name))
    reason = message_text(Message::printer_is_ledger_file);
  else if (disk().stat(report_file_name, st) && !st.regular)
    reason = message_text(Message::not_regular);
  cant_open(message_text(Message::the_printer).c_str(),
            message_text(Message::printer_cant_open, {text_form(disk().working_directory().value_or(".")), reason}),
            message_text(why.empty() ? Message::free_the_printer : Message::remove_report_link));
}

// How the run left the books when it ended early.
BooksLeft books_left(const Store& store, bool write_failed) {
  if (write_failed) return BooksLeft::write_failed;
  return store.wrote_back() ? BooksLeft::written : BooksLeft::not_written;
}

// How far a repair got: whether it is in the books' directory with the lock
// held (so it may log), whether q ended it at the prompt, and how it closed.
struct RepairProgress {
  bool in_books = false;
  bool quit = false;
  bool rolled_back = false;  // an interrupted repair was undone first
  std::string closing;
  bool loaded = false;  // the books are in the store
  // What the repair changed, once all of it is written and synced.
  std::optional<Changes> written;
  // The log's findings, made while the device takes the books.
  std::optional<LogFindings> findings;
};

// The repair, as a person at the printer sees it.
RunEnd repair_books(Run& run, const CommandLine& line, RepairProgress& progress) {
  Console& console = run.console;
  enter_books(line, LockKind::exclusive);
  progress.in_books = true;
  if (roll_back_interrupted_repair(1)) {
    progress.rolled_back = true;
    std::fputs(message_text(Message::interrupted_undone).c_str(), stderr);
  }
  open_files(run.store);
  progress.loaded = true;
  console.clear_screen();
  print_banner(console, banner);
  if (!line.yes) {
    console.print("%s", message_text(Message::printer_prompt).c_str());
    if (to_lower(console.read_key()) == 'q') {
      // The shell's prompt starts on a line of its own; a pipe gets what it always got.
      if (console.terminal()) console.new_line();
      progress.quit = true;
      return RunEnd(0, "");
    }
  }
  RepairSteps steps;
  // Opening the report empties it: never over a file that holds the books.
  steps.open_report = [](Run& r) {
    std::string why;
    if (is_open_ledger_file(r.store, report_file_name) || !r.report.open(report_file_name, why))
      printer_cant_open(r, why);
  };
  steps.write_back = [&run, &progress](Store& store, bool finished, const std::function<void()>& meanwhile) {
    // By then the report holds all it will: the log's findings are made too,
    // or, where memory runs out, made by the log itself as before.
    auto also = [&] {
      if (meanwhile) meanwhile();
      try {
        progress.findings = log_findings(run.report.held());
      } catch (const std::bad_alloc&) {
        progress.findings.reset();
      }
    };
    return safe_write_back(store, run.report, finished, &progress.written, also);
  };
  steps.rounds = line.repeat ? most_rounds : 1;
  steps.report_name = report_path(line);
  RunEnd end = repair(run, steps);
  if (end.status() == 0) progress.closing = closing_line(run, steps.report_name);
  return end;
}

// The entry of a repair that got into the books: what the files hold now
// against what the run loaded, and what the run said.
RepairLogEntry repair_log_entry(const Run& run, int status, const std::string& message, RepairProgress& progress) {
  RepairLogEntry entry;
  entry.mode = "repair";
  entry.status = status;
  entry.message = status == 0 ? progress.closing : message;
  // The counts are of this run's repair, from the books as the rollback left them.
  if (progress.rolled_back) entry.message = message_text(Message::interrupted_undone) + entry.message;
  // A run that never loaded the books wrote none of them. Books written and
  // synced hold what the store wrote; after a write-back that failed, only a
  // read says what the files hold.
  if (progress.written)
    entry.changes = *progress.written;
  else
    entry.changes = progress.loaded ? changes_on_disk(run.store) : Changes{};
  entry.rounds = run.rounds;
  entry.report = run.report.held();
  entry.findings = std::move(progress.findings);
  return entry;
}

int repair_books(const CommandLine& line) {
  Console console = Console::on_standard_output();
  Run run(console);
  RepairProgress progress;
  // An end before the repair (the books, the lock) is thrown; the repair's
  // own comes back as its value.
  RunEnd end = [&] {
    try {
      return repair_books(run, line, progress);
    } catch (const RunEnd& e) {
      return e;
    }
  }();
  // The explanation is part of the message, on the screen and in the log.
  const std::string message =
      end.message() + end_explanation(end.cause(), end.next(), books_left(run.store, end.write_failed()));
  std::fputs(message.c_str(), stderr);
  if (end.beep()) console.beep();
  // After the books are written and the run has said how it ended; the lock
  // is still held.
  if (progress.in_books && !progress.quit) log_run(repair_log_entry(run, end.status(), message, progress));
  return end.status();
}

// --check --diff: after a blank line, every field the repair would change,
// the books as loaded against what the write-back would leave.
void write_check_diff(const Store& store, DiffForm form) {
  std::putchar('\n');
  write_diff(diff_books(loaded_books(store), final_books(store)), form, stdout);
}

// --list changes: every field the last repair changed.
int list_changes(const CommandLine& line) {
  enter_books(line, LockKind::shared);
  LastRepair last = last_repair_changes(status_not_done);
  BookImages before, now;
  for (std::size_t k = 0; k < 4; ++k) {
    before.files[k] = last.before[k];
    now.files[k] = last.now[k];
  }
  if (last.interrupted) std::fprintf(stderr, "%s\n", message_text(Message::interrupted_changes_so_far).c_str());
  write_diff(diff_books(before, now), line.list.json ? DiffForm::json : line.list.csv ? DiffForm::csv : DiffForm::text,
             stdout);
  return 0;
}

// Every pass on the books in memory; the report on standard output, then what
// the repair would change. Nothing is written: the files are open for reading
// only, and neither the report nor an undo file is made.
int check_books(const CommandLine& line) {
  // Nobody sees the check's screen: only its findings, on standard error.
  Console console = Console::without_screen(stderr);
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
  std::string end_message;  // the package's own, without the lines that explain it
  std::string no_report;
  // What the repair would change, counted once when it finished.
  std::optional<Changes> counted;
  RunEnd end(0, "");
  try {
    enter_books(line, LockKind::exclusive);
    refuse_interrupted_repair(status_not_done);
    open_files(run.store, OpenMode::read_only);
    // The repair would stop at the printer; the check needs none.
    if (is_open_ledger_file(run.store, report_file_name))
      no_report = message_text(Message::printer_is_ledger_file);
    else
      Report::could_open(report_file_name, no_report);
    loaded = true;
    RepairSteps steps;
    // In the write-back's place: whether the repair would change anything.
    steps.write_back = [&run, &status, &counted](Store& store, bool finished,
                                                 const std::function<void()>&) -> std::optional<std::string> {
      if (finished) {
        counted = count_changes(store);
        status = run.report.printed == 1 || counted->anything_but_the_flag() ? status_found : 0;
      }
      return std::nullopt;
    };
    steps.rounds = line.repeat ? most_rounds : 1;
    end = repair(run, steps);
  } catch (const RunEnd& e) {
    end = e;
  }
  if (end.status() != 0) {
    end_message = end.message();
    message = end.message() + end_explanation(end.cause(), end.next(), BooksLeft::checked);
  }
  if (line.json) {
    std::fclose(report);
    std::string text(report_buffer != nullptr ? report_buffer : "", report_size);
    std::free(report_buffer);
    Changes changes = counted ? *counted : count_changes(run.store);
    nlohmann::ordered_json document = check_document(status, loaded ? &changes : nullptr, text, end_message, line.codepage);
    document["report_file"] = no_report.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(no_report);
    if (line.diff) document["diff"] = loaded ? diff_json(diff_books(loaded_books(run.store), final_books(run.store)))
                                           : nlohmann::json::array();
    std::printf("%s\n", document.dump(2).c_str());
  } else if (loaded) {
    std::printf("%s%s\n", run.report.printed == 1 ? "\n" : "", describe(counted ? *counted : count_changes(run.store)).c_str());
    if (!no_report.empty())
      std::printf("%s\n", message_text(Message::check_no_report, {report_file_name, no_report}).c_str());
    if (line.diff) write_check_diff(run.store, line.list.csv ? DiffForm::csv : DiffForm::text);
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
    std::fputs(end_explanation(end.cause(), end.next(), BooksLeft::not_written).c_str(), stderr);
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
      std::fprintf(stderr, "%s\n", message_text(Message::pending_repair).c_str());
  } catch (const RunEnd& end) {
    std::string text = end.message();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      if (nl > at) std::fprintf(stderr, "%s\n", message_text(Message::warning, {text.substr(at, nl - at)}).c_str());
      at = nl + 1;
    }
  }
}

int list(const CommandLine& line) {
  Store store;
  try {
    if (line.list.what == ListWhat::changes) {
      int status = list_changes(line);
      if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s\n", message_text(Message::listing_unwritten).c_str());
        return status_not_done;
      }
      return status;
    }
    enter_books(line, LockKind::shared);
    open_files(store, OpenMode::listing, LockKind::shared);
    for (const std::string& warning : listing_warnings(store))
      std::fprintf(stderr, "%s\n", message_text(Message::own_line, {warning}).c_str());
    warn_of_pending_repair();
    std::string error;
    int status = list_books(store, line.list, stdout, error);
    if (status != 0) std::fprintf(stderr, "%s\n", message_text(Message::own_line, {error}).c_str());
    if (std::fflush(stdout) != 0) {
      std::fprintf(stderr, "%s\n", message_text(Message::listing_unwritten).c_str());
      return status_not_done;
    }
    return status;
  } catch (const RunEnd& end) {
    std::fputs(end.message().c_str(), stderr);
    std::fputs(end_explanation(end.cause(), end.next(), BooksLeft::not_written).c_str(), stderr);
    return status_not_done;
  }
}

// One record changed by hand, locked and written as a repair writes.
// What an edit by hand did, for the log: "account 41 number=1200.6".
std::string set_words(const SetRequest& request) {
  static const char* const kinds[] = {"control", "account", "transaction", "voucher"};
  std::string text = std::string(kinds[static_cast<int>(request.kind)]) + " " + std::to_string(request.record);
  for (const FieldAssignment& a : request.assignments) text += " " + std::string(a.field->name) + "=" + a.value;
  return text;
}

int set(const CommandLine& line) {
  Console console = Console::on_standard_output();
  try {
    enter_books(line, LockKind::exclusive);
    refuse_interrupted_repair(status_not_done);
    Store store;
    open_files(store);
    const BooksBytes before = loaded_bytes(store);
    // An edit by hand makes no report.
    Report no_report;
    SetIo io{stdout, !line.yes, [&] { return console.read_key(); },
             [&](Store& s) { return safe_write_back(s, no_report, true); }};
    int status = set_fields(store, line.set, io);
    console.flush();
    // Only a change that reached the books is logged.
    std::optional<BooksBytes> after = books_on_disk(store, before);
    if (after && *after != before) {
      RepairLogEntry entry;
      entry.mode = "set";
      entry.status = status;
      entry.message = set_words(line.set);
      entry.changes = changes_between(before, *after);
      log_run(entry);
    }
    return status;
  } catch (const RunEnd& end) {
    console.flush();
    std::fputs(end.message().c_str(), stderr);
    std::fputs(end_explanation(end.cause(), end.next(), BooksLeft::not_written).c_str(), stderr);
    return status_not_done;
  }
}

}  // namespace
}  // namespace keldrune

int main(int argc, char** argv) {
  using namespace keldrune;
  settle_allocator();
  // A file size limit must fail the write, not kill the run half-way.
  std::signal(SIGXFSZ, SIG_IGN);
  CommandLine line;
  std::string error;
  if (!parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), line, error)) {
    // The problem, then the synopsis: the first three lines of the help.
    std::string synopsis(usage_text);
    synopsis.resize(synopsis.find("\n\n") + 1);
    std::fprintf(stderr, "%s\n%s%s", message_text(Message::own_line, {error}).c_str(), synopsis.c_str(),
                 message_text(Message::try_help).c_str());
    return status_usage;
  }
  switch (line.mode) {
    case Mode::help: std::fputs(usage_text, stdout); return 0;
    case Mode::version: std::printf("%s\n", version_line); return 0;
    case Mode::list: return list(line);
    case Mode::set: return set(line);
    case Mode::check: return check_books(line);
    case Mode::undo: return undo(line);
    case Mode::repair: return repair_books(line);
  }
  return status_usage;
}
