// The one interface through which the record store reaches a ledger file: the
// whole file read once at the start, and ranges written back at the end. A
// POSIX file serves the real run; a file held in memory (beside the test
// support) lets a test or the fuzzer run the passes without touching the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keldrune {

class RecordFile {
 public:
  virtual ~RecordFile() = default;
  // Reads the file from its start into `bytes`, up to its end or `limit`
  // bytes, whichever comes first. False when the device failed: `bytes` then
  // holds what was read before the failure.
  virtual bool load(std::vector<std::uint8_t>& bytes, std::size_t limit) = 0;
  // Reads exactly `size` bytes at `offset`; false at the end of the file or
  // when the device failed.
  virtual bool read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) = 0;
  // True when all `size` bytes reached the file at `offset`.
  virtual bool write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) = 0;
  // Makes what was written durable.
  virtual bool sync() = 0;
  // Current length in bytes, or -1 when it cannot be told.
  virtual std::int64_t length() = 0;
  // Cuts the file to `size` bytes, or extends it with zeros.
  virtual bool resize(std::int64_t size) = 0;
};

// An open file descriptor; owns it and closes it.
class PosixRecordFile final : public RecordFile {
 public:
  explicit PosixRecordFile(int fd) : fd_(fd) {}
  ~PosixRecordFile() override;
  PosixRecordFile(const PosixRecordFile&) = delete;
  PosixRecordFile& operator=(const PosixRecordFile&) = delete;

  bool load(std::vector<std::uint8_t>& bytes, std::size_t limit) override;
  bool read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) override;
  bool write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) override;
  bool sync() override;
  std::int64_t length() override;
  bool resize(std::int64_t size) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace keldrune
