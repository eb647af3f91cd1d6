#include "passes/repair.h"

#include "passes/rounds.h"
#include "run/run.h"
#include "support/run_end.h"

namespace keldrune {

std::optional<std::string> plain_write_back(Store& store, bool) {
  if (std::optional<Stream> failed = store.write_back()) return fatal_message(write_message(*failed));
  return std::nullopt;
}

RepairEnd repair(Run& run, const WriteBack& write_back, int rounds) {
  RepairEnd end;
  try {
    run_rounds(run, rounds);
  } catch (const RunEnd& e) {
    end = {e.status(), e.message(), e.beep(), e.cause(), e.next()};
  }
  if (std::optional<std::string> failed = write_back(run.store, end.status == 0)) {
    end.status = 1;
    end.message += *failed;
    end.write_failed = true;
  }
  return end;
}

}  // namespace keldrune
