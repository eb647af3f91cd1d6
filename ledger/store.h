// The record store: the only way between the ledger files and memory. It holds
// the configuration and control records, the shared record buffers the passes
// work on and `current_account`, and turns record numbers into fixed-size
// reads and writes. Each ledger file is read whole when it is attached and its
// records decoded once (transactions are held as their bytes, and decode to
// themselves); every record read is served from the decoded records and every
// record write changes them only. A written record is encoded once, when the
// file's bytes are next wanted (`bytes`, `plan`, a byte-level access), and
// `write_back` puts what changed on disk. Read failures end the run here;
// transaction and voucher writes hand their result back so each pass can name
// itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/record_file.h"
#include "ledger/record_image.h"
#include "ledger/records.h"
#include "support/messages.h"
#include "support/page_memory.h"

namespace keldrune {

enum class Stream { control, accounts, transactions, vouchers };
inline constexpr Stream all_streams[] = {Stream::control, Stream::accounts, Stream::transactions, Stream::vouchers};
// Repairs reach the disk before the control record that vouches for them.
inline constexpr Stream write_back_order[] = {Stream::accounts, Stream::transactions, Stream::vouchers,
                                              Stream::control};

// Record numbers are shorts: from here on a transaction or voucher record
// number is treated as out of reach, like a negative one, so sweeps end at
// 32766 and an append there fails like any failed write.
inline constexpr int record_number_limit = 32767;

// A stretch of a file that the write-back puts on disk.
struct WriteRange {
  std::int64_t offset;
  std::int64_t size;
};

// What the write-back will do to one file.
struct FilePlan {
  std::int64_t size_before = 0;  // the file's length when it was loaded
  std::int64_t size_after = 0;   // its length once the ranges are written
  std::vector<WriteRange> ranges;  // in offset order, never overlapping
};

// The message a failed write-back of `stream` ends the run with.
Message write_message(Stream stream);

// A file's transaction records, each held as the file holds it (the record
// in memory is its 80 bytes), standing over bytes the store keeps: until a
// write changes a record, the very bytes that were loaded; from the first
// change on, the file's image as the run changes it, which the records then
// are rather than a copy of them. The first change gives the loaded image a
// copy of its own and keeps these bytes, so no record moves: a pointer to one
// stays good until the file grows. Where records are not held as encoded
// (another byte order) the table holds decoded records of its own.
class TransactionTable {
 public:
  using value_type = TransactionRecord;
  std::size_t size() const { return count_; }
  const TransactionRecord* data() const { return at_; }
  const TransactionRecord& operator[](std::size_t i) const { return at_[i]; }
  // Whether the records are still the loaded image's bytes.
  bool shared() const { return shared_; }
  // Whether the records are the file's image.
  bool is_image() const { return is_image_; }

 private:
  friend class Store;
  TransactionRecord& operator[](std::size_t i) { return at_[i]; }
  // Stands over `count` records at `bytes`: the loaded image's, or the
  // file's image.
  void stand_over(std::uint8_t* bytes, std::size_t count, bool loaded) {
    own_.clear();
    at_ = reinterpret_cast<TransactionRecord*>(bytes);
    count_ = count;
    shared_ = loaded;
    is_image_ = !loaded;
  }
  // Records decoded into its own bytes, one after another.
  void clear() {
    own_.clear();
    count_ = 0;
    shared_ = is_image_ = false;
    held();
  }
  void reserve(std::size_t n) {
    own_.reserve(n * sizeof(TransactionRecord));
    held();
  }
  // A record made in place by `made`, which sets every byte of it.
  template <class W>
  void emplace_back(WrittenBy<W> made) {
    own_.resize((count_ + 1) * sizeof(TransactionRecord));
    held();
    made.write(&at_[count_++]);
  }
  void push_back(const TransactionRecord& r) {
    emplace_back(WrittenBy{[&r](TransactionRecord* to) { std::memcpy(static_cast<void*>(to), &r, sizeof r); }});
  }
  void held() { at_ = reinterpret_cast<TransactionRecord*>(own_.data()); }

