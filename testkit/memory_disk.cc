/*
 * Stands in for a disk in memory, so a test can make chosen calls fail and see what a power cut
 * would leave. Names map to shared nodes, and a node keeps its current bytes beside those of its
 * last sync; the names are kept in the same two states. Handles work on the current bytes, `sync`
 * saves one file's bytes and `sync_directory` saves one directory's names, so a new file outlives
 * `crash` with its contents after both. Counted calls pass through `fails` or `write_fails`, which
 * match their running number against the planned faults.
 */
#include "testkit/memory_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace keldrune::testing {

// Shared by both name maps and by open handles, so a node lives on after its name is unlinked or
// replaced, as an open file does on a POSIX system.
struct MemoryDisk::Node {
  std::vector<std::uint8_t> bytes;   // as the run sees them
  std::vector<std::uint8_t> synced;  // as the last sync left them
  std::uint64_t inode = 0;
  std::map<const void*, LockMode> locks;  // by the handle that holds it
  // -1 stands for no bad spot; 0 makes any read of at least one byte fail.
  std::int64_t unreadable_from = -1;      // where every read stops with EIO
  bool writes_fail = false;
  bool syncs_fail = false;
  std::vector<std::int64_t> written_at;  // by the writes that went through
};

namespace {

// Needs a path from `absolute`, which has a leading slash and no trailing one: "/a/b" gives "/a",
// and both "/a" and "/" give "/".
std::string parent_of(const std::string& absolute_path) {
  std::size_t slash = absolute_path.rfind('/');
  return slash == 0 ? "/" : absolute_path.substr(0, slash);
}

std::string last_part(const std::string& absolute_path) { return absolute_path.substr(absolute_path.rfind('/') + 1); }

}  // namespace

// Remembers the disk's `era_` from when it was opened. `crash` raises that number, which turns
// older handles into EBADF ones without having to find them. The disk is held by reference and
// must outlive the handle's calls.
class MemoryDisk::Handle final : public RecordFile {
 public:
  Handle(MemoryDisk& disk, std::shared_ptr<Node> node, const OpenFlags& how)
      : disk_(disk), node_(std::move(node)), how_(how), era_(disk.era_) {}
  // Drops the lock even when `close` was not called; after `close` or a crash there is nothing
  // left to erase, which does no harm.
  ~Handle() override { node_->locks.erase(this); }

  bool load(ByteImage& bytes, std::size_t limit) override {
    bytes.clear();
    // `usable` comes first, so a call on a closed or stale handle is not counted and does not
    // shift the number at which a planned fault strikes.
    if (!usable(false, true) || disk_.fails(DiskCall::read)) return false;
    std::size_t n = std::min(node_->bytes.size(), limit);
    // A bad spot inside the wanted range still hands over the bytes before it, but with a false
    // result. With 100 bytes, a limit of 80 and a bad spot at 50, the image gets 50 bytes.
    bool stopped = unreadable(0, n);
    if (stopped) n = static_cast<std::size_t>(node_->unreadable_from);
    bytes.assign(node_->bytes.begin(), node_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return !stopped;
  }

  bool read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) override {
    if (!usable(false, true) || disk_.fails(DiskCall::read)) return false;
    const std::vector<std::uint8_t>& b = node_->bytes;
    // All or nothing: a range that runs past the end is refused. The size is compared by
    // subtraction after the offset is known to lie within the file, so the sum cannot wrap.
    if (offset < 0 || static_cast<std::size_t>(offset) > b.size() || b.size() - static_cast<std::size_t>(offset) < size)
      return false;
    if (unreadable(static_cast<std::size_t>(offset), size)) return false;
    if (size > 0) std::memcpy(buffer, b.data() + offset, size);
    return true;
  }

