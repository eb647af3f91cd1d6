// The repair run again and again on the books in memory. Each round starts as
// a fresh run of the program starts on the bytes the round before left, so
// that N rounds leave exactly what N runs in a row would leave, and the books
// need to be written back (and undone) only once.
#pragma once

namespace keldrune {

struct Run;

// A repeated repair stops after this many rounds, whatever the last found.
inline constexpr int most_rounds = 10;

// Runs every pass up to `most` times, each round after the first announced on
// the screen and started afresh. Stops after a round that reports nothing and
// changes no record beyond the recovery flag. A round that ends early ends
// the whole with its RunEnd. Either way `run.report.printed` then says
// whether any round printed. Gives the number of rounds run.
int run_rounds(Run& run, int most);

// Whether one more round on the books as they stand would report something,
// change a record beyond the recovery flag, or end early. The round shows
// nothing and prints nothing; its changes stay in the store, so call it only
// once the books are written back for good.
bool another_round_finds_more(Run& run);

}  // namespace keldrune
