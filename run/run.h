// The state of one recovery run, owned by `main` and handed to every pass.
#pragma once

#include "ledger/store.h"
#include "run/console.h"
#include "run/report.h"
#include "support/bad_list.h"
#include "support/seen_set.h"

namespace keldrune {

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
};

}  // namespace keldrune
