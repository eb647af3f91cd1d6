// A whole repair after the prompt, as every run that repairs goes through it:
// the report opened, every pass (in one round or several), the books written
// back once, the closing line and the hint of a second run. However the
// rounds end, what they changed until then is written back before the end is
// told, so the books on disk are as far as the repair got, never half of a
// file. The plain run, the check and the fuzz harness differ only in the
// steps they hand in.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "support/run_end.h"

namespace keldrune {

struct Run;
class Store;

// Writes back what the store changed; the message for standard error when
// that failed. `finished`: every pass ran to its end. `meanwhile` is work that
// may be done while the device takes the books, once they are written and
// before they are synced; a write-back that does not call it leaves it undone.
using WriteBack =
    std::function<std::optional<std::string>(Store&, bool finished, const std::function<void()>& meanwhile)>;

// The store's own write-back: a failed file ends the run with its message.
std::optional<std::string> plain_write_back(Store& store, bool finished = true,
                                            const std::function<void()>& meanwhile = nullptr);

// What differs between the runs that share the repair.
struct RepairSteps {
  // Opens the report before the first pass; it ends the run (throws a
  // RunEnd) when it cannot. None: the report is attached already.
  std::function<void(Run&)> open_report;
  // After the rounds, however they ended. The check hands in its count
  // here, and writes nothing.
  WriteBack write_back = plain_write_back;
  // The most rounds of passes (see run_rounds).
  int rounds = 1;
  // The report as the closing line names it; empty: the repair stops after
  // the write-back, without the closing line or the hint's round.
  std::string report_name;
};

// The closing line of a repair that completed, without the blank lines
// before it.
std::string closing_line(const Run& run, const std::string& report_name);

// The end of the repair as a value: status 0 and nothing to say when it
// completed; otherwise the early end, marked when the write-back failed.
RunEnd repair(Run& run, const RepairSteps& steps = {});

}  // namespace keldrune
