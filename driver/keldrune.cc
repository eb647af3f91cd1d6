// The recovery run: open the books, show the banner, wait for the printer,
// run the repair and check passes in their fixed order, write the books back
// with the recovery flag cleared, and eject the printed page. Every early end
// comes back here as a RunEnd: what the run changed until then is written
// back before its message is shown.
#include <csignal>
#include <cstdio>

#include "ledger/open_files.h"
#include "passes/run_passes.h"
#include "run/console.h"
#include "run/run.h"
#include "support/run_end.h"

namespace keldrune {
namespace {

const char* const banner[] = {
    "KESTRAVON DATA RECOVERY PROGRAM",
    "Account, voucher and journal file repair",
    "Version 2.5  4/12/90",
    "Back up your ledger files before you go on",
    nullptr,
};

// Stands in for the printer device.
constexpr const char* report_file_name = "keldrune.prn";

int recover(Run& run, bool& changing) {
  Console& console = run.console;
  open_files(run.store);
  console.clear_screen();
  print_banner(console, banner);
  console.print("\nPress <Enter> when the printer is ready or <q> to Quit");
  if (to_lower(console.read_key()) == 'q') return 0;
  changing = true;
  // Opening the report truncates it: never over a file that holds the books.
  if (is_open_ledger_file(run.store, report_file_name) || !run.report.open(report_file_name))
    cant_open("The printer");

  run_passes(run);

  // Control record last: the recovery flag is cleared on disk only after
  // every repair is there.
  std::optional<Stream> failed = run.store.write_back();
  changing = false;
  if (failed) fatal_error(write_message(*failed));
  if (run.report.printed == 1) run.report.form_feed();
  if (!run.report.sync()) fatal_error("Couldn't write the report");
  console.put_line(run.report.printed == 1 ? "\n\nRecovery complete: the report is in keldrune.prn"
                                           : "\n\nRecovery complete: nothing to report");
  return 0;
}

}  // namespace
}  // namespace keldrune

int main() {
  using namespace keldrune;
  // A file size limit must fail the write, not kill the run half-way.
  std::signal(SIGXFSZ, SIG_IGN);
  Console console = Console::on_standard_output();
  Run run(console);
  bool changing = false;
  try {
    return recover(run, changing);
  } catch (const RunEnd& end) {
    std::string failed_write;
    if (changing) {
      if (std::optional<Stream> failed = run.store.write_back()) failed_write = fatal_message(write_message(*failed));
    }
    std::fputs(end.message().c_str(), stderr);
    std::fputs(failed_write.c_str(), stderr);
    if (end.beep()) console.beep();
    return end.status();
  }
}
