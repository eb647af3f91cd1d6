#include "ledger/undo_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "ledger/disk.h"
#include "support/messages.h"

namespace keldrune {
namespace {

// Files are read back this much at a time: a file far longer than the store
// loads costs no more memory than this, and a pass over a file no more than
// a few pages of its own.
constexpr std::size_t read_chunk = std::size_t{1} << 16;

const char* stream_name(std::size_t i) {
  static constexpr const char* names[4] = {"control", "accounts", "transactions", "vouchers"};
  return names[i];
}

std::size_t index(Stream s) { return static_cast<std::size_t>(s); }

bool fail(std::string& error, std::string why) {
  error = std::move(why);
  return false;
}

bool has_something_to_write(const FilePlan& plan) { return !plan.ranges.empty() || plan.size_after != plan.size_before; }

// Syncs each ledger file that has something written, in `write_back_order`;
// the first whose sync fails.
std::optional<Stream> sync_books(const Store& store, const FilePlan (&plans)[4]) {
  for (Stream s : write_back_order)
    if (store.file(s) != nullptr && has_something_to_write(plans[index(s)]) && !store.file(s)->sync()) return s;
  return std::nullopt;
}

// The directory `name` lies in, for syncing the rename into it.
std::string directory_of(const std::string& name) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

std::string system_error(const std::string& what) {
  return message_text(Message::named_reason, {what, std::strerror(errno)});
}

bool sync_directory(const std::string& dir, std::string& error) {
  // A file system that cannot sync a directory says EINVAL; the rename is
  // then as durable as it can make it.
  if (disk().sync_directory(dir) || errno == EINVAL) return true;
  return fail(error, system_error(dir));
}

// The undo record for `plans`, which are what the write-back will write.
bool make_undo_from(const Store& store, const FilePlan plans[4], UndoFile& undo, std::string& error) {
  undo = UndoFile{};
  for (Stream s : all_streams) {
    const std::size_t i = index(s);
    const FilePlan& plan = plans[i];
    UndoEntry& e = undo.files[i];
    e.path = store.path(s);
    RecordFile* file = store.file(s);
    // The reader refuses these: an undo file that cannot be read back is
    // worth nothing.
    if (file == nullptr || e.path.empty() || e.path.size() > undo_max_path || e.path.find('\0') != std::string::npos) {
      error = message_text(Message::no_usable_path, {stream_name(i)});
      return false;
    }
    const ByteImage& loaded = store.loaded(s);
    const ByteImage& bytes = store.bytes(s);
    const auto known = static_cast<std::int64_t>(loaded.size());
    e.size_before = plan.size_before;
    e.size_after = plan.size_after;
    // The write-back's ranges also cover unchanged bytes between changed ones,
    // which it writes as they stand: only the changed bytes need keeping,
    // joined where the unchanged bytes between are fewer than a range header.
    const std::vector<WriteRange> changed =
        plan.ranges.empty() ? std::vector<WriteRange>{} : store.changed_ranges(s, undo_range_header_size);
    e.ranges.reserve(changed.size());
    std::int64_t old_size = 0;
    for (const WriteRange& r : changed)
      old_size += std::max<std::int64_t>(0, std::min(r.offset + r.size, plan.size_before) - r.offset);
    e.old_bytes.reserve(static_cast<std::size_t>(old_size));
    for (const WriteRange& r : changed) {
      std::int64_t end = std::min(r.offset + r.size, plan.size_before);
      if (r.offset >= end) continue;
      std::int64_t from_memory = std::clamp(known - r.offset, std::int64_t{0}, end - r.offset);
      const bool all_loaded = from_memory == end - r.offset;
      std::uint8_t* old = e.add_range(r.offset, all_loaded ? loaded.data() + r.offset : nullptr,
                                      static_cast<std::size_t>(end - r.offset));
      // Loading stopped at a device error before these.
      if (!all_loaded) {
        std::copy_n(loaded.begin() + r.offset, from_memory, old);
        if (!file->read_at(r.offset + from_memory, old + from_memory,
                           static_cast<std::size_t>(end - r.offset - from_memory))) {
          error = message_text(Message::old_bytes_unread, {e.path});
          return false;
        }
      }
    }
    std::vector<std::uint8_t> old;
    for (const WriteRange& r : plan.ranges) {
      for (std::int64_t at = r.offset, end = r.offset + r.size; at < end;) {
        std::int64_t cut = std::min(end, (at / undo_piece_size + 1) * undo_piece_size);
        if (at < plan.size_before && cut > plan.size_before) cut = plan.size_before;
        WrittenPiece piece{at, cut - at,
                           undo_checksum(undo.version, bytes.data() + at, static_cast<std::size_t>(cut - at))};
        if (at < plan.size_before) {
          std::int64_t from_memory = std::clamp(known - at, std::int64_t{0}, cut - at);
          if (from_memory == cut - at) {
            piece.old_checksum = undo_checksum(undo.version, loaded.data() + at, static_cast<std::size_t>(cut - at));
          } else {
            old.resize(static_cast<std::size_t>(cut - at));
            if (from_memory > 0) std::copy_n(loaded.begin() + at, from_memory, old.begin());
            if (!file->read_at(at + from_memory, old.data() + from_memory,
                               static_cast<std::size_t>(cut - at - from_memory))) {
              error = message_text(Message::old_bytes_unread, {e.path});
              return false;
            }
            piece.old_checksum = undo_checksum(undo.version, old.data(), old.size());
          }
        }
        e.written.push_back(piece);
        at = cut;
      }
    }

    // The checksum is of the whole file as the run leaves it: what memory
    // holds, except where loading stopped early and the write-back writes
    // nothing (memory holds zeros there, the disk what it always held), and
    // the bytes past what memory holds. Those are read; if they cannot be,
    // only what was loaded is vouched for.
    const std::int64_t held = std::min(plan.size_after, static_cast<std::int64_t>(bytes.size()));
    const std::int64_t gap_end = std::min(held, plan.size_before);
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
    std::int64_t at = known;
    for (const WriteRange& r : plan.ranges) {
      if (at >= gap_end) break;
      if (r.offset > at) gaps.emplace_back(at, std::min(r.offset, gap_end));
      at = std::max(at, r.offset + r.size);
    }
    if (at < gap_end) gaps.emplace_back(at, gap_end);
    UndoChecksum sum(undo.version);
    bool readable = true;
    if (gaps.empty()) {
      sum.add(bytes.data(), static_cast<std::size_t>(held));
    } else {
      std::vector<std::uint8_t> image(bytes.begin(), bytes.begin() + held);
      for (auto [from, to] : gaps)
        readable = readable && file->read_at(from, image.data() + from, static_cast<std::size_t>(to - from));
      sum.add(image.data(), image.size());
    }
    std::vector<std::uint8_t> piece;
    for (std::int64_t from = held; readable && from < plan.size_after;) {
      piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(read_chunk, plan.size_after - from)));
      readable = file->read_at(from, piece.data(), piece.size());
      sum.add(piece.data(), piece.size());
      from += static_cast<std::int64_t>(piece.size());
    }
    e.checked_size = readable ? plan.size_after : known;
    e.checksum = readable ? sum.value() : undo_checksum(undo.version, bytes.data(), static_cast<std::size_t>(known));
  }
  return true;
}

