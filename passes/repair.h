// A whole repair after the prompt: every pass (in one round or several),
// then the books written back once, control record last. However the run
// ends, what it changed until then is written back before the end is told,
// so the books on disk are as far as the repair got, never half of a file.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace keldrune {

struct Run;
class Store;

// How a repair ended: the exit status, what goes to standard error, and
// whether the bell follows.
struct RepairEnd {
  int status = 0;
  std::string message;
  bool beep = false;
  // The lines that explain an early end (see RunEnd), and whether the
  // write-back that followed it failed.
  std::string cause;
  std::string next;
  bool write_failed = false;
};

// Writes back what the store changed; the message for standard error when
// that failed. `finished`: every pass ran to its end.
using WriteBack = std::function<std::optional<std::string>(Store&, bool finished)>;

// The store's own write-back: a failed file ends the run with its message.
std::optional<std::string> plain_write_back(Store& store, bool finished = true);

// `rounds`: the most rounds of passes before the one write-back (see
// run_rounds).
RepairEnd repair(Run& run, const WriteBack& write_back = plain_write_back, int rounds = 1);

}  // namespace keldrune
