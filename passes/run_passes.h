// The repair and check passes of one run, in the only order they may run.
#pragma once

#include <functional>

namespace keldrune {

struct Run;

// Asked after each step of a round (the completion of short files, then each
// pass) with the number of steps done; true ends the round there.
using AfterStep = std::function<bool(int done)>;

// The steps of a round: the completion of short files and the nine passes.
inline constexpr int round_steps = 10;

// Runs every pass once, in order; a check that fails ends the run under its
// own name. Ends with the recovery flag cleared in the control record; false,
// with the flag as it was, when `after` ended the round before that.
bool run_passes(Run& run, const AfterStep& after = {});

}  // namespace keldrune