  std::int64_t read_some(std::int64_t offset, std::uint8_t* buffer, std::size_t size) override {
    if (!usable(false, true) || disk_.fails(DiskCall::read)) return -1;
    const std::vector<std::uint8_t>& b = node_->bytes;
    if (offset < 0) {
      errno = EINVAL;
      return -1;
    }
    auto at = static_cast<std::size_t>(offset);
    // At or past the end this gives 0 bytes, which is end of file and not an error.
    std::size_t n = at < b.size() ? std::min(size, b.size() - at) : 0;
    // With a bad spot at 40, reading 20 bytes at 30 returns 10, and the next read at 40 returns -1
    // with EIO.
    if (unreadable(at, n)) {
      // Up to the bad spot first, as a short read; at it, the error.
      if (at >= static_cast<std::size_t>(node_->unreadable_from)) return -1;
      n = static_cast<std::size_t>(node_->unreadable_from) - at;
    }
    if (n > 0) std::memcpy(buffer, b.data() + at, n);
    return static_cast<std::int64_t>(n);
  }

  bool write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) override {
    if (!usable(true)) return false;
    if (offset < 0) {
      errno = EINVAL;
      return false;
    }
    std::size_t kept = size;
    // `write_fails` sets how much of the write lands, and `refused` cuts that to 0 for a file
    // whose writes are to fail. The kept bytes are put down even when the call reports failure,
    // which is what makes a torn write.
    bool fails = disk_.write_fails(size, kept) || refused(kept);
    std::size_t at = put(static_cast<std::size_t>(offset), buffer, kept);
    if (!fails) node_->written_at.push_back(static_cast<std::int64_t>(at));
    return !fails;
  }

  std::int64_t append(std::span<const Piece> pieces) override {
    if (!usable(true)) return -1;
    // The pieces are joined first so that they count as one write and a tear can fall anywhere in
    // them, even in the middle of a piece.
    std::vector<std::uint8_t> bytes;
    for (const Piece& p : pieces) bytes.insert(bytes.end(), p.data, p.data + p.size);
    const std::size_t size = bytes.size();
    std::size_t kept = size;
    bool fails = disk_.write_fails(size, kept) || refused(kept);
    std::size_t at = put(node_->bytes.size(), bytes.data(), kept);
    if (!fails) node_->written_at.push_back(static_cast<std::int64_t>(at));
    // A torn append reports its short count, while one that left nothing reports -1. With 30 bytes
    // and a tear keeping 12, the result is 12 and the place is not added to `written_at`.
    if (fails && kept == 0) return -1;
    return static_cast<std::int64_t>(kept);
  }

  bool sync() override {
    if (!usable(false) || disk_.fails(DiskCall::sync)) return false;
    if (node_->syncs_fail) return strike();
    // Saves the contents but not the name: a file made since the last `sync_directory` of its
    // directory is still lost in a crash.
    node_->synced = node_->bytes;
    return true;
  }

  std::int64_t length() override {
    if (!usable(false)) return -1;
    return static_cast<std::int64_t>(node_->bytes.size());
  }

  bool resize(std::int64_t size) override {
    if (!usable(true)) return false;
    std::size_t kept = 0;
    if (size < 0) {
      errno = EINVAL;
      return false;
    }
    // Counts as a write of 0 bytes, so faults planned for writes hit it too. A failed one leaves
    // the length as it was; there is no partial resize.
    if (disk_.write_fails(0, kept) || refused(kept)) return false;
    node_->bytes.resize(static_cast<std::size_t>(size), 0);
    return true;
  }

  bool info(FileInfo& info) override {
    if (!usable(false)) return false;
    info = disk_.info_of(*node_);
    return true;
  }

  bool lock(LockMode mode) override {
    if (!usable(false) || disk_.fails(DiskCall::lock)) return false;
    // Two holders can share a node only when both locks are shared. A handle's own lock is passed
    // over, so it can change its mode, and a conflict fails at once instead of waiting.
    for (const auto& [holder, held] : node_->locks)
      if (holder != this && (mode == LockMode::exclusive || held == LockMode::exclusive)) {
        errno = EWOULDBLOCK;
        return false;
      }
    node_->locks[this] = mode;
    return true;
  }

  bool set_waiting() override { return usable(false); }

  bool close() override {
    bool ok = usable(false);
    // Releases the lock and closes even when the result is false, as for a handle from before a
    // crash.
    node_->locks.erase(this);
    closed_ = true;
    return ok;
  }

 private:
  // False with errno for a handle closed, or from before a crash, or one
  // opened for reading only when `writing`, for writing only when `reading`.
  bool usable(bool writing, bool reading = false) {
    if (closed_ || era_ != disk_.era_ || (writing && how_.access == OpenFlags::read) ||
        (reading && how_.access == OpenFlags::write)) {
      errno = EBADF;
      return false;
    }
    return true;
  }

  // True with EIO when reading `size` bytes at `at` meets the bad spot.
  bool unreadable(std::size_t at, std::size_t size) const {
    if (node_->unreadable_from < 0 || size == 0 || at + size <= static_cast<std::size_t>(node_->unreadable_from))
      return false;
    errno = EIO;
    return true;
  }

  // False with EIO, the fault struck.
  bool strike() {
    // Marks the disk as struck for faults set on a file, as `fails` and `write_fails` do for the
    // counted ones.
    disk_.struck_ = true;
    errno = EIO;
    return false;
  }

  // True when the file's writes are to fail: none of a write's bytes go down.
  bool refused(std::size_t& kept) {
    if (!node_->writes_fail) return false;
    kept = 0;
    strike();
    return true;
  }

  // Puts `size` bytes at `at`, or at the end for a file opened to append;
  // hands back where they went.
  std::size_t put(std::size_t at, const std::uint8_t* buffer, std::size_t size) {
    // An appending handle ignores the offset asked for, as O_APPEND does, so the caller must use
    // the returned place.
    if (how_.append) at = node_->bytes.size();
    if (size == 0) return at;
    // A write beyond the end fills the gap with zeros.
    if (node_->bytes.size() < at + size) node_->bytes.resize(at + size, 0);
    std::memcpy(node_->bytes.data() + at, buffer, size);
    return at;
  }

  MemoryDisk& disk_;
  std::shared_ptr<Node> node_;
  OpenFlags how_;
  std::uint64_t era_;
  bool closed_ = false;
};

