#include "ledger/books_lock.h"

#include <cerrno>
#include <optional>
#include <string>

#include "ledger/disk.h"
#include "ledger/dos_path.h"
#include "ledger/open_files.h"

namespace keldrune {
namespace {

// A replaced kconfig.dat is opened and locked again this many times before
// the run gives up on it.
constexpr int lock_attempts = 5;

}  // namespace

FileLock lock_file(RecordFile& file, const char* path, LockKind kind) {
  // A second lock of this process's own would wait on the first.
  if (kind == LockKind::held) return FileLock::held;
  if (!file.lock(kind == LockKind::exclusive ? LockMode::exclusive : LockMode::shared) && errno == EWOULDBLOCK)
    return FileLock::in_use;
  FileInfo by_name, locked;
  if (!disk().stat(path, by_name) || !file.info(locked) || !(by_name.id == locked.id)) return FileLock::moved;
  return FileLock::held;
}

bool lock_books(LockKind kind) {
  for (int attempt = 0; attempt < lock_attempts; ++attempt) {
    std::unique_ptr<RecordFile> file = open_config_file();
    std::optional<std::string> name = find_name(".", config_file_name);
    FileLock lock = name ? lock_file(*file, name->c_str(), kind) : FileLock::moved;
    // The file stays open, and the lock with it, until the process ends.
    if (lock == FileLock::held) {
      disk().hold(std::move(file));
      return true;
    }
    file.reset();
    if (lock == FileLock::in_use) return false;
  }
  return false;
}

}  // namespace keldrune
