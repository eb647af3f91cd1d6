// The undo file's bytes, apart from the policy that writes and applies it
// (ledger/undo_file.h): what keldrune.undo holds, encoded, decoded and
// checked.
//
// Layout, all numbers little-endian:
//
//   offset  size  field
//        0     8  magic "KELDUNDO"
//        8     4  version, 3 (2: as 3 with checksum64 for every checksum
//                 and 8-byte offsets and lengths; 1: as 2 without the
//                 written pieces)
//       12     1  complete mark: 0x00 while the write-back runs, 0xC3 once it
//                 is done (any other value is damage; no single flipped bit
//                 turns one into the other)
//       13     3  zero
//       16     8  length of the whole undo file in bytes
//       24     8  checksum of the whole undo file, taken with this field and
//                 the complete mark read as zero (the mark is set in place)
//       32        four file sections: control, accounts, transactions,
//                 vouchers
//
//   A file section:
//        0     4  path length P, 1 to 4096
//        4     P  the path as opened (no NUL)
//      4+P     8  size before the run
//     12+P     8  size after the run
//     20+P     8  checked size C: the checksum below covers the first C bytes
//                 (the whole file as the run leaves it, unless part of it
//                 could not be read)
//     28+P     8  checksum of those bytes as the run leaves them
//     36+P     4  number of ranges R
//     40+P        R ranges: offset (n), length L (n), the L old bytes; in
//                 offset order, not overlapping, each inside the size before
//        .     4  number of written pieces W
//        .        W pieces: offset (n), length (n), checksum of the bytes the
//                 write-back puts there (8), checksum of the bytes there
//                 before (8; 0 past the size before); in offset order, not
//                 overlapping, inside the size after. Together they cover
//                 every byte the write-back writes, cut at every multiple of
//                 4096 and at the size before.
//
//   (n): a number of 1 to 9 bytes, seven bits in each, the lowest first, the
//   top bit set in every byte but the last (versions 1 and 2: 8 bytes).
//
// Only the old bytes of changed bytes below the size before are kept (runs
// joined across fewer unchanged bytes than a range header): undoing cuts the file
// back to that size, so a grown tail needs none. The written pieces tell a
// rollback whether the books still hold what the write-back left, or what it
// found, or something a later program wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace keldrune {

inline constexpr char undo_magic[8] = {'K', 'E', 'L', 'D', 'U', 'N', 'D', 'O'};
inline constexpr std::size_t undo_max_path = 4096;
// Four whole ledgers with every byte changed fit many times over; a larger
// file is not ours, and is not read into memory.
inline constexpr std::int64_t undo_size_limit = std::int64_t{64} << 20;
// About what a range's offset and length take in the undo file: two changed
// bytes fewer unchanged bytes apart than this are kept as one range.
inline constexpr std::int64_t undo_range_header_size = 4;
// The written pieces are cut where the file's pages are, so that each holds
// old or new bytes after a power cut, whatever pages reached the disk.
inline constexpr std::int64_t undo_piece_size = 4096;

// A 64-bit checksum for finding damage, not for resisting an adversary. The
// bytes are taken as little-endian 8-byte words, 32 bytes at a time over four
// independent lanes (so the multiplies overlap): each lane becomes
// x = (lane ^ word) * K, lane = x ^ (x >> 29). The words that do not fill a
// 32-byte stripe go into the lanes in turn, the last 0-7 bytes are packed
// into one word, and the lanes, that word and the length are folded together
// with a final avalanche. Each lane step is a bijection, so a change confined
// to one lane (any change within one 8-byte word, among others) always
// changes the result. The checksum of undo files up to version 2.
std::uint64_t checksum64(const std::uint8_t* data, std::size_t size, std::uint64_t seed = 0);

// The checksum of undo files from version 3, for the same purpose, about four
// times as fast: the bytes are taken as little-endian 4-byte words, 256 bytes
// at a time over 64 independent 32-bit lanes, which the machine's vector
// registers take side by side. Lane k starts as the seed's low half (even k)
// or high half (odd k) plus 0x9E3779B9 * (k + 1), and each word becomes
// x = (lane ^ word) * 0x85EBCA77, lane = x ^ (x >> 15). The words that do not
// fill a 256-byte stripe go into the lanes in turn from lane 0, and the last
// 0-3 bytes are packed into one word. Then h = avalanche(seed ^ length * K),
// h = avalanche(h ^ F), where F is the xor of the lane pairs (lane 2k + 1 as
// the high half over lane 2k) each turned left by k bits, and the result is
// avalanche(h ^ that last word). Each lane step is a bijection and each pair
// stands alone in F, so a change confined to one 8-byte word of the stripes
// always changes the result. (K and avalanche are checksum64's.)
std::uint64_t wide_checksum64(const std::uint8_t* data, std::size_t size, std::uint64_t seed = 0);

