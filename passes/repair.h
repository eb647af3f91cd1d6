// A whole repair after the prompt: every pass, then the books written back,
// control record last. However the run ends, what it changed until then is
// written back before the end is told, so the books on disk are as far as
// the repair got, never half of a file.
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
// that failed.
using WriteBack = std::function<std::optional<std::string>(Store&)>;

// The store's own write-back: a failed file ends the run with its message.
std::optional<std::string> plain_write_back(Store& store);

RepairEnd repair(Run& run, const WriteBack& write_back = plain_write_back);

}  // namespace keldrune
