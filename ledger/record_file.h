// The one interface through which the record store reaches a ledger file: a
// seek and one whole item read or written. A stdio-backed file serves the real
// run; a memory-backed one lets a test run a pass without touching the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace keldrune {

enum class ReadOutcome {
  ok,     // one whole item was read
  end,    // the end of the file, or a last item cut short
  error,  // the device failed
};

class RecordFile {
 public:
  virtual ~RecordFile() = default;
  virtual ReadOutcome read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) = 0;
  // True when the whole item was handed over.
  virtual bool write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) = 0;
  virtual bool flush() = 0;
  // Flush, then make what was written durable.
  virtual bool sync() = 0;
  // Current length in bytes, or -1 when it cannot be told.
  virtual std::int64_t length() = 0;
};

// A buffered stdio stream; owns it and closes it with the process.
class StdioRecordFile final : public RecordFile {
 public:
  explicit StdioRecordFile(std::FILE* stream) : stream_(stream) {}
  ReadOutcome read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) override;
  bool write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) override;
  bool flush() override;
  bool sync() override;
  std::int64_t length() override;
  std::FILE* stream() const { return stream_; }

 private:
  std::FILE* stream_;
};

// A file held in memory, for tests. Failures can be switched on to exercise
// the callers' failure paths.
class MemoryRecordFile final : public RecordFile {
 public:
  explicit MemoryRecordFile(std::vector<std::uint8_t> bytes = {}) : bytes_(std::move(bytes)) {}
  ReadOutcome read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) override;
  bool write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) override;
  bool flush() override { return !fail_writes; }
  bool sync() override { return !fail_writes; }
  std::int64_t length() override { return static_cast<std::int64_t>(bytes_.size()); }

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  bool fail_writes = false;
  bool fail_reads = false;
  // When not negative: the number of writes still let through before every
  // later one fails.
  int writes_before_failure = -1;
  // The offsets of the writes that went through, in order.
  std::vector<std::int64_t> written_at;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace keldrune
