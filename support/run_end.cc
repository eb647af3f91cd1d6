#include "support/run_end.h"

#include "support/early_ends.h"

namespace keldrune {

std::string fatal_message(const char* what) {
  return std::string("Keldrune has experienced an internal system error\nwhile attempting to run ") + what +
         "\nPlease contact Brindlewick about this problem\n";
}

void fatal_error(const char* what) { fatal_error(what, end_text(EndText::internal_fault)); }

void fatal_error(const char* what, std::string cause, std::string next) {
  throw RunEnd(1, fatal_message(what)).explain(std::move(cause), std::move(next));
}

void cant_open(const char* what, std::string cause, std::string next) {
  throw RunEnd(1, std::string("\nCan't open ") + what + "\n", true).explain(std::move(cause), std::move(next));
}

void lost_key(std::string cause, std::string next) {
  fatal_error("A key record has been lost.  Run data recovery !\n", std::move(cause), std::move(next));
}

void end_run() { end_run(end_text(EndText::internal_fault)); }

void end_run(std::string cause, std::string next) { throw RunEnd(1, "").explain(std::move(cause), std::move(next)); }

}  // namespace keldrune
