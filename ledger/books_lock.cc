#include "ledger/books_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "ledger/dos_path.h"
#include "ledger/open_files.h"

namespace keldrune {
namespace {

// A replaced kconfig.dat is opened and locked again this many times before
// the run gives up on it.
constexpr int lock_attempts = 5;

}  // namespace

FileLock lock_file(int fd, const char* path, LockKind kind) {
  // A second lock of this process's own would wait on the first.
  if (kind == LockKind::held) return FileLock::held;
  int r;
  do r = ::flock(fd, (kind == LockKind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0 && errno == EWOULDBLOCK) return FileLock::in_use;
  struct stat by_name {}, locked {};
  if (::stat(path, &by_name) != 0 || ::fstat(fd, &locked) != 0 || by_name.st_dev != locked.st_dev ||
      by_name.st_ino != locked.st_ino)
    return FileLock::moved;
  return FileLock::held;
}

bool lock_books(LockKind kind) {
  for (int attempt = 0; attempt < lock_attempts; ++attempt) {
    int fd = open_config_file();
    std::optional<std::string> name = find_name(".", config_file_name);
    FileLock lock = name ? lock_file(fd, name->c_str(), kind) : FileLock::moved;
    // The descriptor stays open, and the lock with it, until the process
    // ends.
    if (lock == FileLock::held) return true;
    ::close(fd);
    if (lock == FileLock::in_use) return false;
  }
  return false;
}

}  // namespace keldrune
