/*
 * Turns an UndoFile into the bytes of an undo file and back, and computes the checksums that seal
 * them. encode_undo measures every section, writes them all through an unchecked Writer and puts
 * the whole-file checksum in last. decode_undo settles version, length and checksum before
 * decode_entry parses the four sections through one bounds-checked Reader, whose position carries
 * from each section to the next. The version picks both the checksum and the width of offsets and
 * lengths, so writer, sizer and reader must branch on it alike. The global wide_registers_wanted
 * changes how the wide checksum is computed, not its value.
 */
#include "ledger/undo_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "support/messages.h"

// The C library's view of the processor. Clang's C++ does not take the
// header (its inline functions are written with C's _Bool); there the
// compiler's own test is used.
#if defined(__x86_64__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#endif

namespace keldrune {
namespace {

// Both multipliers are odd, which makes multiplying modulo a power of two reversible; an even one
// would drop bits and let different words leave a lane the same.
constexpr std::uint64_t lane_multiplier = 0x9E3779B97F4A7C15u;
constexpr std::uint32_t wide_lane_multiplier = 0x85EBCA77u;

// A little-endian word of 4 or 8 bytes; one load where the machine is
// little-endian.
template <class W>
W little_endian_at(const std::uint8_t* p) {
  W w;
  // Copied rather than read through a cast pointer, because p may have any alignment.
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof w == 8)
      w = __builtin_bswap64(w);
    else
      w = __builtin_bswap32(w);
  }
  return w;
}

std::uint64_t word_at(const std::uint8_t* p) { return little_endian_at<std::uint64_t>(p); }
std::uint32_t word32_at(const std::uint8_t* p) { return little_endian_at<std::uint32_t>(p); }

// One lane's step: a bijection of the lane for each word.
template <class W, W multiplier, int shift>
W step(W lane, W word) {
  // The multiply carries a bit's influence only upward, so the shift below brings the high half
  // back down for the next word to meet.
  W x = static_cast<W>((lane ^ word) * multiplier);
  return x ^ (x >> shift);
}

std::uint64_t lane_step(std::uint64_t lane, std::uint64_t word) {
  return step<std::uint64_t, lane_multiplier, 29>(lane, word);
}
std::uint32_t wide_lane_step(std::uint32_t lane, std::uint32_t word) {
  return step<std::uint32_t, wide_lane_multiplier, 15>(lane, word);
}

// A bijection that spreads every input bit over the whole word.
std::uint64_t avalanche(std::uint64_t x) {
  // Shifts and odd multiplies are each reversible, so distinct inputs stay distinct. Zero maps to
  // zero.
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDu;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53u;
  x ^= x >> 33;
  return x;
}

// Whole stripes into the lanes. The lanes in a local array, which the
// compiler keeps in vector registers, a lane to each 32-bit slot.
[[gnu::always_inline]] inline void wide_stripes_here(std::uint32_t* __restrict lanes,
                                                     const std::uint8_t* __restrict data, std::size_t stripes) {
  constexpr std::size_t n = WideChecksum64::lanes;
  std::uint32_t s[n];
  // Copying in and out once per call keeps the loop free of stores through the caller's pointer.
  // The body is forced inline so that each wrapper below compiles it for its own instruction set.
  std::memcpy(s, lanes, sizeof s);
  for (std::size_t k = 0; k < stripes; ++k, data += WideChecksum64::stripe) {
#pragma GCC unroll 64
    for (std::size_t j = 0; j < n; ++j) s[j] = wide_lane_step(s[j], word32_at(data + 4 * j));
  }
  std::memcpy(lanes, s, sizeof s);
}

void wide_stripes_plain(std::uint32_t* lanes, const std::uint8_t* data, std::size_t stripes) {
  wide_stripes_here(lanes, data, stripes);
}

#if defined(__x86_64__) && defined(__GNUC__)
// May run only after has_avx2 said yes: on a processor without AVX2 its instructions are illegal
// and end the program.
[[gnu::target("avx2")]] void wide_stripes_avx2(std::uint32_t* lanes, const std::uint8_t* data, std::size_t stripes) {
  wide_stripes_here(lanes, data, stripes);
}

bool has_avx2() {
#if defined(CPU_FEATURE_ACTIVE)
  // What the C library found when the program started. The compiler's own
  // test links in a start-up routine that asks the processor again, a
  // dozen questions that each trap to the host on a virtual machine: a few
  // hundredths of a millisecond of every run, whatever it does.
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  // The static is initialised once, on the first call, so later calls only read the stored answer.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#endif
}
#else
bool has_avx2() { return false; }
#endif

