#include "ledger/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "support/page_memory.h"

namespace keldrune {
namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.id = FileId{st.st_dev, st.st_ino};
  info.regular = S_ISREG(st.st_mode);
  info.link = S_ISLNK(st.st_mode);
  info.links = st.st_nlink;
  info.size = st.st_size;
  return info;
}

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

// An open file descriptor; owns it and closes it.
class PosixFile final : public RecordFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  bool load(ByteImage& bytes, std::size_t limit) override {
    bytes.clear();
    struct stat st {};
    // The size is only a hint: the file may shrink or grow while it is read.
    std::size_t hint = ::fstat(fd_, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::size_t expect = hint < limit ? hint : limit;
    // Sized, not filled: the read writes each byte, and what it does not
    // reach is cut off below. The pages made present at once, not faulted in
    // one at a time by the read (a large image's are already).
    bytes.resize(expect);
    prefault(bytes.data(), expect);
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

  bool read_at(std::int64_t offset, std::uint8_t* buffer, std::size_t size) override {
    return all_at(fd_, buffer, size, offset, ::pread);
  }

  std::int64_t read_some(std::int64_t offset, std::uint8_t* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  bool write_at(std::int64_t offset, const std::uint8_t* buffer, std::size_t size) override {
    const int before = errno;
    errno = 0;
    if (all_at(fd_, buffer, size, offset, ::pwrite)) {
      // The device starts on these bytes now, without a wait: the sync that
      // makes them durable may come after other files' writes, and then the
      // device works on all of them at once. That sync tells any error.
      ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
      errno = before;
      return true;
    }
    // A write that puts nothing down is a full disk.
    if (errno == 0) errno = ENOSPC;
    return false;
  }

  std::int64_t append(std::span<const Piece> pieces) override {
    std::vector<iovec> parts;
    parts.reserve(pieces.size());
    for (const Piece& p : pieces) parts.push_back({const_cast<std::uint8_t*>(p.data), p.size});
    if (parts.size() > IOV_MAX) {
      errno = EINVAL;
      return -1;
    }
    return ::writev(fd_, parts.data(), static_cast<int>(parts.size()));
  }

  bool sync() override {
    while (::fsync(fd_) != 0)
      if (errno != EINTR) return false;
    return true;
  }

  std::int64_t length() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
  }

  bool resize(std::int64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
      if (errno != EINTR) return false;
    return true;
  }

  bool info(FileInfo& info) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    info = info_of(st);
    return true;
  }

  bool lock(LockMode mode) override {
    int r;
    do r = ::flock(fd_, (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    while (r != 0 && errno == EINTR);
    return r == 0;
  }

  bool set_waiting() override { return ::fcntl(fd_, F_SETFL, 0) == 0; }

  bool close() override {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

class PosixDisk final : public Disk {
 public:
  std::unique_ptr<RecordFile> open(const std::string& path, const OpenFlags& how) override {
    int flags = how.access == OpenFlags::read ? O_RDONLY : how.access == OpenFlags::write ? O_WRONLY : O_RDWR;
    flags |= O_CLOEXEC | O_NOCTTY;
    if (!how.follow_links) flags |= O_NOFOLLOW;
    if (how.create) flags |= O_CREAT;
    if (how.exclusive) flags |= O_EXCL;
    if (how.append) flags |= O_APPEND;
    if (!how.wait) flags |= O_NONBLOCK;
    int fd = how.create ? ::open(path.c_str(), flags, how.permissions) : ::open(path.c_str(), flags);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixFile>(fd);
  }

  bool stat(const std::string& path, FileInfo& info) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    info = info_of(st);
    return true;
  }

  bool lstat(const std::string& path, FileInfo& info) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    info = info_of(st);
    return true;
  }

  bool can_write(const std::string& path) override { return ::access(path.c_str(), W_OK) == 0; }

  bool rename(const std::string& from, const std::string& to) override {
    return std::rename(from.c_str(), to.c_str()) == 0;
  }

  bool unlink(const std::string& path) override { return ::unlink(path.c_str()) == 0; }

  bool sync_directory(const std::string& directory) override {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok;
    while (!(ok = ::fsync(fd) == 0) && errno == EINTR) {
    }
    int error = errno;
    ::close(fd);
    errno = error;
    return ok;
  }

  bool list_directory(const std::string& directory, const std::function<bool(std::string_view)>& each) override {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return false;
    while (const dirent* entry = ::readdir(dir))
      if (!each(entry->d_name)) break;
    ::closedir(dir);
    return true;
  }

  std::optional<std::string> real_path(const std::string& path) override {
    char full[PATH_MAX];
    if (::realpath(path.c_str(), full) == nullptr) return std::nullopt;
    return std::string(full);
  }

  std::optional<std::string> working_directory() override {
    char dir[PATH_MAX];
    if (::getcwd(dir, sizeof dir) == nullptr) return std::nullopt;
    return std::string(dir);
  }

  // Never closed: the process's end lets go of them.
  void hold(std::unique_ptr<RecordFile> file) override { held_.push_back(std::move(file)); }

 private:
  std::vector<std::unique_ptr<RecordFile>> held_;
};

Disk* in_use = nullptr;

}  // namespace

Disk& disk() {
  // Never destroyed, so that what it holds stays open to the very end.
  static Disk* const real = new PosixDisk;
  return in_use != nullptr ? *in_use : *real;
}

UseDisk::UseDisk(Disk& replacement) : before_(in_use) { in_use = &replacement; }
UseDisk::~UseDisk() { in_use = before_; }

}  // namespace keldrune
