// The recovery run: open the books, show the banner, wait for the printer,
// run the repair and check passes in their fixed order, write the control
// record back with the recovery flag cleared, and eject the printed page.
#include <cstdlib>

#include "driver/console.h"
#include "driver/fatal.h"
#include "driver/run.h"
#include "ledger/open_files.h"
#include "passes/checkbal.h"
#include "passes/doaccts.h"
#include "passes/domaster.h"
#include "passes/dojourn.h"
#include "passes/dovouch.h"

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

void repair(void (*pass)(Run&), Run& run) { pass(run); }

// A check whose failure ends the run under its own name.
void check(int (*pass)(Run&), const char* name, Run& run) {
  if (pass(run) == 0) fatal_error(name);
}

// The passes, in the only order they may run.
void run_passes(Run& run) {
  repair(reconstruct_keys, run);
  repair(fix_master, run);
  check(domaster, "Domaster", run);
  repair(fix_vouchers, run);
  check(dovouchers, "Dovouchers", run);
  repair(fix_transactions, run);
  check(dojournal, "Dojournal", run);
  repair(dototals, run);
  repair(place_bad_transactions, run);
}

// Every repair must be on disk before the recovery flag is cleared there.
void make_repairs_durable(Store& store) {
  if (!store.file(Stream::accounts)->sync()) fatal_error("Couldn't write an account");
  if (!store.file(Stream::transactions)->sync()) fatal_error("Couldn't write a transaction record");
  if (!store.file(Stream::vouchers)->sync()) fatal_error("Couldn't write a voucher record");
}

}  // namespace
}  // namespace keldrune

int main() {
  using namespace keldrune;
  Console console = Console::on_standard_output();
  Run run(console);

  open_files(run);
  console.clear_screen();
  print_banner(console, banner);
  console.print("\nPress <Enter> when the printer is ready or <q> to Quit");
  if (to_lower(console.read_key()) == 'q') std::exit(0);
  // Opening the report truncates it: never over a file that holds the books.
  if (is_open_ledger_file(run, report_file_name) || !run.report.open(report_file_name))
    cant_open(console, "The printer");

  run_passes(run);

  make_repairs_durable(run.store);
  run.store.control.recovery_flag = 0;
  run.store.write_control();
  if (!run.store.file(Stream::control)->sync()) fatal_error("Couldn't write control file");
  if (run.report.printed == 1) run.report.form_feed();
  if (!run.report.sync()) fatal_error("Couldn't write the report");
  console.put_line(run.report.printed == 1 ? "\n\nRecovery complete: the report is in keldrune.prn"
                                           : "\n\nRecovery complete: nothing to report");
  std::exit(0);
}
