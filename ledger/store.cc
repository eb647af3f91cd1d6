#include "ledger/store.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "ledger/record_image.h"
#include "support/messages.h"
#include "support/run_end.h"
#include "support/text.h"

namespace keldrune {
namespace {

Message read_message(Stream stream) {
  switch (stream) {
    case Stream::control: return Message::read_control;
    case Stream::accounts: return Message::read_account;
    case Stream::transactions: return Message::read_transaction;
    case Stream::vouchers: return Message::read_voucher;
  }
  return Message::read_record;
}

// The file's name in the lines that explain an early end.
const char* file_kind(Stream stream) {
  switch (stream) {
    case Stream::control: return "control";
    case Stream::accounts: return "accounts";
    case Stream::transactions: return "transactions";
    case Stream::vouchers: return "vouchers";
  }
  return "ledger";
}

// The most of each file that record numbers can reach; bytes behind it are
// never read or written, so a huge file costs no more memory than a full one.
std::size_t reach(Stream stream) {
  switch (stream) {
    case Stream::control: return control_record_size;
    case Stream::accounts: return static_cast<std::size_t>(account_slots) * account_record_size;
    case Stream::transactions: return static_cast<std::size_t>(record_number_limit) * transaction_record_size;
    case Stream::vouchers: return static_cast<std::size_t>(record_number_limit) * voucher_record_size;
  }
  return 0;
}

// The byte offset of record n, computed as the signed 32-bit product the
// package's own code uses.
std::int64_t offset_of(int n, std::size_t size) {
  return static_cast<std::int64_t>(static_cast<std::int32_t>(
      static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(size)));
}

// Unchanged stretches shorter than this between two changed ones are written
// with them: a few more bytes cost less than another write.
constexpr std::int64_t join_gap = 4096;

template <class R>
constexpr std::size_t sizeof_record = std::is_same_v<R, AccountRecord>       ? account_record_size
                                      : std::is_same_v<R, TransactionRecord> ? transaction_record_size
                                                                             : voucher_record_size;

// Whether the `size` bytes at `a` and `b` differ, a word at a time and all
// of them in one look: most records are rewritten as they were.
template <std::size_t size>
bool words_differ(const std::uint8_t* a, const std::uint8_t* b) {
  static_assert(size % sizeof(std::uint64_t) == 0);
  std::uint64_t any = 0;
  for (std::size_t k = 0; k < size; k += sizeof(std::uint64_t)) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + k, sizeof x);
    std::memcpy(&y, b + k, sizeof y);
    any |= x ^ y;
  }
  return any != 0;
}

// Marks the chunks of a record of `size` bytes at `at`, on a chunk boundary,
// at once: its marks start at bit `shift` of a word and may run into the next.
template <std::size_t size, std::size_t chunk>
void mark_record(std::uint64_t* dirty, std::size_t at) {
  static_assert(size % chunk == 0 && size / chunk < 64);
  constexpr std::uint64_t marks = (std::uint64_t{1} << (size / chunk)) - 1;
  const std::size_t first = at / chunk;
  const std::size_t shift = first % 64;
  dirty[first / 64] |= marks << shift;
  if (shift + size / chunk > 64) dirty[first / 64 + 1] |= marks >> (64 - shift);
}

// Whether any chunk of such a record is marked.
template <std::size_t size, std::size_t chunk>
bool record_marked(const std::uint64_t* dirty, std::size_t at) {
  static_assert(size % chunk == 0 && size / chunk < 64);
  constexpr std::uint64_t marks = (std::uint64_t{1} << (size / chunk)) - 1;
  const std::size_t first = at / chunk;
  const std::size_t shift = first % 64;
  return (dirty[first / 64] & (marks << shift)) != 0 ||
         (shift + size / chunk > 64 && (dirty[first / 64 + 1] & (marks >> (64 - shift))) != 0);
}

// Whether a file's records are its image itself, as only transactions can be.
template <class Table>
bool is_image(const Table& records) {
  if constexpr (std::is_same_v<Table, TransactionTable>)
    return records.is_image();
  else
    return false;
}

}  // namespace

Message write_message(Stream stream) {
  switch (stream) {
    case Stream::control: return Message::write_control;
    case Stream::accounts: return Message::write_account;
    case Stream::transactions: return Message::write_transaction;
    case Stream::vouchers: return Message::write_voucher;
  }
  return Message::write_record;
}

