#include "run/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

namespace keldrune {

bool Report::open(const char* path) {
  // Only a regular file, or none yet: a FIFO would hold the run for ever, a
  // device is no report.
  struct stat st {};
  if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return false;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return false;
  }
  stream_ = ::fdopen(fd, "w");
  if (stream_ == nullptr) ::close(fd);
  return stream_ != nullptr;
}

bool Report::could_open(const char* path) {
  struct stat st {};
  if (::stat(path, &st) == 0) return S_ISREG(st.st_mode) && ::access(path, W_OK) == 0;
  return errno == ENOENT && ::access(".", W_OK) == 0;
}

void Report::finding(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (stream_ != nullptr) std::vfprintf(stream_, format, args);
  va_end(args);
  printed = 1;
}

void Report::form_feed() {
  if (stream_ != nullptr) std::fputc('\f', stream_);
}

bool Report::sync() {
  if (stream_ == nullptr) return true;
  if (std::fflush(stream_) != 0) return false;
  // A report on a pipe or a terminal cannot be synced and needs not be.
  return ::fsync(fileno(stream_)) == 0 || errno == EINVAL || errno == EROFS;
}

}  // namespace keldrune
