// An open file, as the disk (ledger/disk.h) hands it out: the record store
// reads a ledger file through it once at the start and writes ranges back at
// the end; the undo file, the report and the log use it the same way. The
// real one holds a file descriptor; the test kit's twin holds bytes in memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/page_memory.h"

namespace keldrune {

// A file as the system knows it, whatever path led to it.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

// What the system tells of a file.
struct FileInfo {
  FileId id{};
  bool regular = false;
  bool link = false;  // only from an lstat
  std::uint64_t links = 0;
  std::int64_t size = 0;
};

enum class LockMode { shared, exclusive };

// Bytes that go out with others in one write.
struct Piece {
  const std::uint8_t* data;
  std::size_t size;
};

// Every call that fails leaves errno set.
class RecordFile {
 public:
  virtual ~RecordFile() = default;
  // Reads the file from its start into `bytes`, up to its end or `limit`
  // bytes, whichever comes first. False when the device failed: `bytes` then
  // holds what was read before the failure.
  virtual bool load(ByteImage& bytes, std::size_t limit) = 0;
  // The same into an ordinary vector, for what keeps the bytes beside others.
  bool load(std::vector<std::uint8_t>& bytes, std::size_t limit) {
    ByteImage image;
    bool whole = load(image, limit);
    bytes.assign(image.begin(), image.end());
    return whole;
  }
  // Reads exactly `size` bytes at `offset`; false at the end of the file or
  // when the device failed.
  virtual bool read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) = 0;
  // One read of up to `size` bytes at `offset`: how many came (0 at the end),
  // or -1.
  virtual std::int64_t read_some(std::int64_t offset, std::uint8_t* buffer, std::size_t size) = 0;
  // True when all `size` bytes reached the file at `offset`.
  virtual bool write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) = 0;
  // One write at the end of a file opened for appending of `pieces`, one
  // after another, so that nothing another process appends comes between
  // them: how many bytes went, or -1.
  virtual std::int64_t append(std::span<const Piece> pieces) = 0;
  std::int64_t append(const std::uint8_t* buffer, std::size_t size) {
    const Piece one{buffer, size};
    return append(std::span<const Piece>(&one, 1));
  }
  // Makes what was written durable.
  virtual bool sync() = 0;
  // Current length in bytes, or -1 when it cannot be told.
  virtual std::int64_t length() = 0;
  // Cuts the file to `size` bytes, or extends it with zeros.
  virtual bool resize(std::int64_t size) = 0;
  // What the open file is, whatever its name leads to now; `info` is left
  // as it was when this fails.
  virtual bool info(FileInfo& info) = 0;
  // Locks the file without waiting; false with EWOULDBLOCK when another
  // process holds it.
  virtual bool lock(LockMode mode) = 0;
  // From here on reads and writes may wait (a file opened without waiting).
  virtual bool set_waiting() = 0;
  // Closes it now, for a caller that must know the close went well; the
  // handle is of no further use.
  virtual bool close() = 0;
};

}  // namespace keldrune