template <class F>
void Store::with_table(Stream stream, F&& f) {
  switch (stream) {
    case Stream::control: return;
    case Stream::accounts: return f(accounts_, account_record_size);
    case Stream::transactions: return f(transactions_, transaction_record_size);
    case Stream::vouchers: return f(vouchers_, voucher_record_size);
  }
}

template <class F>
void Store::with_table(Stream stream, F&& f) const {
  switch (stream) {
    case Stream::control: return;
    case Stream::accounts: return f(accounts_, account_record_size);
    case Stream::transactions: return f(transactions_, transaction_record_size);
    case Stream::vouchers: return f(vouchers_, voucher_record_size);
  }
}

void Store::attach(Stream which, std::unique_ptr<RecordFile> file, std::string path) {
  Image& img = files_[index(which)];
  img = Image{};
  img.file = std::move(file);
  img.path = std::move(path);
  std::size_t limit = reach(which);
  errno = 0;
  bool whole = img.file->load(img.loaded, limit);
  if (!whole) {
    img.unreadable_from = static_cast<std::int64_t>(img.loaded.size());
    img.read_error = errno;
  }
  img.size_on_disk = static_cast<std::int64_t>(img.loaded.size());
  // Stopped early: the file itself says how long it is.
  if (!whole || img.loaded.size() >= limit) img.size_on_disk = std::max(img.size_on_disk, img.file->length());
  img.size = img.loaded.size();
  with_table(which, [&](auto& records, std::size_t size) {
    std::size_t count = img.size / size;
    using R = typename std::decay_t<decltype(records)>::value_type;
    if constexpr (std::is_same_v<R, TransactionRecord> && records_held_as_encoded) {
      records.stand_over(img.loaded.data(), count, true);
      placed_as_.clear();
      placed_copies_.clear();
    } else {
      records.clear();
      records.reserve(count);
      // Each record made by its decoding, which sets every field.
      for (const std::uint8_t *at = img.loaded.data(), *end = at + count * size; at != end; at += size)
        records.emplace_back(WrittenBy{[at](auto* r) { decode_record(at, *r); }});
    }
    img.is_pending.assign(count, 0);
    img.pending.make_room(count);
    img.placeable = std::min(count, static_cast<std::size_t>(img.write_limit));
    img.servable = img.unreadable_from < 0 ? count : 0;
  });
}

void Store::mark_dirty(const Image& img, std::size_t start, std::size_t end) const {
  img.pieces_known = false;
  for (std::size_t c = start / chunk, last = (end - 1) / chunk; c <= last;) {
    // As many bits of this word as the range covers, at once.
    std::size_t bit = c % 64;
    std::size_t k = std::min<std::size_t>(64 - bit, last - c + 1);
    std::uint64_t mask = k == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << k) - 1) << bit;
    img.dirty[c / 64] |= mask;
    c += k;
  }
}

void Store::drop_rewritten_as(Stream stream, const ByteImage& reference) const {
  const Image& img = files_[index(stream)];
  with_table(stream, [&](const auto& records, std::size_t size) {
    // Held apart, as a byte store may alias any of them.
    const std::uint8_t* const bytes = reference.data();
    const std::size_t known = reference.size();
    const auto* const table = records.data();
    std::uint8_t* const flags = img.is_pending.data();
    std::int32_t* const list = img.pending.data();
    const std::size_t count = img.pending.size();
    // Where the records are the image, each is compared with itself as it
    // was placed (the image's bytes then), which goes with the list.
    const bool in_image = is_image(records);
    std::size_t kept = 0;
    for (std::size_t k = 0; k < count; ++k) {
      std::int32_t n = list[k];
      auto at = static_cast<std::size_t>(n) * size;
      if (at + size <= known &&
          encodes_to(table[static_cast<std::size_t>(n)], in_image ? placed_bytes(k) : bytes + at)) {
        flags[static_cast<std::size_t>(n)] = 0;
        continue;
      }
      if (in_image) placed_as_[kept] = placed_as_[k];
      list[kept++] = n;
    }
    img.pending.resize(kept);
    if (in_image) placed_as_.resize(kept);
  });
}