// Read at every call of wide_stripes, so a change takes effect even in the middle of a running
// sum, and the lanes carry over because both paths compute the same steps.
bool wide_registers_wanted = true;

void wide_stripes(std::uint32_t* lanes, const std::uint8_t* data, std::size_t stripes) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (wide_registers_wanted && has_avx2()) return wide_stripes_avx2(lanes, data, stripes);
#endif
  wide_stripes_plain(lanes, data, stripes);
}

// Used for messages only; i must be 0 to 3, in the order of UndoFile::files.
const char* stream_name(std::size_t i) {
  static constexpr const char* names[4] = {"control", "accounts", "transactions", "vouchers"};
  return names[i];
}

// Returns false so that a check can store its reason and leave in one statement.
bool fail(std::string& error, std::string why) {
  error = std::move(why);
  return false;
}

// Writes fields little-endian into bytes already sized for them.
class Writer {
 public:
  // Nothing here checks for room: the buffer must already hold everything that will be written,
  // which encode_undo ensures by measuring first.
  explicit Writer(std::uint8_t* at) : at_(at) {}
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *at_++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u64(std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(at_, &v, sizeof v);
    at_ += sizeof v;
  }
  void bytes(const void* from, std::size_t n) {
    // The source may be a null pointer when there is nothing to copy, and memcpy does not allow
    // that even for zero bytes.
    if (n > 0) std::memcpy(at_, from, n);
    at_ += n;
  }
  void number(std::uint64_t v) {
    // Seven bits go out at a time, lowest first, with the top bit meaning that more follow. For
    // 300 (0x12C) the first byte is 0xAC, v becomes 2, and the second byte is 0x02.
    for (; v >= 0x80; v >>= 7) *at_++ = static_cast<std::uint8_t>(v | 0x80);
    *at_++ = static_cast<std::uint8_t>(v);
  }
  // An offset or length as the file's version writes it.
  void size(std::uint32_t version, std::int64_t v) {
    if (version >= 3)
      number(static_cast<std::uint64_t>(v));
    else
      u64(static_cast<std::uint64_t>(v));
  }

 private:
  std::uint8_t* at_;
};

// The bytes `Writer::size` takes.
std::size_t size_bytes(std::uint32_t version, std::int64_t v) {
  if (version < 3) return 8;
  std::size_t n = 1;
  for (auto u = static_cast<std::uint64_t>(v); u >= 0x80; u >>= 7) ++n;
  return n;
}

// The most bytes a number takes: 63 bits, all a size or offset can hold.
constexpr int number_bytes = 9;

