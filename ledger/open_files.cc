#include "ledger/open_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/books_lock.h"
#include "ledger/disk.h"
#include "ledger/dos_path.h"
#include "support/messages.h"
#include "support/run_end.h"
#include "support/text.h"

namespace keldrune {
namespace {

std::string working_dir() { return disk().working_directory().value_or("."); }

// The directory the run works in, as the lines of an early end name it.
std::string books_dir() { return text_form(working_dir()); }

// `path` as the system would find it from the books' directory.
std::string full_path(const std::string& path) {
  return text_form(!path.empty() && path[0] == '/' ? path : working_dir() + "/" + path);
}

[[noreturn]] void config_cant_open(const std::string& reason) {
  cant_open(config_file_name, message_text(Message::config_missing, {books_dir(), reason}),
            message_text(Message::name_books_dir));
}

const char* const stream_kinds[] = {"control", "accounts", "transactions", "vouchers"};

[[noreturn]] void ledger_cant_open(Stream stream, const std::string& stored, const std::string& tried,
                                   const std::string& reason) {
  cant_open(text_form(stored).c_str(),
            message_text(Message::ledger_cant_open,
                         {stream_kinds[static_cast<int>(stream)], text_form(stored), full_path(tried), reason}),
            message_text(Message::put_ledger_back));
}


bool taken_already(const std::vector<FileId>& taken, const FileInfo& st) {
  for (const FileId& id : taken)
    if (id == st.id) return true;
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
bool is_own_file(const std::string& path, const FileInfo& st) {
  if (is_own_name(path)) return true;
  if (std::optional<std::string> full = disk().real_path(path); full && is_own_name(*full)) return true;
  std::string_view own_names[std::size(own_files)];
  std::copy(std::begin(own_files), std::end(own_files), own_names);
  for (const std::optional<std::string>& name : find_names(".", own_names)) {
    FileInfo own_st;
    // Not through a link: a link at keldrune.undo is the undo file's
    // trouble, and is refused as such.
    if (name && disk().lstat(*name, own_st) && own_st.id == st.id) return true;
  }
  return false;
}

// A stored path that leads to one of the program's own files; the path is
// shown as a terminal can take it.
[[noreturn]] void own_file_cant_open(const std::string& stored) {
  std::string shown = text_form(stored);
  cant_open(shown.c_str(), message_text(Message::own_file, {shown}), "");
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
  if (!path)
    cant_open(text_form(stored).c_str(),
              message_text(Message::ledger_missing,
                       {stream_kinds[static_cast<int>(stream)], text_form(stored), books_dir()}),
              message_text(Message::put_ledger_back));
  std::unique_ptr<RecordFile> file;
  FileInfo st;
  for (int attempt = 0;; ++attempt) {
    if (!disk().stat(*path, st)) ledger_cant_open(stream, stored, *path, std::strerror(errno));
    if (!st.regular) ledger_cant_open(stream, stored, *path, message_text(Message::not_regular));
    if (taken_already(taken, st)) ledger_cant_open(stream, stored, *path, message_text(Message::same_file));
    if (is_own_file(*path, st)) own_file_cant_open(stored);
    file = disk().open(*path, mode == OpenMode::update ? open_for_update : open_for_reading);
    if (!file) ledger_cant_open(stream, stored, *path, std::strerror(errno));
    // The file opened may not be the one looked at a moment ago.
    if (!file->info(st)) ledger_cant_open(stream, stored, *path, std::strerror(errno));
    if (!st.regular) ledger_cant_open(stream, stored, *path, message_text(Message::not_regular));
    if (taken_already(taken, st)) ledger_cant_open(stream, stored, *path, message_text(Message::same_file));
    FileLock locked = lock_file(*file, path->c_str(), lock);
    if (locked == FileLock::held) break;
    if (locked == FileLock::in_use || attempt + 1 == lock_attempts)
      throw RunEnd(1, message_text(Message::books_in_use));
  }
  taken.push_back(st.id);
  // The undo file names each file by its full path, so that it is never
  // applied to other books that happen to use the same names.
  std::string full = disk().real_path(*path).value_or(*path);
  store.attach(stream, std::move(file), full);
}

// Reads kconfig.dat: its record and its path block.
void read_configuration(ConfigRecord& config, PathBlock& paths, std::vector<FileId>& taken) {
  std::unique_ptr<RecordFile> opened = open_config_file();
  RecordFile& file = *opened;
  FileInfo st;
  file.info(st);
  taken.push_back(st.id);

  std::vector<std::uint8_t> bytes;
  constexpr std::size_t needed = config_record_size + path_block_size;
  errno = 0;
  bool whole = file.load(bytes, needed);
  int error = errno;
  if (!whole && bytes.size() < needed)
    fatal_error(
        Message::read_config,
        message_text(Message::unreadable, {config_file_name, std::to_string(bytes.size()),
                                           error != 0 ? std::strerror(error) : message_text(Message::device_error)}),
        message_text(Message::recreate_in_setup));
  if (bytes.size() < needed) config_too_short(bytes.size());
  decode(bytes.data(), config);
  decode(bytes.data() + config_record_size, paths);
}

}  // namespace

void config_too_short(std::size_t held) {
  fatal_error(
      Message::read_config,
      message_text(Message::config_short, {std::to_string(held), std::to_string(config_record_size + path_block_size)}),
      message_text(Message::recreate_in_setup));
}

void read_control_record(Store& store) {
  // A control file that holds its header is completed as the repair starts.
  std::size_t held = store.bytes(Stream::control).size();
  if (held < control_header_size && store.unreadable_from(Stream::control) < 0)
    fatal_error(Message::read_control,
                message_text(Message::control_short, {text_form(store.path(Stream::control)), std::to_string(held),
                                                      std::to_string(control_header_size)}),
                message_text(Message::recreate_in_setup));
  store.read_control_from_header();
}

std::unique_ptr<RecordFile> open_config_file() {
  std::optional<std::string> name = find_name(".", config_file_name);
  if (!name) config_cant_open(std::strerror(ENOENT));
  FileInfo st;
  if (!disk().stat(*name, st)) config_cant_open(std::strerror(errno));
  if (!st.regular) config_cant_open(message_text(Message::kconfig_not_regular));
  std::unique_ptr<RecordFile> file = disk().open(*name, open_for_reading);
  if (!file) config_cant_open(std::strerror(errno));
  if (!file->info(st) || !st.regular) {
    std::string reason = st.regular ? std::strerror(errno) : message_text(Message::kconfig_not_regular);
    file.reset();
    config_cant_open(reason);
  }
  return file;
}

void open_files(Store& store, OpenMode mode, LockKind lock) {
  std::vector<FileId>& taken = store.opened_files;
  PathBlock paths;
  read_configuration(store.config, paths, taken);
  attach_ledger_file(store, Stream::control, paths.control_path, mode, lock, taken);
  // A listing needs no control record: it shows what the file holds.
  if (mode != OpenMode::listing) read_control_record(store);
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
    FileInfo st;
    if (stored_as_own_name(stored) || (path && disk().stat(*path, st) && is_own_file(*path, st)))
      own_file_cant_open(stored);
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
    FileInfo st;
    if (path && disk().stat(*path, st) && st.regular)
      ids.push_back(st.id);
    else
      ids.push_back(std::nullopt);
  }
  return ids;
}

bool names_lead_to_open_files(const Store& store) {
  // The configuration first, then the four ledger files in their order.
  if (store.opened_files.size() != 1 + std::size(all_streams)) return true;
  for (std::size_t i = 0; i < std::size(all_streams); ++i) {
    FileInfo st;
    if (!disk().stat(store.path(all_streams[i]), st) || !(store.opened_files[i + 1] == st.id))
      return false;
  }
  return true;
}

bool is_open_ledger_file(const Store& store, const char* path) {
  FileInfo st;
  return disk().stat(path, st) && taken_already(store.opened_files, st);
}

}  // namespace keldrune