void Store::bring_up_to_date(Stream stream, bool need_image) const {
  const Image& img = files_[index(stream)];
  if (!img.made) {
    // Records rewritten as they were loaded need no image: a file that
    // nothing changed is served from what was loaded, never copied.
    drop_rewritten_as(stream, img.loaded);
    if (!need_image && img.pending.empty() && img.size == img.loaded.size()) return;
    img.bytes.reserve(img.size);
    prefault(img.bytes.data(), img.size);
    img.bytes.assign(img.loaded.begin(), img.loaded.end());
    img.bytes.resize(img.size, 0);
    img.dirty.assign((img.size / chunk + 64) / 64, 0);
    img.made = true;
    img.pieces_known = false;
  }
  if (img.pending.empty()) return;
  if (img.disk_is_bytes) {
    // As right after loading: records rewritten as they stand on disk change
    // nothing, and only a record that differs makes the image its own.
    drop_rewritten_as(stream, img.bytes);
    if (img.pending.empty()) return;
    detach(img);
  }
  // Records rewritten as loaded may still change the image, back to `loaded`.
  img.pieces_known = false;
  with_table(stream, [&](const auto& records, std::size_t size) {
    // Records that are the image are in it already.
    const bool in_image = is_image(records);
    for (std::int32_t n : img.pending) {
      auto at = static_cast<std::size_t>(n) * size;
      const auto& record = records[static_cast<std::size_t>(n)];
      if (!in_image) encode_record(record, img.bytes.data() + at);
      // Most records are written back as they were: those need no look from
      // the write-back. The bytes just encoded are compared, not the fields.
      using R = typename std::decay_t<decltype(records)>::value_type;
      if (at + size > img.loaded.size())
        mark_dirty(img, at, at + size);
      else if (words_differ<sizeof_record<R>>(img.bytes.data() + at, img.loaded.data() + at))
        mark_record<sizeof_record<R>, chunk>(img.dirty.data(), at);
      img.is_pending[static_cast<std::size_t>(n)] = 0;
    }
  });
  img.pending.clear();
  if (stream == Stream::transactions) {
    placed_as_.clear();
    placed_copies_.clear();
  }
}

void Store::settle() {
  for (Stream s : all_streams) bring_up_to_date(s, false);
  const Image& control = files_[index(Stream::control)];
  const ByteImage& now = as_seen(control);
  settled_control_.assign(now.begin(), now.end());
  unsettled_ = false;
}

bool Store::differs_from_settled() const {
  if (unsettled_) return true;
  const Image& control = files_[index(Stream::control)];
  const ByteImage& held = as_seen(control);
  if (!std::equal(held.begin(), held.end(), settled_control_.begin(), settled_control_.end())) return true;
  bool differs = false;
  for (Stream s : {Stream::accounts, Stream::transactions, Stream::vouchers}) {
    const Image& img = files_[index(s)];
    const ByteImage& now = as_seen(img);
    with_table(s, [&](const auto& records, std::size_t size) {
      // Where the image is the records, each as it was placed is what it held.
      const bool in_image = is_image(records);
      for (std::size_t k = 0; k < img.pending.size(); ++k) {
        const auto n = static_cast<std::size_t>(img.pending.begin()[k]);
        const std::size_t at = n * size;
        if (in_image ? !encodes_to(records[n], placed_bytes(k))
                     : at + size > now.size() || !encodes_to(records[n], now.data() + at)) {
          differs = true;
          return;
        }
      }
    });
    if (differs) return true;
  }
  return false;
}

const ByteImage& Store::bytes(Stream stream) const {
  bring_up_to_date(stream, false);
  const Image& img = files_[index(stream)];
  return as_seen(img);
}

std::optional<int> Store::records_changed_in_place(Stream stream) const {
  const Image& img = files_[index(stream)];
  if (img.disk_is_bytes || img.size < img.loaded.size()) return std::nullopt;
  std::optional<int> n;
  with_table(stream, [&](const auto& records, std::size_t size) {
    const std::size_t was = img.loaded.size();
    // In a grown file every record that reaches past what was loaded is
    // longer than it was there, so changed, whatever it holds.
    const std::size_t whole = was / size;
    n = img.size > was ? static_cast<int>((img.size + size - 1) / size - whole) : 0;
    // Each record at most once in `pending`; a rewrite as loaded is no change.
    for (std::int32_t k : img.pending) {
      auto i = static_cast<std::size_t>(k);
      if (i < whole && !encodes_to(records[i], img.loaded.data() + i * size)) ++*n;
    }
    if (!img.made) return;
    // The records encoded into an image differ from what was loaded only
    // where a chunk of them is marked; each is looked at once.
    const std::size_t per = size / chunk;
    std::size_t next = 0;  // the first record not looked at yet
    for (std::size_t w = 0; w < img.dirty.size(); ++w) {
      std::uint64_t bits = img.dirty[w];
      while (bits != 0) {
        const std::size_t r = (w * 64 + static_cast<std::size_t>(std::countr_zero(bits))) / per;
        if (r >= next) {
          if (r >= whole) return;
          using R = typename std::decay_t<decltype(records)>::value_type;
          if (img.is_pending[r] == 0 &&
              words_differ<sizeof_record<R>>(img.bytes.data() + r * size, img.loaded.data() + r * size))
            ++*n;
          next = r + 1;
        }
        const std::size_t skip = next * per - w * 64;  // past the marks of the records looked at
        if (skip >= 64) break;
        bits &= ~std::uint64_t{0} << skip;
      }
    }
  });
  return n;
}

