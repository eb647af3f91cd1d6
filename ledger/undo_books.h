// What the undo file is for: rolling back a repair that was cut short, before
// anything else reads the books, and undoing the last repair on request. An
// undo file is applied only to the very files the configuration names now,
// and only when it is whole and is this program's.
#pragma once

#include <string>

namespace keldrune {

// At the start of a repair: when keldrune.undo tells of a repair that never
// finished, puts the books back as they were before it. True when it did.
// An undo file that cannot be used, or a rollback that fails, ends the run
// (RunEnd with `status`) with nothing touched.
bool roll_back_interrupted_repair(int status);

// For --check, which never rolls back: ends the run (RunEnd with `status`)
// when keldrune.undo tells of an interrupted repair or cannot be read.
void refuse_interrupted_repair(int status);

// For a listing: true when keldrune.undo tells of a repair that never
// finished. Ends the run (RunEnd with `status`) as `refuse_interrupted_repair`
// does when the undo file cannot be read.
bool interrupted_repair_pending(int status);

// --undo: puts back the books as they were before the last repair, then
// renames keldrune.undo to keldrune.undo.done. Returns what to tell the
// user; ends the run (RunEnd with `status`) when there is nothing to undo,
// the undo file cannot be used, or the books changed since.
std::string undo_last_repair(int status);

inline constexpr const char* undone_file_name = "keldrune.undo.done";

}  // namespace keldrune
