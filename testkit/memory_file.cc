/*
 * Keeps one ledger file in a byte vector and answers the record-file calls from it, with public
 * switches that make chosen calls fail. `read_some` goes through `read_at` and `append` through
 * `write_at`, so each pair meets the same switches; only the outer two set errno.
 */
#include "testkit/memory_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace keldrune {

bool MemoryRecordFile::load(std::vector<std::uint8_t>& bytes, std::size_t limit) {
  std::size_t n = std::min(bytes_.size(), limit);
  // With 10 bytes, a bad offset of 6 and a limit of 100, six bytes come back with false; a limit
  // of 6 succeeds.
  bool failed = fail_load_at >= 0 && static_cast<std::size_t>(fail_load_at) < n;
  if (failed) n = static_cast<std::size_t>(fail_load_at);
  bytes.assign(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
  return !failed;
}

bool MemoryRecordFile::read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) {
  // Subtracting after the offset check keeps a huge `size` from wrapping the sum.
  if (offset < 0 || static_cast<std::size_t>(offset) > bytes_.size() || bytes_.size() - static_cast<std::size_t>(offset) < size)
    return false;
  if (fail_load_at >= 0 && offset + static_cast<std::int64_t>(size) > fail_load_at) return false;
  std::memcpy(buffer, bytes_.data() + offset, size);
  return true;
}

bool MemoryRecordFile::write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) {
  if (offset < 0) return false;
  bool fail = fail_writes;
  // From 2, two writes pass and the third fails, leaving -1, which ends the countdown.
  if (writes_before_failure >= 0 && writes_before_failure-- == 0) fail = true;
  auto off = static_cast<std::size_t>(offset);
  std::size_t n = fail ? std::min(torn_bytes, size) : size;
  if (n > 0) {
    // A write past the end fills the gap with zeros; a torn one can grow the file too.
    if (bytes_.size() < off + n) bytes_.resize(off + n, 0);
    std::memcpy(bytes_.data() + off, buffer, n);
  }
  if (fail) return false;
  written_at.push_back(offset);
  return true;
}

bool MemoryRecordFile::sync() { return !fail_sync; }

bool MemoryRecordFile::resize(std::int64_t size) {
  if (size < 0 || fail_writes) return false;
  bytes_.resize(static_cast<std::size_t>(size), 0);
  return true;
}

std::int64_t MemoryRecordFile::read_some(std::int64_t offset, std::uint8_t* buffer, std::size_t size) {
  if (offset < 0) return -1;
  auto at = static_cast<std::size_t>(offset);
  // At or past the end this gives 0, not an error.
  std::size_t n = at < bytes_.size() ? std::min(size, bytes_.size() - at) : 0;
  if (n > 0 && !read_at(offset, buffer, n)) {
    errno = EIO;
    return -1;
  }
  return static_cast<std::int64_t>(n);
}

std::int64_t MemoryRecordFile::append(const std::uint8_t* buffer, std::size_t size) {
  if (!write_at(length(), buffer, size)) {
    errno = EIO;
    return -1;
  }
  return static_cast<std::int64_t>(size);
}

bool MemoryRecordFile::info(FileInfo& info) {
  info = FileInfo{};
  info.regular = true;
  info.links = 1;
  info.size = length();
  return true;
}

}  // namespace keldrune
