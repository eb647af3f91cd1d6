#include "ledger/undo_books.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "ledger/books_lock.h"
#include "ledger/disk.h"
#include "ledger/open_files.h"
#include "ledger/undo_file.h"
#include "support/messages.h"
#include "support/run_end.h"
#include "support/text.h"

namespace keldrune {
namespace {

// The undo file as this run finds it; ends the run when it is there but
// cannot be used.
UndoRead read_or_refuse(UndoFile& undo, int status) {
  std::string error;
  UndoRead read = read_undo(undo_file_name, undo, error);
  if (read == UndoRead::refused) throw RunEnd(status, message_text(Message::undo_refused, {error}));
  return read;
}

// Opens the files the undo file names, for update, and makes sure they are
// the ledger files the configuration names now, none of them the undo file.
// Each is locked, as a repair locks it.
void open_targets(const UndoFile& undo, std::unique_ptr<RecordFile> files[4], int status, bool for_update = true) {
  std::vector<std::optional<FileId>> configured = configured_ledger_files();
  FileInfo undo_st;
  bool undo_known = disk().stat(undo_file_name, undo_st);
  for (int k = 0; k < 4; ++k) {
    const std::string& path = undo.files[k].path;
    files[k] = disk().open(path, for_update ? open_for_update : open_for_reading);
    FileInfo st;
    bool same = files[k] && files[k]->info(st) && st.regular && configured[static_cast<std::size_t>(k)] &&
                *configured[static_cast<std::size_t>(k)] == st.id && !(undo_known && undo_st.id == st.id);
    if (!same)
      throw RunEnd(status, message_text(Message::undo_names_other_file, {undo_file_name, text_form(path)}));
    if (lock_file(*files[k], path.c_str(), LockKind::exclusive) != FileLock::held)
      throw RunEnd(status, message_text(Message::books_in_use));
  }
}

// A rollback would put old bytes over what another program wrote since the
// repair was cut short.
[[noreturn]] void changed_after_interruption(int status, const std::string& why) {
  throw RunEnd(status, message_text(Message::changed_after_interruption) + "\n" +
                           message_text(Message::own_line, {text_form(why)}) + "\n");
}

RecordFile* const* raw(std::unique_ptr<RecordFile> files[4], RecordFile* out[4]) {
  for (int k = 0; k < 4; ++k) out[k] = files[k].get();
  return out;
}

void sync_directory() { disk().sync_directory("."); }

// Puts the books back from `undo`; ends the run when that fails (the undo
// file stays, so the next run tries again). An interrupted repair is rolled
// back only over what it can have left.
void restore_or_end(const UndoFile& undo, RecordFile* const targets[4], int status) {
  std::string error;
  if (!undo.complete && !books_fit_interrupted_write_back(undo, targets, error))
    changed_after_interruption(status, error);
  if (!restore_books(undo, targets, error))
    throw RunEnd(status, message_text(Message::not_put_back, {text_form(error)}));
}

}  // namespace

bool roll_back_interrupted_repair(int status) {
  UndoFile undo;
  if (read_or_refuse(undo, status) != UndoRead::ok || undo.complete) return false;
  {
    std::unique_ptr<RecordFile> files[4];
    open_targets(undo, files, status);
    RecordFile* targets[4];
    restore_or_end(undo, raw(files, targets), status);
  }
  // The repair it told of is gone from the books; nothing is left to undo.
  if (disk().unlink(undo_file_name)) sync_directory();
  return true;
}

void refuse_interrupted_repair(int status) {
  UndoFile undo;
  if (read_or_refuse(undo, status) != UndoRead::ok || undo.complete) return;
  std::unique_ptr<RecordFile> files[4];
  open_targets(undo, files, status, false);
  RecordFile* targets[4];
  std::string why;
  if (!books_fit_interrupted_write_back(undo, raw(files, targets), why)) changed_after_interruption(status, why);
  throw RunEnd(status, message_text(Message::interrupted_refuses_check));
}

bool interrupted_repair_pending(int status) {
  UndoFile undo;
  return read_or_refuse(undo, status) == UndoRead::ok && !undo.complete;
}

std::string undo_last_repair(int status) {
  UndoFile undo;
  if (read_or_refuse(undo, status) == UndoRead::missing) throw RunEnd(status, message_text(Message::nothing_to_undo));
  std::string told = message_text(Message::undone);
  std::unique_ptr<RecordFile> files[4];
  open_targets(undo, files, status);
  RecordFile* targets[4];
  raw(files, targets);
  if (undo.complete) {
    if (!books_match_undo(undo, targets)) throw RunEnd(status, message_text(Message::books_changed_since_repair));
    // From here on an undo cut short reads as an interrupted repair, which
    // the next run rolls back.
    std::string error;
    if (!mark_undo_incomplete(undo_file_name, error)) throw RunEnd(status, message_text(Message::not_undone, {error}));
    // Looked at again now that the mark is off: what another program wrote
    // meanwhile would be lost under the old bytes.
    if (!books_match_undo(undo, targets)) {
      mark_undo_complete(undo_file_name, error);
      throw RunEnd(status, message_text(Message::books_changed));
    }
  } else {
    told = message_text(Message::interrupted_undone);
  }
  restore_or_end(undo, targets, status);
  if (!disk().rename(undo_file_name, undone_file_name))
    throw RunEnd(status, message_text(Message::undone_not_renamed, {undo_file_name, std::strerror(errno)}));
  sync_directory();
  return told;
}

LastRepair last_repair_changes(int status) {
  UndoFile undo;
  if (read_or_refuse(undo, status) == UndoRead::missing) throw RunEnd(status, message_text(Message::nothing_to_undo));
  std::unique_ptr<RecordFile> files[4];
  open_targets(undo, files, status, false);
  RecordFile* targets[4];
  if (undo.complete && !books_match_undo(undo, raw(files, targets)))
    throw RunEnd(status, message_text(Message::books_changed_since_repair));
  LastRepair last;
  last.interrupted = !undo.complete;
  for (int k = 0; k < 4; ++k) {
    const UndoEntry& e = undo.files[k];
    // Past both sizes the run changed nothing: the two versions are alike.
    auto limit = static_cast<std::size_t>(std::max(e.size_before, e.size_after));
    if (!files[k]->load(last.now[k], limit))
      throw RunEnd(status, message_text(Message::couldnt_read_file, {text_form(e.path)}) + "\n");
    std::vector<std::uint8_t>& before = last.before[k];
    before = last.now[k];
    before.resize(static_cast<std::size_t>(e.size_before), 0);
    for (const UndoRange& r : e.ranges) {
      // The decoder keeps every range inside the size before.
      if (r.offset < 0 || static_cast<std::size_t>(r.offset) + r.size > before.size()) continue;
      std::copy_n(e.old_of(r), r.size, before.begin() + r.offset);
    }
  }
  return last;
}

}  // namespace keldrune
