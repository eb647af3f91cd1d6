#include "run/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "support/messages.h"

namespace keldrune {
namespace {

// Why a report could not be opened over what `st` describes; empty when it
// can be.
std::string refusal(const char* path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return message_text(Message::symbolic_link, {path});
  if (!S_ISREG(st.st_mode)) return message_text(Message::not_a_regular_file, {path});
  // Emptying it would empty the file under its other names too.
  if (st.st_nlink > 1) return message_text(Message::hard_links, {path});
  return {};
}

}  // namespace

Report::~Report() {
  if (fd_ >= 0) ::close(fd_);
}

bool Report::open(const char* path, std::string& why) {
  why.clear();
  // Only a regular file of one name, or none yet: a FIFO would hold the run
  // for ever, a device is no report, and a link would be written through.
  struct stat st {};
  if (::lstat(path, &st) == 0 && !(why = refusal(path, st)).empty()) {
    // Only a link is worth a word: the rest ends as it always has.
    if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) why.clear();
    return false;
  }
  int fd = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    if (errno == ELOOP) why = message_text(Message::symbolic_link, {path});
    return false;
  }
  // The file opened may not be the one looked at a moment ago; it is emptied
  // only once it is known to be a report's.
  if (::fstat(fd, &st) != 0 || !(why = refusal(path, st)).empty() || ::fcntl(fd, F_SETFL, 0) != 0 ||
      ::ftruncate(fd, 0) != 0) {
    if (!S_ISREG(st.st_mode)) why.clear();
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool Report::could_open(const char* path, std::string& why) {
  why.clear();
  struct stat st {};
  if (::lstat(path, &st) == 0) {
    if (!(why = refusal(path, st)).empty()) return false;
    if (::access(path, W_OK) == 0) return true;
  } else if (errno == ENOENT) {
    if (::access(".", W_OK) == 0) return true;
  }
  why = std::strerror(errno);
  return false;
}

void Report::finding(const char* format, ...) {
  printed = 1;
  if (muted) return;
  va_list args;
  va_start(args, format);
  if (stream_ != nullptr) {
    std::vfprintf(stream_, format, args);
  } else if (fd_ >= 0) {
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n > 0) {
      std::size_t at = held_.size();
      held_.resize(at + static_cast<std::size_t>(n) + 1);
      std::vsnprintf(held_.data() + at, static_cast<std::size_t>(n) + 1, format, args);
      held_.resize(at + static_cast<std::size_t>(n));
    }
  }
  va_end(args);
}

void Report::form_feed() {
  if (muted) return;
  if (stream_ != nullptr)
    std::fputc('\f', stream_);
  else if (fd_ >= 0)
    held_ += '\f';
}

bool Report::write_out() {
  if (fd_ < 0) return true;
  const char* data = held_.data();
  std::size_t size = held_.size();
  off_t offset = 0;
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  // Whatever stands past the findings is not theirs.
  while (::ftruncate(fd_, offset) != 0)
    if (errno != EINTR) return false;
  while (::fsync(fd_) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool Report::sync() {
  if (stream_ == nullptr) return write_out();
  if (std::fflush(stream_) != 0) return false;
  // A report on a pipe or a terminal cannot be synced and needs not be.
  return ::fsync(fileno(stream_)) == 0 || errno == EINVAL || errno == EROFS;
}

}  // namespace keldrune
