// How a run ends early. Below `main` nothing ends the process: whatever must
// stop the run throws a RunEnd, and `main` alone writes back what the run has
// changed so far, prints the message and exits with the status. A failure path
// is then an ordinary result that a test can look at in-process.
#pragma once

#include <string>

#include "support/messages.h"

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

  // The lines `main` prints after the message: the cause, and the next step.
  // An empty next step leaves it to `main` to say how the books were left.
  RunEnd& explain(std::string cause, std::string next = {}) {
    cause_ = std::move(cause);
    next_ = std::move(next);
    return *this;
  }
  const std::string& cause() const { return cause_; }
  const std::string& next() const { return next_; }

  // The write-back after this end failed, with `message`: the run ends with
  // status 1 and both messages, and the books are as that failure left them.
  RunEnd& write_back_failed(const std::string& message) {
    status_ = 1;
    message_ += message;
    write_failed_ = true;
    return *this;
  }
  bool write_failed() const { return write_failed_; }

 private:
  int status_;
  std::string message_;
  bool beep_;
  std::string cause_;
  std::string next_;
  bool write_failed_ = false;
};

// The internal-error message naming `what` (an entry the table gives as
// such), status 1; unless told otherwise the end is explained as a fault of
// this program.
[[noreturn]] void fatal_error(Message what);
[[noreturn]] void fatal_error(Message what, std::string cause, std::string next = {});
// "Can't open" naming `what` (a file's name) and a beep, status 1.
[[noreturn]] void cant_open(const char* what, std::string cause, std::string next);
// Two accounts with the same number, explained.
[[noreturn]] void lost_key(std::string cause, std::string next);
// Status 1 with nothing more to say on the package's part: the pass has
// written its finding. Explained as a fault of this program unless told.
[[noreturn]] void end_run();
[[noreturn]] void end_run(std::string cause, std::string next = {});

// The text `fatal_error` prints for `what`.
std::string fatal_message(Message what);

}  // namespace keldrune
