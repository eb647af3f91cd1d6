// The one door to the disk: every file the program opens, reads, writes,
// syncs, renames, unlinks, locks or looks up goes through a `Disk`, and every
// open file is a `RecordFile` handle it gave out. `PosixDisk` is the real one;
// the test kit holds an in-memory twin that can fail or tear any call and lose
// what was not synced, so the crash and error paths run in-process.
//
// Failures follow the system's convention: false (or no handle) with errno
// set, so that what the program tells keeps the system's own words.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/record_file.h"

namespace keldrune {

// How a file is opened. A file is never opened so that a read blocks (a FIFO
// would wait for ever), unless `wait` says it may.
struct OpenFlags {
  enum Access : std::uint8_t { read, write, read_write } access = read;
  bool follow_links = true;
  bool create = false;
  bool exclusive = false;  // with create: only a file that is not there yet
  bool append = false;
  bool wait = false;
  mode_t permissions = 0;
};

// A ledger file or the configuration: reached through any link.
inline constexpr OpenFlags open_for_reading{};
inline constexpr OpenFlags open_for_update{OpenFlags::read_write};
// keldrune's own files: a link there is refused, not followed.
inline constexpr OpenFlags open_own_for_reading{OpenFlags::read, false};
inline constexpr OpenFlags open_own_for_update{OpenFlags::read_write, false};
// A temporary written afresh: never a file that stood there already.
inline constexpr OpenFlags create_new_file{OpenFlags::write, false, true, true, false, true, 0600};
inline constexpr OpenFlags create_or_open_for_writing{OpenFlags::write, false, true, false, false, false, 0666};
inline constexpr OpenFlags create_or_open_for_appending{OpenFlags::write, false, true, false, true, false, 0666};

class Disk {
 public:
  virtual ~Disk() = default;

  // An open handle, or none with errno.
  virtual std::unique_ptr<RecordFile> open(const std::string& path, const OpenFlags& how) = 0;
  // What `path` leads to; `lstat` looks at a link itself. False with errno,
  // `info` left as it was.
  virtual bool stat(const std::string& path, FileInfo& info) = 0;
  virtual bool lstat(const std::string& path, FileInfo& info) = 0;
  // True when this process may write to `path`.
  virtual bool can_write(const std::string& path) = 0;
  virtual bool rename(const std::string& from, const std::string& to) = 0;
  virtual bool unlink(const std::string& path) = 0;
  // Makes the renames and unlinks in `directory` durable.
  virtual bool sync_directory(const std::string& directory) = 0;
  // Calls `each` with the names in `directory` until it returns false; false
  // when the directory cannot be read.
  virtual bool list_directory(const std::string& directory, const std::function<bool(std::string_view)>& each) = 0;
  // `path` with every link and `.` and `..` resolved; none when it leads
  // nowhere.
  virtual std::optional<std::string> real_path(const std::string& path) = 0;
  virtual std::optional<std::string> working_directory() = 0;
  // Keeps `file` open, and any lock on it held, until the process ends.
  virtual void hold(std::unique_ptr<RecordFile> file) = 0;
};

// The disk of this process: the real one, unless a test has put its own in
// place with `UseDisk`.
Disk& disk();

class UseDisk {
 public:
  explicit UseDisk(Disk& replacement);
  ~UseDisk();
  UseDisk(const UseDisk&) = delete;
  UseDisk& operator=(const UseDisk&) = delete;

 private:
  Disk* before_;
};

}  // namespace keldrune
