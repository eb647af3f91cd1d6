// The repair and check passes of one run, in the only order they may run.
#pragma once

namespace keldrune {

struct Run;

// Runs every pass once, in order; a check that fails ends the run under its
// own name. Ends with the recovery flag cleared in the control record.
void run_passes(Run& run);

}  // namespace keldrune
