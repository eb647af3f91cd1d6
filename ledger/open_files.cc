#include "ledger/open_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/fatal.h"
#include "driver/run.h"
#include "ledger/dos_path.h"

namespace keldrune {
namespace {

// Opens one ledger file for update. Anything but a regular file is refused
// (opening a FIFO would wait for ever), and so is a file that already serves
// another stream: one kind of record would be written over another.
std::FILE* open_ledger_file(Run& run, const Bytes<path_entry_size>& entry, std::vector<FileId>& taken) {
  std::string stored(text_of(entry));
  std::optional<std::string> path = resolve_ledger_path(stored);
  if (!path) cant_open(run.console, stored.c_str());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) cant_open(run.console, stored.c_str());
  for (const FileId& id : taken)
    if (id == FileId{st.st_dev, st.st_ino}) cant_open(run.console, stored.c_str());
  std::FILE* stream = std::fopen(path->c_str(), "r+b");
  if (stream == nullptr) cant_open(run.console, stored.c_str());
  // The file opened may not be the one looked at a moment ago.
  if (::fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) cant_open(run.console, stored.c_str());
  for (const FileId& id : taken)
    if (id == FileId{st.st_dev, st.st_ino}) cant_open(run.console, stored.c_str());
  taken.push_back({st.st_dev, st.st_ino});
  return stream;
}

}  // namespace

void open_files(Run& run) {
  std::optional<std::string> name = find_name(".", config_file_name);
  if (!name) cant_open(run.console, config_file_name);
  struct stat st {};
  if (::stat(name->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) cant_open(run.console, config_file_name);
  std::FILE* config = std::fopen(name->c_str(), "rb");
  if (config == nullptr) cant_open(run.console, config_file_name);
  if (::fstat(fileno(config), &st) != 0 || !S_ISREG(st.st_mode)) cant_open(run.console, config_file_name);
  std::vector<FileId>& taken = run.opened_files;
  taken.push_back({st.st_dev, st.st_ino});

  std::uint8_t config_bytes[config_record_size];
  std::uint8_t path_bytes[path_block_size];
  if (std::fread(config_bytes, sizeof config_bytes, 1, config) != 1 ||
      std::fread(path_bytes, sizeof path_bytes, 1, config) != 1)
    fatal_error("Couldn't read configuration file");
  std::fclose(config);
  decode(config_bytes, run.store.config);
  PathBlock paths;
  decode(path_bytes, paths);

  Store& store = run.store;
  store.attach(Stream::control, std::make_unique<StdioRecordFile>(open_ledger_file(run, paths.control_path, taken)));
  store.read_control();
  store.attach(Stream::accounts, std::make_unique<StdioRecordFile>(open_ledger_file(run, paths.accounts_path, taken)));
  store.attach(Stream::transactions,
               std::make_unique<StdioRecordFile>(open_ledger_file(run, paths.transactions_path, taken)));
  store.attach(Stream::vouchers, std::make_unique<StdioRecordFile>(open_ledger_file(run, paths.vouchers_path, taken)));
}

bool is_open_ledger_file(const Run& run, const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return false;
  for (const FileId& id : run.opened_files)
    if (id == FileId{st.st_dev, st.st_ino}) return true;
  return false;
}

}  // namespace keldrune