// True when the file's first `size` bytes have `checksum`, as undo files of
// `version` take it, read a chunk at a time.
bool has_checksum(RecordFile& file, std::int64_t size, std::uint64_t checksum, std::uint32_t version) {
  UndoChecksum sum(version);
  std::vector<std::uint8_t> piece;
  for (std::int64_t from = 0; from < size;) {
    piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(read_chunk, size - from)));
    if (!file.read_at(from, piece.data(), piece.size())) return false;
    sum.add(piece.data(), piece.size());
    from += static_cast<std::int64_t>(piece.size());
  }
  return sum.value() == checksum;
}

bool as_loaded(const Store& store, const FilePlan plans[4], std::string& why) {
  std::vector<std::uint8_t> now;
  for (Stream s : all_streams) {
    RecordFile* file = store.file(s);
    if (file == nullptr) continue;
    const ByteImage& loaded = store.loaded(s);
    const std::string& path = store.path(s);
    if (file->length() != plans[index(s)].size_before)
      return fail(why, message_text(Message::not_as_long,
                                    {path.empty() ? message_text(Message::the_file, {stream_name(index(s))}) : path}));
    for (std::size_t from = 0; from < loaded.size();) {
      now.resize(std::min(read_chunk, loaded.size() - from));
      if (!file->read_at(static_cast<std::int64_t>(from), now.data(), now.size()) ||
          std::memcmp(now.data(), loaded.data() + from, now.size()) != 0)
        return fail(why,
                    message_text(Message::not_as_read,
                                 {path.empty() ? message_text(Message::the_file, {stream_name(index(s))}) : path}));
      from += now.size();
    }
  }
  return true;
}

