#include "passes/run_passes.h"

#include "passes/checkbal.h"
#include "passes/doaccts.h"
#include "passes/dojourn.h"
#include "passes/domaster.h"
#include "passes/dovouch.h"
#include "passes/short_files.h"
#include "run/run.h"
#include "run/say.h"
#include "support/messages.h"
#include "support/run_end.h"
#include "support/text.h"

namespace keldrune {
namespace {

// A repair pass: it mends what it finds, and ends the run itself when it must.
void run_pass(void (*pass)(Run&), Run& run) { pass(run); }

// A check whose failure ends the run under its own name.
void check(int (*pass)(Run&), Message name, Run& run) {
  if (pass(run) == 0) fatal_error(name);
}

void all_passes(Run& run) {
  run_pass(reconstruct_keys, run);
  run_pass(fix_master, run);
  check(domaster, Message::domaster_check, run);
  run_pass(fix_vouchers, run);
  check(dovouchers, Message::dovouchers_check, run);
  run_pass(fix_transactions, run);
  check(dojournal, Message::dojournal_check, run);
  run_pass(dototals, run);
  run_pass(place_bad_transactions, run);
  run.store.control.recovery_flag = 0;
  run.store.write_control();
}

}  // namespace

void run_passes(Run& run) {
  complete_short_files(run);
  try {
    all_passes(run);
  } catch (RunEnd& end) {
    // Every refused write ends the run at once: one past the last record
    // number the package can address is that end, whichever pass it was.
    if (std::optional<Stream> full = run.store.limit_reached()) {
      const char* kind = *full == Stream::transactions ? "transactions" : "vouchers";
      end.explain(message_text(Message::record_limit, {kind, text_form(run.store.path(*full))}),
                  message_text(Message::free_records));
    }
    throw;
  }
}

}  // namespace keldrune
