#include "ledger/books_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "ledger/dos_path.h"
#include "ledger/open_files.h"
#include "support/run_end.h"

namespace keldrune {

bool lock_books(LockKind kind) {
  std::optional<std::string> name = find_name(".", config_file_name);
  if (!name) cant_open(config_file_name);
  struct stat st {};
  if (::stat(name->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) cant_open(config_file_name);
  int fd = ::open(name->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) cant_open(config_file_name);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) cant_open(config_file_name);
  int r;
  do r = ::flock(fd, (kind == LockKind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  while (r != 0 && errno == EINTR);
  // The descriptor stays open, and the lock with it, until the process ends.
  // A file system without locks does not keep the books from being repaired.
  return r == 0 || errno != EWOULDBLOCK;
}

}  // namespace keldrune