// Reads fields off the undo file's bytes; every read is checked against what
// is left.
class Reader {
 public:
  // Holds a reference, so the bytes must outlive the reader, and at must not exceed their size or
  // left() would wrap around to a huge number.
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
    // A value with the top bit set would turn negative as a signed size and slip past the
    // upper-bound checks in decode_entry, so it is refused here.
    if (!u64(u) || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    v = static_cast<std::int64_t>(u);
    return true;
  }
  // A number of 1 to `number_bytes` bytes; never negative.
  bool number(std::int64_t& v) {
    std::uint64_t u = 0;
    // Nine bytes of seven bits fill 63 bits, so the result cannot be negative. The bytes 0xAC 0x02
    // give 44 + (2 << 7) = 300. A ninth byte that still has its top bit set is refused.
    for (int k = 0; k < number_bytes; ++k) {
      if (left() == 0) return false;
      const std::uint8_t b = bytes_[at_++];
      u |= std::uint64_t{b & 0x7Fu} << (7 * k);
      if ((b & 0x80) == 0) {
        v = static_cast<std::int64_t>(u);
        return true;
      }
    }
    return false;
  }
  // An offset or length as the file's version holds it.
  bool size(std::uint32_t version, std::int64_t& v) { return version >= 3 ? number(v) : i64(v); }
  // Hands out a pointer into the file's bytes, not a copy; null means too few are left, and the
  // position then stays where it was.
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

// Reads one section from where the previous one ended. Every count and length is checked before it
// is used, and on failure e may be left partly filled.
bool decode_entry(Reader& in, std::size_t i, std::uint32_t version, UndoEntry& e, std::string& error) {
  std::uint32_t path_size = 0;
  if (!in.u32(path_size)) return fail(error, message_text(Message::undo_cut_short));
  if (path_size == 0) return fail(error, message_text(Message::undo_path_empty, {stream_name(i)}));
  if (path_size > undo_max_path) return fail(error, message_text(Message::undo_path_too_long, {stream_name(i)}));
  const std::uint8_t* path = in.take(path_size);
  if (path == nullptr) return fail(error, message_text(Message::undo_cut_short));
  e.path.assign(reinterpret_cast<const char*>(path), path_size);
  // A path with a NUL inside would be cut short there by system calls that take C strings, and so
  // name a different file.
  if (e.path.find('\0') != std::string::npos) return fail(error, message_text(Message::undo_path_nul, {stream_name(i)}));
  std::uint32_t count = 0;
  if (!in.i64(e.size_before) || !in.i64(e.size_after) || !in.i64(e.checked_size) || !in.u64(e.checksum) ||
      !in.u32(count))
    return fail(error, message_text(Message::undo_size_negative));
  // A run may grow a file but not shrink it, and the checksum cannot cover more than the file
  // holds afterwards.
  if (e.size_after < e.size_before || e.checked_size > e.size_after) return fail(error, message_text(Message::undo_sizes_wrong, {stream_name(i)}));
  // add_range appends, so anything left from before would shift the ranges' positions in
  // old_bytes.
  e.ranges.clear();
  e.old_bytes.clear();
  std::int64_t end = 0;
  // Each range takes at least 3 bytes, so `count` cannot outrun the file.
  for (std::uint32_t r = 0; r < count; ++r) {
    std::int64_t offset = 0;
    std::int64_t size = 0;
    if (!in.size(version, offset) || !in.size(version, size))
      return fail(error, message_text(Message::undo_range_negative));
    if (size == 0) return fail(error, message_text(Message::undo_range_empty, {stream_name(i)}));
    if (offset < end) return fail(error, message_text(Message::undo_ranges_overlap, {stream_name(i)}));
    // Compared by subtraction because offset + size could overflow with values from a damaged
    // file. The first test makes the difference non-negative, and passing both makes the sum taken
    // for end below fit.
    if (offset > e.size_before || size > e.size_before - offset)
      return fail(error, message_text(Message::undo_range_too_far, {stream_name(i)}));
    const std::uint8_t* old = in.take(static_cast<std::size_t>(size));
    if (old == nullptr) return fail(error, message_text(Message::undo_cut_short));
    e.add_range(offset, old, static_cast<std::size_t>(size));
    end = offset + size;
  }
  e.written.clear();
  // Version 1 sections stop after the ranges; reading on would take the next section's path length
  // for a piece count.
  if (version < 2) return true;
  if (!in.u32(count)) return fail(error, message_text(Message::undo_cut_short));
  // Each piece takes at least 18 bytes, so `count` cannot outrun the file either.
  end = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    WrittenPiece piece;
    if (!in.size(version, piece.offset) || !in.size(version, piece.size) || !in.u64(piece.checksum) ||
        !in.u64(piece.old_checksum))
      return fail(error, message_text(Message::undo_piece_negative));
    if (piece.size == 0) return fail(error, message_text(Message::undo_piece_empty, {stream_name(i)}));
    if (piece.offset < end) return fail(error, message_text(Message::undo_pieces_overlap, {stream_name(i)}));
    // The last test refuses a piece that straddles the old end of the file. With size_before 5000
    // and size_after 9000, offset 4096 with size 904 passes, but offset 4096 with size 4096 ends
    // at 8192 and fails. It comes after the bounds tests, so its sum cannot overflow.
    if (piece.offset > e.size_after || piece.size > e.size_after - piece.offset ||
        (piece.offset < e.size_before && piece.offset + piece.size > e.size_before))
      return fail(error, message_text(Message::undo_pieces_wrong, {stream_name(i)}));
    end = piece.offset + piece.size;
    e.written.push_back(piece);
  }
  return true;
}

}  // namespace

// The four constants differ, so lanes fed the same words still end in different states.
Checksum64::Checksum64(std::uint64_t seed)
    : seed_(seed),
      lanes_{seed ^ 0x243F6A8885A308D3u, seed ^ 0x13198A2E03707344u, seed ^ 0xA4093822299F31D0u,
             seed ^ 0x082EFA98EC4E6C89u} {}