void Store::detach(const Image& img) const {
  if (!img.disk_is_bytes) return;
  img.pieces_known = false;
  img.loaded.reserve(img.bytes.size());
  prefault(img.loaded.data(), img.bytes.size());
  img.loaded = img.bytes;
  img.disk_is_bytes = false;
  // Where the records are the image, those placed since the write-back are
  // on disk as they were placed.
  if (&img != &files_[index(Stream::transactions)] || !transactions_.is_image()) return;
  for (std::size_t k = 0; k < img.pending.size(); ++k)
    std::memcpy(img.loaded.data() + static_cast<std::size_t>(img.pending.begin()[k]) * transaction_record_size,
                placed_bytes(k), transaction_record_size);
}

const ByteImage& Store::loaded(Stream stream) const {
  const Image& img = files_[index(stream)];
  // The disk's bytes are the image's, but for records placed since.
  if (stream == Stream::transactions && img.disk_is_bytes && transactions_.is_image() && !img.pending.empty())
    detach(img);
  return on_disk(img);
}

bool Store::same_as_loaded(Stream stream, std::size_t ignore_from, std::size_t ignore_to) const {
  const Image& img = files_[index(stream)];
  if (img.disk_is_bytes && img.size == img.bytes.size()) {
    // Nothing but records written since the write-back can differ.
    bool same = true;
    with_table(stream, [&](const auto& records, std::size_t size) {
      // Where the records are the image, each pending one was on disk as it
      // was placed.
      const bool in_image = is_image(records);
      for (std::size_t k = 0; k < img.pending.size(); ++k) {
        const std::int32_t n = img.pending.begin()[k];
        auto at = static_cast<std::size_t>(n) * size;
        const auto& record = records[static_cast<std::size_t>(n)];
        const std::uint8_t* disk = in_image ? placed_bytes(k) : img.bytes.data() + at;
        // Mostly rewritten as written back; byte by byte only where a record
        // differs and bytes in it are to be ignored.
        if (encodes_to(record, disk)) continue;
        if (at + size <= ignore_from || at >= ignore_to) {
          same = false;
          return;
        }
        std::uint8_t encoded[account_record_size];
        encode_record(record, encoded);
        for (std::size_t i = 0; i < size && same; ++i)
          if (encoded[i] != disk[i] && (at + i < ignore_from || at + i >= ignore_to)) same = false;
        if (!same) return;
      }
    });
    return same;
  }
  for (const WriteRange& r : changed_ranges(stream, 1))
    if (r.offset < static_cast<std::int64_t>(ignore_from) || r.offset + r.size > static_cast<std::int64_t>(ignore_to))
      return false;
  return true;
}

void Store::note_placed(std::size_t i) const {
  const Image& img = files_[index(Stream::transactions)];
  const std::size_t at = i * transaction_record_size;
  // Unmarked chunks of the image are as loaded; past the write-back the
  // image is what the disk holds, kept for each record as it stands.
  if (!img.disk_is_bytes && at + transaction_record_size <= img.loaded.size() &&
      !record_marked<transaction_record_size, chunk>(img.dirty.data(), at)) {
    placed_as_.push_back(-1);
    return;
  }
  placed_as_.push_back(static_cast<std::int32_t>(placed_copies_.size()));
  placed_copies_.push_back(transactions_[i]);
}

const std::uint8_t* Store::placed_bytes(std::size_t k) const {
  const std::int32_t copy = placed_as_[k];
  if (copy >= 0) return reinterpret_cast<const std::uint8_t*>(&placed_copies_[static_cast<std::size_t>(copy)]);
  const auto n = static_cast<std::size_t>(files_[index(Stream::transactions)].pending.begin()[k]);
  return files_[index(Stream::transactions)].loaded.data() + n * transaction_record_size;
}

