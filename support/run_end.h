// How a run ends early. Below `main` nothing ends the process: whatever must
// stop the run throws a RunEnd, and `main` alone writes back what the run has
// changed so far, prints the message and exits with the status. A failure path
// is then an ordinary result that a test can look at in-process.
#pragma once

#include <string>

namespace keldrune {

class RunEnd {
 public:
  RunEnd(int status, std::string message, bool beep = false)
      : status_(status), message_(std::move(message)), beep_(beep) {}

  int status() const { return status_; }
  // For standard error; empty when the run has said everything already (on
  // the report or the screen).
  const std::string& message() const { return message_; }
  // `cant_open` sounds the bell after its message.
  bool beep() const { return beep_; }

 private:
  int status_;
  std::string message_;
  bool beep_;
};

// The internal-error message naming `what`, status 1.
[[noreturn]] void fatal_error(const char* what);
// "Can't open" naming `what` and a beep, status 1.
[[noreturn]] void cant_open(const char* what);
// The same, followed by `why`: whole lines of their own.
[[noreturn]] void cant_open(const char* what, const std::string& why);
// Two accounts with the same number.
[[noreturn]] void lost_key();
// Status 1 with nothing more to say: the pass has written its finding.
[[noreturn]] void end_run();

// The text `fatal_error` prints for `what`.
std::string fatal_message(const char* what);

}  // namespace keldrune