  ByteImage own_;
  TransactionRecord* at_ = nullptr;
  std::size_t count_ = 0;
  bool shared_ = false;
  bool is_image_ = false;
};
static_assert(std::is_trivially_copyable_v<TransactionRecord> && alignof(TransactionRecord) <= 16);

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Takes the file and reads it whole (as much of it as record numbers can
  // reach). A device error while reading is kept, and reported when the run
  // first reads a record at or past where it happened.
  // `path` is the file's name as it was opened, for the undo file.
  void attach(Stream which, std::unique_ptr<RecordFile> file, std::string path = {});
  RecordFile* file(Stream which) const { return files_[index(which)].file.get(); }
  const std::string& path(Stream which) const { return files_[index(which)].path; }

  // Generic record access: 1 when one whole record moved, else 0. A read that
  // fails for another reason than the end of the file ends the run with that
  // file's read message.
  int read_record(int n, std::uint8_t* buffer, std::size_t size, Stream stream);
  int write_record(int n, const std::uint8_t* buffer, std::size_t size, Stream stream);

  // Sweep reads and the list write of the voucher repair, typed.
  int read_record(int n, TransactionRecord& buffer);
  int read_record(int n, VoucherRecord& buffer);
  int write_record(int n, const VoucherRecord& buffer);

  void read_control();
  // As `read_control`, for a control file that holds at least its header:
  // the bytes it lacks read as zeros (the repair rebuilds the indexes).
  void read_control_from_header();
  void write_control();
  void write_control_header();
  void read_account(int n, AccountRecord& buffer);
  void write_account(int n, const AccountRecord& buffer);
  void check_account_range(int n);
  void read_transaction(int n, TransactionRecord& buffer);
  int write_transaction(int n, const TransactionRecord& buffer);
  void read_voucher(int n, VoucherRecord& buffer);
  int write_voucher(int n, const VoucherRecord& buffer);

  // The number of whole records of `size` bytes the file holds now.
  std::int64_t whole_records(Stream stream, std::size_t size) const;
  // The file's length when it was loaded, and how much of it from the start
  // could be read (less when a device error stopped the loading).
  std::int64_t size_on_disk(Stream stream) const { return files_[index(stream)].size_on_disk; }
  std::int64_t readable_size(Stream stream) const;

  // Where a device error stopped the loading of the file, or -1; and the
  // system's error number then (0 when it is not known).
  std::int64_t unreadable_from(Stream stream) const { return files_[index(stream)].unreadable_from; }
  int read_error(Stream stream) const { return files_[index(stream)].read_error; }

  // Grows a file that was loaded whole but holds fewer than `size` bytes to
  // `size` in memory, zero bytes behind those it held, for the write-back to
  // put on disk. False, and nothing done, when it is long enough already or
  // could not be read whole.
  bool complete(Stream stream, std::size_t size);

  // The first file a write was refused in for a record number past what the
  // package can address.
  std::optional<Stream> limit_reached() const { return limit_reached_; }
  // True once a write-back has put any byte on disk.
  bool wrote_back() const { return wrote_back_; }
  // Whether a write changed the books as the run sees them (a record's bytes
  // or a file's length) since `forget_changes`: while it is false the books
  // in memory stand still.
  bool changed() const { return changed_; }
  void forget_changes() { changed_ = false; }
  // Brings every file's bytes up to date with its records, so that
  // `differs_from_settled` can tell the books from what they are now.
  void settle();
  // Whether the books in memory differ from what they were at the last
  // `settle`: a record that encodes otherwise, a write of other bytes, a file
  // grown. Records changed and put back since then differ in nothing.
  bool differs_from_settled() const;

  // The voucher record n as it stands, without a copy, for a search that only
  // compares keys; like `read_voucher` it ends the run when n cannot be read.
  // Valid until the next write.
  const VoucherRecord& voucher_at(int n);
  // Record n as it stands, without a copy, for a pass that only looks at it:
  // null where `read_record` finds no record, and the run ended where it
  // would end it. Valid until the next write that grows the file.
  const TransactionRecord* transaction_at(int n) const {
    return find_typed<TransactionRecord>(n, Stream::transactions);
  }
  // The account record n without a copy; ends the run as `read_account`
  // does, but leaves `current_account` as it is.
  const AccountRecord& account_at(int n);
  // The account record n where it is held and `read_account` would serve it
  // inline, for a look that must neither be seen by the read hook nor end
  // the run; else null.
  const AccountRecord* account_in_place(int n) const {
    if (read_hook || static_cast<unsigned>(n) >= static_cast<unsigned>(account_slots) ||
        static_cast<unsigned>(n) >= files_[index(Stream::accounts)].servable)
      return nullptr;
    return &accounts_[static_cast<std::size_t>(n)];
  }
  // Binary search of the first `count` voucher records for `number`, keys
  // compared in place: the record found or -1. The last record looked at is
  // copied into `last` (untouched when none was). An unreadable probe ends
  // the run as `read_voucher` does.
  int search_vouchers(int count, std::int32_t number, VoucherRecord& last);

  // The file's bytes as the run sees them now, and as they were loaded. The
  // first is brought up to date by each call: call it again after a write.
  const ByteImage& bytes(Stream stream) const;
  const ByteImage& loaded(Stream stream) const;
  // The file's bytes as they were when it was attached: `loaded` until a
  // write-back puts something of the file on disk, which `loaded` then holds.
  const ByteImage& as_attached(Stream stream) const {
    const Image& img = files_[index(stream)];
    return img.written ? img.attached : img.loaded;
  }
  // Whether the file as the run sees it is `loaded`, but for bytes in
  // [ignore_from, ignore_to); unlike `bytes` it encodes nothing into the image.
  bool same_as_loaded(Stream stream, std::size_t ignore_from = 0, std::size_t ignore_to = 0) const;

  // The records of `stream` that differ from what was loaded, counted without
  // making the image or comparing the whole of it: from the records written
  // and, where an image was made, the stretches of it marked as written. None
  // after a write-back, or where the file is shorter than it was loaded; the
  // count is then to be made from `bytes`.
  std::optional<int> records_changed_in_place(Stream stream) const;

  // What the write-back of `stream` would write: the ranges whose bytes
  // differ from what was loaded (close ones joined), and a grown tail.
  FilePlan plan(Stream stream) const;
  // The bytes that differ from what was loaded, and a grown tail, joined only
  // across gaps shorter than `gap`; within the ranges of `plan`.
  std::vector<WriteRange> changed_ranges(Stream stream, std::int64_t gap) const;
  // Writes every file's plan in `write_back_order`, each range in offset
  // order, and makes each file that was written durable. The first file that
  // fails is handed back; the files after it are not touched.
  std::optional<Stream> write_back();
  // Writes one file's plan and syncs it; false when any of it failed. With
  // `sync` false the caller syncs the file.
  bool write_plan(Stream stream, const FilePlan& plan, bool sync = true);

  // From here on a write at record `n` of `stream` or past it is refused, as
  // one past the last record number the package can address is: for tests of
  // what a refused write does, without books of 32767 records.
  void refuse_writes_from(Stream stream, int n);
  // Sees every record read, before it is served; the fuzzer counts reads
  // through it to tell a walk that never ends, and one pass test refuses
  // writes from a chosen read on.
  std::function<void(Stream, int n)> read_hook;

  ConfigRecord config;
  ControlRecord control;

  // The shared buffers: the record each pass is visiting.
  AccountRecord account;
  TransactionRecord transaction;
  VoucherRecord voucher;

  // Record number of the account `read_account` read last, into any buffer.
  std::int16_t current_account = 0;

  // The configuration and ledger files, as opened: one file never serves two
  // streams, and the report is never opened over one of them.
  std::vector<FileId> opened_files;

  // Whether a write of record n of `stream` would land now: a record the file
  // holds, short of the write limit. Where it would, a pass may leave out a
  // write that changes nothing without changing how the run ends (a refused
  // write ends the run, even with the bytes the record holds).
  bool write_lands(Stream stream, int n) const { return static_cast<unsigned>(n) < files_[index(stream)].placeable; }
  // Whether a write at record n of `stream` would be taken at all, also one
  // that grows the file.
  bool takes_write(Stream stream, int n) const {
    return files_[index(stream)].file != nullptr && n >= 0 && n < write_limit(stream);
  }
  // The first record number a write of `stream` is refused at.
  int write_limit(Stream stream) const { return files_[index(stream)].write_limit; }
  // Voucher record n without a copy, null where `read_record` finds none and
  // the run ended where it would end it. Valid until the next write that
  // grows the file.
  const VoucherRecord* voucher_record_at(int n) const { return find_typed<VoucherRecord>(n, Stream::vouchers); }
  // For a pass that looked with `transaction_at` and found no record there:
  // ends the run as `read_transaction` would have, without reading again.
  [[noreturn]] void fail_transaction_read() const { fail_read(Stream::transactions); }
  // The transaction records in place, for a sweep that looks at each, where
  // no read hook is set and no device error stopped the loading: record n is
  // what `transaction_at(n)` gives below their count, and none is from there
  // on. Else null: each read is to go through `transaction_at`.
  const TransactionTable* plain_transactions() const {
    return read_hook || files_[index(Stream::transactions)].unreadable_from >= 0 ? nullptr : &transactions_;
  }
  // The same as the first record and their number in `held`; null and 0 where
  // each read is to go through `transaction_at`.
  const TransactionRecord* transactions_in_place(std::size_t& held) const {
    const TransactionTable* all = plain_transactions();
    held = all != nullptr ? all->size() : 0;
    return all != nullptr ? all->data() : nullptr;
  }

 private:
  // Record numbers of one file, each at most once, with room for every record
  // of the file made when it grows: an append is a store and a count.
  class RecordList {
   public:
    const std::int32_t* begin() const { return at_.get(); }
    const std::int32_t* end() const { return at_.get() + size_; }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::int32_t* data() { return at_.get(); }
    // Only while there is room: once for each record of the file.
    void push_back(std::int32_t n) { at_[size_++] = n; }
    void resize(std::size_t smaller) { size_ = smaller; }
    void clear() { size_ = 0; }
    // Room for `records` numbers, those held kept.
    void make_room(std::size_t records);

   private:
    std::unique_ptr<std::int32_t[]> at_;
    std::size_t size_ = 0;
    std::size_t room_ = 0;
  };

  struct Image {
    std::unique_ptr<RecordFile> file;
    std::string path;
    // As it was read, or last written back. Right after a write-back that is
    // `bytes` itself (`disk_is_bytes`), copied here only when the run next
    // changes the image.
    mutable ByteImage loaded;
    mutable bool disk_is_bytes = false;
    ByteImage attached;  // as it was read, once something was written back
    bool written = false;
    std::size_t size = 0;               // the file's length as the run sees it
    std::int64_t unreadable_from = -1;  // where a device error stopped the loading
    int read_error = 0;                 // errno of that error
    std::int64_t size_on_disk = 0;      // the file's length at loading
    // As the run sees the file once it differs from `loaded`, copied from it
    // when first wanted (a file nothing changed is never copied) and kept up
    // to date on demand: records in `pending` are written but not encoded yet.
    mutable ByteImage bytes;
    mutable bool made = false;
    mutable std::vector<std::uint64_t> dirty;  // one bit per 8 bytes that may differ from `loaded`
    mutable RecordList pending;  // room for each record of `is_pending`
    mutable std::vector<std::uint8_t> is_pending;  // per record of a decoded file
    // The stretches of bytes that differ from `loaded`, touching ones joined,
    // as last found; any change to the image forgets them.
    mutable std::vector<WriteRange> pieces;
    mutable bool pieces_known = false;
    int write_limit = record_number_limit;  // the first record number a write is refused at
    std::size_t placeable = 0;  // records the inline write may place: those decoded, short of the limit
    std::size_t servable = 0;   // records the inline read may serve: those decoded, with no device error
  };
  static constexpr std::size_t chunk = 8;
  // Takes out of `pending` the records whose encoding equals their bytes in
  // `reference`: a rewrite that changed nothing.
  void drop_rewritten_as(Stream stream, const ByteImage& reference) const;
  // Where record n of `size` bytes stands in memory; null past the end.
  const std::uint8_t* find(int n, std::size_t size, Stream stream) const;
  // Where record n is to be written (the file grown to hold it, its bytes
  // marked for the write-back); null when the write is refused.
  std::uint8_t* place(int n, std::size_t size, Stream stream);
  static std::size_t index(Stream s) { return static_cast<std::size_t>(s); }
  [[noreturn]] static void fail_read(Stream stream);
  // A read at or past where a device error stopped the loading.
  [[noreturn]] void fail_unreadable(Stream stream) const;
  [[noreturn]] static void fail_write(Stream stream);

  // The decoded records of the three record files; control is bytes only.
  template <class R>
  auto& table();
  template <class R>
  const auto& table() const;
  // Record n of a decoded file, null past its end; the common case inline.
  template <class R>
  const R* find_typed(int n, Stream stream) const;
  template <class R>
  const R* find_typed_slow(int n, Stream stream) const;
  // Where record n of a decoded file is to be written, marked for encoding;
  // null when the write is refused.
  template <class R>
  R* place_typed(int n, Stream stream);
  template <class R>
  R* place_typed_slow(int n, Stream stream);
  // Puts record n, which the file holds, on its pending list (once) and
  // gives where it is to be written.
  template <class R>
  R* pend(int n, Stream stream);
  // Calls f(records, record size) with the decoded records of `stream`, if it
  // has any.
  template <class F>
  void with_table(Stream stream, F&& f);
  template <class F>
  void with_table(Stream stream, F&& f) const;
  // Grows the file in memory to `end` bytes, decoding the records it completes.
  void grow(Stream stream, std::size_t end);
  // The transaction table made the file's image, before the first change.
  void own_transactions();
  // A record of the books now differs from what it held before (`changed`).
  void note_change();
  // Notes how transaction `i`, just put on the pending list, stands.
  void note_placed(std::size_t i) const;
  // The bytes of the record `k`-th on the transactions' pending list as it
  // stood when it was placed.
  const std::uint8_t* placed_bytes(std::size_t k) const;
  // Decodes the records of `stream` that overlap [from, to) from its bytes,
  // after a write of raw bytes there.
  void redecode(Stream stream, std::size_t from, std::size_t to);
  // Makes what the run sees readable as bytes: `loaded` while nothing differs
  // from it (unless `need_image`), else `bytes`, copied from `loaded` the
  // first time, with the pending records encoded into it.
  void bring_up_to_date(Stream stream, bool need_image) const;
  void mark_dirty(const Image& img, std::size_t start, std::size_t end) const;
  static const ByteImage& on_disk(const Image& img) { return img.disk_is_bytes ? img.bytes : img.loaded; }
  // The file's bytes as the run sees them, as far as they are encoded.
  static const ByteImage& as_seen(const Image& img) { return img.made ? img.bytes : img.loaded; }
  // Before the image changes: what is on disk gets an image of its own.
  void detach(const Image& img) const;
  // The stretches that differ, joined across gaps of at most `gap` loaded
  // bytes; found once, and joined afresh for each gap.
  std::vector<WriteRange> ranges(Stream stream, std::int64_t gap) const;
  void find_pieces(const Image& img) const;

  Image files_[4];
  std::optional<Stream> limit_reached_;
  bool wrote_back_ = false;
  bool changed_ = false;
  bool unsettled_ = false;  // bytes written otherwise, or a file grown, since `settle`
  bool heap_settled_ = false;  // whether `note_change` has looked at the books' size
  std::vector<std::uint8_t> settled_control_;  // the control file's bytes at `settle`
  PageVector<AccountRecord> accounts_;
  TransactionTable transactions_;
  // Where the transaction table is the file's image: how each record of its
  // `pending` list stood in the image when it was placed, in list order. A
  // record marked nowhere stood as it was loaded (-1); any other was kept, at
  // the index given, in `placed_copies_`.
  mutable std::vector<std::int32_t> placed_as_;
  mutable std::vector<TransactionRecord> placed_copies_;
  PageVector<VoucherRecord> vouchers_;
};

template <>
inline auto& Store::table<AccountRecord>() {
  return accounts_;
}
template <>
inline auto& Store::table<TransactionRecord>() {
  return transactions_;
}
template <>
inline auto& Store::table<VoucherRecord>() {
  return vouchers_;
}
template <>
inline const auto& Store::table<AccountRecord>() const {
  return accounts_;
}
template <>
inline const auto& Store::table<TransactionRecord>() const {
  return transactions_;
}
template <>
inline const auto& Store::table<VoucherRecord>() const {
  return vouchers_;
}

// The record accesses of every pass, inline where a record the file holds is
// read with no hook and no device error in the way, or written short of the
// write limit; the rest takes the slow path, which decides as the general
// code does.
template <class R>
inline const R* Store::find_typed(int n, Stream stream) const {
  if (read_hook) return find_typed_slow<R>(n, stream);
  if (static_cast<unsigned>(n) < files_[index(stream)].servable) return &table<R>()[static_cast<std::size_t>(n)];
  return find_typed_slow<R>(n, stream);
}

template <class R>
inline R* Store::place_typed(int n, Stream stream) {
  const Image& img = files_[index(stream)];
  if (static_cast<unsigned>(n) >= img.placeable) return place_typed_slow<R>(n, stream);
  if constexpr (std::is_same_v<R, TransactionRecord>)
    if (transactions_.shared()) own_transactions();
  return pend<R>(n, stream);
}

template <class R>
inline R* Store::pend(int n, Stream stream) {
  const Image& img = files_[index(stream)];
  auto i = static_cast<std::size_t>(n);
  if (img.is_pending[i] == 0) {
    img.is_pending[i] = 1;
    img.pending.push_back(n);
    if constexpr (std::is_same_v<R, TransactionRecord>)
      if (transactions_.is_image()) note_placed(i);
  }
  return &table<R>()[i];
}

inline int Store::read_record(int n, TransactionRecord& buffer) {
  const TransactionRecord* at = find_typed<TransactionRecord>(n, Stream::transactions);
  if (at == nullptr) return 0;
  buffer = *at;
  return 1;
}

inline void Store::read_transaction(int n, TransactionRecord& buffer) {
  if (read_record(n, buffer) == 0) fail_read(Stream::transactions);
}

inline int Store::write_transaction(int n, const TransactionRecord& buffer) {
  // A record rewritten as it stands changes nothing, and the loaded bytes
  // stay the table's.
  if (transactions_.shared() && static_cast<unsigned>(n) < files_[index(Stream::transactions)].placeable &&
      same_encoding(transactions_[static_cast<std::size_t>(n)], buffer))
    return 1;
  TransactionRecord* at = place_typed<TransactionRecord>(n, Stream::transactions);
  if (at == nullptr) return 0;
  if (!changed_ && !same_encoding(*at, buffer)) note_change();
  *at = buffer;
  return 1;
}

inline int Store::read_record(int n, VoucherRecord& buffer) {
  const VoucherRecord* at = find_typed<VoucherRecord>(n, Stream::vouchers);
  if (at == nullptr) return 0;
  buffer = *at;
  return 1;
}

inline int Store::write_record(int n, const VoucherRecord& buffer) {
  VoucherRecord* at = place_typed<VoucherRecord>(n, Stream::vouchers);
  if (at == nullptr) return 0;
  if (!changed_ && !same_encoding(*at, buffer)) note_change();
  *at = buffer;
  return 1;
}

inline void Store::read_voucher(int n, VoucherRecord& buffer) {
  if (read_record(n, buffer) == 0) fail_read(Stream::vouchers);
}

inline int Store::write_voucher(int n, const VoucherRecord& buffer) { return write_record(n, buffer); }

inline void Store::read_account(int n, AccountRecord& buffer) {
  if (static_cast<unsigned>(n) >= static_cast<unsigned>(account_slots)) check_account_range(n);
  const AccountRecord* at = find_typed<AccountRecord>(n, Stream::accounts);
  if (at == nullptr) fail_read(Stream::accounts);
  buffer = *at;
  current_account = static_cast<std::int16_t>(n);
}

inline void Store::write_account(int n, const AccountRecord& buffer) {
  if (static_cast<unsigned>(n) >= static_cast<unsigned>(account_slots)) check_account_range(n);
  AccountRecord* at = place_typed<AccountRecord>(n, Stream::accounts);
  if (at == nullptr) fail_write(Stream::accounts);
  if (!changed_ && !same_encoding(*at, buffer)) note_change();
  *at = buffer;
}

inline const AccountRecord& Store::account_at(int n) {
  if (static_cast<unsigned>(n) >= static_cast<unsigned>(account_slots)) check_account_range(n);
  const AccountRecord* at = find_typed<AccountRecord>(n, Stream::accounts);
  if (at == nullptr) fail_read(Stream::accounts);
  return *at;
}

inline const VoucherRecord& Store::voucher_at(int n) {
  const VoucherRecord* at = find_typed<VoucherRecord>(n, Stream::vouchers);
  if (at == nullptr) fail_read(Stream::vouchers);
  return *at;
}

}  // namespace keldrune
