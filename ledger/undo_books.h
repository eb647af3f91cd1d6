// What the undo file is for: rolling back a repair that was cut short, before
// anything else reads the books, and undoing the last repair on request. An
// undo file is applied only to the very files the configuration names now,
// and only when it is whole and is this program's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keldrune {

// At the start of a repair: when keldrune.undo tells of a repair that never
// finished, puts the books back as they were before it. True when it did.
// An undo file that cannot be used, books that another program wrote to
// since (a rollback would lose that work), or a rollback that fails, end the
// run (RunEnd with `status`) with nothing touched.
bool roll_back_interrupted_repair(int status);

// For --check, which never rolls back: ends the run (RunEnd with `status`)
// when keldrune.undo tells of an interrupted repair (saying so when the books
// were changed after it) or cannot be read.
void refuse_interrupted_repair(int status);

// For a listing: true when keldrune.undo tells of a repair that never
// finished. Ends the run (RunEnd with `status`) as `refuse_interrupted_repair`
// does when the undo file cannot be read.
bool interrupted_repair_pending(int status);

// --undo: puts back the books as they were before the last repair, then
// renames keldrune.undo to keldrune.undo.done. Returns what to tell the
// user; ends the run (RunEnd with `status`) when there is nothing to undo,
// the undo file cannot be used, or the books changed since (looked at again
// just before they are put back).
std::string undo_last_repair(int status);

// What the last repair changed, for a listing: each ledger file as it was
// before (the books now with the undo file's old bytes put back, cut to the
// size before) and as it is now, in the order control, accounts,
// transactions, vouchers. Reads only. Ends the run (RunEnd with `status`)
// exactly where --undo would refuse: nothing to undo, an undo file that
// cannot be used, or books that changed since a finished repair.
// `interrupted` tells of a repair that never finished, whose changes so far
// are what the next run rolls back.
struct LastRepair {
  std::vector<std::uint8_t> before[4];
  std::vector<std::uint8_t> now[4];
  bool interrupted = false;
};
LastRepair last_repair_changes(int status);

inline constexpr const char* undone_file_name = "keldrune.undo.done";

}  // namespace keldrune