// Between calls stripe_ holds fewer than 32 pending bytes. With 20 pending, adding 50 uses 12 to
// complete that stripe, takes one more stripe of 32 and keeps the last 6.
void Checksum64::add(const std::uint8_t* data, std::size_t size) {
  total_ += size;
  std::size_t i = 0;
  if (in_stripe_ > 0) {
    std::size_t n = std::min(size, sizeof stripe_ - in_stripe_);
    std::memcpy(stripe_ + in_stripe_, data, n);
    in_stripe_ += n;
    i = n;
    // Still no whole stripe: the bytes wait, and the lanes must not move yet.
    if (in_stripe_ < sizeof stripe_) return;
    for (std::size_t lane = 0; lane < 4; ++lane) lanes_[lane] = lane_step(lanes_[lane], word_at(stripe_ + 8 * lane));
    in_stripe_ = 0;
  }
  // The lanes in locals, which the compiler keeps in registers, two stripes
  // a turn of the loop.
  std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (; size - i >= 64; i += 64) {
    a = lane_step(a, word_at(data + i));
    b = lane_step(b, word_at(data + i + 8));
    c = lane_step(c, word_at(data + i + 16));
    d = lane_step(d, word_at(data + i + 24));
    a = lane_step(a, word_at(data + i + 32));
    b = lane_step(b, word_at(data + i + 40));
    c = lane_step(c, word_at(data + i + 48));
    d = lane_step(d, word_at(data + i + 56));
  }
  if (size - i >= 32) {
    a = lane_step(a, word_at(data + i));
    b = lane_step(b, word_at(data + i + 8));
    c = lane_step(c, word_at(data + i + 16));
    d = lane_step(d, word_at(data + i + 24));
    i += 32;
  }
  lanes_[0] = a;
  lanes_[1] = b;
  lanes_[2] = c;
  lanes_[3] = d;
  // The pending stripe is empty by now, so what is left starts at its front.
  if (i < size) std::memcpy(stripe_, data + i, size - i);
  in_stripe_ = size - i;
}

