// Short files completed as the repair starts. A control file that holds its
// header but not its two indexes, and an accounts file of fewer than 300
// slots, are grown in memory with zero bytes to their full size: the key
// reconstruction that follows rebuilds the indexes and the free-account list
// from the slots, and clears the empty slots it finds. Each completion is the
// first finding of the report; the write-back puts the grown files on disk
// through the undo file like any other change.
#pragma once

namespace keldrune {

struct Run;

void complete_short_files(Run& run);

}  // namespace keldrune
