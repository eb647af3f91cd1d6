/*
 * Ends the process from inside the call, so callers get no status back; lost_key borrows
 * fatal_error's wording.
 */
#include "driver/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "driver/console.h"

namespace keldrune {

void fatal_error(const char* what) {
  std::fprintf(stderr, "Keldrune has experienced an internal system error\nwhile attempting to run %s\n", what);
  std::fprintf(stderr, "Please contact Brindlewick about this problem\n");
  std::exit(1);
}

void cant_open(Console& console, const char* what) {
  std::fprintf(stderr, "\nCan't open %s\n", what);
  // The beep comes before the exit, which never returns.
  console.beep();
  std::exit(1);
}

void lost_key() { fatal_error("A key record has been lost.  Run data recovery !\n"); }

}  // namespace keldrune