void Store::own_transactions() {
  if (!transactions_.shared()) return;
  Image& img = files_[index(Stream::transactions)];
  if (img.made) {
    // An image made since loading, which nothing has changed: it and the
    // loaded bytes are alike, and the records keep their place.
    std::swap(img.bytes, img.loaded);
  } else {
    ByteImage copy(img.loaded);
    img.bytes = std::move(img.loaded);
    img.loaded = std::move(copy);
    img.dirty.assign((img.size / chunk + 64) / 64, 0);
    img.made = true;
  }
  img.pieces_known = false;
  transactions_.stand_over(img.bytes.data(), transactions_.size(), false);
}

void Store::note_change() {
  changed_ = true;
  if (heap_settled_) return;
  heap_settled_ = true;
  // Books this large that the run changes: the findings, the copies of the
  // records written, the undo record and the log will fill megabytes of the
  // heap.
  std::int64_t size = 0;
  for (const Image& img : files_) size += img.size_on_disk;
  if (size >= (std::int64_t{1} << 20)) heap_in_huge_pages();
}

void Store::grow(Stream stream, std::size_t end) {
  if (stream == Stream::transactions) own_transactions();
  Image& img = files_[index(stream)];
  detach(img);
  std::size_t old = img.size;
  img.size = end;
  unsettled_ = true;
  note_change();
  img.pieces_known = false;
  if (img.made) {
    // A gap reads as zeros, as a hole in the file would.
    img.bytes.resize(end, 0);
    img.dirty.resize((end / chunk + 64) / 64, 0);
  }
  with_table(stream, [&](auto& records, std::size_t size) {
    const ByteImage& from = as_seen(img);
    std::size_t count = end / size;
    // The grown image holds the new records: zeros, and the bytes the record
    // cut short had.
    const bool in_image = is_image(records);
    if constexpr (std::is_same_v<std::decay_t<decltype(records)>, TransactionTable>)
      if (in_image) records.stand_over(img.bytes.data(), count, false);
    for (std::size_t i = records.size(); !in_image && i < count; ++i) {
      // The record the old length cut short keeps the bytes it had.
      std::uint8_t buffer[account_record_size] = {};
      std::size_t at = i * size;
      if (at < old && at < from.size()) std::memcpy(buffer, from.data() + at, std::min({size, old - at, from.size() - at}));
      typename std::remove_reference_t<decltype(records)>::value_type r;
      decode_record(buffer, r);
      records.push_back(r);
    }
    img.is_pending.resize(count, 0);
    img.pending.make_room(count);
    img.placeable = std::min(count, static_cast<std::size_t>(img.write_limit));
    img.servable = img.unreadable_from < 0 ? count : 0;
  });
}

void Store::redecode(Stream stream, std::size_t from, std::size_t to) {
  if (stream == Stream::transactions) {
    own_transactions();
    if (transactions_.is_image()) return;
  }
  Image& img = files_[index(stream)];
  with_table(stream, [&](auto& records, std::size_t size) {
    for (std::size_t i = from / size, last = std::min((to + size - 1) / size, records.size()); i < last; ++i)
      decode_record(img.bytes.data() + i * size, records[i]);
  });
}

const std::uint8_t* Store::find(int n, std::size_t size, Stream stream) const {
  if (read_hook) read_hook(stream, n);
  const Image& img = files_[index(stream)];
  if (img.file == nullptr || n < 0 || n >= record_number_limit) return nullptr;
  std::int64_t end = offset_of(n, size) + static_cast<std::int64_t>(size);
  if (img.unreadable_from >= 0 && end > img.unreadable_from) fail_unreadable(stream);
  const ByteImage& now = as_seen(img);
  if (end > static_cast<std::int64_t>(now.size())) return nullptr;
  return now.data() + (end - static_cast<std::int64_t>(size));
}

int Store::read_record(int n, std::uint8_t* buffer, std::size_t size, Stream stream) {
  bring_up_to_date(stream, false);
  const std::uint8_t* at = find(n, size, stream);
  if (at == nullptr) return 0;
  std::memcpy(buffer, at, size);
  return 1;
}

std::uint8_t* Store::place(int n, std::size_t size, Stream stream) {
  Image& img = files_[index(stream)];
  if (img.file != nullptr && n >= img.write_limit && !limit_reached_) limit_reached_ = stream;
  if (img.file == nullptr || n < 0 || n >= img.write_limit) return nullptr;
  std::int64_t offset = offset_of(n, size);
  auto start = static_cast<std::size_t>(offset);
  std::size_t end = start + size;
  detach(img);
  if (end > img.size) grow(stream, end);
  mark_dirty(img, start, end);
  return img.bytes.data() + start;
}

