#include "ledger/undo_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "support/messages.h"

namespace keldrune {
namespace {

constexpr char magic[8] = {'K', 'E', 'L', 'D', 'U', 'N', 'D', 'O'};
constexpr std::size_t max_path = 4096;
// Four whole ledgers with every byte changed fit many times over; a larger
// file is not ours, and is not read into memory.
constexpr std::int64_t max_undo_size = std::int64_t{64} << 20;

// A range's offset and length, in the undo file.
constexpr std::int64_t undo_range_header_size = 16;

constexpr std::uint64_t lane_multiplier = 0x9E3779B97F4A7C15u;

// The written pieces are cut where the file's pages are, so that each holds
// old or new bytes after a power cut, whatever pages reached the disk.
constexpr std::int64_t piece_size = 4096;
// Files are read back this much at a time: a file far longer than the store
// loads costs no more memory than this.
constexpr std::size_t read_chunk = std::size_t{1} << 20;

// A little-endian word; one load where the machine is little-endian.
std::uint64_t word_at(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

std::uint64_t lane_step(std::uint64_t lane, std::uint64_t word) {
  std::uint64_t x = (lane ^ word) * lane_multiplier;
  return x ^ (x >> 29);
}

// A bijection that spreads every input bit over the whole word.
std::uint64_t avalanche(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDu;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53u;
  x ^= x >> 33;
  return x;
}

const char* stream_name(std::size_t i) {
  static constexpr const char* names[4] = {"control", "accounts", "transactions", "vouchers"};
  return names[i];
}

std::size_t index(Stream s) { return static_cast<std::size_t>(s); }

bool fail(std::string& error, std::string why) {
  error = std::move(why);
  return false;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void set64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads fields off the undo file's bytes; every read is checked against what
// is left.
class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& bytes, std::size_t at) : bytes_(bytes), at_(at) {}
  std::size_t left() const { return bytes_.size() - at_; }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{bytes_[at_++]} << (8 * i);
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (left() < 8) return false;
    v = word_at(bytes_.data() + at_);
    at_ += 8;
    return true;
  }
  // A size or offset: never negative.
  bool i64(std::int64_t& v) {
    std::uint64_t u = 0;
    if (!u64(u) || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    v = static_cast<std::int64_t>(u);
    return true;
  }
  const std::uint8_t* take(std::size_t n) {
    if (left() < n) return nullptr;
    const std::uint8_t* p = bytes_.data() + at_;
    at_ += n;
    return p;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_;
};

bool decode_entry(Reader& in, std::size_t i, std::uint32_t version, UndoEntry& e, std::string& error) {
  std::uint32_t path_size = 0;
  if (!in.u32(path_size)) return fail(error, message_text(Message::undo_cut_short));
  if (path_size == 0) return fail(error, message_text(Message::undo_path_empty, {stream_name(i)}));
  if (path_size > max_path) return fail(error, message_text(Message::undo_path_too_long, {stream_name(i)}));
  const std::uint8_t* path = in.take(path_size);
  if (path == nullptr) return fail(error, message_text(Message::undo_cut_short));
  e.path.assign(reinterpret_cast<const char*>(path), path_size);
  if (e.path.find('\0') != std::string::npos)
    return fail(error, message_text(Message::undo_path_nul, {stream_name(i)}));
  std::uint32_t count = 0;
  if (!in.i64(e.size_before) || !in.i64(e.size_after) || !in.i64(e.checked_size) || !in.u64(e.checksum) ||
      !in.u32(count))
    return fail(error, message_text(Message::undo_size_negative));
  if (e.size_after < e.size_before || e.checked_size > e.size_after)
    return fail(error, message_text(Message::undo_sizes_wrong, {stream_name(i)}));
  e.ranges.clear();
  std::int64_t end = 0;
  // Each range takes at least 17 bytes, so `count` cannot outrun the file.
  for (std::uint32_t r = 0; r < count; ++r) {
    UndoRange range;
    std::int64_t size = 0;
    if (!in.i64(range.offset) || !in.i64(size)) return fail(error, message_text(Message::undo_range_negative));
    if (size == 0) return fail(error, message_text(Message::undo_range_empty, {stream_name(i)}));
    if (range.offset < end) return fail(error, message_text(Message::undo_ranges_overlap, {stream_name(i)}));
    if (range.offset > e.size_before || size > e.size_before - range.offset)
      return fail(error, message_text(Message::undo_range_too_far, {stream_name(i)}));
    const std::uint8_t* old = in.take(static_cast<std::size_t>(size));
    if (old == nullptr) return fail(error, message_text(Message::undo_cut_short));
    range.old_bytes.assign(old, old + size);
    end = range.offset + size;
    e.ranges.push_back(std::move(range));
  }
  e.written.clear();
  if (version < 2) return true;
  if (!in.u32(count)) return fail(error, message_text(Message::undo_cut_short));
  // Each piece takes 32 bytes, so `count` cannot outrun the file either.
  end = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    WrittenPiece piece;
    if (!in.i64(piece.offset) || !in.i64(piece.size) || !in.u64(piece.checksum) || !in.u64(piece.old_checksum))
      return fail(error, message_text(Message::undo_piece_negative));
    if (piece.size == 0) return fail(error, message_text(Message::undo_piece_empty, {stream_name(i)}));
    if (piece.offset < end) return fail(error, message_text(Message::undo_pieces_overlap, {stream_name(i)}));
    if (piece.offset > e.size_after || piece.size > e.size_after - piece.offset ||
        (piece.offset < e.size_before && piece.offset + piece.size > e.size_before))
      return fail(error, message_text(Message::undo_pieces_wrong, {stream_name(i)}));
    end = piece.offset + piece.size;
    e.written.push_back(piece);
  }
  return true;
}

bool has_something_to_write(const FilePlan& plan) { return !plan.ranges.empty() || plan.size_after != plan.size_before; }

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

bool sync_fd(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool sync_directory(const std::string& dir, std::string& error) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error, system_error(dir));
  // A file system that cannot sync a directory says EINVAL; the rename is
  // then as durable as it can make it.
  bool ok = sync_fd(fd) || errno == EINVAL;
  if (!ok) error = system_error(dir);
  ::close(fd);
  return ok;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::int64_t offset = 0;
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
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
    if (file == nullptr || e.path.empty() || e.path.size() > max_path || e.path.find('\0') != std::string::npos) {
      error = message_text(Message::no_usable_path, {stream_name(i)});
      return false;
    }
    const std::vector<std::uint8_t>& loaded = store.loaded(s);
    const std::vector<std::uint8_t>& bytes = store.bytes(s);
    const auto known = static_cast<std::int64_t>(loaded.size());
    e.size_before = plan.size_before;
    e.size_after = plan.size_after;
    // The write-back's ranges also cover unchanged bytes between changed ones,
    // which it writes as they stand: only the changed bytes need keeping,
    // joined where the unchanged bytes between are fewer than a range header.
    const std::vector<WriteRange> changed =
        plan.ranges.empty() ? std::vector<WriteRange>{} : store.changed_ranges(s, undo_range_header_size);
    for (const WriteRange& r : changed) {
      std::int64_t end = std::min(r.offset + r.size, plan.size_before);
      if (r.offset >= end) continue;
      UndoRange u;
      u.offset = r.offset;
      u.old_bytes.resize(static_cast<std::size_t>(end - r.offset));
      std::int64_t from_memory = std::clamp(known - r.offset, std::int64_t{0}, end - r.offset);
      std::copy_n(loaded.begin() + r.offset, from_memory, u.old_bytes.begin());
      // Loading stopped at a device error before these.
      if (from_memory < end - r.offset &&
          !file->read_at(r.offset + from_memory, u.old_bytes.data() + from_memory,
                         static_cast<std::size_t>(end - r.offset - from_memory))) {
        error = message_text(Message::old_bytes_unread, {e.path});
        return false;
      }
      e.ranges.push_back(std::move(u));
    }
    std::vector<std::uint8_t> old;
    for (const WriteRange& r : plan.ranges) {
      for (std::int64_t at = r.offset, end = r.offset + r.size; at < end;) {
        std::int64_t cut = std::min(end, (at / piece_size + 1) * piece_size);
        if (at < plan.size_before && cut > plan.size_before) cut = plan.size_before;
        WrittenPiece piece{at, cut - at, checksum64(bytes.data() + at, static_cast<std::size_t>(cut - at))};
        if (at < plan.size_before) {
          old.resize(static_cast<std::size_t>(cut - at));
          std::int64_t from_memory = std::clamp(known - at, std::int64_t{0}, cut - at);
          std::copy_n(loaded.begin() + at, from_memory, old.begin());
          if (from_memory < cut - at &&
              !file->read_at(at + from_memory, old.data() + from_memory, static_cast<std::size_t>(cut - at - from_memory))) {
            error = message_text(Message::old_bytes_unread, {e.path});
            return false;
          }
          piece.old_checksum = checksum64(old.data(), old.size());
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
    Checksum64 sum;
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
    e.checksum = readable ? sum.value() : checksum64(bytes.data(), static_cast<std::size_t>(known));
  }
  return true;
}

// True when the file's first `size` bytes have `checksum`, read a chunk at a
// time.
bool has_checksum(RecordFile& file, std::int64_t size, std::uint64_t checksum) {
  Checksum64 sum;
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
    const std::vector<std::uint8_t>& loaded = store.loaded(s);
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
  int fd = ::open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(error, system_error(name));
  struct stat st {};
  std::uint8_t head[12];
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, head, sizeof head, 0) == sizeof head &&
            std::memcmp(head, magic, sizeof magic) == 0;
  if (!ok) {
    error = message_text(Message::not_this_undo_file, {name});
  } else {
    ok = ::pwrite(fd, &mark, 1, undo_mark_offset) == 1 && sync_fd(fd);
    if (!ok) error = system_error(name);
  }
  ::close(fd);
  return ok;
}

}  // namespace

Checksum64::Checksum64(std::uint64_t seed)
    : seed_(seed),
      lanes_{seed ^ 0x243F6A8885A308D3u, seed ^ 0x13198A2E03707344u, seed ^ 0xA4093822299F31D0u,
             seed ^ 0x082EFA98EC4E6C89u} {}

void Checksum64::add(const std::uint8_t* data, std::size_t size) {
  total_ += size;
  std::size_t i = 0;
  if (in_stripe_ > 0) {
    std::size_t n = std::min(size, sizeof stripe_ - in_stripe_);
    std::memcpy(stripe_ + in_stripe_, data, n);
    in_stripe_ += n;
    i = n;
    if (in_stripe_ < sizeof stripe_) return;
    for (std::size_t lane = 0; lane < 4; ++lane) lanes_[lane] = lane_step(lanes_[lane], word_at(stripe_ + 8 * lane));
    in_stripe_ = 0;
  }
  for (; size - i >= 32; i += 32) {
    lanes_[0] = lane_step(lanes_[0], word_at(data + i));
    lanes_[1] = lane_step(lanes_[1], word_at(data + i + 8));
    lanes_[2] = lane_step(lanes_[2], word_at(data + i + 16));
    lanes_[3] = lane_step(lanes_[3], word_at(data + i + 24));
  }
  if (i < size) std::memcpy(stripe_, data + i, size - i);
  in_stripe_ = size - i;
}

std::uint64_t Checksum64::value() const {
  std::uint64_t lanes[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
  std::size_t i = 0;
  for (std::size_t lane = 0; in_stripe_ - i >= 8; i += 8, ++lane)
    lanes[lane] = lane_step(lanes[lane], word_at(stripe_ + i));
  std::uint64_t tail = 0;
  for (std::size_t k = 0; i + k < in_stripe_; ++k) tail |= std::uint64_t{stripe_[i + k]} << (8 * k);
  std::uint64_t h = avalanche(seed_ ^ (total_ * lane_multiplier));
  for (std::uint64_t lane : lanes) h = avalanche(h ^ lane);
  return avalanche(h ^ tail);
}

std::uint64_t checksum64(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  Checksum64 sum(seed);
  sum.add(data, size);
  return sum.value();
}

std::uint64_t undo_file_checksum(const std::uint8_t* data, std::size_t size) {
  if (size < undo_header_size) return 0;
  // The first 24 bytes with the mark as zero, then everything after the
  // checksum field.
  std::uint8_t head[24];
  std::memcpy(head, data, sizeof head);
  head[undo_mark_offset] = 0;
  return checksum64(data + undo_header_size, size - undo_header_size, checksum64(head, sizeof head));
}

std::vector<std::uint8_t> encode_undo(const UndoFile& undo) {
  std::vector<std::uint8_t> out(magic, magic + sizeof magic);
  put32(out, undo.version);
  out.push_back(undo.complete ? undo_complete_mark : undo_incomplete_mark);
  out.insert(out.end(), 3, 0);
  put64(out, 0);  // length, set below
  put64(out, 0);  // checksum, set below
  for (const UndoEntry& e : undo.files) {
    put32(out, static_cast<std::uint32_t>(e.path.size()));
    out.insert(out.end(), e.path.begin(), e.path.end());
    put64(out, static_cast<std::uint64_t>(e.size_before));
    put64(out, static_cast<std::uint64_t>(e.size_after));
    put64(out, static_cast<std::uint64_t>(e.checked_size));
    put64(out, e.checksum);
    put32(out, static_cast<std::uint32_t>(e.ranges.size()));
    for (const UndoRange& r : e.ranges) {
      put64(out, static_cast<std::uint64_t>(r.offset));
      put64(out, r.old_bytes.size());
      out.insert(out.end(), r.old_bytes.begin(), r.old_bytes.end());
    }
    if (undo.version < 2) continue;
    put32(out, static_cast<std::uint32_t>(e.written.size()));
    for (const WrittenPiece& p : e.written) {
      put64(out, static_cast<std::uint64_t>(p.offset));
      put64(out, static_cast<std::uint64_t>(p.size));
      put64(out, p.checksum);
      put64(out, p.old_checksum);
    }
  }
  set64(out, 16, out.size());
  set64(out, 24, undo_file_checksum(out.data(), out.size()));
  return out;
}

bool decode_undo(const std::vector<std::uint8_t>& bytes, UndoFile& undo, std::string& error) {
  undo = UndoFile{};
  if (bytes.size() < undo_header_size) return fail(error, message_text(Message::undo_cut_short));
  if (std::memcmp(bytes.data(), magic, sizeof magic) != 0)
    return fail(error, message_text(Message::undo_not_undo_file));
  Reader head(bytes, 8);
  std::uint32_t version = 0;
  head.u32(version);
  if (version != 1 && version != undo_version)
    return fail(error, message_text(Message::undo_version_unknown, {std::to_string(version)}));
  undo.version = version;
  std::uint64_t length = 0;
  std::uint64_t checksum = 0;
  Reader sums(bytes, 16);
  sums.u64(length);
  sums.u64(checksum);
  if (length != bytes.size()) return fail(error, message_text(Message::undo_length_wrong));
  if (checksum != undo_file_checksum(bytes.data(), bytes.size()))
    return fail(error, message_text(Message::undo_checksum_wrong));
  std::uint8_t mark = bytes[undo_mark_offset];
  if (mark != undo_complete_mark && mark != undo_incomplete_mark)
    return fail(error, message_text(Message::undo_mark_damaged));
  undo.complete = mark == undo_complete_mark;
  Reader in(bytes, undo_header_size);
  for (std::size_t i = 0; i < 4; ++i)
    if (!decode_entry(in, i, version, undo.files[i], error)) return false;
  if (in.left() != 0) return fail(error, message_text(Message::undo_too_many_files));
  return true;
}

bool make_undo(const Store& store, UndoFile& undo, std::string& error) {
  FilePlan plans[4];
  for (Stream s : all_streams) plans[index(s)] = store.plan(s);
  return make_undo_from(store, plans, undo, error);
}

bool write_undo(const UndoFile& undo, const char* name, std::string& error) {
  const std::string target(name);
  const std::string temporary = target + ".new";
  std::vector<std::uint8_t> bytes = encode_undo(undo);
  bytes[undo_mark_offset] = undo_incomplete_mark;
  // Whatever stands at the temporary name is ours from an earlier run, or a
  // trap: a link to a ledger file would be written through by truncating it.
  // Unlinking it and creating afresh writes into a new file only.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(error, system_error(temporary));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(error, system_error(temporary));
  bool ok = write_all(fd, bytes.data(), bytes.size()) && sync_fd(fd);
  if (!ok) error = system_error(temporary);
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = system_error(temporary);
  }
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    error = system_error(target);
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (!sync_directory(directory_of(target), error)) {
    // Not known to be durable: better none than one that may vanish.
    ::unlink(target.c_str());
    return false;
  }
  return true;
}

bool mark_undo_complete(const char* name, std::string& error) { return set_undo_mark(name, undo_complete_mark, error); }

bool mark_undo_incomplete(const char* name, std::string& error) {
  return set_undo_mark(name, undo_incomplete_mark, error);
}


UndoRead read_undo(const char* name, UndoFile& undo, std::string& error) {
  undo = UndoFile{};
  // O_NOFOLLOW: a link is refused, not followed; O_NONBLOCK: a FIFO is not
  // waited on.
  int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return UndoRead::missing;
    error = errno == ELOOP ? message_text(Message::symbolic_link, {name}) : system_error(name);
    return UndoRead::refused;
  }
  struct stat st {};
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = system_error(name);
  } else if (!S_ISREG(st.st_mode)) {
    why = message_text(Message::not_a_regular_file, {name});
  } else if (st.st_size > max_undo_size) {
    why = message_text(Message::undo_too_large, {name});
  } else {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (have < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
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
  ::close(fd);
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
      if (!file->write_at(r.offset, r.old_bytes.data(), r.old_bytes.size()))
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
    if (file == nullptr || file->length() != e.size_after || !has_checksum(*file, e.checked_size, e.checksum))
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
        const std::uint64_t sum = read ? checksum64(now.data(), now.size()) : 0;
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
                                     std::string& error, const std::function<bool()>& last_write) {
  failed.reset();
  error.clear();
  FilePlan plans[4];
  bool anything = false;
  for (Stream s : all_streams) {
    plans[index(s)] = store.plan(s);
    anything = anything || has_something_to_write(plans[index(s)]);
  }
  if (!anything) return !last_write || last_write() ? WriteBackResult::done : WriteBackResult::failed_and_restored;

  // Written from an image of files that another program has changed since,
  // the books would get back old bytes, and the undo file would not fit them.
  if (!as_loaded(store, plans, error)) return WriteBackResult::books_changed;

  UndoFile undo;
  if (!make_undo_from(store, plans, undo, error) || !write_undo(undo, undo_name, error))
    return WriteBackResult::undo_not_written;

  for (std::size_t k = 0; k <= std::size(write_back_order); ++k) {
    if (k < std::size(write_back_order)) {
      Stream s = write_back_order[k];
      if (store.write_plan(s, plans[index(s)])) continue;
      failed = s;
    } else if (!last_write || last_write()) {
      break;
    }
    RecordFile* files[4];
    for (Stream t : all_streams) files[index(t)] = store.file(t);
    // Left in place, the incomplete undo file makes the next run finish this.
    if (!restore_books(undo, files, error)) return WriteBackResult::failed_not_restored;
    std::string why;
    if (::unlink(undo_name) != 0)
      error = message_text(Message::restored_but, {system_error(undo_name)});
    else if (!sync_directory(directory_of(undo_name), why))
      error = message_text(Message::removal_may_not_last, {undo_name, why});
    return WriteBackResult::failed_and_restored;
  }

  std::string why;
  if (!mark_undo_complete(undo_name, why)) {
    error = message_text(Message::cannot_be_undone, {undo_name, why});
    // Left unmarked, it would make the next run roll this repair back.
    if (::unlink(undo_name) != 0)
      error += message_text(Message::remove_before_next_run);
    else
      sync_directory(directory_of(undo_name), why);
  }
  return WriteBackResult::done;
}

}  // namespace keldrune
