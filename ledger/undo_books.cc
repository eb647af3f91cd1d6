#include "ledger/undo_books.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "ledger/open_files.h"
#include "ledger/undo_file.h"
#include "support/run_end.h"

namespace keldrune {
namespace {

// The undo file as this run finds it; ends the run when it is there but
// cannot be used.
UndoRead read_or_refuse(UndoFile& undo, int status) {
  std::string error;
  UndoRead read = read_undo(undo_file_name, undo, error);
  if (read == UndoRead::refused) throw RunEnd(status, error + "; nothing was changed\n");
  return read;
}

// Opens the files the undo file names, for update, and makes sure they are
// the ledger files the configuration names now, none of them the undo file.
void open_targets(const UndoFile& undo, std::unique_ptr<RecordFile> files[4], int status, bool for_update = true) {
  std::vector<std::optional<FileId>> configured = configured_ledger_files();
  struct stat undo_st {};
  bool undo_known = ::stat(undo_file_name, &undo_st) == 0;
  for (int k = 0; k < 4; ++k) {
    const std::string& path = undo.files[k].path;
    int fd = ::open(path.c_str(), (for_update ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    bool same = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && configured[static_cast<std::size_t>(k)] &&
                *configured[static_cast<std::size_t>(k)] == FileId{st.st_dev, st.st_ino} &&
                !(undo_known && undo_st.st_dev == st.st_dev && undo_st.st_ino == st.st_ino);
    if (fd >= 0) files[k] = std::make_unique<PosixRecordFile>(fd);
    if (!same)
      throw RunEnd(status, std::string(undo_file_name) + " names " + path +
                               ", which is not a ledger file of these books; nothing was changed\n");
  }
}

RecordFile* const* raw(std::unique_ptr<RecordFile> files[4], RecordFile* out[4]) {
  for (int k = 0; k < 4; ++k) out[k] = files[k].get();
  return out;
}

void sync_directory() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Puts the books back from `undo`; ends the run when that fails (the undo
// file stays, so the next run tries again).
void restore_or_end(const UndoFile& undo, int status) {
  std::unique_ptr<RecordFile> files[4];
  open_targets(undo, files, status);
  RecordFile* targets[4];
  std::string error;
  if (!restore_books(undo, raw(files, targets), error))
    throw RunEnd(status, "The books could not be put back (" + error + "); run keldrune again to finish\n");
}

}  // namespace

bool roll_back_interrupted_repair(int status) {
  UndoFile undo;
  if (read_or_refuse(undo, status) != UndoRead::ok || undo.complete) return false;
  restore_or_end(undo, status);
  // The repair it told of is gone from the books; nothing is left to undo.
  if (::unlink(undo_file_name) == 0) sync_directory();
  return true;
}

void refuse_interrupted_repair(int status) {
  UndoFile undo;
  if (read_or_refuse(undo, status) != UndoRead::ok || undo.complete) return;
  std::unique_ptr<RecordFile> files[4];
  open_targets(undo, files, status, false);
  throw RunEnd(status, "A repair of these books was interrupted: run keldrune without --check to roll it back\n");
}

bool interrupted_repair_pending(int status) {
  UndoFile undo;
  return read_or_refuse(undo, status) == UndoRead::ok && !undo.complete;
}

std::string undo_last_repair(int status) {
  UndoFile undo;
  if (read_or_refuse(undo, status) == UndoRead::missing) throw RunEnd(status, "There is nothing to undo\n");
  std::string told = "The books are as they were before the last repair\n";
  if (undo.complete) {
    std::unique_ptr<RecordFile> files[4];
    open_targets(undo, files, status);
    RecordFile* targets[4];
    if (!books_match_undo(undo, raw(files, targets)))
      throw RunEnd(status, "The books have changed since the last repair; nothing was undone\n");
    // From here on an undo cut short reads as an interrupted repair, which
    // the next run rolls back.
    std::string error;
    if (!mark_undo_incomplete(undo_file_name, error)) throw RunEnd(status, error + "; nothing was undone\n");
  } else {
    told = "An interrupted repair was undone\n";
  }
  restore_or_end(undo, status);
  if (std::rename(undo_file_name, undone_file_name) != 0)
    throw RunEnd(status, std::string("The books were put back, but ") + undo_file_name + " could not be renamed: " +
                             std::strerror(errno) + "\n");
  sync_directory();
  return told;
}

}  // namespace keldrune
