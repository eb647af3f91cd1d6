#include "ledger/record_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace keldrune {

ReadOutcome StdioRecordFile::read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) {
  if (offset < 0 || std::fseek(stream_, static_cast<long>(offset), SEEK_SET) != 0) return ReadOutcome::end;
  if (std::fread(buffer, size, 1, stream_) == 1) return ReadOutcome::ok;
  // A short read is the end of the records unless the device reported an error.
  bool failed = std::ferror(stream_) != 0;
  std::clearerr(stream_);
  return failed ? ReadOutcome::error : ReadOutcome::end;
}

bool StdioRecordFile::write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) {
  if (offset < 0 || std::fseek(stream_, static_cast<long>(offset), SEEK_SET) != 0) return false;
  bool ok = std::fwrite(buffer, size, 1, stream_) == 1;
  if (!ok) std::clearerr(stream_);
  return ok;
}

bool StdioRecordFile::flush() { return std::fflush(stream_) == 0; }

bool StdioRecordFile::sync() { return flush() && ::fsync(fileno(stream_)) == 0; }

std::int64_t StdioRecordFile::length() {
  // Written items may still sit in the stream's buffer.
  if (std::fflush(stream_) != 0) return -1;
  struct stat st {};
  if (::fstat(fileno(stream_), &st) != 0) return -1;
  return st.st_size;
}

ReadOutcome MemoryRecordFile::read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) {
  if (fail_reads) return ReadOutcome::error;
  if (offset < 0) return ReadOutcome::end;
  auto off = static_cast<std::size_t>(offset);
  if (off >= bytes_.size() || bytes_.size() - off < size) return ReadOutcome::end;
  std::memcpy(buffer, bytes_.data() + off, size);
  return ReadOutcome::ok;
}

bool MemoryRecordFile::write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) {
  if (fail_writes || offset < 0) return false;
  if (writes_before_failure >= 0 && writes_before_failure-- == 0) {
    writes_before_failure = 0;
    return false;
  }
  auto off = static_cast<std::size_t>(offset);
  if (bytes_.size() < off + size) bytes_.resize(off + size, 0);
  std::memcpy(bytes_.data() + off, buffer, size);
  written_at.push_back(offset);
  return true;
}

}  // namespace keldrune
