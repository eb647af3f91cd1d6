// Random damage to a small set of books: whatever the bytes, a run ends with
// status 0 or 1 and one of the program's own messages, never a crash, a hang
// or (in the sanitized build) a memory or undefined-behaviour report; and a
// second run on what the first left behind does the same.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/random_damage.h"
#include "tests/run_harness.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {
namespace {

// One of the endings the program has a message for, followed by one or two
// lines of its own that say why.
bool known_ending(const RunResult& r) {
  if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error") != std::string::npos) return false;
  if (r.status == 0) return r.err.empty();
  if (r.status != 1) return false;
  std::size_t own = r.err.find("keldrune: ");
  if (own == std::string::npos || (own > 0 && r.err[own - 1] != '\n') || r.err.back() != '\n') return false;
  int lines = 0;
  for (std::size_t at = own; at < r.err.size(); at = r.err.find('\n', at) + 1, ++lines)
    if (r.err.compare(at, 10, "keldrune: ") != 0) return false;
  std::string message = r.err.substr(0, own);
  return lines <= 2 && (message.empty() || message.rfind("Keldrune has experienced an internal system error\n", 0) == 0 ||
                        message.rfind("\nCan't open ", 0) == 0);
}

TEST(RandomDamage, EveryRunEndsWithOneOfItsOwnMessages) {
  std::mt19937 random(20261222);
  int completed = 0, ended_early = 0;
  for (int round = 0; round < 120; ++round) {
    TempDir dir;
    small_books().write(dir.path());
    damage_randomly(dir.path(), random);
    for (int pass = 1; pass <= 2; ++pass) {
      RunResult r = run_keldrune(dir.path());
      ASSERT_TRUE(known_ending(r)) << "round " << round << ", run " << pass << ": status " << r.status << "\n"
                                   << r.err;
      (r.status == 0 ? completed : ended_early) += 1;
    }
  }
  // The damage must reach both kinds of ending, or the test proves little.
  EXPECT_GT(completed, 20);
  EXPECT_GT(ended_early, 20);
}

}  // namespace
}  // namespace keldrune::testing
