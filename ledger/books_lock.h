// One run at a time on the same books. Two repairs at once would each write
// what the other has just changed; a lister or a check would read books half
// written. The lock is an flock on kconfig.dat, taken before anything of the
// books is read, and one on each ledger file as it is opened; all are held
// until the process ends. A lock on a file that has been renamed away keeps
// nobody out, so after each lock the name must still lead to the locked file.
#pragma once

#include "ledger/record_file.h"

namespace keldrune {

enum class LockKind {
  exclusive,  // a repair, a check or an undo
  shared,     // a listing: several may read at once
  held,       // this run holds the books' lock already (reading them again)
};

// Locks the books in the current directory without waiting. False when
// another keldrune holds them, or kconfig.dat keeps being replaced under the
// lock; a missing or unusable kconfig.dat ends the run as opening it would.
bool lock_books(LockKind kind);

enum class FileLock { held, in_use, moved };
// Locks the open `file` without waiting, then makes sure `path` still
// leads to it: in_use when another keldrune holds it, moved when the name now
// leads elsewhere. A file system without locks does not keep the books from
// being repaired: held.
FileLock lock_file(RecordFile& file, const char* path, LockKind kind);

}  // namespace keldrune
