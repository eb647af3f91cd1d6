#include "passes/run_passes.h"

#include <iterator>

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

void check_domaster(Run& run) { check(domaster, Message::domaster_check, run); }
void check_dovouchers(Run& run) { check(dovouchers, Message::dovouchers_check, run); }
void check_dojournal(Run& run) { check(dojournal, Message::dojournal_check, run); }

constexpr void (*passes[])(Run&) = {
    reconstruct_keys, fix_master,       check_domaster, fix_vouchers,          check_dovouchers,
    fix_transactions, check_dojournal, dototals,       place_bad_transactions,
};
static_assert(std::size(passes) + 1 == round_steps);

// False when `after` ended the round.
bool all_passes(Run& run, const AfterStep& after) {
  int done = 1;
  for (void (*pass)(Run&) : passes) {
    run_pass(pass, run);
    if (after && after(++done)) return false;
  }
  run.store.control.recovery_flag = 0;
  run.store.write_control();
  return true;
}

}  // namespace

bool run_passes(Run& run, const AfterStep& after) {
  complete_short_files(run);
  if (after && after(1)) return false;
  try {
    return all_passes(run, after);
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
