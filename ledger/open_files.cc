#include "ledger/open_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/books_lock.h"
#include "ledger/dos_path.h"
#include "support/run_end.h"
#include "support/text.h"

namespace keldrune {
namespace {

bool taken_already(const std::vector<FileId>& taken, const struct stat& st) {
  for (const FileId& id : taken)
    if (id == FileId{st.st_dev, st.st_ino}) return true;
  return false;
}

// The files keldrune itself writes beside the books: none of them is ever a
// ledger file.
constexpr const char* own_files[] = {"keldrune.prn", "keldrune.log", "keldrune.undo", "keldrune.undo.new",
                                     "keldrune.undo.done"};

bool same_name_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool is_own_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const char* own : own_files)
    if (same_name_folded(last, own)) return true;
  return false;
}

// A stored DOS path whose last part is one of those names, whether or not
// anything stands there yet.
bool stored_as_own_name(std::string stored) {
  for (char& c : stored)
    if (c == '\\') c = '/';
  return is_own_name(stored);
}

// True when `path` (as resolved) leads to one of keldrune's own files: by its
// name, by the name it links to, or as the very file one of them is.
bool is_own_file(const std::string& path, const struct stat& st) {
  char full[PATH_MAX];
  if (is_own_name(path) || (::realpath(path.c_str(), full) != nullptr && is_own_name(full))) return true;
  for (const char* own : own_files) {
    std::optional<std::string> name = find_name(".", own);
    struct stat own_st {};
    // Not through a link: a link at keldrune.undo is the undo file's
    // trouble, and is refused as such.
    if (name && ::lstat(name->c_str(), &own_st) == 0 && own_st.st_dev == st.st_dev && own_st.st_ino == st.st_ino)
      return true;
  }
  return false;
}

// The ledger file a stored path names cannot serve; the path is shown as a
// terminal can take it.
[[noreturn]] void cant_open_stored(const std::string& stored, const char* why = nullptr) {
  std::string shown = text_form(stored);
  if (why == nullptr) cant_open(shown.c_str());
  cant_open(shown.c_str(), "keldrune: " + shown + why);
}

// A ledger file is locked once it is open, this many times over when it is
// replaced under the lock.
constexpr int lock_attempts = 5;

// Opens one ledger file. Anything but a regular file is refused (opening a
// FIFO would wait for ever), and so is a file that already serves another
// stream: one kind of record would be written over another.
void attach_ledger_file(Store& store, Stream stream, const Bytes<path_entry_size>& entry, OpenMode mode,
                        LockKind lock, std::vector<FileId>& taken) {
  std::string stored(text_of(entry));
  std::optional<std::string> path = resolve_ledger_path(stored);
  if (!path) cant_open_stored(stored);
  std::unique_ptr<PosixRecordFile> file;
  struct stat st {};
  for (int attempt = 0;; ++attempt) {
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || taken_already(taken, st))
      cant_open_stored(stored);
    if (is_own_file(*path, st)) cant_open_stored(stored, " names one of keldrune's own files\n");
    int flags = (mode == OpenMode::update ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(path->c_str(), flags);
    if (fd < 0) cant_open_stored(stored);
    file = std::make_unique<PosixRecordFile>(fd);
    // The file opened may not be the one looked at a moment ago.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || taken_already(taken, st)) cant_open_stored(stored);
    FileLock locked = lock_file(fd, path->c_str(), lock);
    if (locked == FileLock::held) break;
    if (locked == FileLock::in_use || attempt + 1 == lock_attempts) throw RunEnd(1, books_in_use);
  }
  taken.push_back({st.st_dev, st.st_ino});
  // The undo file names each file by its full path, so that it is never
  // applied to other books that happen to use the same names.
  char full[PATH_MAX];
  store.attach(stream, std::move(file), ::realpath(path->c_str(), full) != nullptr ? std::string(full) : *path);
}

// Reads kconfig.dat: its record and its path block.
void read_configuration(ConfigRecord& config, PathBlock& paths, std::vector<FileId>& taken) {
  PosixRecordFile file(open_config_file());
  struct stat st {};
  ::fstat(file.fd(), &st);
  taken.push_back({st.st_dev, st.st_ino});

  std::vector<std::uint8_t> bytes;
  file.load(bytes, config_record_size + path_block_size);
  if (bytes.size() < config_record_size + path_block_size) fatal_error("Couldn't read configuration file");
  decode(bytes.data(), config);
  decode(bytes.data() + config_record_size, paths);
}

}  // namespace

int open_config_file() {
  std::optional<std::string> name = find_name(".", config_file_name);
  if (!name) cant_open(config_file_name);
  struct stat st {};
  if (::stat(name->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) cant_open(config_file_name);
  int fd = ::open(name->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) cant_open(config_file_name);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    cant_open(config_file_name);
  }
  return fd;
}

void open_files(Store& store, OpenMode mode, LockKind lock) {
  std::vector<FileId>& taken = store.opened_files;
  PathBlock paths;
  read_configuration(store.config, paths, taken);
  attach_ledger_file(store, Stream::control, paths.control_path, mode, lock, taken);
  store.read_control();
  attach_ledger_file(store, Stream::accounts, paths.accounts_path, mode, lock, taken);
  attach_ledger_file(store, Stream::transactions, paths.transactions_path, mode, lock, taken);
  attach_ledger_file(store, Stream::vouchers, paths.vouchers_path, mode, lock, taken);
}

void refuse_own_files_as_ledger_files() {
  ConfigRecord config;
  PathBlock paths;
  std::vector<FileId> taken;
  read_configuration(config, paths, taken);
  for (const auto* entry : {&paths.control_path, &paths.accounts_path, &paths.transactions_path, &paths.vouchers_path}) {
    std::string stored(text_of(*entry));
    std::optional<std::string> path = resolve_ledger_path(stored);
    struct stat st {};
    if (stored_as_own_name(stored) || (path && ::stat(path->c_str(), &st) == 0 && is_own_file(*path, st)))
      cant_open_stored(stored, " names one of keldrune's own files\n");
  }
}

std::vector<std::optional<FileId>> configured_ledger_files() {
  ConfigRecord config;
  PathBlock paths;
  std::vector<FileId> taken;
  read_configuration(config, paths, taken);
  std::vector<std::optional<FileId>> ids;
  for (const auto* entry : {&paths.control_path, &paths.accounts_path, &paths.transactions_path, &paths.vouchers_path}) {
    std::optional<std::string> path = resolve_ledger_path(text_of(*entry));
    struct stat st {};
    if (path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode))
      ids.push_back(FileId{st.st_dev, st.st_ino});
    else
      ids.push_back(std::nullopt);
  }
  return ids;
}

bool names_lead_to_open_files(const Store& store) {
  // The configuration first, then the four ledger files in their order.
  if (store.opened_files.size() != 1 + std::size(all_streams)) return true;
  for (std::size_t i = 0; i < std::size(all_streams); ++i) {
    struct stat st {};
    if (::stat(store.path(all_streams[i]).c_str(), &st) != 0 ||
        !(store.opened_files[i + 1] == FileId{st.st_dev, st.st_ino}))
      return false;
  }
  return true;
}

bool is_open_ledger_file(const Store& store, const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && taken_already(store.opened_files, st);
}

}  // namespace keldrune
