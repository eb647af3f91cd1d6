#include "support/run_end.h"

namespace keldrune {

std::string fatal_message(const char* what) {
  return std::string("Keldrune has experienced an internal system error\nwhile attempting to run ") + what +
         "\nPlease contact Brindlewick about this problem\n";
}

void fatal_error(const char* what) { throw RunEnd(1, fatal_message(what)); }

void cant_open(const char* what) { throw RunEnd(1, std::string("\nCan't open ") + what + "\n", true); }

void cant_open(const char* what, const std::string& why) {
  throw RunEnd(1, std::string("\nCan't open ") + what + "\n" + why, true);
}

void lost_key() { fatal_error("A key record has been lost.  Run data recovery !\n"); }

void end_run() { throw RunEnd(1, ""); }

}  // namespace keldrune