// Writes the complete mark of the undo file at `name` and syncs it.
bool set_undo_mark(const char* name, std::uint8_t mark, std::string& error) {
  std::unique_ptr<RecordFile> file = disk().open(name, open_own_for_update);
  if (!file) return fail(error, system_error(name));
  FileInfo st;
  std::uint8_t head[12];
  bool ok = file->info(st) && st.regular && file->read_some(0, head, sizeof head) == sizeof head &&
            std::memcmp(head, undo_magic, sizeof undo_magic) == 0;
  if (!ok) {
    error = message_text(Message::not_this_undo_file, {name});
  } else {
    ok = file->write_at(undo_mark_offset, &mark, 1) && file->sync();
    if (!ok) error = system_error(name);
  }
  return ok;
}

}  // namespace

bool make_undo(const Store& store, UndoFile& undo, std::string& error) {
  FilePlan plans[4];
  for (Stream s : all_streams) plans[index(s)] = store.plan(s);
  return make_undo_from(store, plans, undo, error);
}

bool PendingUndo::start(const UndoFile& undo, const char* name, std::string& error) {
  target_ = name;
  temporary_ = target_ + ".new";
  std::vector<std::uint8_t> bytes = encode_undo(undo);
  bytes[undo_mark_offset] = undo_incomplete_mark;
  // Whatever stands at the temporary name is ours from an earlier run, or a
  // trap: a link to a ledger file would be written through by truncating it.
  // Unlinking it and creating afresh writes into a new file only.
  if (!disk().unlink(temporary_) && errno != ENOENT) return fail(error, system_error(temporary_));
  file_ = disk().open(temporary_, create_new_file);
  if (!file_) return fail(error, system_error(temporary_));
  if (file_->write_at(0, bytes.data(), bytes.size())) return true;
  error = system_error(temporary_);
  abandon();
  return false;
}

bool PendingUndo::finish(std::string& error) {
  bool ok = file_->sync();
  if (!ok) error = system_error(temporary_);
  if (!file_->close() && ok) {
    ok = false;
    error = system_error(temporary_);
  }
  file_.reset();
  if (ok && !disk().rename(temporary_, target_)) {
    ok = false;
    error = system_error(target_);
  }
  if (!ok) {
    disk().unlink(temporary_);
    return false;
  }
  if (!sync_directory(directory_of(target_), error)) {
    // Not known to be durable: better none than one that may vanish.
    disk().unlink(target_);
    return false;
  }
  return true;
}

void PendingUndo::abandon() {
  if (!file_) return;
  file_->close();
  file_.reset();
  disk().unlink(temporary_);
}

PendingUndo::~PendingUndo() { abandon(); }

bool write_undo(const UndoFile& undo, const char* name, std::string& error) {
  PendingUndo pending;
  return pending.start(undo, name, error) && pending.finish(error);
}

bool mark_undo_complete(const char* name, std::string& error) { return set_undo_mark(name, undo_complete_mark, error); }

bool mark_undo_incomplete(const char* name, std::string& error) {
  return set_undo_mark(name, undo_incomplete_mark, error);
}