// Works on a copy of the lanes, so more bytes can be added afterwards and value() asked again.
std::uint64_t Checksum64::value() const {
  std::uint64_t lanes[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
  std::size_t i = 0;
  // At most 31 bytes are pending, so at most three lanes take a word. With 21 pending, lanes 0 and
  // 1 take eight each and the last 5 go into tail.
  for (std::size_t lane = 0; in_stripe_ - i >= 8; i += 8, ++lane)
    lanes[lane] = lane_step(lanes[lane], word_at(stripe_ + i));
  std::uint64_t tail = 0;
  for (std::size_t k = 0; i + k < in_stripe_; ++k) tail |= std::uint64_t{stripe_[i + k]} << (8 * k);
  // The length tells apart inputs that differ only in trailing zero bytes, which can leave the
  // same tail.
  std::uint64_t h = avalanche(seed_ ^ (total_ * lane_multiplier));
  // Chained through avalanche rather than xored together, so it matters which lane holds which
  // value.
  for (std::uint64_t lane : lanes) h = avalanche(h ^ lane);
  return avalanche(h ^ tail);
}

std::uint64_t checksum64(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  Checksum64 sum(seed);
  sum.add(data, size);
  return sum.value();
}

// The answer also depends on the processor: asking for wide registers where there is no AVX2
// returns false, and the plain loop runs.
bool wide_checksum_on_wide_registers(bool on) {
  wide_registers_wanted = on;
  return on && has_avx2();
}

namespace {

// Each lane's start before the seed: 0x9E3779B9 * (k + 1).
constexpr auto wide_lane_starts = [] {
  std::array<std::uint32_t, WideChecksum64::lanes> starts{};
  // The product wraps at 32 bits: for k = 1 it is 0x3C6EF372.
  for (std::size_t k = 0; k < starts.size(); ++k) starts[k] = 0x9E3779B9u * static_cast<std::uint32_t>(k + 1);
  return starts;
}();

}  // namespace

// Even lanes take the seed's low half and odd lanes its high half, so both halves count. stripe_
// is left unset, since only its first in_stripe_ bytes are ever read.
WideChecksum64::WideChecksum64(std::uint64_t seed) : seed_(seed) {
  const auto low = static_cast<std::uint32_t>(seed), high = static_cast<std::uint32_t>(seed >> 32);
  for (std::size_t k = 0; k < lanes; k += 2) {
    lanes_[k] = wide_lane_starts[k] + low;
    lanes_[k + 1] = wide_lane_starts[k + 1] + high;
  }
}

void WideChecksum64::add(const std::uint8_t* data, std::size_t size) {
  total_ += size;
  std::size_t i = 0;
  if (in_stripe_ > 0) {
    std::size_t n = std::min(size, stripe - in_stripe_);
    std::memcpy(stripe_ + in_stripe_, data, n);
    in_stripe_ += n;
    i = n;
    if (in_stripe_ < stripe) return;
    wide_stripes(lanes_, stripe_, 1);
    in_stripe_ = 0;
  }
  // Whole stripes go straight from the caller's buffer in one call. With 100 bytes pending, adding
  // 700 fills the stripe with 156, takes two stripes of 256 from here and keeps 32.
  const std::size_t whole = (size - i) / stripe;
  if (whole > 0) wide_stripes(lanes_, data + i, whole);
  i += whole * stripe;
  if (i < size) std::memcpy(stripe_, data + i, size - i);
  in_stripe_ = size - i;
}

std::uint64_t WideChecksum64::value() const {
  std::uint32_t s[lanes];
  std::memcpy(s, lanes_, sizeof s);
  std::size_t i = 0;
  // Fewer than 256 bytes are pending, so at most 63 lanes take a word and 0 to 3 bytes remain for
  // tail.
  for (std::size_t lane = 0; in_stripe_ - i >= 4; i += 4, ++lane) s[lane] = wide_lane_step(s[lane], word32_at(stripe_ + i));
  std::uint64_t tail = 0;
  for (std::size_t k = 0; i + k < in_stripe_; ++k) tail |= std::uint64_t{stripe_[i + k]} << (8 * k);
  std::uint64_t folded = 0;
  // Each of the 32 pairs is turned by a different amount; with a plain xor, equal pairs would
  // cancel and swapped pairs would go unnoticed.
  for (std::size_t k = 0; k < lanes / 2; ++k)
    folded ^= std::rotl(std::uint64_t{s[2 * k + 1]} << 32 | s[2 * k], static_cast<int>(k));
  std::uint64_t h = avalanche(seed_ ^ (total_ * lane_multiplier));
  h = avalanche(h ^ folded);
  return avalanche(h ^ tail);
}

std::uint64_t wide_checksum64(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  WideChecksum64 sum(seed);
  sum.add(data, size);
  return sum.value();
}

// Both sums are built, but add and value use only the one the version picks.
UndoChecksum::UndoChecksum(std::uint32_t version, std::uint64_t seed)
    : wide_(version >= 3), narrow_sum_(seed), wide_sum_(seed) {}

void UndoChecksum::add(const std::uint8_t* data, std::size_t size) {
  if (wide_)
    wide_sum_.add(data, size);
  else
    narrow_sum_.add(data, size);
}

std::uint64_t UndoChecksum::value() const { return wide_ ? wide_sum_.value() : narrow_sum_.value(); }

// Must switch at the same version as UndoChecksum, so that bytes summed in pieces match a single
// call over them.
std::uint64_t undo_checksum(std::uint32_t version, const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  return version >= 3 ? wide_checksum64(data, size, seed) : checksum64(data, size, seed);
}

// The header's checksum becomes the seed for the rest, so one value covers both. The checksum
// field, bytes 24 to 31, is left out because it cannot cover itself. Too few bytes for a header
// give 0.
std::uint64_t undo_file_checksum(std::uint32_t version, const std::uint8_t* data, std::size_t size) {
  if (size < undo_header_size) return 0;
  // The first 24 bytes with the mark as zero, then everything after the
  // checksum field.
  std::uint8_t head[24];
  std::memcpy(head, data, sizeof head);
  // With the mark read as zero, it can be changed in place later without computing the checksum
  // again.
  head[undo_mark_offset] = 0;
  return undo_checksum(version, data + undo_header_size, size - undo_header_size,
                       undo_checksum(version, head, sizeof head));
}

// The range is recorded before old_bytes grows, so from is the old end: ranges of 3 and then 5
// bytes get from 0 and 3. The bytes passed in must not lie in old_bytes itself, which may move as
// it grows. A null leaves zeros for the caller to fill through the returned pointer.
std::uint8_t* UndoEntry::add_range(std::int64_t offset, const std::uint8_t* bytes, std::size_t size) {
  ranges.push_back({offset, old_bytes.size(), size});
  if (bytes != nullptr)
    old_bytes.insert(old_bytes.end(), bytes, bytes + size);
  else
    old_bytes.resize(old_bytes.size() + size);
  return old_bytes.data() + ranges.back().from;
}

std::vector<std::uint8_t> encode_undo(const UndoFile& undo) {
  // Sized first, then written in place.
  std::size_t size = undo_header_size;
  for (const UndoEntry& e : undo.files) {
    // Path length, path, four 8-byte fields and the range count: a 10-byte path takes 50 bytes
    // before any ranges. Any field added to the writing loop must be counted here too.
    size += 4 + e.path.size() + 4 * 8 + 4;
    for (const UndoRange& r : e.ranges)
      size += size_bytes(undo.version, r.offset) + size_bytes(undo.version, static_cast<std::int64_t>(r.size)) + r.size;
    if (undo.version >= 2) {
      size += 4;
      // In version 3 a piece at 4096 of size 904 takes 2 + 2 + 16 = 20 bytes.
      for (const WrittenPiece& p : e.written)
        size += size_bytes(undo.version, p.offset) + size_bytes(undo.version, p.size) + 16;
    }
  }
  std::vector<std::uint8_t> out(size);
  Writer w(out.data());
  w.bytes(undo_magic, sizeof undo_magic);
  w.u32(undo.version);
  const std::uint8_t mark[4] = {undo.complete ? undo_complete_mark : undo_incomplete_mark, 0, 0, 0};
  w.bytes(mark, sizeof mark);
  w.u64(size);
  w.u64(0);  // checksum, set below
  for (const UndoEntry& e : undo.files) {
    w.u32(static_cast<std::uint32_t>(e.path.size()));
    w.bytes(e.path.data(), e.path.size());
    w.u64(static_cast<std::uint64_t>(e.size_before));
    w.u64(static_cast<std::uint64_t>(e.size_after));
    w.u64(static_cast<std::uint64_t>(e.checked_size));
    w.u64(e.checksum);
    w.u32(static_cast<std::uint32_t>(e.ranges.size()));
    for (const UndoRange& r : e.ranges) {
      w.size(undo.version, r.offset);
      w.size(undo.version, static_cast<std::int64_t>(r.size));
      w.bytes(e.old_of(r), r.size);
    }
    // Matches the early return in decode_entry: version 1 has no piece count, not even a zero.
    if (undo.version < 2) continue;
    w.u32(static_cast<std::uint32_t>(e.written.size()));
    for (const WrittenPiece& p : e.written) {
      w.size(undo.version, p.offset);
      w.size(undo.version, p.size);
      w.u64(p.checksum);
      w.u64(p.old_checksum);
    }
  }
  // Done last, because the checksum covers every other field, the length included.
  Writer(out.data() + 24).u64(undo_file_checksum(undo.version, out.data(), out.size()));
  return out;
}

// Starts by resetting undo, so nothing from an earlier decode remains; after a failure its
// contents may be partial and only the error counts.
bool decode_undo(const std::vector<std::uint8_t>& bytes, UndoFile& undo, std::string& error) {
  undo = UndoFile{};
  if (bytes.size() < undo_header_size) return fail(error, message_text(Message::undo_cut_short));
  if (std::memcmp(bytes.data(), undo_magic, sizeof undo_magic) != 0) return fail(error, message_text(Message::undo_not_undo_file));
  Reader head(bytes, 8);
  std::uint32_t version = 0;
  // The result needs no test, here or for the two reads below, since the size check above
  // guarantees a full header.
  head.u32(version);
  // Has to come before the checksum test, because the version decides which checksum to compute.
  if (version < 1 || version > undo_version)
    return fail(error, message_text(Message::undo_version_unknown, {std::to_string(version)}));
  undo.version = version;
  std::uint64_t length = 0;
  std::uint64_t checksum = 0;
  Reader sums(bytes, 16);
  sums.u64(length);
  sums.u64(checksum);
  if (length != bytes.size()) return fail(error, message_text(Message::undo_length_wrong));
  if (checksum != undo_file_checksum(version, bytes.data(), bytes.size())) return fail(error, message_text(Message::undo_checksum_wrong));
  std::uint8_t mark = bytes[undo_mark_offset];
  // The checksum reads the mark as zero and so cannot notice damage to it; this test does.
  if (mark != undo_complete_mark && mark != undo_incomplete_mark) return fail(error, message_text(Message::undo_mark_damaged));
  undo.complete = mark == undo_complete_mark;
  Reader in(bytes, undo_header_size);
  for (std::size_t i = 0; i < 4; ++i)
    if (!decode_entry(in, i, version, undo.files[i], error)) return false;
  // Bytes after the fourth section mean that the counts and the length disagree, even when the
  // checksum matches.
  if (in.left() != 0) return fail(error, message_text(Message::undo_too_many_files));
  return true;
}

}  // namespace keldrune
