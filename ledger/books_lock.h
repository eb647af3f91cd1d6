// One run at a time on the same books. Two repairs at once would each write
// what the other has just changed; a lister or a check would read books half
// written. The lock is an flock on kconfig.dat, taken before anything of the
// books is read and held until the process ends.
#pragma once

namespace keldrune {

enum class LockKind {
  exclusive,  // a repair, a check or an undo
  shared,     // a listing: several may read at once
};

// Locks the books in the current directory without waiting. False when
// another keldrune holds them; a missing or unusable kconfig.dat ends the run
// as opening it would.
bool lock_books(LockKind kind);

inline constexpr const char* books_in_use = "The books are in use by another keldrune\n";

}  // namespace keldrune
