#include "ledger/record_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/page_memory.h"

namespace keldrune {

PosixRecordFile::~PosixRecordFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool PosixRecordFile::load(std::vector<std::uint8_t>& bytes, std::size_t limit) {
  bytes.clear();
  struct stat st {};
  // The size is only a hint: the file may shrink or grow while it is read.
  std::size_t hint = ::fstat(fd_, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::size_t expect = hint < limit ? hint : limit;
  // The pages made present at once, not faulted in one at a time.
  bytes.reserve(expect);
  prefault(bytes.data(), expect);
  bytes.resize(expect);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (have >= limit) break;
      // Mostly the file is as long as it said: one byte read past the end
      // proves it without growing (and copying) the whole image.
      std::uint8_t probe;
      ssize_t more = ::pread(fd_, &probe, 1, static_cast<off_t>(have));
      if (more < 0 && errno == EINTR) continue;
      if (more < 0) return false;
      if (more == 0) break;
      std::size_t grown = have + 65536;
      bytes.resize(grown < limit ? grown : limit);
    }
    ssize_t n = ::pread(fd_, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      bytes.resize(have);
      return false;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return true;
}

namespace {

// Moves all `size` bytes with `io` (pread or pwrite), a piece at a time;
// false at the end of the file or on an error.
template <class Buffer, class Io>
bool all_at(int fd, Buffer* buffer, std::size_t size, std::int64_t offset, Io io) {
  while (size > 0) {
    ssize_t n = io(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

bool PosixRecordFile::read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) {
  return all_at(fd_, buffer, size, offset, ::pread);
}

bool PosixRecordFile::write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) {
  return all_at(fd_, buffer, size, offset, ::pwrite);
}

bool PosixRecordFile::sync() {
  while (::fsync(fd_) != 0)
    if (errno != EINTR) return false;
  return true;
}

std::int64_t PosixRecordFile::length() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

bool PosixRecordFile::resize(std::int64_t size) {
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace keldrune