void Store::refuse_writes_from(Stream stream, int n) {
  Image& img = files_[index(stream)];
  img.write_limit = std::clamp(n, 0, record_number_limit);
  img.placeable = std::min(img.is_pending.size(), static_cast<std::size_t>(img.write_limit));
}

int Store::write_record(int n, const std::uint8_t* buffer, std::size_t size, Stream stream) {
  if (stream == Stream::transactions) own_transactions();
  bring_up_to_date(stream, true);
  std::uint8_t* at = place(n, size, stream);
  if (at == nullptr) return 0;
  if (std::memcmp(at, buffer, size) != 0) {
    // The control record is compared whole with how `settle` found it; a
    // recovery flag cleared is no sign of a large repair.
    if (stream != Stream::control) {
      unsettled_ = true;
      note_change();
    } else {
      changed_ = true;
    }
  }
  std::memcpy(at, buffer, size);
  auto start = static_cast<std::size_t>(at - files_[index(stream)].bytes.data());
  redecode(stream, start, start + size);
  return 1;
}

template <class R>
const R* Store::find_typed_slow(int n, Stream stream) const {
  if (read_hook) read_hook(stream, n);
  const Image& img = files_[index(stream)];
  if (img.file == nullptr || n < 0 || n >= record_number_limit) return nullptr;
  std::int64_t end = offset_of(n, sizeof_record<R>) + static_cast<std::int64_t>(sizeof_record<R>);
  if (img.unreadable_from >= 0 && end > img.unreadable_from) fail_unreadable(stream);
  const auto& records = table<R>();
  if (static_cast<std::size_t>(n) >= records.size()) return nullptr;
  return &records[static_cast<std::size_t>(n)];
}

template <class R>
R* Store::place_typed_slow(int n, Stream stream) {
  Image& img = files_[index(stream)];
  if (img.file != nullptr && n >= img.write_limit && !limit_reached_) limit_reached_ = stream;
  if (img.file == nullptr || n < 0 || n >= img.write_limit) return nullptr;
  std::int64_t offset = offset_of(n, sizeof_record<R>);
  std::size_t end = static_cast<std::size_t>(offset) + sizeof_record<R>;
  if (end > img.size) grow(stream, end);
  if constexpr (std::is_same_v<R, TransactionRecord>) own_transactions();
  return pend<R>(n, stream);
}

void Store::RecordList::make_room(std::size_t records) {
  if (records <= room_) return;
  std::unique_ptr<std::int32_t[]> more(new std::int32_t[records]);
  std::copy_n(at_.get(), size_, more.get());
  at_ = std::move(more);
  room_ = records;
}

int Store::search_vouchers(int count, std::int32_t number, VoucherRecord& last) {
  int lo = 0;
  int hi = count - 1;
  int probed = -1;
  int found = -1;
  // Every probe lies in [0, hi]: when all of those are plainly readable the
  // keys are compared straight from the records.
  const bool plain = !read_hook && files_[index(Stream::vouchers)].unreadable_from < 0 &&
                     hi < static_cast<int>(vouchers_.size());
  while (lo <= hi) {
    int m = (lo + hi) / 2;
    std::int32_t key = plain ? vouchers_[static_cast<std::size_t>(m)].number : voucher_at(m).number;
    probed = m;
    if (key < number) {
      lo = m + 1;
    } else if (key > number) {
      hi = m - 1;
    } else {
      found = m;
      break;
    }
  }
  if (probed != -1) last = vouchers_[static_cast<std::size_t>(probed)];
  return found;
}

void Store::read_control() {
  std::uint8_t bytes[control_record_size];
  if (read_record(0, bytes, sizeof bytes, Stream::control) == 0) fatal_error(Message::read_control);
  decode(bytes, control);
}

void Store::read_control_from_header() {
  const ByteImage& held = bytes(Stream::control);
  if (held.size() >= control_record_size || held.size() < control_header_size ||
      unreadable_from(Stream::control) >= 0) {
    read_control();
    return;
  }
  if (read_hook) read_hook(Stream::control, 0);
  std::uint8_t padded[control_record_size] = {};
  std::memcpy(padded, held.data(), held.size());
  decode(padded, control);
}

