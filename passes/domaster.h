// Master-detail links: the chain of detail accounts under every master.
#pragma once

namespace keldrune {

struct Run;

// Empties every master's chain and rebuilds all chains from the details'
// `master_number`, cutting loose details whose master is missing.
void fix_master(Run& run);
// 1 when every detail's master exists and every member of its chain names it;
// 0 at the first fault.
int domaster(Run& run);

}  // namespace keldrune
