// The disk's twin in memory, for tests and the fuzzer: files by name in one
// tree of directories, every call countable and any one of them made to fail,
// a write torn part-way, and a crash that loses what was never synced. What a
// file holds and which names lead where are each kept twice: as the run sees
// them, and as they stood at their last sync (a file's sync for its bytes, a
// directory's sync for the names in it). `crash` puts back the second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/disk.h"

namespace keldrune::testing {

// The kinds of call a fault can be put on. `read` counts every read of an
// open file, `write` every write and resize, `lock` every lock taken.
enum class DiskCall { open, read, write, sync, rename, unlink, lock, dir_sync };
inline constexpr int disk_call_kinds = 8;

class MemoryDisk final : public Disk {
 public:
  // `directory` is where the run works; it and every directory above it exist.
  explicit MemoryDisk(std::string directory = "/books");
  ~MemoryDisk() override;

  // A file that stands on disk already, synced; its directory is made too.
  void put(const std::string& path, std::vector<std::uint8_t> bytes);
  // What `path` holds as the run sees it; none when nothing is there.
  std::optional<std::vector<std::uint8_t>> bytes(const std::string& path) const;
  bool exists(const std::string& path) const;
  // The bytes of the file at `path` as the run sees them, to change in place
  // as another program would: its handles see the change, its last sync
  // stays. The file must stand already.
  std::vector<std::uint8_t>& edit(const std::string& path);
  // The offsets of the writes that went through to the file at `path` since
  // it was put or made, in order. The file must stand already.
  const std::vector<std::int64_t>& written_at(const std::string& path) const;
  // The names in the working directory, as the run sees them.
  std::vector<std::string> names() const;

  // The `nth` call of `kind` from now (1 for the next) fails with EIO; with
  // `for_good` every later one does too.
  void fail(DiskCall kind, int nth, bool for_good = false);
  // The `nth` write from now puts only its first `kept` bytes, then fails.
  void tear(int nth, std::size_t kept);
  // The power goes at the `nth` call of `kind` from now: that call fails (a
  // write puts its first `kept` bytes first), and so does every call after
  // it, of any kind, until `crash`.
  void cut_power(DiskCall kind, int nth, std::size_t kept = 0);
  // Every read of the file at `path` that reaches `offset` stops there with
  // EIO, as a bad sector would stop it: a load hands back the bytes before it.
  // A negative `offset` lets every read through again. The file must stand
  // already.
  void fail_reads_from(const std::string& path, std::int64_t offset);
  // Every write and resize, or every sync, of the file at `path` fails with
  // EIO until `clear_faults`, whatever the counts. The file must stand already.
  void fail_writes_to(const std::string& path);
  void fail_syncs_of(const std::string& path);
  // No more faults, none struck; the counts go on.
  void clear_faults();
  // How many calls of `kind` were made so far.
  int calls(DiskCall kind) const { return counts_[static_cast<int>(kind)]; }
  // True once a fault has struck since the last `clear_faults`.
  bool struck() const { return struck_; }

  // The power went: every file's bytes and every directory's names go back to
  // their last sync, the handles open now are of no further use and every
  // lock is let go.
  void crash();
  // The process ended: what it held open and locked is let go.
  void end_process();

  std::unique_ptr<RecordFile> open(const std::string& path, const OpenFlags& how) override;
  bool stat(const std::string& path, FileInfo& info) override;
  bool lstat(const std::string& path, FileInfo& info) override { return stat(path, info); }
  bool can_write(const std::string& path) override;
  bool rename(const std::string& from, const std::string& to) override;
  bool unlink(const std::string& path) override;
  bool sync_directory(const std::string& directory) override;
  bool list_directory(const std::string& directory, const std::function<bool(std::string_view)>& each) override;
  std::optional<std::string> real_path(const std::string& path) override;
  std::optional<std::string> working_directory() override { return directory_; }
  void hold(std::unique_ptr<RecordFile> file) override { held_.push_back(std::move(file)); }

  struct Node;

 private:
  class Handle;
  friend class Handle;

  // The absolute form of `path`, with `.`, `..` and repeated slashes gone.
  std::string absolute(const std::string& path) const;
  bool is_directory(const std::string& absolute_path) const;
  FileInfo info_of(const Node& node) const;
  // True when this call of `kind` is to fail (errno is then EIO); counts it.
  bool fails(DiskCall kind);
  // For a write: how many of its `size` bytes go down, or all of them.
  bool write_fails(std::size_t size, std::size_t& kept);

  std::string directory_;
  std::vector<std::string> directories_;
  std::map<std::string, std::shared_ptr<Node>> names_;         // as the run sees them
  std::map<std::string, std::shared_ptr<Node>> synced_names_;  // as the last directory syncs left them
  std::vector<std::unique_ptr<RecordFile>> held_;
  std::uint64_t next_inode_ = 1;
  int counts_[disk_call_kinds] = {};
  struct Fault {
    DiskCall kind;
    int at;  // the count of `kind` the fault strikes at
    bool for_good;
    std::optional<std::size_t> kept;
    bool power = false;
  };
  std::vector<Fault> faults_;
  bool struck_ = false;
  bool dead_ = false;  // the power is gone
  std::uint64_t era_ = 0;  // a crash starts a new one; older handles are dead
};

}  // namespace keldrune::testing