bool Store::complete(Stream stream, std::size_t size) {
  Image& img = files_[index(stream)];
  if (img.file == nullptr || img.unreadable_from >= 0 || img.size >= size ||
      img.size_on_disk >= static_cast<std::int64_t>(size))
    return false;
  bring_up_to_date(stream, true);
  std::size_t start = img.size;
  grow(stream, size);
  mark_dirty(img, start, size);
  return true;
}

void Store::write_control() {
  std::uint8_t bytes[control_record_size];
  encode(control, bytes);
  if (write_record(0, bytes, sizeof bytes, Stream::control) == 0) fatal_error(Message::write_control);
}

void Store::write_control_header() {
  std::uint8_t bytes[control_record_size];
  encode(control, bytes);
  // Only the header: the two indexes in the file stay as they are.
  if (write_record(0, bytes, control_header_size, Stream::control) == 0) fatal_error(Message::write_control);
}

void Store::check_account_range(int n) {
  if (n < 0 || n >= account_slots) fatal_error(Message::account_out_of_range);
}

void Store::fail_read(Stream stream) { fatal_error(read_message(stream)); }

void Store::fail_unreadable(Stream stream) const {
  const Image& img = files_[index(stream)];
  fatal_error(
      read_message(stream),
      message_text(Message::unreadable,
                   {message_text(Message::the_named_file, {file_kind(stream), text_form(img.path)}),
                    std::to_string(img.unreadable_from),
                    img.read_error != 0 ? std::strerror(img.read_error) : message_text(Message::device_error)}));
}
void Store::fail_write(Stream stream) { fatal_error(write_message(stream)); }

template const AccountRecord* Store::find_typed_slow<AccountRecord>(int, Stream) const;
template const TransactionRecord* Store::find_typed_slow<TransactionRecord>(int, Stream) const;
template const VoucherRecord* Store::find_typed_slow<VoucherRecord>(int, Stream) const;
template AccountRecord* Store::place_typed_slow<AccountRecord>(int, Stream);
template TransactionRecord* Store::place_typed_slow<TransactionRecord>(int, Stream);
template VoucherRecord* Store::place_typed_slow<VoucherRecord>(int, Stream);

std::int64_t Store::whole_records(Stream stream, std::size_t size) const {
  const Image& img = files_[index(stream)];
  if (img.file == nullptr) return 0;
  return std::max(static_cast<std::int64_t>(img.size), img.size_on_disk) / static_cast<std::int64_t>(size);
}

std::int64_t Store::readable_size(Stream stream) const {
  const Image& img = files_[index(stream)];
  auto size = static_cast<std::int64_t>(img.size);
  return img.unreadable_from >= 0 ? std::min(size, img.unreadable_from) : size;
}

FilePlan Store::plan(Stream stream) const {
  const Image& img = files_[index(stream)];
  FilePlan plan;
  plan.size_before = img.size_on_disk;
  plan.size_after = std::max(img.size_on_disk, static_cast<std::int64_t>(img.size));
  if (img.file == nullptr) return plan;
  plan.ranges = ranges(stream, join_gap);
  return plan;
}

std::vector<WriteRange> Store::changed_ranges(Stream stream, std::int64_t gap) const {
  if (files_[index(stream)].file == nullptr) return {};
  return ranges(stream, gap - 1);
}

std::vector<WriteRange> Store::ranges(Stream stream, std::int64_t gap) const {
  bring_up_to_date(stream, false);
  const Image& img = files_[index(stream)];
  if (!img.made) return {};
  if (!img.pieces_known) find_pieces(img);
  // Join the range before across a short gap of bytes that were loaded:
  // those are known to stand on disk as they are here.
  const auto known = static_cast<std::int64_t>(img.loaded.size());
  std::vector<WriteRange> ranges;
  ranges.reserve(img.pieces.size());
  for (const WriteRange& p : img.pieces) {
    if (!ranges.empty()) {
      WriteRange& last = ranges.back();
      std::int64_t last_end = last.offset + last.size;
      if (p.offset == last_end || (p.offset - last_end <= gap && p.offset <= known)) {
        last.size = p.offset + p.size - last.offset;
        continue;
      }
    }
    ranges.push_back(p);
  }
  return ranges;
}

