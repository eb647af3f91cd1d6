#include "ledger/books_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "ledger/open_files.h"

namespace keldrune {

bool lock_books(LockKind kind) {
  int fd = open_config_file();
  int r;
  do r = ::flock(fd, (kind == LockKind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  while (r != 0 && errno == EINTR);
  // The descriptor stays open, and the lock with it, until the process ends.
  // A file system without locks does not keep the books from being repaired.
  return r == 0 || errno != EWOULDBLOCK;
}

}  // namespace keldrune