// `directory_` starts as "/" because `absolute` reads it when the given directory is relative.
MemoryDisk::MemoryDisk(std::string directory) : directory_("/") {
  directory_ = absolute(directory);
  for (std::string d = directory_; d != "/"; d = parent_of(d)) directories_.push_back(d);
  directories_.push_back("/");
}

MemoryDisk::~MemoryDisk() = default;

// Works on the text alone, with no links to follow. Empty parts and "." are dropped, and ".." at
// the root stays there. With "/books" as the directory, "../x//y" becomes "/x/y".
std::string MemoryDisk::absolute(const std::string& path) const {
  std::vector<std::string> parts;
  std::string whole = !path.empty() && path[0] == '/' ? path : directory_ + "/" + path;
  std::size_t at = 0;
  while (at <= whole.size()) {
    std::size_t slash = whole.find('/', at);
    if (slash == std::string::npos) slash = whole.size();
    std::string part = whole.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

bool MemoryDisk::is_directory(const std::string& absolute_path) const {
  return std::find(directories_.begin(), directories_.end(), absolute_path) != directories_.end();
}

FileInfo MemoryDisk::info_of(const Node& node) const {
  FileInfo info;
  // Files use 1 as the first part of their id and directories use 2 in `stat`, so an inode number
  // and a directory's index cannot be taken for the same object.
  info.id = FileId{1, static_cast<ino_t>(node.inode)};
  info.regular = true;
  for (const auto& [name, n] : names_)
    if (n.get() == &node) ++info.links;
  info.size = static_cast<std::int64_t>(node.bytes.size());
  return info;
}

void MemoryDisk::put(const std::string& path, std::vector<std::uint8_t> bytes) {
  std::string at = absolute(path);
  // Adds missing parents from the nearest one upward; it ends because the constructor always
  // enters "/".
  for (std::string d = parent_of(at); !is_directory(d); d = parent_of(d)) directories_.push_back(d);
  // A fresh node with a new inode, even for an existing name: handles already open keep the old
  // contents. Bytes and name both count as synced, so the file survives a crash.
  auto node = std::make_shared<Node>();
  node->inode = next_inode_++;
  node->bytes = std::move(bytes);
  node->synced = node->bytes;
  names_[at] = node;
  synced_names_[at] = node;
}

std::optional<std::vector<std::uint8_t>> MemoryDisk::bytes(const std::string& path) const {
  auto it = names_.find(absolute(path));
  if (it == names_.end()) return std::nullopt;
  return it->second->bytes;
}

bool MemoryDisk::exists(const std::string& path) const { return names_.count(absolute(path)) != 0; }

std::vector<std::string> MemoryDisk::names() const {
  std::vector<std::string> out;
  for (const auto& [name, node] : names_)
    if (parent_of(name) == directory_) out.push_back(last_part(name));
  return out;
}

// Like the other calls that use `names_.at`, this throws `std::out_of_range` when the path names
// no file.
void MemoryDisk::fail_reads_from(const std::string& path, std::int64_t offset) {
  names_.at(absolute(path))->unreadable_from = offset;
}

void MemoryDisk::fail_writes_to(const std::string& path) { names_.at(absolute(path))->writes_fail = true; }

void MemoryDisk::fail_syncs_of(const std::string& path) { names_.at(absolute(path))->syncs_fail = true; }

// Changes the current bytes behind the handles' backs, uncounted and unsynced, so a crash undoes
// the edit.
std::vector<std::uint8_t>& MemoryDisk::edit(const std::string& path) { return names_.at(absolute(path))->bytes; }

const std::vector<std::int64_t>& MemoryDisk::written_at(const std::string& path) const {
  return names_.at(absolute(path))->written_at;
}

void MemoryDisk::fail(DiskCall kind, int nth, bool for_good) {
  // `nth` counts from now: with 3 calls of the kind already made, 2 gives 5 and the second call
  // from here fails.
  faults_.push_back({kind, calls(kind) + nth, for_good, std::nullopt});
}

void MemoryDisk::tear(int nth, std::size_t kept) {
  faults_.push_back({DiskCall::write, calls(DiskCall::write) + nth, false, kept});
}

void MemoryDisk::cut_power(DiskCall kind, int nth, std::size_t kept) {
  faults_.push_back({kind, calls(kind) + nth, false, kept, true});
}

void MemoryDisk::clear_faults() {
  faults_.clear();
  // Both maps are walked because a node may be in just one, such as a file unlinked since the last
  // directory sync. `unreadable_from` and the call counts are left as they are.
  for (auto* names : {&names_, &synced_names_})
    for (auto& [name, node] : *names) node->writes_fail = node->syncs_fail = false;
  struck_ = false;
  dead_ = false;
}

bool MemoryDisk::fails(DiskCall kind) {
  // Counts failed calls too, so the numbering does not depend on which faults struck.
  int count = ++counts_[static_cast<int>(kind)];
  for (const Fault& f : faults_)
    if (dead_ || (f.kind == kind && (count == f.at || (f.for_good && count > f.at)))) {
      struck_ = true;
      // Once a power fault strikes, each later counted call fails until `crash` or `clear_faults`.
      // The fault must stay in the list for that, since `dead_` is tested inside the loop.
      dead_ = dead_ || f.power;
      errno = EIO;
      return true;
    }
  return false;
}

bool MemoryDisk::write_fails(std::size_t size, std::size_t& kept) {
  int count = ++counts_[static_cast<int>(DiskCall::write)];
  for (const Fault& f : faults_)
    if (dead_ || (f.kind == DiskCall::write && (count == f.at || (f.for_good && count > f.at)))) {
      // `dead_` is still false for the write that cuts the power, so that one may keep its first
      // bytes while later ones keep none. With 10 to keep, a 32-byte write leaves 10 and the next
      // leaves 0.
      kept = dead_ ? 0 : std::min(size, f.kept.value_or(0));
      struck_ = true;
      dead_ = dead_ || f.power;
      errno = EIO;
      return true;
    }
  kept = size;
  return false;
}

// Puts the disk back to its synced state and ends the faults that were counted; those set on a
// file, such as `writes_fail`, stay.
void MemoryDisk::crash() {
  ++era_;
  dead_ = false;
  faults_.clear();
  held_.clear();
  std::set<Node*> seen;
  for (auto* names : {&names_, &synced_names_})
    for (auto& [name, node] : *names)
      if (seen.insert(node.get()).second) {
        node->bytes = node->synced;
        node->locks.clear();
      }
  // Comes after the loop, which needs the old names to reach files that were never synced into a
  // directory. Unsynced renames and unlinks are undone here.
  names_ = synced_names_;
}

void MemoryDisk::end_process() { held_.clear(); }

std::unique_ptr<RecordFile> MemoryDisk::open(const std::string& path, const OpenFlags& how) {
  if (fails(DiskCall::open)) return nullptr;
  std::string at = absolute(path);
  if (is_directory(at)) {
    errno = EISDIR;
    return nullptr;
  }
  auto it = names_.find(at);
  if (it != names_.end()) {
    if (how.create && how.exclusive) {
      errno = EEXIST;
      return nullptr;
    }
    return std::make_unique<Handle>(*this, it->second, how);
  }
  if (!how.create || !is_directory(parent_of(at))) {
    errno = ENOENT;
    return nullptr;
  }
  auto node = std::make_shared<Node>();
  node->inode = next_inode_++;
  // Entered in the current names alone, so a crash before `sync_directory` loses the file.
  names_[at] = node;
  return std::make_unique<Handle>(*this, node, how);
}

bool MemoryDisk::stat(const std::string& path, FileInfo& info) {
  std::string at = absolute(path);
  if (is_directory(at)) {
    info = FileInfo{};
    info.id = FileId{2, static_cast<ino_t>(std::find(directories_.begin(), directories_.end(), at) - directories_.begin())};
    info.links = 2;
    return true;
  }
  auto it = names_.find(at);
  if (it == names_.end()) {
    errno = ENOENT;
    return false;
  }
  info = info_of(*it->second);
  return true;
}

bool MemoryDisk::can_write(const std::string& path) {
  std::string at = absolute(path);
  // Tells whether the path exists, and takes no account of faults planned for its writes.
  if (is_directory(at) || names_.count(at) != 0) return true;
  errno = ENOENT;
  return false;
}

bool MemoryDisk::rename(const std::string& from, const std::string& to) {
  if (fails(DiskCall::rename)) return false;
  std::string a = absolute(from), b = absolute(to);
  auto it = names_.find(a);
  if (it == names_.end() || !is_directory(parent_of(b))) {
    errno = ENOENT;
    return false;
  }
  // The copy keeps the node alive while its old name is erased. A file already at the target loses
  // its current name, but `synced_names_` still holds it and a crash brings it back.
  std::shared_ptr<Node> node = it->second;
  names_.erase(it);
  names_[b] = node;
  return true;
}

bool MemoryDisk::unlink(const std::string& path) {
  if (fails(DiskCall::unlink)) return false;
  if (names_.erase(absolute(path)) == 0) {
    errno = ENOENT;
    return false;
  }
  return true;
}

bool MemoryDisk::sync_directory(const std::string& directory) {
  if (fails(DiskCall::dir_sync)) return false;
  std::string at = absolute(directory);
  if (!is_directory(at)) {
    errno = ENOENT;
    return false;
  }
  // Gone names are dropped before the present ones are saved, and just for direct children of this
  // directory. A rename from one directory to another therefore needs both synced; with only the
  // target synced, a crash leaves the file under both names.
  for (auto it = synced_names_.begin(); it != synced_names_.end();)
    it = parent_of(it->first) == at && names_.count(it->first) == 0 ? synced_names_.erase(it) : std::next(it);
  for (const auto& [name, node] : names_)
    if (parent_of(name) == at) synced_names_[name] = node;
  return true;
}

bool MemoryDisk::list_directory(const std::string& directory, const std::function<bool(std::string_view)>& each) {
  std::string at = absolute(directory);
  if (!is_directory(at)) {
    errno = ENOENT;
    return false;
  }
  // The entries are gathered before the first callback, so `each` may add or remove files without
  // upsetting the walk. Stopping early still returns true.
  std::vector<std::string> entries = {".", ".."};
  for (const std::string& d : directories_)
    if (d != "/" && parent_of(d) == at) entries.push_back(last_part(d));
  for (const auto& [name, node] : names_)
    if (parent_of(name) == at) entries.push_back(last_part(name));
  for (const std::string& e : entries)
    if (!each(e)) break;
  return true;
}

std::optional<std::string> MemoryDisk::real_path(const std::string& path) {
  std::string at = absolute(path);
  if (is_directory(at) || names_.count(at) != 0) return at;
  errno = ENOENT;
  return std::nullopt;
}

}  // namespace keldrune::testing
