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

#include "ledger/dos_path.h"
#include "support/run_end.h"

namespace keldrune {
namespace {

bool taken_already(const std::vector<FileId>& taken, const struct stat& st) {
  for (const FileId& id : taken)
    if (id == FileId{st.st_dev, st.st_ino}) return true;
  return false;
}

// Opens one ledger file. Anything but a regular file is refused (opening a
// FIFO would wait for ever), and so is a file that already serves another
// stream: one kind of record would be written over another.
void attach_ledger_file(Store& store, Stream stream, const Bytes<path_entry_size>& entry, OpenMode mode,
                        std::vector<FileId>& taken) {
  std::string stored(text_of(entry));
  std::optional<std::string> path = resolve_ledger_path(stored);
  if (!path) cant_open(stored.c_str());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || taken_already(taken, st)) cant_open(stored.c_str());
  int flags = (mode == OpenMode::update ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = ::open(path->c_str(), flags);
  if (fd < 0) cant_open(stored.c_str());
  auto file = std::make_unique<PosixRecordFile>(fd);
  // The file opened may not be the one looked at a moment ago.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || taken_already(taken, st)) cant_open(stored.c_str());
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

void open_files(Store& store, OpenMode mode) {
  std::vector<FileId>& taken = store.opened_files;
  PathBlock paths;
  read_configuration(store.config, paths, taken);
  attach_ledger_file(store, Stream::control, paths.control_path, mode, taken);
  if (mode != OpenMode::listing) store.read_control();
  attach_ledger_file(store, Stream::accounts, paths.accounts_path, mode, taken);
  attach_ledger_file(store, Stream::transactions, paths.transactions_path, mode, taken);
  attach_ledger_file(store, Stream::vouchers, paths.vouchers_path, mode, taken);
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

bool is_open_ledger_file(const Store& store, const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && taken_already(store.opened_files, st);
}

}  // namespace keldrune