void Store::find_pieces(const Image& img) const {
  img.pieces.clear();
  const auto size = static_cast<std::int64_t>(img.bytes.size());
  const auto known = static_cast<std::int64_t>(img.loaded.size());
  const std::uint8_t* const now = img.bytes.data();
  const std::uint8_t* const was = img.loaded.data();
  // The piece last found, held apart until one that does not touch it comes.
  std::int64_t open_start = -1;
  std::int64_t open_end = -1;
  auto add = [&](std::int64_t start, std::int64_t end) {
    // A piece that starts where the one before ends is part of it.
    if (start == open_end) {
      open_end = end;
      return;
    }
    if (open_start >= 0) img.pieces.push_back({open_start, open_end - open_start});
    open_start = start;
    open_end = end;
  };
  // The bytes of a whole chunk that was loaded that differ, at once.
  auto add_chunk = [&](std::int64_t start) {
    std::uint64_t is = 0;
    std::uint64_t was_there = 0;
    std::memcpy(&is, now + start, chunk);
    std::memcpy(&was_there, was + start, chunk);
    std::uint64_t diff = is ^ was_there;
    if (diff == 0) return;
    if constexpr (std::endian::native == std::endian::little)
      add(start + __builtin_ctzll(diff) / 8, start + static_cast<std::int64_t>(chunk) - __builtin_clzll(diff) / 8);
    else
      add(start + __builtin_clzll(diff) / 8, start + static_cast<std::int64_t>(chunk) - __builtin_ctzll(diff) / 8);
  };
  for (std::size_t w = 0; w < img.dirty.size(); ++w) {
    if (img.dirty[w] == 0) continue;
    auto word_start = static_cast<std::int64_t>(w * 64 * chunk);
    std::int64_t word_end = word_start + static_cast<std::int64_t>(64 * chunk);
    if (word_end <= known && word_end <= size) {
      // Most rewritten stretches end as they were loaded: 64 chunks at once.
      if (std::memcmp(now + word_start, was + word_start, 64 * chunk) == 0) continue;
      // Every chunk here is whole and was loaded.
      for (std::uint64_t bits = img.dirty[w]; bits != 0; bits &= bits - 1)
        add_chunk(word_start + static_cast<std::int64_t>(__builtin_ctzll(bits)) * static_cast<std::int64_t>(chunk));
      continue;
    }
    for (std::uint64_t bits = img.dirty[w]; bits != 0; bits &= bits - 1) {
      auto start = static_cast<std::int64_t>((w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))) * chunk);
      if (start >= size) break;
      std::int64_t end = std::min<std::int64_t>(start + static_cast<std::int64_t>(chunk), size);
      if (end - start == static_cast<std::int64_t>(chunk) && end <= known) {
        add_chunk(start);
        continue;
      }
      // Only the bytes that differ (all of them past what was loaded).
      std::int64_t first = start;
      std::int64_t last = std::min(end, known);
      while (first < last &&
             img.bytes[static_cast<std::size_t>(first)] == img.loaded[static_cast<std::size_t>(first)])
        ++first;
      if (end <= known) {
        while (last > first &&
               img.bytes[static_cast<std::size_t>(last - 1)] == img.loaded[static_cast<std::size_t>(last - 1)])
          --last;
        if (first == last) continue;
        end = last;
      }
      add(first, end);
    }
  }
  if (open_start >= 0) img.pieces.push_back({open_start, open_end - open_start});
  img.pieces_known = true;
}

bool Store::write_plan(Stream stream, const FilePlan& plan, bool sync) {
  Image& img = files_[index(stream)];
  if (img.file == nullptr) return true;
  if (plan.ranges.empty() && plan.size_after == plan.size_before) return true;
  // The loaded bytes are handed on below: the table keeps its own.
  if (stream == Stream::transactions) own_transactions();
  bring_up_to_date(stream, true);
  for (const WriteRange& r : plan.ranges)
    if (!img.file->write_at(r.offset, img.bytes.data() + r.offset, static_cast<std::size_t>(r.size))) return false;
  if (sync && !img.file->sync()) return false;
  wrote_back_ = true;
  // What is on disk now is what a later write-back compares with; the bytes
  // as attached are kept (moved, not copied) for what the run changed in all.
  if (!img.written) {
    img.attached = std::move(img.loaded);
    img.written = true;
  }
  img.loaded = {};
  img.disk_is_bytes = true;
  img.size_on_disk = plan.size_after;
  std::fill(img.dirty.begin(), img.dirty.end(), 0);
  img.pieces_known = false;
  return true;
}

std::optional<Stream> Store::write_back() {
  for (Stream s : write_back_order)
    if (!write_plan(s, plan(s))) return s;
  return std::nullopt;
}

}  // namespace keldrune
