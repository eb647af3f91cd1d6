// A ledger file held in memory, for tests and the fuzzer: the record store
// loads it and writes back to it as it would to a file on disk. Failures can
// be switched on to exercise the loading and write-back failure paths.
#pragma once

#include <cstdint>
#include <vector>

#include "ledger/record_file.h"

namespace keldrune {

class MemoryRecordFile final : public RecordFile {
 public:
  explicit MemoryRecordFile(std::vector<std::uint8_t> bytes = {}) : bytes_(std::move(bytes)) {}
  bool load(std::vector<std::uint8_t>& bytes, std::size_t limit) override;
  bool read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) override;
  bool write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) override;
  bool sync() override;
  std::int64_t length() override { return static_cast<std::int64_t>(bytes_.size()); }
  bool resize(std::int64_t size) override;
  std::int64_t read_some(std::int64_t offset, std::uint8_t* buffer, std::size_t size) override;
  std::int64_t append(const std::uint8_t* buffer, std::size_t size) override;
  bool info(FileInfo& info) override;
  bool lock(LockMode) override { return true; }
  bool set_waiting() override { return true; }
  bool close() override { return true; }

  std::vector<std::uint8_t>& bytes() { return bytes_; }

  // When not negative: loading meets a device error at this offset.
  std::int64_t fail_load_at = -1;
  bool fail_writes = false;
  bool fail_sync = false;
  // When not negative: the number of writes still let through before the
  // next one fails (once, or for good with `fail_writes`).
  int writes_before_failure = -1;
  // A failing write puts this many of its bytes in place first (a disk that
  // filled up half-way through a write).
  std::size_t torn_bytes = 0;
  // The offsets of the writes that went through, in order.
  std::vector<std::int64_t> written_at;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace keldrune