// Old bytes at `offset`, to be put back: `size` bytes of its entry's
// `old_bytes`, from `from` on.
struct UndoRange {
  std::int64_t offset = 0;
  std::size_t from = 0;
  std::size_t size = 0;
};

// A stretch the write-back writes, known by the checksum of its new bytes.
struct WrittenPiece {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::uint64_t checksum = 0;
  // Of the bytes it held before (0 for a piece past the size before): the
  // undo file keeps the old bytes of changed bytes only, so the old piece is
  // told by its checksum.
  std::uint64_t old_checksum = 0;
};

// The checksum64 of bytes that come a piece at a time: the same value as one
// call over all of them.
class Checksum64 {
 public:
  explicit Checksum64(std::uint64_t seed = 0);
  void add(const std::uint8_t* data, std::size_t size);
  std::uint64_t value() const;

 private:
  std::uint64_t seed_;
  std::uint64_t lanes_[4];
  std::uint8_t stripe_[32] = {};
  std::size_t in_stripe_ = 0;
  std::uint64_t total_ = 0;
};

// The same for wide_checksum64.
class WideChecksum64 {
 public:
  static constexpr std::size_t lanes = 64;
  static constexpr std::size_t stripe = 4 * lanes;
  explicit WideChecksum64(std::uint64_t seed = 0);
  void add(const std::uint8_t* data, std::size_t size);
  std::uint64_t value() const;

 private:
  std::uint64_t seed_;
  std::uint32_t lanes_[lanes];
  std::uint8_t stripe_[stripe];  // the first in_stripe_ bytes
  std::size_t in_stripe_ = 0;
  std::uint64_t total_ = 0;
};

// The checksum an undo file of `version` uses, one call or a piece at a time.
std::uint64_t undo_checksum(std::uint32_t version, const std::uint8_t* data, std::size_t size,
                            std::uint64_t seed = 0);
class UndoChecksum {
 public:
  explicit UndoChecksum(std::uint32_t version, std::uint64_t seed = 0);
  void add(const std::uint8_t* data, std::size_t size);
  std::uint64_t value() const;

 private:
  bool wide_;
  Checksum64 narrow_sum_;
  WideChecksum64 wide_sum_;
};

// Whether wide_checksum64 runs on the machine's 256-bit registers, where it
// has them: true by default. The value is the same either way; tests compare.
// True when it will run on them from now on.
bool wide_checksum_on_wide_registers(bool on);

// What the undo file holds for one ledger file.
struct UndoEntry {
  std::string path;
  std::int64_t size_before = 0;
  std::int64_t size_after = 0;
  // The checksum covers the first `checked_size` bytes, as the run leaves
  // them: the whole file (size_after), read from disk past what the store
  // loaded; only what was loaded where the rest could not be read. (Version 1
  // files covered no more than the store held.)
  std::int64_t checked_size = 0;
  std::uint64_t checksum = 0;
  std::vector<UndoRange> ranges;
  // The old bytes of every range, one range after another: one buffer, where
  // a repair may keep thousands of short ranges.
  std::vector<std::uint8_t> old_bytes;
  std::vector<WrittenPiece> written;  // none in version 1

  const std::uint8_t* old_of(const UndoRange& r) const { return old_bytes.data() + r.from; }
  // A range of `size` old bytes at `offset`, those from `bytes` (zeros where
  // null): where they stand, valid until the next range is added.
  std::uint8_t* add_range(std::int64_t offset, const std::uint8_t* bytes, std::size_t size);
};

// A decoded undo file; entries in the order control, accounts, transactions,
// vouchers.
struct UndoFile {
  UndoEntry files[4];
  bool complete = false;
  std::uint32_t version = 3;
};

inline constexpr std::uint8_t undo_incomplete_mark = 0x00;
inline constexpr std::uint8_t undo_complete_mark = 0xC3;
inline constexpr std::size_t undo_mark_offset = 12;
inline constexpr std::size_t undo_header_size = 32;
inline constexpr std::uint32_t undo_version = 3;

// The bytes of an undo file, sealed with its checksum. Writes what it is
// given: the checks are the reader's.
std::vector<std::uint8_t> encode_undo(const UndoFile& undo);
// The checksum an undo file's bytes of `version` must carry at offset 24.
std::uint64_t undo_file_checksum(std::uint32_t version, const std::uint8_t* data, std::size_t size);
// Decodes and checks an undo file's bytes; false with a one-line reason when
// they are damaged or do not add up.
bool decode_undo(const std::vector<std::uint8_t>& bytes, UndoFile& undo, std::string& error);

}  // namespace keldrune
