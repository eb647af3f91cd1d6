// The state of one recovery run, owned by `main` and handed to every pass.
#pragma once

#include "driver/console.h"
#include "driver/report.h"
#include <vector>

#include "ledger/open_files.h"
#include "ledger/store.h"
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
  // The configuration and ledger files, as opened.
  std::vector<FileId> opened_files;
};

}  // namespace keldrune
