// The state of one recovery run, owned by `main` and handed to every pass.
#pragma once

#include <cstdint>

#include "ledger/store.h"
#include "run/console.h"
#include "run/report.h"
#include "support/bad_list.h"
#include "support/seen_set.h"

namespace keldrune {

// What a pass reads besides the books' bytes, as a round left it after one
// of its passes: the control record in memory (less the recovery flag, which
// no pass reads), the shared buffers as encoded, `current_account`, the list
// of transactions to place and the set of the chain last walked. The console
// and the report only show and hold what the passes say.
struct PassState {
  ControlRecord control;
  AccountRecord account;
  TransactionRecord transaction;
  VoucherRecord voucher;
  std::int16_t current_account = 0;
  BadList bad_list;
  SeenSet seen;
  // The records compared as encoded, the control record less the flag.
  bool operator==(const PassState& other) const;
};

struct Run {
  explicit Run(Console& screen) : console(screen) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Console& console;
  Store store;
  Report report;
  BadList bad_list;
  SeenSet seen;
  // The rounds of passes begun so far (several with --repeat).
  int rounds = 0;
  // The last round ran to its end, reported nothing and changed no record
  // beyond the recovery flag.
  bool settled = false;
  // A round in memory is to follow the last round, to tell whether another
  // run is due: the last round notes, for it, where it fell quiet.
  bool look_ahead = false;
  // In the last round that ran to its end: the steps done when the last one
  // that reported or changed anything ended (0: none did), and the state the
  // passes after it started from. With `look_ahead`, a step that changed
  // records after the last finding but put them all back does not count.
  int quiet_after = 0;
  PassState state_then;
};

// The state the next pass of `run` starts from, beside the books.
PassState pass_state(const Run& run);

}  // namespace keldrune