UndoRead read_undo(const char* name, UndoFile& undo, std::string& error) {
  undo = UndoFile{};
  // O_NOFOLLOW: a link is refused, not followed; O_NONBLOCK: a FIFO is not
  // waited on.
  std::unique_ptr<RecordFile> file = disk().open(name, open_own_for_reading);
  if (!file) {
    if (errno == ENOENT) return UndoRead::missing;
    error = errno == ELOOP ? message_text(Message::symbolic_link, {name}) : system_error(name);
    return UndoRead::refused;
  }
  FileInfo st;
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!file->info(st)) {
    why = system_error(name);
  } else if (!st.regular) {
    why = message_text(Message::not_a_regular_file, {name});
  } else if (st.size > undo_size_limit) {
    why = message_text(Message::undo_too_large, {name});
  } else {
    bytes.resize(static_cast<std::size_t>(st.size));
    std::size_t have = 0;
    while (have < bytes.size()) {
      std::int64_t n = file->read_some(static_cast<std::int64_t>(have), bytes.data() + have, bytes.size() - have);
      if (n < 0) {
        why = system_error(name);
        break;
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    // Shorter than it said: the length check below speaks for it.
    bytes.resize(have);
  }
  file.reset();
  if (!why.empty()) {
    error = why;
    return UndoRead::refused;
  }
  if (!decode_undo(bytes, undo, why)) {
    error = message_text(Message::undo_damaged, {name, why});
    return UndoRead::refused;
  }
  return UndoRead::ok;
}

bool restore_books(const UndoFile& undo, RecordFile* const files[4], std::string& error) {
  // Backwards through the write-back: the control record, written last, is
  // put back first.
  for (Stream s : {Stream::control, Stream::vouchers, Stream::transactions, Stream::accounts}) {
    const std::size_t i = index(s);
    const UndoEntry& e = undo.files[i];
    RecordFile* file = files[i];
    if (file == nullptr) return fail(error, message_text(Message::no_file_to_restore, {stream_name(i)}));
    std::int64_t length = file->length();
    // Nothing written and nothing grown: the file is as it was.
    if (e.ranges.empty() && length == e.size_before) continue;
    for (const UndoRange& r : e.ranges)
      if (!file->write_at(r.offset, e.old_of(r), r.size))
        return fail(error, message_text(Message::couldnt_write_file, {e.path}));
    if (length != e.size_before && !file->resize(e.size_before))
      return fail(error, message_text(Message::couldnt_cut_back, {e.path}));
    if (!file->sync()) return fail(error, message_text(Message::couldnt_sync, {e.path}));
  }
  return true;
}

bool books_match_undo(const UndoFile& undo, RecordFile* const files[4]) {
  for (std::size_t i = 0; i < 4; ++i) {
    const UndoEntry& e = undo.files[i];
    RecordFile* file = files[i];
    if (file == nullptr || file->length() != e.size_after ||
        !has_checksum(*file, e.checked_size, e.checksum, undo.version))
      return false;
  }
  return true;
}

bool books_fit_interrupted_write_back(const UndoFile& undo, RecordFile* const files[4], std::string& why) {
  if (undo.version < 2) return true;
  // Every written piece in the order the write-back wrote them.
  struct Found {
    bool is_new, is_old;
    std::size_t file;
  };
  std::vector<Found> found;
  std::vector<std::uint8_t> now;
  for (Stream s : write_back_order) {
    const std::size_t i = index(s);
    const UndoEntry& e = undo.files[i];
    RecordFile* file = files[i];
    if (file == nullptr) return fail(why, message_text(Message::no_file_to_restore, {stream_name(i)}));
    const std::int64_t length = file->length();
    if (length < e.size_before || length > e.size_after)
      return fail(why, message_text(Message::neither_length, {e.path}));
    for (const WrittenPiece& p : e.written) {
      Found f{false, false, i};
      const std::int64_t end = p.offset + p.size;
      if (p.offset >= e.size_before && p.offset >= length) {
        // Not written yet: the file had not grown this far.
        f.is_old = true;
      } else if (end <= length) {
        now.resize(static_cast<std::size_t>(p.size));
        bool read = file->read_at(p.offset, now.data(), now.size());
        const std::uint64_t sum = read ? undo_checksum(undo.version, now.data(), now.size()) : 0;
        f.is_new = read && sum == p.checksum;
        f.is_old = read && p.offset < e.size_before && sum == p.old_checksum;
      }
      found.push_back(f);
    }
  }
  // A write cut short leaves one piece part new, part old: the write-back's,
  // after every piece before it was written and before any after it; or a
  // rollback's (files backwards, each from its start), after every piece
  // before it was put back.
  std::size_t cut = found.size();
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (found[k].is_new || found[k].is_old) continue;
    if (cut != found.size())
      return fail(why, message_text(Message::bytes_never_written, {undo.files[found[k].file].path}));
    cut = k;
  }
  if (cut == found.size()) return true;
  bool written_up_to_cut = true;
  for (std::size_t k = 0; k < found.size(); ++k)
    if ((k < cut && !found[k].is_new) || (k > cut && !found[k].is_old)) written_up_to_cut = false;
  // The same pieces in the rollback's order.
  std::vector<std::size_t> order;
  for (Stream s : {Stream::control, Stream::vouchers, Stream::transactions, Stream::accounts})
    for (std::size_t k = 0; k < found.size(); ++k)
      if (found[k].file == index(s)) order.push_back(k);
  bool put_back_up_to_cut = true;
  bool before = true;
  for (std::size_t k : order) {
    if (k == cut) {
      before = false;
    } else if (before ? !found[k].is_old : !found[k].is_new) {
      put_back_up_to_cut = false;
    }
  }
  if (written_up_to_cut || put_back_up_to_cut) return true;
  return fail(why, message_text(Message::bytes_never_written, {undo.files[found[cut].file].path}));
}

