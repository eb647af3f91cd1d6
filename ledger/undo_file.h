// The undo file, keldrune.undo: what a repair's write-back is about to
// overwrite, put on disk before the first ledger byte changes. With it an
// interrupted or failed write-back is rolled back, and a finished repair can
// be undone as long as the books still hold what it left.
// Its bytes are laid out in ledger/undo_format.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/record_file.h"
#include "ledger/store.h"
#include "ledger/undo_format.h"

namespace keldrune {

// The name a run gives its undo file, in the ledger directory.
inline constexpr const char* undo_file_name = "keldrune.undo";


// The undo record for the store's pending write-back: the old bytes of every
// range its plans will overwrite (from what was loaded, or read from the file
// where loading had stopped), and each file's checksum as the run leaves it.
// False with `error` when old bytes cannot be read or a file has no usable
// path.
bool make_undo(const Store& store, UndoFile& undo, std::string& error);

// Writes the undo file (not complete yet) at `name`, a path: first to
// `name`.new beside it, which is synced, then renamed over `name`, then the
// directory is synced. False on any failure, with `error`: then no undo file
// of this run exists and the temporary is gone.
bool write_undo(const UndoFile& undo, const char* name, std::string& error);

// `write_undo` in two steps, for work to be done while the device takes the
// bytes: `start` writes them to the temporary file and sets them going,
// `finish`, after a `start` that succeeded, syncs, renames and syncs the
// directory. Each is false on a failure, with `error`, and then leaves no file
// of its own behind; so does `abandon`, or the end of a pending undo file that
// was never finished.
class PendingUndo {
 public:
  PendingUndo() = default;
  PendingUndo(const PendingUndo&) = delete;
  PendingUndo& operator=(const PendingUndo&) = delete;
  ~PendingUndo();
  bool start(const UndoFile& undo, const char* name, std::string& error);
  bool finish(std::string& error);
  void abandon();

 private:
  std::string target_;
  std::string temporary_;
  std::unique_ptr<RecordFile> file_;
};

// Sets the complete mark in place and syncs the file.
bool mark_undo_complete(const char* name, std::string& error);
// Clears it again, before an undo puts the books back: an undo that is cut
// short then reads as an interrupted repair, which the next run rolls back.
bool mark_undo_incomplete(const char* name, std::string& error);

enum class UndoRead { ok, missing, refused };
// Reads and checks the undo file at `name`. Refuses, with a one-line reason,
// anything but a regular file (a symbolic link is not followed, a FIFO not
// waited on) and bytes that `decode_undo` refuses.
UndoRead read_undo(const char* name, UndoFile& undo, std::string& error);

// Puts the books back as they were before the run: each file gets its old
// bytes, is cut to its size before and synced. `files` are in the order
// control, accounts, transactions, vouchers, open for update, and known by
// the caller to be the right ones. Running it again gives the same bytes, so
// an interrupted restore is simply run again. False with `error` naming the
// file that failed.
bool restore_books(const UndoFile& undo, RecordFile* const files[4], std::string& error);

// True when every file still holds what the run left: its length is the size
// after and its checked bytes have the checksum.
bool books_match_undo(const UndoFile& undo, RecordFile* const files[4]);

// True when the books hold nothing but what an interrupted write-back of
// `undo` can have left: each written piece holds its old bytes or its new
// ones, except at most one piece cut short, which only a write-back killed
// there can leave (every piece written before it new, every one after it
// old); each length between the size before and after. False with the reason
// when something else wrote there since: rolling back would lose that. An
// undo file of version 1 knows no written pieces, and always fits.
bool books_fit_interrupted_write_back(const UndoFile& undo, RecordFile* const files[4], std::string& why);

// True when every file the store loaded still holds exactly that: its length
// and every loaded byte. False with the reason when another program changed
// one since.
bool books_as_loaded(const Store& store, std::string& why);

enum class WriteBackResult { done, undo_not_written, books_changed, failed_and_restored, failed_not_restored };

// A file written with the books that is none of them (the report): `write`
// puts its bytes in and begins their write-out once every ledger file's bytes
// are, so that the device takes them together; `sync` makes it durable once
// the books are. Either may be left empty.
struct LastWrite {
  std::function<bool()> write;
  std::function<bool()> sync;
};

// The store's write-back made safe. When no file has anything to write it
// writes nothing at all (not even an undo file) but `last`: done.
// Otherwise it writes the undo file at `undo_name`, and while the device
// takes it checks that the books still hold what was loaded (books_changed,
// no ledger byte written and no undo file left, when not, even where the undo
// file failed too); then it makes the undo file durable and puts it in place
// (undo_not_written, books untouched, when that fails), then each
// file's plan in `write_back_order`, then `last.write`, then syncs those
// files in that order, then `last.sync`, then marks the undo file complete.
// `meanwhile`, when given, is called once every file's bytes are written and
// their write-out begun, before the first of them is synced: work done there
// shortens the wait for the device. It is not called when nothing is written
// or a write fails.
// A file that fails is handed back in `failed` (none when `last` failed); the
// books are then put back from the undo record and the undo file removed, as
// it describes a repair that did not happen (failed_and_restored). When
// putting them back fails too, the undo file stays, so the next run finishes
// the rollback (failed_not_restored); the store no longer matches the disk
// either way.
// When only the complete mark cannot be set the books are repaired: done,
// with a warning in `error`, and the undo file is removed so that no later
// run takes the finished repair for an interrupted one.
WriteBackResult write_back_with_undo(Store& store, const char* undo_name, std::optional<Stream>& failed,
                                     std::string& error, const LastWrite& last = {},
                                     const std::function<void()>& meanwhile = nullptr);

}  // namespace keldrune