bool books_as_loaded(const Store& store, std::string& why) {
  FilePlan plans[4];
  for (Stream s : all_streams) plans[index(s)] = store.plan(s);
  return as_loaded(store, plans, why);
}

WriteBackResult write_back_with_undo(Store& store, const char* undo_name, std::optional<Stream>& failed,
                                     std::string& error, const LastWrite& last,
                                     const std::function<void()>& meanwhile) {
  failed.reset();
  error.clear();
  FilePlan plans[4];
  bool anything = false;
  for (Stream s : all_streams) {
    plans[index(s)] = store.plan(s);
    anything = anything || has_something_to_write(plans[index(s)]);
  }
  if (!anything)
    return (!last.write || last.write()) && (!last.sync || last.sync()) ? WriteBackResult::done
                                                                         : WriteBackResult::failed_and_restored;

  // The undo file's bytes go to the device while the books are read back.
  UndoFile undo;
  PendingUndo pending;
  std::string undo_error;
  const bool started = make_undo_from(store, plans, undo, undo_error) && pending.start(undo, undo_name, undo_error);
  // Written from an image of files that another program has changed since,
  // the books would get back old bytes, and the undo file would not fit them.
  if (!as_loaded(store, plans, error)) return WriteBackResult::books_changed;
  if (!started || !pending.finish(undo_error)) {
    error = undo_error;
    return WriteBackResult::undo_not_written;
  }

  // Every file's bytes first, the last write's after them, then each file
  // synced in the same order: the device works on all of them at once (one
  // commit of the file system's journal for all, where it keeps one), and
  // the books are still durable before the last write is and before the mark.
  for (std::size_t k = 0; k <= std::size(write_back_order); ++k) {
    if (k < std::size(write_back_order)) {
      Stream s = write_back_order[k];
      if (store.write_plan(s, plans[index(s)], false)) continue;
      failed = s;
    } else if (!last.write || last.write()) {
      if (meanwhile) meanwhile();
      if (std::optional<Stream> unsynced = sync_books(store, plans))
        failed = unsynced;
      else if (!last.sync || last.sync())
        break;
    }
    RecordFile* files[4];
    for (Stream t : all_streams) files[index(t)] = store.file(t);
    // Left in place, the incomplete undo file makes the next run finish this.
    if (!restore_books(undo, files, error)) return WriteBackResult::failed_not_restored;
    std::string why;
    if (!disk().unlink(undo_name))
      error = message_text(Message::restored_but, {system_error(undo_name)});
    else if (!sync_directory(directory_of(undo_name), why))
      error = message_text(Message::removal_may_not_last, {undo_name, why});
    return WriteBackResult::failed_and_restored;
  }

  std::string why;
  if (!mark_undo_complete(undo_name, why)) {
    error = message_text(Message::cannot_be_undone, {undo_name, why});
    // Left unmarked, it would make the next run roll this repair back.
    if (!disk().unlink(undo_name))
      error += message_text(Message::remove_before_next_run);
    else
      sync_directory(directory_of(undo_name), why);
  }
  return WriteBackResult::done;
}

}  // namespace keldrune
